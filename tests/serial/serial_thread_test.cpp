// The event thread and its delivery against the simulated driver: the three modes, the fixed
// order, the stop handshake, exceptions from handlers, and a device that goes away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/comm/simulated_comm_device.h"
#include "serial/main_thread_sync.h"
#include "serial/serial_port.h"
#include "tests/serial/serial_test_support.h"

namespace tv::serial {
namespace {

using namespace tv::platform;
using namespace std::chrono_literals;
using test::EventLog;
using test::PumpFor;
using test::PumpUntil;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);

// Collects what the component reports instead of raising (thread ends, notify object).
class ReporterCapture {
public:
    ReporterCapture()
        : handling_([this](std::exception_ptr e) {
              std::lock_guard lock(mutex_);
              reported_.push_back(e);
          }) {}
    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return reported_.size();
    }
    std::exception_ptr At(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return reported_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::exception_ptr> reported_;
    test::ScopedExceptionHandling handling_;
};

std::string MessageOf(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

class SerialThreadTest : public ::testing::TestWithParam<TSyncMethod> {
protected:
    SerialThreadTest() : driver(std::make_shared<SimulatedCommDriver>()), port(nullptr, driver) {
        driver->AddPort("COM1");
        port.SetSyncMethod(GetParam());
        port.SetEvents(kAllSerialEvents);
        port.OnRxChar = [this](TObject*, std::int32_t n) { Record("RxChar " + std::to_string(n)); };
        port.OnTxEmpty = [this](TObject*) { Record("TxEmpty"); };
        port.OnRxFlag = [this](TObject*) { Record("RxFlag"); };
        port.OnRing = [this](TObject*) { Record("Ring"); };
        port.OnBreak = [this](TObject*) { Record("Break"); };
        port.OnRx80Full = [this](TObject*) { Record("Rx80Full"); };
        port.OnCTSChange = [this](TObject*, bool on) { Record(std::string("CTS ") + (on ? "on" : "off")); };
        port.OnDSRChange = [this](TObject*, bool on) { Record(std::string("DSR ") + (on ? "on" : "off")); };
        port.OnRLSDChange = [this](TObject*, bool on) { Record(std::string("RLSD ") + (on ? "on" : "off")); };
        port.OnError = [this](TObject*, TSerialErrors e) { Record("Error " + std::to_string(e.ToBits())); };
    }
    ~SerialThreadTest() override {
        gate.store(true);
        port.ClosePort();
    }

    void Record(const std::string& line) {
        const bool onGui = MainThreadSync::IsGuiThread();
        if (armed.load() && onGui != (GetParam() != smNone)) wrongThread.store(true);
        log.Add(line);
        // smNone: the first delivery can be held so that further events pile up for one wait.
        if (GetParam() == smNone && holdFirst.exchange(false))
            while (!gate.load()) std::this_thread::sleep_for(1ms);
    }

    void OpenAndClearLog() {
        port.OpenPort();
        ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
        log.Clear();
        armed.store(true);
    }

    std::shared_ptr<SimulatedCommDriver> driver;
    EventLog log;
    std::atomic<bool> armed{false}; // from here on lines come from deliveries only
    std::atomic<bool> wrongThread{false};
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> gate{false};
    TSerialPort port;
};

TEST_P(SerialThreadTest, ReceivedBytesArriveOnTheRightThread) {
    OpenAndClearLog();
    driver->Receive("COM1", "abc");
    ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 1; }));
    EXPECT_EQ(log.Lines().at(0), "RxChar 3");
    EXPECT_FALSE(wrongThread.load());
}

