#include "serial/exception_reporter.h"

#include "platform/exception_manager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

namespace tv::serial {
namespace {

void ReportByDefault(std::exception_ptr e) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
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

void ReportException(std::exception_ptr e) noexcept {
    if (!tv::ExceptionManager(e, 0, tv::ekOther))
        return;
    try {
        ReportByDefault(e);
    } catch (...) {
        std::fprintf(stderr, "serial port: the exception could not be passed on\n");
    }
}

} // namespace tv::serial
