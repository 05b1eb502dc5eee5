#pragma once
// Shared by the serial tests: one application object whose event dispatch catches what escapes a
// handler (as the crash reporter's does), an event-loop pump, and a thread-safe event log.

#include "platform/exception_manager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tv::serial::test {

// Stands in for the crash reporter behind ExceptionManager while it lives: every exception handed
// over goes to fn and counts as handled. One at a time.
class ScopedExceptionHandling {
public:
    explicit ScopedExceptionHandling(std::function<void(std::exception_ptr)> fn) {
        Slot() = std::move(fn);
        previous_ = tv::SetExceptionManagerHandler(&Call);
    }
    ~ScopedExceptionHandling() {
        tv::SetExceptionManagerHandler(previous_);
        Slot() = {};
    }
    ScopedExceptionHandling(const ScopedExceptionHandling&) = delete;
    ScopedExceptionHandling& operator=(const ScopedExceptionHandling&) = delete;

private:
    static std::function<void(std::exception_ptr)>& Slot() {
        static std::function<void(std::exception_ptr)> slot;
        return slot;
    }
    static bool Call(std::exception_ptr e, std::uintptr_t, int) {
        Slot()(std::move(e));
        return false;
    }
    tv::ExceptionManagerHandler previous_ = nullptr;
};

class CatchingApp : public QCoreApplication {
public:
    CatchingApp(int& argc, char** argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QCoreApplication::notify(receiver, event);
        } catch (...) {
            std::lock_guard lock(mutex);
            escaped.push_back(std::current_exception());
            return false;
        }
    }
    std::vector<std::exception_ptr> TakeEscaped() {
        std::lock_guard lock(mutex);
        return std::exchange(escaped, {});
    }
    static CatchingApp& Instance() { return *static_cast<CatchingApp*>(QCoreApplication::instance()); }

private:
    std::mutex mutex;
    std::vector<std::exception_ptr> escaped;
};

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "serial_test";
        static char* argv[] = {name, nullptr};
        app_ = new CatchingApp(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    CatchingApp* app_ = nullptr;
};

// Runs the GUI thread's event loop until pred() holds or timeout passes; returns pred().
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the event loop for a while (to show that nothing more arrives). The loop sleeps while there
// is nothing to do, so the test itself adds next to no CPU to what it measures.
inline void PumpFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Lines written by handlers, from any thread.
class EventLog {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace tv::serial::test
