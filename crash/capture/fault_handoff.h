#pragma once
// What the capture wing hands to the handling above it: one intercepted fault, whatever its source.
// The capture wing knows nothing of reports, options or windows; the handling registers itself here
// at start-up, before any source is armed, and the sources call it.
//
// Threads: the handler is never called inside a signal handler. Faults caught by a signal (fatal
// signals, the frozen GUI thread's context) reach it on a thread of the capture wing prepared before
// any fault, while the faulting thread waits with its stack intact; exceptions reach it on the
// thread that threw, after the throw-time record was taken.

#include "crash/capture/fault_context.h"

#include <cstdint>
#include <exception>
#include <span>

namespace tv::crash {

enum class FaultSource : std::uint8_t {
    QtEventHandler,    // an exception escaped a Qt event handler; the program goes on
    UncaughtException, // std::terminate with an exception in flight, in any thread
    ThreadException,   // an exception ended a thread started through the thread hook
    FatalSignal,       // SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
    Freeze,            // the GUI thread did not answer for FreezeTimeout seconds
};

struct InterceptedFault {
    FaultSource source = FaultSource::UncaughtException;
    // The C++ exception in flight; null for signals and freezes.
    std::exception_ptr exception;
    // Machine state at the signal, at the throw (the thread's throw-time record), or of the frozen
    // GUI thread. For exceptions the class and message are filled; for signals and freezes the
    // receiver fills the texts from signalNumber.
    const FaultContext* context = nullptr;
    // Return addresses scanned at capture time (the stack may be gone since); empty when the
    // receiver may scan context->stackPointer .. context->stack.top itself.
    std::span<const std::uintptr_t> scannedStack;
    // For a thread started through the thread hook: the raw call stack of its creation.
    std::span<const std::uintptr_t> creatorStack;
    // The faulting (or frozen) thread is the GUI thread.
    bool inMainThread = false;
};

// true: the caller goes on with what it would have done without the reporter (rethrow, default
// signal action); false: the fault was handled. Fatal signals end the process either way.
using FaultHandler = bool (*)(const InterceptedFault& fault);

// Registers the handler; nullptr unregisters. Call before arming the sources.
void SetFaultHandler(FaultHandler handler) noexcept;
FaultHandler CurrentFaultHandler() noexcept;

} // namespace tv::crash
