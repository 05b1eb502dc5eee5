#pragma once
// The GUI framework's exception handler: the application object's event dispatch catches what
// escapes an event handler and passes it to ExceptionManager (kind 1); the program then goes on
// with the next event. When ExceptionManager leaves the exception to the caller (no reporter, or
// an event handler of the reporter cancelled), the application's own showing runs.

#include <QApplication>

#include <exception>

namespace tv::crash {

class TFaultlogApplication : public QApplication {
    Q_OBJECT
public:
    TFaultlogApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // What the dispatch does with an exception that left a handler (also for handlers that
    // catch at their own boundary, see HandleEventException).
    void HandleException(std::exception_ptr error);

protected:
    // The previous handling: the default writes class and message to standard error.
    virtual void ShowException(std::exception_ptr error);
};

// Hands an exception that left an event handler to the application's handling; without a
// TFaultlogApplication, to ExceptionManager, and when that leaves it to the caller it is thrown on.
void HandleEventException(std::exception_ptr error);

} // namespace tv::crash
