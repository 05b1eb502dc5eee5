#include "crash/handling/qt_gui_host.h"

#include "crash/capture/freeze_probe_qt.h"
#include "crash/handling/exception_handler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVariant>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tv::crash {

namespace {

// How long a call waits for a GUI thread that is busy elsewhere.
constexpr std::chrono::milliseconds kGuiTakeUpWait{1500};

QWidget* MainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->parentWidget() == nullptr && w->windowType() != Qt::Tool)
            return w;
    }
    return nullptr;
}

std::string TextOf(QWidget* w) {
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // A password box shows as many stars as it holds characters.
        if (edit->echoMode() != QLineEdit::Normal)
            return std::string(static_cast<std::size_t>(edit->text().size()), '*');
        return edit->text().toStdString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text().toStdString();
    return w->windowTitle().toStdString();
}

// Events of the reporter's own box (and its windows) go through while the rest waits.
bool BelongsToModal(QObject* watched) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr)
        return false;
    if (auto* w = qobject_cast<QWidget*>(watched))
        return w->window() == modal || modal->isAncestorOf(w);
    if (auto* window = qobject_cast<QWindow*>(watched))
        return modal->windowHandle() == window;
    return false;
}

} // namespace

QtGuiHost::QtGuiHost(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        disconnect(textConnection_);
        if (auto* edit = qobject_cast<QLineEdit*>(now))
            textConnection_ = connect(edit, &QLineEdit::textChanged, this, &QtGuiHost::Snapshot);
        Snapshot();
    });
    Snapshot();
}

void QtGuiHost::Snapshot() {
    FocusedWindow out;
    QWidget* form = QApplication::activeWindow();
    if (form == nullptr)
        form = MainWindow();
    if (form != nullptr) {
        out.formClass = form->metaObject()->className();
        out.formText = form->windowTitle().toStdString();
    }
    if (QWidget* control = QApplication::focusWidget()) {
        out.controlClass = control->metaObject()->className();
        out.controlText = TextOf(control);
    }
    std::lock_guard lock(focusMutex_);
    focused_ = std::move(out);
}

QtGuiHost::~QtGuiHost() {
    if (qApp != nullptr)
        qApp->removeEventFilter(this);
}

bool QtGuiHost::IsGuiThread() const {
    return QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void QtGuiHost::PumpWhileWaiting() {
    ++waiting_;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    --waiting_;
}

bool QtGuiHost::eventFilter(QObject* watched, QEvent* event) {
    if (waiting_ == 0 || watched == this || BelongsToModal(watched) || watched->property(kPassesReporterWait).toBool())
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // A press from the window system reaches the window first and goes no further; one
        // posted by the program goes straight to its widget.
        if (qobject_cast<QWindow*>(watched) != nullptr || !event->spontaneous()) {
            ++droppedInput_;
            QApplication::beep();
        }
        return true;
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return true;
    // The program's timers and sockets fire again once the report is done; its handlers must not
    // run in the middle of the handling of its exception.
    case QEvent::Timer:
    case QEvent::SockAct:
    case QEvent::SockClose:
        return true;
    default:
        return false;
    }
}

bool QtGuiHost::RunOnGuiThread(const std::function<void()>& fn) {
    if (QCoreApplication::instance() == nullptr)
        return false;
    if (IsGuiThread()) {
        fn();
        return true;
    }
    // The GUI thread may be blocked itself (joining the faulting thread, say): a call it does not
    // take up within a while is withdrawn; once taken up, it is waited for (a box waits for the user).
    struct Call {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false, finished = false, withdrawn = false;
    };
    auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(
        this,
        [call, &fn] {
            {
                std::lock_guard lock(call->mutex);
                if (call->withdrawn)
                    return;
                call->started = true;
                call->changed.notify_all();
            }
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard lock(call->mutex);
            call->finished = true;
            call->changed.notify_all();
        },
        Qt::QueuedConnection);
    // A GUI thread in the reporter's waiting loop takes it up at once.
    ExceptionHandler::Instance().WakeWaitingThread();
    std::unique_lock lock(call->mutex);
    if (!call->changed.wait_for(lock, kGuiTakeUpWait, [&] { return call->started; })) {
        call->withdrawn = true;
        return false;
    }
    call->changed.wait(lock, [&] { return call->finished; });
    return true;
}

void QtGuiHost::PostToGuiThread(std::function<void()> fn) {
    if (QCoreApplication::instance() != nullptr)
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void QtGuiHost::BringToFront() {
    QWidget* main = MainWindow();
    if (main == nullptr)
        return;
    if (main->isMinimized())
        main->showNormal();
    main->raise();
    main->activateWindow();
}

FocusedWindow QtGuiHost::Focused() {
    if (IsGuiThread())
        Snapshot();
    // Never waits: the GUI thread may have faulted while it held the lock.
    std::unique_lock lock(focusMutex_, std::try_to_lock);
    return lock.owns_lock() ? focused_ : FocusedWindow{};
}

void QtGuiHost::InformationBox(const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, MainWindow());
    box.setObjectName("FaultlogFilterBox");
    // The reporter's box closing is not the program's last window closing: its loop goes on.
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

ReportBoxAnswer QtGuiHost::ReportBox(const std::string& caption, const std::string& shortMessage,
                                     const std::string& report, const std::string& okText,
                                     const std::string& copyText, const std::string& terminateText) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(shortMessage),
                    QMessageBox::NoButton, MainWindow());
    box.setObjectName("FaultlogReportBox");
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setWindowModality(Qt::ApplicationModal);
    box.setDetailedText(QString::fromStdString(report));
    QPushButton* ok = box.addButton(QString::fromStdString(okText), QMessageBox::AcceptRole);
    ok->setObjectName("ok");
    QPushButton* copy = box.addButton(QString::fromStdString(copyText), QMessageBox::ActionRole);
    copy->setObjectName("copy");
    QPushButton* terminate = nullptr;
    if (!terminateText.empty()) {
        terminate = box.addButton(QString::fromStdString(terminateText), QMessageBox::DestructiveRole);
        terminate->setObjectName("terminate");
    }
    box.setDefaultButton(ok);
    box.setEscapeButton(ok); // closing the box (also on a shutdown request) answers OK
    box.exec();
    if (box.clickedButton() == copy)
        return ReportBoxAnswer::CopyToClipboard;
    if (terminate != nullptr && box.clickedButton() == terminate)
        return ReportBoxAnswer::Terminate;
    return ReportBoxAnswer::Ok;
}

void QtGuiHost::CopyToClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

} // namespace tv::crash

namespace tv::crash {

std::function<void()> QtGuiHost::FreezeProbe(FreezeWatchdog& watchdog) {
    return EventLoopProbe(watchdog, QCoreApplication::instance());
}

} // namespace tv::crash
