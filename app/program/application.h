#pragma once
// The application object: the GUI framework's event dispatch with the program's handling of
// exceptions that leave an event handler: ExceptionManager first (the crash reporter), and when
// that leaves the exception to the application (no reporter options, or a reporter event handler
// cancelled), a plain message box with its class and message. The program goes on either way.
// GUI thread only.

#include "crash/handling/fault_application.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QString>

#include <exception>
#include <functional>

namespace tv::app {

// The demangled type name of the exception being handled ("tv::EConvertError"), or
// "unknown exception" when there is none or it has no type information.
QString CurrentExceptionClass();

// The message of an exception: what() for std::exception, else empty.
QString ExceptionMessage(const std::exception_ptr& error);

class TApplication : public tv::crash::TFaultlogApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Receives each exception that the reporter left to the application: its class and message
    // (with the reason it carries on a line of its own). The default shows a message box; tests
    // and automation may replace it.
    using ExceptionHandler = std::function<void(const QString& className, const QString& message)>;
    void SetExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

    // Handles the exception that is being handled (call from a catch block).
    void HandleCurrentException();

protected:
    void ShowException(std::exception_ptr error) override;

private:
    void ShowBox(const QString& className, const QString& message);

    ExceptionHandler handler_;
    // A box is up: errors that come while it waits (a port that fails every tick) are not
    // stacked on top of it but go to standard error; so does the same error again within a few
    // seconds of its box being closed, so that the user gets to the button that ends it.
    bool showing_ = false;
    QString lastShown_;
    QElapsedTimer sinceClosed_;
};

} // namespace tv::app
