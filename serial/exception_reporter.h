#pragma once
// Where the serial component hands an exception that no caller can take: one that ended an event
// thread, one from a handler delivered through the notify object, one from the open at the end of
// loading. It goes to the process-wide ExceptionManager (platform/exception_manager.h), unless the
// port's owner has asked to see such failures first (the window closes a port whose device hung
// up); an owner's reporter hands on what it does not take, so everything still ends there.

#include <exception>
#include <functional>

namespace tv::serial {

using ExceptionReporter = std::function<void(std::exception_ptr)>;

// Installs reporter in front of the default route (an empty one restores it) and returns the
// previous one. Any thread.
ExceptionReporter SetExceptionReporter(ExceptionReporter reporter);

// Hands e to the installed reporter, else to ExceptionManager on the caller's thread. When that
// leaves it to the caller (no crash reporter), e is rethrown later from an event handler on the
// GUI thread, so that the application's event dispatch sees it; without an application object it
// is written to standard error. Never throws.
void ReportException(std::exception_ptr e) noexcept;

// The default route alone: ExceptionManager, then the GUI thread's event dispatch. For reporters
// that pass on what they do not take. Never throws.
void ReportExceptionByDefault(std::exception_ptr e) noexcept;

} // namespace tv::serial
