#pragma once
// Runs calls on the GUI thread (the thread of the QCoreApplication) for other threads, driven by the
// Qt event loop. Two forms:
//  - Synchronize: the caller waits until the call has run; an exception from it is rethrown in the
//    caller.
//  - Send: the caller waits until the call replies; a call may reply early (before it has done its
//    work) and is then carried on by the GUI thread alone.
// A GUI thread that must wait for another thread (closing a port waits for its event thread) uses
// WaitServicing, which keeps running the calls that arrive meanwhile, so a thread blocked in
// Synchronize or Send is never left waiting on a GUI thread that waits for it.

#include <cstddef>
#include <exception>
#include <functional>

namespace tv::serial {

class MainThreadSync {
public:
    // Runs fn on the GUI thread and returns once it has run. On the GUI thread itself fn runs at
    // once. Any thread. Throws tv::Exception when there is no QCoreApplication to run it.
    static void Synchronize(const std::function<void()>& fn);

    // The body receives a reply function; the sender is released by the first call of reply, at
    // the latest when the body returns. After replying the body must not touch anything of the
    // sender's. An exception that leaves the body is lost to the sender (bodies catch their own).
    using SendBody = std::function<void(const std::function<void()>& reply)>;
    static void Send(const SendBody& body);

    // GUI thread only: returns when done() is true, running the calls other threads hand over in
    // the meantime. done() is evaluated under the facility's lock each time Wake() is called or a
    // call arrives; it must be cheap and must not call back into this facility.
    static void WaitServicing(const std::function<bool()>& done);
    // Any thread: makes waiting GUI threads look at their done() again.
    static void Wake();

    // True on the thread of the QCoreApplication.
    static bool IsGuiThread();

    // Runs the calls that are waiting now (the event loop does this on its own; tests use it).
    static void ServicePending();

    // Any thread: the number of calls handed over and not yet taken by the GUI thread. A snapshot,
    // for tests that must know a delivery is under way.
    static std::size_t PendingCount();
};

} // namespace tv::serial
