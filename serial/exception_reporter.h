#pragma once
// Where the serial component hands an exception that no caller can take: one that ended an event
// thread, one from a handler delivered through the notify object, one from the open at the end of
// loading. The application (its crash reporter) installs its reporter at start-up.

#include <exception>
#include <functional>

namespace tv::serial {

using ExceptionReporter = std::function<void(std::exception_ptr)>;

// Installs reporter (an empty one restores the default) and returns the previous one. Any thread.
ExceptionReporter SetExceptionReporter(ExceptionReporter reporter);

// Hands e to the installed reporter, on the caller's thread. Without one, e is rethrown later from
// an event handler on the GUI thread, so that the application's event dispatch (where the crash
// reporter catches what escapes a handler) sees it; without an application object it is written to
// standard error. Never throws.
void ReportException(std::exception_ptr e) noexcept;

} // namespace tv::serial
