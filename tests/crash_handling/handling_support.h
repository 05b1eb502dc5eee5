#pragma once
// Shared by the handling tests: one Qt application object for the whole run (offscreen), whose
// event dispatch is the reporter's, and a pump of its event loop.

#include "crash/handling/fault_application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tv::crash::test {

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_crash_handling";
        static char* argv[] = {name, nullptr};
        app_ = new TFaultlogApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    TFaultlogApplication* app_ = nullptr;
};

// Runs the event loop until done() or the time is up; returns done().
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

} // namespace tv::crash::test
