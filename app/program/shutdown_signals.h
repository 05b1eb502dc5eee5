#pragma once
// SIGTERM and SIGINT close the main window the way the user does (FormClose stores the codegram
// and closes the port and the log). The signal handler only writes a byte into a pipe; the
// GUI thread reads it in its event loop and runs the action there.

#include <QObject>

#include <functional>

class QSocketNotifier;
class QWidget;

namespace tv::app {

class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; onSignal runs on the GUI thread, once per signal received.
    // One instance at a time; destruction restores the default actions.
    explicit ShutdownSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~ShutdownSignals() override;

private:
    void Drain();

    std::function<void(int)> onSignal_;
    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

// What a shutdown signal does: ends every modal window first (a message box, a dialog, also one
// waiting in its own event loop, as Escape or its close button would), then closes mainWindow as
// the user does and ends the event loop. Without the first step a modal box would keep the
// program up until someone closed it.
void CloseProgramWindows(QWidget* mainWindow);

// The first step alone: every modal window ended as Escape or its close button would end it.
void EndModalWindows();

} // namespace tv::app
