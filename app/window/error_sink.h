#pragma once
// Where an error that leaves one of the window's handlers goes: the application's handling of
// unhandled exceptions, that is ExceptionManager (the crash reporter) and, when that leaves it to
// the application, its message box. Handlers reached through Qt's signals catch at their own
// boundary and hand the error over here, because an exception that unwinds through the
// framework's event code leaks what that code holds. GUI thread only.

#include <exception>
#include <utility>

namespace tv::app {

// Hands error to the application's handling; without an application object that handles
// exceptions, it is thrown on to the caller when no reporter takes it.
void ReportException(std::exception_ptr error);

// Runs fn; an exception that leaves it is reported instead of passing on.
template <typename F>
void Guarded(F&& fn)
{
    try {
        std::forward<F>(fn)();
    } catch (...) {
        ReportException(std::current_exception());
    }
}

} // namespace tv::app
