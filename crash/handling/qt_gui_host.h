#pragma once
// The reporter's GUI on Qt: its boxes, the clipboard, the focused window, and the waiting loop's
// pumping (windows stay painted; keyboard and mouse input is dropped with a beep; timers and
// socket notifications are held back; the reporter's own calls and boxes are served).
// Create it on the GUI thread after the application object, and destroy it before that.
// An object with the property kPassesReporterWait set still gets its timer and socket events while
// the reporter waits (the program's shutdown request, for one).

#include "crash/handling/gui_host.h"

#include <QObject>

#include <mutex>

namespace tv::crash {

inline constexpr const char* kPassesReporterWait = "passesReporterWait";

class QtGuiHost : public QObject, public GuiHost {
    Q_OBJECT
public:
    explicit QtGuiHost(QObject* parent = nullptr);
    ~QtGuiHost() override;

    bool IsGuiThread() const override;
    void PumpWhileWaiting() override;
    bool RunOnGuiThread(const std::function<void()>& fn) override;
    void PostToGuiThread(std::function<void()> fn) override;
    void BringToFront() override;
    // Any thread.
    FocusedWindow Focused() override;
    void InformationBox(const std::string& caption, const std::string& text) override;
    ReportBoxAnswer ReportBox(const std::string& caption, const std::string& shortMessage, const std::string& report,
                              const std::string& okText, const std::string& copyText,
                              const std::string& terminateText) override;
    void CopyToClipboard(const std::string& text) override;
    std::function<void()> FreezeProbe(FreezeWatchdog& watchdog) override;

    // Input events dropped while waiting (for tests).
    int DroppedInput() const { return droppedInput_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The focused window and control, kept up to date on the GUI thread as focus and texts
    // change, so that a report on another thread reads them without waiting for the GUI thread.
    void Snapshot();

    int waiting_ = 0;
    int droppedInput_ = 0;
    mutable std::mutex focusMutex_;
    FocusedWindow focused_;
    QMetaObject::Connection textConnection_;
};

} // namespace tv::crash
