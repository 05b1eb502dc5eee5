/*
 * Exercises the process-wide ExceptionHandler singleton. It checks which faults are left to the
 * caller and which are handled without a report. It checks how a fault raised by an event handler
 * in the waiting faulting thread is routed, that concurrent faults are reported one at a time, and
 * that requests made with RunWhenNotHandling are deferred. It also checks how a Qt GUI host keeps
 * a waiting GUI thread painted while input is dropped and timers are held, and that exceptions
 * escaping queued Qt calls reach the handler through the fault-log exception manager. The fixture
 * installs a counting process callback that returns false, and restores every setting afterwards
 * because the singleton's state outlives each test.
 */
#include "crash/handling/exception_handler.h"
#include "crash/handling/faultlog.h"
#include "crash/handling/qt_gui_host.h"
#include "platform/exception.h"
#include "platform/exception_manager.h"
#include "tests/crash_handling/handling_support.h"

#include <QInputDevice>
#include <QKeyEvent>
#include <QPointingDevice>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::crash {
namespace {

using namespace std::chrono_literals;

// Registered during static initialisation, so the single TFaultlogApplication is created before
// the first test and deleted after the last; the returned pointer is kept only so the registration
// runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);

// The handler is process-wide: each test sets it up and leaves it inactive.
class HandlerTest : public ::testing::Test {
protected:
    // A reference to the singleton: whatever a test sets here is still set for the next test
    // unless TearDown resets it.
    ExceptionHandler& handler = ExceptionHandler::Instance();
    // Atomic because the process callback runs on a report thread of its own while the test reads
    // the count from another thread.
    std::atomic<int> runs{0};

    // Clears any catching check and GUI host left from elsewhere. The callback counts each report
    // and returns false, which Handle passes back as its own result once a fault has been
    // reported.
    void SetUp() override {
        handler.SetActive(true);
        handler.SetCatchingCheck(nullptr);
        handler.SetGuiHost(nullptr);
        handler.SetProcess([this](HandledException&) {
            ++runs;
            return false;
        });
    }
    // Resets everything SetUp or a test may have set, including the exception manager handler
    // installed by the event-handler test, so no later test inherits it.
    void TearDown() override {
        handler.SetActive(false);
        handler.SetProcess(nullptr);
        handler.SetCatchingCheck(nullptr);
        handler.SetGuiHost(nullptr);
        SetExceptionManagerHandler(nullptr);
    }
    // A minimal fault with only a class name and a fixed message; no stack is captured, which
    // these tests do not need.
    static HandledException Fault(const std::string& className) {
        HandledException f;
        f.context.exceptionClass = className;
        f.context.message = "boom";
        return f;
    }
};

// Handle returns true when the exception goes back to the caller and false when the handler dealt
// with it; runs tells whether the process callback was reached.
TEST_F(HandlerTest, WhatIsLeftToTheCallerAndWhatIsHandledSilently) {
    struct Case {
        const char* name;
        bool active, catching;
        const char* className;
        bool result;
        int runs;
    };
    // The first two rows return true without a report: the handler is inactive, or the catching
    // check says no. The automation classes are swallowed silently (false, 0 runs); the fourth row
    // shows the match ignores a namespace prefix, letter case and a trailing blank. Only an
    // ordinary class, with the handler active and catching, reaches the callback once.
    const Case cases[] = {
        {"inactive", false, true, "tv::EConvertError", true, 0},
        {"catching off", true, false, "tv::EConvertError", true, 0},
        {"automation class", true, true, "ESafecallException", false, 0},
        {"automation class, namespace, case, blanks", true, true, "ole::eolesyserror ", false, 0},
        {"reported", true, true, "tv::EConvertError", false, 1},
    };
    for (const Case& c : cases) {
        // Reset per row because runs accumulates across Handle calls.
        runs = 0;
        handler.SetActive(c.active);
        const bool catching = c.catching;
        // Captured by value, so the check keeps this row's answer however often Handle consults
        // it.
        handler.SetCatchingCheck([catching] { return catching; });
        HandledException f = Fault(c.className);
        EXPECT_EQ(handler.Handle(f), c.result) << c.name;
        EXPECT_EQ(runs.load(), c.runs) << c.name;
    }
}

// The report runs on its own thread while the faulting thread waits inside Handle.
// RunInWaitingThread hands a closure to that waiting thread. A second Handle call made from there,
// during the report, returns true to its caller and starts no second report, so runs stays 1.
TEST_F(HandlerTest, ExceptionInsideTheHandlingGoesBackToTheCallerAndEventsRunInTheFaultingThread) {
    std::thread::id eventThread, reportThread;
    bool nested = false;
    handler.SetProcess([&](HandledException&) {
        ++runs;
        reportThread = std::this_thread::get_id();
        // An event handler of the program runs in the faulting thread and raises there.
        handler.RunInWaitingThread([&] {
            eventThread = std::this_thread::get_id();
            HandledException inner = Fault("tv::EInOutError");
            nested = handler.Handle(inner);
        });
        return false;
    });
    std::thread::id faultingThread;
    bool result = true;
    // The worker is the faulting thread: it blocks in Handle until the report ends, so join
    // returns only after the whole handling.
    std::thread worker([&] {
        faultingThread = std::this_thread::get_id();
        HandledException f = Fault("tv::EConvertError");
        result = handler.Handle(f);
    });
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(nested) << "the nested exception goes back to its caller";
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(eventThread, faultingThread);
    EXPECT_NE(reportThread, faultingThread) << "the report is made on a thread of its own";
}

// Two faults raised at the same moment must each get their own report, and the reports must not
// overlap. Each report also calls back into its own waiting faulting thread, which has to be
// served even though the other faulting thread is waiting too.
TEST_F(HandlerTest, TwoThreadsFaultingAtOnceGetTwoReportsOneAfterTheOther) {
    std::atomic<int> inside{0}, most{0};
    handler.SetProcess([&](HandledException& f) {
        // inside counts reports running at this moment, and most keeps the highest value seen; a
        // value of 2 would mean two reports overlapped.
        const int now = ++inside;
        most = std::max(most.load(), now);
        // The report asks its faulting thread for something, as the events do.
        bool ran = false;
        handler.RunInWaitingThread([&] { ran = true; });
        // Holds the report open long enough for the second fault to arrive while it runs.
        std::this_thread::sleep_for(30ms);
        --inside;
        ++runs;
        // Returns false only when the closure ran and the message ("boom") is not empty, so
        // handled reaching 2 proves each report's waiting thread served its request.
        return !ran || f.context.message.empty();
    });
    std::vector<std::thread> threads;
    std::atomic<int> handled{0};
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            HandledException f = Fault("tv::EConvertError");
            if (!handler.Handle(f))
                ++handled;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(most.load(), 1) << "reports are made one at a time";
}

// With no handling under way, RunWhenNotHandling runs its closure at once. When it is requested
// from the waiting thread during a report, it is held until Handle finishes, giving the order "at
// once", "report", "after".
TEST_F(HandlerTest, ARequestThatMustNotCutIntoAReportRunsWhenTheHandlingEnds) {
    std::vector<std::string> order;
    handler.RunWhenNotHandling([&] { order.push_back("at once"); });
    handler.SetProcess([&](HandledException&) {
        // The request is made from the faulting thread while the report is still running, which is
        // the case that must be deferred.
        handler.RunInWaitingThread([&] { handler.RunWhenNotHandling([&] { order.push_back("after"); }); });
        order.push_back("report");
        return false;
    });
    HandledException f = Fault("tv::EConvertError");
    handler.Handle(f);
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "report", "after"}));
}

