/*
 * Passes messages to a stored procedure. On the GUI thread it is called directly. From other
 * threads the call goes through MainThreadSync::Send, which blocks the caller until the procedure
 * invokes reply.
 */
#include "serial/notify_window.h"

#include "serial/main_thread_sync.h"

namespace tv::serial {

NotifyWindow::NotifyWindow(Procedure procedure, QObject* parent) : QObject(parent), procedure_(std::move(procedure)) {}

NotifyWindow::~NotifyWindow() = default;

std::intptr_t NotifyWindow::SendMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    // inSend is false and reply does nothing, because there is no blocked sender to release.
    if (MainThreadSync::IsGuiThread()) return procedure_(msg, wParam, lParam, false, [] {});
    MainThreadSync::Send([this, msg, wParam, lParam](const std::function<void()>& reply) {
        procedure_(msg, wParam, lParam, true, reply);
    });
    // The sender may be released before the procedure has produced a result, so a cross-thread
    // send always gets 0.
    return 0;
}

} // namespace tv::serial
