#include "app/program/shutdown_signals.h"

#include "crash/handling/qt_gui_host.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QVariant>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tv::app {

namespace {

int g_writeFd = -1;

extern "C" void OnShutdownSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd, &byte, 1);
    errno = saved;
}

} // namespace

ShutdownSignals::ShutdownSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal))
{
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    g_writeFd = fds_[1];
    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ShutdownSignals::Drain);
    // A shutdown request is served while the crash reporter holds the program.
    notifier_->setProperty(tv::crash::kPassesReporterWait, QVariant(true));
    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

ShutdownSignals::~ShutdownSignals()
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    g_writeFd = -1;
    delete notifier_;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void ShutdownSignals::Drain()
{
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(fds_[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            onSignal_(bytes[i]);
    }
}

void EndModalWindows()
{
    // Modal windows stack; each ended one uncovers the one below. The bound only guards against a
    // window that comes back as soon as it is ended.
    for (int i = 0; i < 64; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->close();
        if (QApplication::activeModalWidget() == modal)
            modal->hide(); // one that refuses to close (a box without an escape button)
    }
}

void CloseProgramWindows(QWidget* mainWindow)
{
    EndModalWindows();
    if (mainWindow != nullptr)
        mainWindow->close();
    // The main window may not have been the last one shown; every running loop ends here.
    QCoreApplication::quit();
}

} // namespace tv::app