// A window that counts what reaches it.
class Probe : public QWidget {
public:
    // Counted on the GUI thread; the report thread reads them only through RunOnGuiThread.
    int paints = 0, keys = 0, clicks = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        // Really paints, so each paint event does visible work.
        QPainter(this).fillRect(rect(), Qt::white);
    }
    void keyPressEvent(QKeyEvent*) override { ++keys; }
    void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

// With a QtGuiHost set, the GUI thread waiting in Handle still processes paints and RunOnGuiThread
// calls, discards key and mouse input, and holds the program's timers until the report ends.
TEST_F(HandlerTest, WaitingGuiThreadPaintsDropsInputHoldsTimersAndServesTheReport) {
    QtGuiHost host;
    handler.SetGuiHost(&host);
    Probe probe;
    probe.resize(120, 80);
    probe.show();
    // Waits for the first paint so that the later count difference measures only paints made
    // during the report.
    ASSERT_TRUE(test::PumpUntil([&] { return probe.paints > 0; }));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // A 5 ms timer, seen firing before the fault, so zero ticks during the report shows the timer
    // was held and not simply idle.
    timer.start(5);
    ASSERT_TRUE(test::PumpUntil([&] { return ticks > 0; }));

    // Devices of the test's own: Qt's default ones live until the process ends.
    const QInputDevice keyboard("test keyboard", 1001, QInputDevice::DeviceType::Keyboard);
    // Name, id, device type, pointer type, capabilities, and then the maximum points and button
    // count.
    const QPointingDevice mouse("test mouse", 1002, QInputDevice::DeviceType::Mouse, QPointingDevice::PointerType::Generic,
                                QInputDevice::Capability::Position, 1, 3);
    int paintsWhileWaiting = 0, ticksWhileWaiting = 0;
    bool ranOnGui = false;
    // Made on the GUI thread, which also frees them: the report thread only posts them, as input
    // arriving while the report runs. (Made there, their texts' shared data would be released
    // inside Qt, out of the thread sanitizer's sight.)
    auto* key = new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, 0, 0, "a", false, 1, &keyboard);
    auto* click = new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier, &mouse);
    handler.SetProcess([&](HandledException&) {
        // The counters belong to the GUI thread: read there, through the pending synchronised call.
        int paints0 = 0, ticks0 = 0;
        // First synchronised call: takes a baseline of both counters on the GUI thread.
        host.RunOnGuiThread([&] {
            paints0 = probe.paints;
            ticks0 = ticks;
        });
        // postEvent hands ownership of each event to Qt's queue. The host drops both, which
        // DroppedInput later reports as 2.
        QCoreApplication::postEvent(&probe, key);
        QCoreApplication::postEvent(&probe, click);
        // A queued repaint request: it must be served while the GUI thread waits, or
        // paintsWhileWaiting stays 0.
        QMetaObject::invokeMethod(&probe, "update", Qt::QueuedConnection);
        // Forty timer intervals of 5 ms, so a timer that was not held would surely tick.
        std::this_thread::sleep_for(200ms);
        // Second synchronised call: confirms it ran on the GUI thread and measures paints and
        // ticks since the baseline.
        host.RunOnGuiThread([&] {
            ranOnGui = host.IsGuiThread();
            paintsWhileWaiting = probe.paints - paints0;
            ticksWhileWaiting = ticks - ticks0;
        });
        return false;
    });
    HandledException f = Fault("tv::EConvertError");
    // Handle is called on the test thread, which is the GUI thread, so the GUI thread itself is
    // the waiting faulting thread.
    EXPECT_FALSE(handler.Handle(f));
    EXPECT_GT(paintsWhileWaiting, 0) << "the window stays painted";
    EXPECT_EQ(probe.keys, 0);
    EXPECT_EQ(probe.clicks, 0);
    EXPECT_EQ(host.DroppedInput(), 2);
    EXPECT_EQ(ticksWhileWaiting, 0) << "the program's timers wait for the report";
    EXPECT_TRUE(ranOnGui);
    const int ticksAfter = ticks;
    // Once the report ends, the held timer must fire again under the ordinary event loop.
    EXPECT_TRUE(test::PumpUntil([&] { return ticks > ticksAfter; })) << "and fire again afterwards";
}