TEST_P(SerialThreadTest, OneWaitDeliversInTheFixedOrder) {
    OpenAndClearLog();
    holdFirst.store(true);
    // The first delivery is held (GUI modes: nobody pumps yet; smNone: its handler waits), so the
    // events below pile up and the next wait reports them together. It is a transmit-empty one:
    // a receive delivery would query the queue and so clear the pending line error.
    driver->RaiseEvents("COM1", EV_TXEMPTY);
    ASSERT_FALSE(driver->WaitPending("COM1"));
    // Raise the rest only once the first delivery is held, or they would join its batch.
    const auto firstHeld = [&] {
        return GetParam() == smNone ? !holdFirst.load() : MainThreadSync::PendingCount() > 0;
    };
    for (int i = 0; i < 5000 && !firstHeld(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(firstHeld());
    driver->Receive("COM1", "x");
    driver->RaiseEvents("COM1", EV_TXEMPTY | EV_BREAK | EV_RING | EV_RXFLAG | EV_RX80FULL);
    driver->SetModemStatus("COM1", MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    driver->RaiseLineErrors("COM1", CE_FRAME);
    gate.store(true);
    ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 11; })) << ::testing::PrintToString(log.Lines());
    PumpFor(50ms);
    const std::string frame = "Error " + std::to_string(TSerialErrors{ceFrame}.ToBits());
    EXPECT_THAT(log.Lines(), ElementsAre("TxEmpty", frame, "RxChar 1", "TxEmpty", "Break", "Ring", "CTS on",
                                         "DSR on", "RxFlag", "RLSD on", "Rx80Full"));
    EXPECT_FALSE(wrongThread.load());
}

TEST_P(SerialThreadTest, QueriesThatFindNothingRaiseNothing) {
    OpenAndClearLog();
    // evRxChar with an empty queue and evError without pending errors deliver nothing; evTxEmpty
    // after them shows that the wait was delivered.
    driver->RaiseEvents("COM1", EV_RXCHAR | EV_ERR | EV_TXEMPTY);
    ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 1; }));
    PumpFor(30ms);
    EXPECT_THAT(log.Lines(), ElementsAre("TxEmpty"));
}

TEST_P(SerialThreadTest, NulByteAlsoReportsTheEventCharacter) {
    port.SetEvents({evRxChar, evTxEmpty, evRxFlag});
    OpenAndClearLog();
    EXPECT_EQ(driver->Mask("COM1"), 0x0007u);
    driver->Receive("COM1", std::string(1, '\0'));
    ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 2; }));
    EXPECT_THAT(log.Lines(), ElementsAre("RxChar 1", "RxFlag"));
}

TEST_P(SerialThreadTest, CloseFromInsideTheReceiveHandler) {
    ReporterCapture reported;
    std::atomic<int> closes{0};
    port.OnRxChar = [&](TObject*, std::int32_t) {
        port.ClosePort(); // would wait for this very handler if the close joined the thread here
        closes.fetch_add(1);
    };
    port.OnAfterClose = [&](TObject*) { log.Add("AfterClose"); };
    OpenAndClearLog();
    driver->Receive("COM1", "a");
    ASSERT_TRUE(PumpUntil([&] { return closes.load() == 1; }));
    EXPECT_FALSE(port.Connected());
    PumpFor(50ms);
    EXPECT_EQ(reported.Count(), 0u);
    EXPECT_FALSE(driver->IsOpen("COM1"));
    // The port opens again with a working thread.
    std::atomic<int> got{0};
    port.OnRxChar = [&](TObject*, std::int32_t n) { got.store(n); };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "bc");
    EXPECT_TRUE(PumpUntil([&] { return got.load() == 2; }));
}

