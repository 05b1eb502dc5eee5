#pragma once
// The application object: the GUI framework's event dispatch with the program's handling of
// exceptions that leave an event handler. Until the crash reporter takes over, such an exception
// is shown in a plain message box with its class and message, and the program goes on.
// GUI thread only.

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

class TApplication : public QApplication {
    Q_OBJECT
public:
    // Also installs itself as the window's error sink.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Receives each exception that left an event handler: its class and message. The default
    // shows a message box; tests and automation may replace it.
    using ExceptionHandler = std::function<void(const QString& className, const QString& message)>;
    void SetExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the exception that is being handled (call from a catch block).
    void HandleCurrentException();

private:
    void ShowException(const QString& className, const QString& message);

    ExceptionHandler handler_;
    // A box is up: errors that come while it waits (a port that fails every tick) are not
    // stacked on top of it but go to standard error; so does the same error again within a few
    // seconds of its box being closed, so that the user gets to the button that ends it.
    bool showing_ = false;
    QString lastShown_;
    QElapsedTimer sinceClosed_;
};

} // namespace tv::app
