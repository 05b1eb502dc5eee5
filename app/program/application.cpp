/*
 * Turns exceptions that reach the application into a message box, or into a call to the
 * replaceable handler, and keeps boxes from piling up. HandleCurrentException passes the active
 * exception to the base class's HandleException; ShowException, the override for exceptions left
 * to the application, gets class, message and reason from DescribeException and hands them to
 * ShowBox.
 */
#include "app/program/application.h"

#include "crash/handling/exception_handler.h"

#include <QMessageBox>
#include <QWidget>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tv::app {

QString CurrentExceptionClass()
{
    // Null when no exception is being handled, as outside a catch block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr)
        return "unknown exception";
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as deleter; a nonzero status
    // means demangling failed and the mangled name is shown instead.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type->name());
}

QString ExceptionMessage(const std::exception_ptr& error)
{
    try {
        // Rethrowing is the only way to reach what() through an exception_ptr; anything not
        // derived from std::exception gives an empty message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

TApplication::TApplication(int& argc, char** argv) : TFaultlogApplication(argc, argv)
{
    setApplicationName("tazlin_veda");
    setApplicationDisplayName("Конфигуратор метки");
}

TApplication::~TApplication() = default;

void TApplication::HandleCurrentException()
{
    HandleException(std::current_exception());
}

void TApplication::ShowException(std::exception_ptr error)
{
    std::string className, message, reason;
    tv::crash::DescribeException(error, className, message, reason);
    QString text = QString::fromStdString(message);
    if (!reason.empty())
        text += "\n" + QString::fromStdString(reason);
    ShowBox(className.empty() ? QString("unknown exception") : QString::fromStdString(className), text);
}

void TApplication::ShowBox(const QString& className, const QString& message)
{
    if (handler_) {
        handler_(className, message);
        return;
    }
    const QString text = className + ": " + message;
    // sinceClosed_ is invalid until a box has been closed once, so only a box closed less than
    // 5000 ms ago counts.
    const bool repeated = text == lastShown_ && sinceClosed_.isValid() && sinceClosed_.elapsed() < 5000;
    if (showing_ || repeated) {
        std::fprintf(stderr, "tazlin_veda: %s\n", text.toUtf8().constData());
        return;
    }
    // Set before exec because exec runs a nested event loop in which further errors can re-enter
    // ShowBox.
    showing_ = true;
    lastShown_ = text;
    QMessageBox box(QMessageBox::Critical, applicationDisplayName(), message, QMessageBox::Ok,
                    activeWindow());
    box.setObjectName("ExceptionBox");
    box.setInformativeText(className);
    box.exec();
    showing_ = false;
    // Started after the box closes, so the 5-second window counts from closing.
    sinceClosed_.start();
}

} // namespace tv::app