std::string ModeName(const ::testing::TestParamInfo<TSyncMethod>& param) {
    static const char* const kNames[] = {"ThreadSync", "WindowSync", "None"};
    return kNames[param.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialThreadTest, ::testing::Values(smThreadSync, smWindowSync, smNone), ModeName);

class SerialStopTest : public ::testing::Test {
protected:
    SerialStopTest() : driver(std::make_shared<SimulatedCommDriver>()), port(nullptr, driver) {
        driver->AddPort("COM1");
        port.SetEvents({evRxChar, evTxEmpty, evRxFlag});
    }
    std::shared_ptr<SimulatedCommDriver> driver;
    EventLog log;
    TSerialPort port;
};

TEST_F(SerialStopTest, CloseCompletesTheDeliveryUnderWay) {
    port.OnRxChar = [this](TObject*, std::int32_t n) {
        log.Add("RxChar " + std::to_string(n) + (port.Connected() ? " connected" : " closed"));
    };
    port.OnAfterClose = [this](TObject*) { log.Add("AfterClose"); };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "hello");
    // The event thread now waits for the GUI thread, which does not pump but closes the port.
    for (int i = 0; i < 5000 && MainThreadSync::PendingCount() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(MainThreadSync::PendingCount(), 1u);
    port.ClosePort();
    EXPECT_THAT(log.Lines(), ElementsAre("RxChar 5 connected", "AfterClose"));
    EXPECT_FALSE(driver->IsOpen("COM1"));
    // And the port opens again with a working thread.
    log.Clear();
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "ab");
    ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 1; }));
    EXPECT_EQ(log.Lines().at(0), "RxChar 2 connected");
}

TEST_F(SerialStopTest, CloseWithWindowModeMessagePending) {
    port.SetSyncMethod(smWindowSync);
    port.OnRxChar = [this](TObject*, std::int32_t n) { log.Add("RxChar " + std::to_string(n)); };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "abc");
    // The delivery is under way once the event thread's message waits for the GUI thread, which
    // must not pump meanwhile, or it would deliver it before the close.
    for (int i = 0; i < 5000 && MainThreadSync::PendingCount() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(MainThreadSync::PendingCount(), 1u);
    port.ClosePort();
    // The message was handled inside the close. Its procedure releases the event thread before it
    // acts, and the ending thread empties the input queue, so the receive handler runs only when
    // it counted the bytes first; either way it never runs after the close.
    EXPECT_EQ(MainThreadSync::PendingCount(), 0u);
    EXPECT_THAT(log.Lines(), AnyOf(ElementsAre("RxChar 3"), IsEmpty()));
    const std::size_t handled = log.Size();
    PumpFor(20ms);
    EXPECT_EQ(log.Size(), handled);
}

TEST_F(SerialStopTest, StopWinsOverAnIdleWaitQuickly) {
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    const auto start = std::chrono::steady_clock::now();
    port.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(driver->Mask("COM1"), 0u);
}

TEST_F(SerialStopTest, ExceptionFromReceiveHandlerEndsTheThread) {
    ReporterCapture reported;
    int calls = 0;
    port.OnRxChar = [&](TObject*, std::int32_t) {
        ++calls;
        throw tv::EConvertError("'x' is not a valid integer value");
    };
    port.OnTxEmpty = [this](TObject*) { log.Add("TxEmpty"); };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "1");
    ASSERT_TRUE(PumpUntil([&] { return reported.Count() == 1; }));
    EXPECT_EQ(MessageOf(reported.At(0)), "'x' is not a valid integer value");
    EXPECT_EQ(calls, 1);
    // No further notifications; the port stays open and usable.
    driver->Receive("COM1", "2");
    driver->RaiseEvents("COM1", EV_TXEMPTY);
    PumpFor(100ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_TRUE(port.Connected());
    char buf[4];
    EXPECT_EQ(port.ReadBytes(buf, 4), 2);
    // Reopening brings the notifications back.
    port.ClosePort();
    port.OnRxChar = [&](TObject*, std::int32_t) { ++calls; };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "3");
    ASSERT_TRUE(PumpUntil([&] { return calls == 2; }));
}

