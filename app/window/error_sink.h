#pragma once
// Where an error that leaves one of the window's handlers goes: the application's handling of
// unhandled exceptions (a message box now, the crash reporter later). Handlers reached through
// Qt's signals catch at their own boundary and hand the error over here, because an exception
// that unwinds through the framework's event code leaks what that code holds. GUI thread only.

#include <exception>
#include <functional>
#include <utility>

namespace tv::app {

using ErrorSink = std::function<void(std::exception_ptr error)>;

// Installs the sink (the application does this once); an empty one removes it.
void SetErrorSink(ErrorSink sink);

// Hands error to the sink; without a sink the error is thrown on, to the caller.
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
