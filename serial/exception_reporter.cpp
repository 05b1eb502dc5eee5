/*
 * Routes exceptions that no caller can take. An optional process-wide reporter, guarded by
 * g_mutex, gets them first. Otherwise ExceptionManager sees them, and what it passes back is
 * rethrown on the application's thread through a queued call, or printed to stderr when there is
 * no application.
 */
#include "serial/exception_reporter.h"

#include "platform/exception_manager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <mutex>

namespace tv::serial {
namespace {

std::mutex g_mutex;
ExceptionReporter g_reporter;

void PassOn(std::exception_ptr e) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The queued lambda rethrows e on the application object's thread, inside its event
        // dispatch, not on the reporting thread.
        QMetaObject::invokeMethod(app, [e] { std::rethrow_exception(e); }, Qt::QueuedConnection);
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "serial port: unhandled exception: %s\n", x.what());
    } catch (...) {
        std::fprintf(stderr, "serial port: unhandled exception of unknown type\n");
    }
}

} // namespace

ExceptionReporter SetExceptionReporter(ExceptionReporter reporter) {
    std::lock_guard lock(g_mutex);
    ExceptionReporter previous = std::move(g_reporter);
    g_reporter = std::move(reporter);
    return previous;
}

void ReportExceptionByDefault(std::exception_ptr e) noexcept {
    // A false result ends the route; only a true result sends e on to PassOn.
    if (!tv::ExceptionManager(e, 0, tv::ekOther))
        return;
    // If posting or printing throws, this catch keeps the function's noexcept promise.
    try {
        PassOn(e);
    } catch (...) {
        std::fprintf(stderr, "serial port: the exception could not be passed on\n");
    }
}

void ReportException(std::exception_ptr e) noexcept {
    ExceptionReporter reporter;
    {
        std::lock_guard lock(g_mutex);
        // The reporter is copied under the lock and called outside it. A reporter may then call
        // SetExceptionReporter without deadlocking on the non-recursive mutex, and a concurrent
        // replacement cannot destroy the function mid-call.
        reporter = g_reporter;
    }
    if (!reporter) {
        ReportExceptionByDefault(std::move(e));
        return;
    }
    try {
        reporter(e);
    } catch (...) {
        std::fprintf(stderr, "serial port: the exception reporter failed\n");
    }
}

} // namespace tv::serial