TEST_F(SerialStopTest, ExceptionInWindowModeIsReportedAndDeliveryGoesOn) {
    ReporterCapture reported;
    port.SetSyncMethod(smWindowSync);
    int calls = 0;
    port.OnRxChar = [&](TObject*, std::int32_t) {
        char buf[16];
        port.ReadBytes(buf, 16);
        if (++calls == 1) throw ESerialPort(3, 31);
    };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "a");
    ASSERT_TRUE(PumpUntil([&] { return reported.Count() == 1; }));
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "b");
    ASSERT_TRUE(PumpUntil([&] { return calls == 2; }));
    EXPECT_EQ(reported.Count(), 1u);
}

TEST_F(SerialStopTest, ThreadEndingExceptionReachesTheEventDispatchByDefault) {
    // No reporter installed: the exception is rethrown from an event handler on the GUI thread,
    // where the application's dispatch (here the test's) catches it.
    (void)test::CatchingApp::Instance().TakeEscaped();
    port.OnRxChar = [](TObject*, std::int32_t) { throw ESerialPort(3, 995); };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "a");
    std::vector<std::exception_ptr> escaped;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& e : test::CatchingApp::Instance().TakeEscaped()) escaped.push_back(e);
        return !escaped.empty();
    }));
    EXPECT_EQ(MessageOf(escaped.at(0)), "ReadFile function failed (win error code: 995)");
}

TEST_F(SerialStopTest, HandlersOfSmNoneRunOnTheEventThreadAndExceptionsEndIt) {
    ReporterCapture reported;
    port.SetSyncMethod(smNone);
    std::atomic<int> calls{0};
    std::atomic<bool> onGui{true};
    port.OnRxChar = [&](TObject*, std::int32_t) {
        onGui.store(MainThreadSync::IsGuiThread());
        ++calls;
        throw tv::Exception("boom");
    };
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->Receive("COM1", "a");
    ASSERT_TRUE(PumpUntil([&] { return reported.Count() == 1; }));
    EXPECT_FALSE(onGui.load());
    driver->Receive("COM1", "b");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SerialStopTest, DeviceThatGoesAwayGivesOneErrorAndStopsWaiting) {
    ReporterCapture reported;
    port.OnRxChar = [](TObject*, std::int32_t) {};
    port.OpenPort();
    ASSERT_TRUE(driver->AwaitWaitPending("COM1", 5000));
    driver->ClearCalls();
    driver->HangUp("COM1");
    ASSERT_TRUE(PumpUntil([&] { return reported.Count() == 1; }));
    try {
        std::rethrow_exception(reported.At(0));
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 10);
        EXPECT_EQ(e.SystemError, static_cast<int>(ERROR_DEVICE_NOT_CONNECTED));
    }
    // The thread has stopped: no more wait requests, however long we look.
    PumpFor(100ms);
    const auto waits = driver->Calls("WaitCommEvent").size();
    PumpFor(100ms);
    EXPECT_EQ(driver->Calls("WaitCommEvent").size(), waits);
    EXPECT_LE(waits, 2u);
    EXPECT_EQ(reported.Count(), 1u);
    EXPECT_TRUE(port.Connected());
    port.ClosePort();
    EXPECT_FALSE(port.Connected());
}

TEST(MainThreadSyncTest, CallsRunOnTheGuiThreadAndExceptionsComeBack) {
    std::atomic<bool> ranOnGui{false};
    std::string caught;
    std::thread worker([&] {
        MainThreadSync::Synchronize([&] { ranOnGui.store(MainThreadSync::IsGuiThread()); });
        try {
            MainThreadSync::Synchronize([] { throw tv::EAbort("stop"); });
        } catch (const tv::EAbort& e) {
            caught = e.Message();
        }
    });
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        worker.join();
        done.store(true);
        MainThreadSync::Wake();
    });
    // Serviced by the GUI thread's wait, not by the event loop.
    MainThreadSync::WaitServicing([&] { return done.load(); });
    watcher.join();
    EXPECT_TRUE(ranOnGui.load());
    EXPECT_EQ(caught, "stop");
}

} // namespace
} // namespace tv::serial
