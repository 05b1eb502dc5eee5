/*
 * A QApplication whose notify catches any exception that escapes event delivery and passes it to
 * HandleException. A tv::EAbort is dropped silently. Anything else goes to tv::ExceptionManager as
 * a GUI-handler exception, and when that returns true, ShowException prints class, message and
 * reason to stderr. HandleEventException gives code outside notify the same path, and rethrows
 * instead when no such application exists.
 */
#include "crash/handling/fault_application.h"

#include "crash/handling/exception_handler.h"
#include "platform/exception.h"
#include "platform/exception_manager.h"

#include <cstdio>

namespace tv::crash {

TFaultlogApplication::TFaultlogApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TFaultlogApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        // False: the event counts as not handled.
        return false;
    }
}

void TFaultlogApplication::HandleException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const tv::EAbort&) {
        return; // the silent exception: it only unwinds
    } catch (...) {
    }
    if (tv::ExceptionManager(error, 0, tv::ekGuiHandler))
        ShowException(error);
}

void TFaultlogApplication::ShowException(std::exception_ptr error) {
    std::string className, message, reason;
    DescribeException(error, className, message, reason);
    std::fprintf(stderr, "%s: %s%s%s\n", className.c_str(), message.c_str(), reason.empty() ? "" : " - ",
                 reason.c_str());
}

void HandleEventException(std::exception_ptr error) {
    if (auto* app = qobject_cast<TFaultlogApplication*>(QCoreApplication::instance())) {
        app->HandleException(error);
        return;
    }
    if (tv::ExceptionManager(error, 0, tv::ekGuiHandler))
        std::rethrow_exception(error);
}

} // namespace tv::crash