// Exceptions thrown from queued calls reach the exception manager, which passes them to the
// handler as reports of kind ekGuiHandler; event dispatch continues afterwards.
TEST_F(HandlerTest, ExceptionFromAnEventHandlerIsReportedAndTheProgramGoesOn) {
    // Without this, exceptions escaping queued calls would not reach the handler.
    SetExceptionManagerHandler(&FaultlogExceptionManager);
    std::vector<std::string> seen;
    std::vector<int> kinds;
    handler.SetProcess([&](HandledException& f) {
        // Recorded as "class: message | reason"; the reason field is filled from the exception's
        // Reason().
        seen.push_back(f.context.exceptionClass + ": " + f.context.message + " | " + f.reason);
        kinds.push_back(f.kind);
        return false;
    });
    // Overrides Reason, whose text appears after the " | " in the second report.
    struct WithReason : tv::Exception {
        using tv::Exception::Exception;
        std::string Reason() const override { return "add the user to the dialout group"; }
    };
    bool next = false;
    QObject target;
    QMetaObject::invokeMethod(&target, [] { throw tv::EConvertError("'x' is not a valid integer value"); },
                              Qt::QueuedConnection);
    // EAbort is silent: it produces no report, which is why only two entries are seen.
    QMetaObject::invokeMethod(&target, [] { throw tv::EAbort("silent"); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(&target, [] { throw WithReason("Unable to open com port (win error code: 5)"); },
                              Qt::QueuedConnection);
    // Queued calls to one object run in posting order, so this flag is set only after the three
    // throwing calls have been dispatched.
    QMetaObject::invokeMethod(&target, [&] { next = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(test::PumpUntil([&] { return next; }));
    ASSERT_EQ(seen.size(), 2u) << "the silent exception is not reported";
    // A plain exception has an empty reason, leaving nothing after the separator.
    EXPECT_EQ(seen[0], "tv::EConvertError: 'x' is not a valid integer value | ");
    EXPECT_NE(seen[1].find("Unable to open com port (win error code: 5) | add the user to the dialout group"),
              std::string::npos)
        << seen[1];
    EXPECT_EQ(kinds, (std::vector<int>{ekGuiHandler, ekGuiHandler}));
}

} // namespace
} // namespace tv::crash
