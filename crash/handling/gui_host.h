#pragma once
// What the reporter's handling asks of the GUI, kept behind an interface so that the handling
// itself stays free of widgets (a program without a GUI, and the tests, use no host or their own).
// qt_gui_host.h is the Qt implementation.

#include <functional>
#include <string>

namespace tv::crash {

// Buttons of the reporter's own plain report box.
enum class ReportBoxAnswer { Ok, CopyToClipboard, Terminate };

struct FocusedWindow {
    std::string formClass, formText, controlClass, controlText;
};

class FreezeWatchdog;

class GuiHost {
public:
    virtual ~GuiHost() = default;
    // True on the thread that runs the GUI.
    virtual bool IsGuiThread() const = 0;
    // One step of the waiting loop on the GUI thread while a report is made: keep the windows
    // painted, drop keyboard and mouse input with a beep, deliver calls the reporter queued for
    // the GUI thread. Returns quickly.
    virtual void PumpWhileWaiting() = 0;
    // Runs fn on the GUI thread and waits for it: directly on the GUI thread, else through the GUI
    // thread's event loop or its waiting loop. Returns false when the GUI cannot serve (no
    // application object).
    virtual bool RunOnGuiThread(const std::function<void()>& fn) = 0;
    // Queues fn to run on the GUI thread later, without waiting.
    virtual void PostToGuiThread(std::function<void()> fn) = 0;
    // GUI-thread only: the program's main window to the front.
    virtual void BringToFront() = 0;
    // The focused window and control as last seen on the GUI thread; any thread.
    virtual FocusedWindow Focused() = 0;
    // GUI-thread only: an information box (the filter's message).
    virtual void InformationBox(const std::string& caption, const std::string& text) = 0;
    // GUI-thread only: the plain report box that stands in for the exception dialog.
    virtual ReportBoxAnswer ReportBox(const std::string& caption, const std::string& shortMessage,
                                      const std::string& report, const std::string& okText,
                                      const std::string& copyText, const std::string& terminateText) = 0;
    // The freeze watchdog's probe of the GUI thread's event loop (see freeze_watchdog.h).
    virtual std::function<void()> FreezeProbe(FreezeWatchdog& watchdog) = 0;
    // GUI-thread only: the text onto the clipboard.
    virtual void CopyToClipboard(const std::string& text) = 0;
};

} // namespace tv::crash
