#include "serial/main_thread_sync.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/exception.h"

namespace tv::serial {
namespace {

struct Request {
    MainThreadSync::SendBody body;
    bool replied = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable replies;  // senders wait here
    std::condition_variable guiWakes; // a GUI thread in WaitServicing waits here
    std::deque<Request*> queue;
};

State& S() {
    static State state;
    return state;
}

// Releases the sender; the request lives on the sender's stack, so it may be dead as soon as the
// lock is let go. The sender is woken after that: woken under the lock, it would only block on it
// again until this thread lets go (two switches for one).
void Reply(Request* r) {
    State& s = S();
    {
        std::lock_guard lock(s.mutex);
        r->replied = true;
    }
    s.replies.notify_all();
}

// Runs one request taken from the queue (without the lock held).
void Run(Request* r) {
    MainThreadSync::SendBody body = std::move(r->body);
    bool replied = false;
    const std::function<void()> reply = [&replied, r] {
        if (!replied) {
            replied = true;
            Reply(r);
        }
    };
    try {
        body(reply);
    } catch (...) {
        // Bodies hand their own exceptions over; one that still escapes must not cost the sender
        // its release nor take the event loop down.
    }
    reply();
}

} // namespace

bool MainThreadSync::IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void MainThreadSync::Send(const SendBody& body) {
    Request request;
    request.body = body;
    if (IsGuiThread()) {
        Run(&request);
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) throw tv::Exception("No application object to run the call on its thread");
    State& s = S();
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(&request);
        s.guiWakes.notify_all();
    }
    // The queued call only wakes the event loop; whichever of it and WaitServicing comes first runs
    // the request, the other finds the queue empty.
    QMetaObject::invokeMethod(app, [] { MainThreadSync::ServicePending(); }, Qt::QueuedConnection);
    std::unique_lock lock(s.mutex);
    s.replies.wait(lock, [&] { return request.replied; });
}

void MainThreadSync::Synchronize(const std::function<void()>& fn) {
    std::exception_ptr error;
    Send([&fn, &error](const std::function<void()>& reply) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        reply();
    });
    if (error) std::rethrow_exception(error);
}

void MainThreadSync::ServicePending() {
    State& s = S();
    for (;;) {
        Request* r = nullptr;
        {
            std::lock_guard lock(s.mutex);
            if (s.queue.empty()) return;
            r = s.queue.front();
            s.queue.pop_front();
        }
        Run(r);
    }
}

void MainThreadSync::WaitServicing(const std::function<bool()>& done) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    for (;;) {
        while (!s.queue.empty()) {
            Request* r = s.queue.front();
            s.queue.pop_front();
            lock.unlock();
            Run(r);
            lock.lock();
        }
        if (done()) return;
        s.guiWakes.wait(lock);
    }
}

std::size_t MainThreadSync::PendingCount() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return s.queue.size();
}

void MainThreadSync::Wake() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.guiWakes.notify_all();
}

} // namespace tv::serial
