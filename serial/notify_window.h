#pragma once
// The hidden notification object of the window delivery mode: it lives on the GUI thread and
// receives messages sent from another thread. A send blocks the sender until the procedure replies,
// and the procedure may reply at once, before it has acted on the message.

#include <QObject>

#include <cstdint>
#include <functional>

namespace tv::serial {

class NotifyWindow : public QObject {
    Q_OBJECT
public:
    // The procedure gets the message, its two parameters and whether it was sent from another
    // thread; reply releases such a sender (a no-op otherwise). Its result is what SendMessage
    // returns to a sender on the GUI thread (another thread's sender is released before it exists).
    using Procedure = std::function<std::intptr_t(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                                                  bool inSend, const std::function<void()>& reply)>;

    // GUI thread only; the owner destroys it on the GUI thread once no thread sends to it any more.
    explicit NotifyWindow(Procedure procedure, QObject* parent = nullptr);
    ~NotifyWindow() override;

    // Any thread. From the GUI thread the procedure runs at once; from another thread the caller
    // blocks until the procedure replies (a GUI thread waiting in MainThreadSync::WaitServicing runs
    // it as well as the event loop does) and gets 0.
    std::intptr_t SendMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);

private:
    Procedure procedure_;
};

} // namespace tv::serial
