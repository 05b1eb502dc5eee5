#pragma once
// The one process-wide entry for every exception of the program that its own code does not take:
// an event handler's, a thread's, the serial component's. Every source calls ExceptionManager;
// the crash reporter installs the handling behind it at start-up. Without one (no reporter, or
// a program without reporter options) the caller goes on with its own handling.

#include <cstdint>
#include <exception>

namespace tv {

// Where the exception comes from, as the caller knows it.
enum ExceptionKind : int {
    ekOther = 0,      // any other source (a thread, a component's own reporting)
    ekGuiHandler = 1, // the GUI framework's handler: it escaped an event handler; the program goes on
    ekWebRequest = 2, // a web request handler (not used by this program)
};

// The installed handling: same contract as ExceptionManager.
using ExceptionManagerHandler = bool (*)(std::exception_ptr exception, std::uintptr_t address, int kind);

// Installs the handling (nullptr removes it) and returns the previous one. Any thread.
ExceptionManagerHandler SetExceptionManagerHandler(ExceptionManagerHandler handler) noexcept;

// Hands an exception over. address: where it was raised, 0 when the caller does not know (the
// handling then uses what the raise left on this thread). Returns true when the caller shall go
// on with its own previous handling (show it, rethrow it), false when the exception was handled.
// A null exception returns true. Never throws.
bool ExceptionManager(std::exception_ptr exception, std::uintptr_t address, int kind) noexcept;

} // namespace tv
