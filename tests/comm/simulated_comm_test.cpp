// The simulated driver: recording, injected failures, and the Windows-driver behaviour that both
// backends share (events, queue, time-outs, purge, hang-up).

#include "platform/comm/simulated_comm_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace tv::platform {
namespace {

using namespace std::chrono_literals;
using Sim = SimulatedCommDriver;

// Fixture for most tests: a fresh driver with one port, COM1, opened overlapped, with the read
// time-outs set. The driver's call record therefore always starts with CreateFile and then
// SetCommTimeouts, which is why tests index Calls() from 2 for their own calls.
class SimPort : public ::testing::Test {
protected:
    void SetUp() override {
        sim.AddPort("COM1");
        // ASSERT_NE in SetUp ends the test on a failed open, and h then holds
        // INVALID_HANDLE_VALUE, so TearDown skips the close.
        h = sim.CreateFile("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // The component's read time-outs: return at once with what is there.
        COMMTIMEOUTS t{MAXDWORD, 0, 0, 100, 1000};
        // The fields are in Win32 order: read interval, read multiplier, read constant, write
        // multiplier, write constant. The write limit is 100 ms per byte plus 1000 ms.
        ASSERT_TRUE(sim.SetCommTimeouts(h, &t));
    }
    void TearDown() override {
        // Tests that close h themselves either reset it to INVALID_HANDLE_VALUE or reopen it, so a
        // handle is never closed twice.
        if (h != INVALID_HANDLE_VALUE) sim.CloseHandle(h);
    }
    // Does one overlapped read of up to 256 bytes and returns exactly the n bytes it got. With the
    // fixture's immediate read time-outs the read completes inside the call, so done is never
    // waited on. A test that changes the time-outs must not rely on this helper.
    std::string ReadAll() {
        char buf[256];
        DWORD n = 0;
        Event done(true, false);
        OVERLAPPED record;
        record.hEvent = &done;
        EXPECT_TRUE(sim.ReadFile(h, buf, sizeof buf, &n, &record));
        return std::string(buf, n);
    }

    // The fields below are shared by the overlapped tests, which point ov.hEvent at ev before
    // their first wait or transfer.
    Sim sim;
    HANDLE h = INVALID_HANDLE_VALUE;
    Event ev{true, false};
    OVERLAPPED ov;
    // Receives the event bits of a completed WaitCommEvent. The driver writes them through this
    // pointer when the wait ends, not only when the call returns.
    DWORD mask = 0;
};

TEST(SimOpen, RecordsTheOpenArgumentsAndRefusesMissingHeldAndSecondOpens) {
    Sim sim;
    sim.AddPort("COM2");
    EXPECT_EQ(sim.CreateFile("\\\\.\\COM9", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE h = sim.CreateFile("\\\\.\\com2", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(sim.IsOpen("COM2"));
    EXPECT_EQ(sim.CreateFile("\\\\.\\COM2", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(sim.CloseHandle(h));
    // After the first close the same handle value is no longer known to the driver.
    EXPECT_FALSE(sim.CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Marks the port as taken by someone else. The open is then refused with access denied and a
    // non-empty LastErrorDetail, even though this driver holds no handle on it.
    sim.SetHeldElsewhere("COM2", true);
    EXPECT_EQ(sim.CreateFile("COM2", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(LastErrorDetail().empty());

    auto opens = sim.Calls("CreateFile");
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[1].name, "\\\\.\\com2");
    EXPECT_EQ(opens[1].access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(opens[1].shareMode, 0u);
    EXPECT_EQ(opens[1].creation, OPEN_EXISTING);
    EXPECT_EQ(opens[1].flags, FILE_FLAG_OVERLAPPED);
    EXPECT_TRUE(opens[1].result);
    EXPECT_EQ(opens[2].error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(opens[0].error, ERROR_FILE_NOT_FOUND);
}

TEST_F(SimPort, RecordsEveryArgumentInCallOrder) {
    // Fields not set here keep the DCB's defaults. The expected FlagsWord of 0x0001 shows that
    // fBinary is the only flag bit set.
    DCB d;
    d.BaudRate = CBR_19200;
    d.fBinary = 1;
    d.XonLim = d.XoffLim = 256;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = TWOSTOPBITS;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    ASSERT_TRUE(sim.SetupComm(h, 1024, 1024));
    ASSERT_TRUE(sim.SetCommState(h, &d));
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR | EV_TXEMPTY | EV_RXFLAG));
    ASSERT_TRUE(sim.PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
    ASSERT_TRUE(sim.EscapeCommFunction(h, SETDTR));
    DWORD written = 0;
    ASSERT_TRUE(sim.WriteFile(h, "\x01\x02", 2, &written, nullptr));

    // Calls() lists every call in order, the fixture's two setup calls first.
    std::vector<std::string> expected = {"CreateFile", "SetCommTimeouts", "SetupComm", "SetCommState",
                                         "SetCommMask", "PurgeComm", "EscapeCommFunction", "WriteFile"};
    EXPECT_EQ(sim.CallNames(), expected);
    auto calls = sim.Calls();
    EXPECT_EQ(calls[1].timeouts, (COMMTIMEOUTS{MAXDWORD, 0, 0, 100, 1000}));
    EXPECT_EQ(calls[2].inQueue, 1024u);
    EXPECT_EQ(calls[2].outQueue, 1024u);
    EXPECT_EQ(calls[3].dcb.FlagsWord(), 0x0001u);
    EXPECT_EQ(calls[3].dcb.BaudRate, 19200u);
    EXPECT_EQ(calls[3].dcb.XonLim, 256);
    EXPECT_EQ(calls[3].dcb.StopBits, TWOSTOPBITS);
    // 0x0007 is EV_RXCHAR (0x1), EV_RXFLAG (0x2) and EV_TXEMPTY (0x4) combined.
    EXPECT_EQ(calls[4].mask, 0x0007u);
    EXPECT_EQ(calls[5].flags, PURGE_TXABORT | PURGE_RXABORT);
    EXPECT_EQ(calls[6].escape, SETDTR);
    EXPECT_EQ(calls[7].data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(calls[7].handle, h);
    // A successful SetCommState changes the port's state. TakeWritten hands back the bytes a
    // completed write sent.
    EXPECT_EQ(sim.State("COM1").BaudRate, 19200u);
    EXPECT_EQ(sim.TakeWritten("COM1"), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(SimPort, InjectedFailuresCountDownAndRefusedSettingsChangeNothing) {
    DCB d = sim.State("COM1");
    DCB faster = d;
    faster.BaudRate = 38400;
    // A count of 2 fails the next two SetCommState calls with the given error; the third succeeds.
    // Failed calls are still recorded, so three records result, the first holding the injected
    // error.
    sim.InjectFailure("SetCommState", ERROR_INVALID_PARAMETER, 2);
    EXPECT_FALSE(sim.SetCommState(h, &faster));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(sim.SetCommState(h, &faster));
    // A refused SetCommState leaves the port's state as it was.
    EXPECT_EQ(sim.State("COM1").BaudRate, d.BaudRate);
    EXPECT_TRUE(sim.SetCommState(h, &faster));
    EXPECT_EQ(sim.State("COM1").BaudRate, 38400u);

    // A count of -1 fails every call until ClearFailures.
    sim.InjectFailure("ClearCommError", ERROR_GEN_FAILURE, -1);
    DWORD errors;
    COMSTAT stat;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sim.ClearCommError(h, &errors, &stat));
    sim.ClearFailures();
    EXPECT_TRUE(sim.ClearCommError(h, &errors, &stat));
    auto recorded = sim.Calls("SetCommState");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].error, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(recorded[2].result);
}

TEST_F(SimPort, InvalidLineSettingsAreRefusedWithInvalidParameter) {
    // Each case spoils a single field of the port's current valid DCB. The driver must refuse it
    // with ERROR_INVALID_PARAMETER and leave the state unchanged, which is compared whole through
    // operator==.
    DCB good = sim.State("COM1");
    struct Case {
        const char* what;
        void (*spoil)(DCB&);
    } cases[] = {
        {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"XON = XOFF with flow", [](DCB& d) { d.fOutX = 1; d.XoffChar = d.XonChar; }},
    };
    for (const auto& c : cases) {
        // Copied anew for each case, so exactly one field is bad at a time.
        DCB bad = good;
        c.spoil(bad);
        EXPECT_FALSE(sim.SetCommState(h, &bad)) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_TRUE(sim.State("COM1") == good) << c.what;
    }
}

TEST_F(SimPort, WaitCommEventPendsUntilAnEventOfTheMaskAndReportsHistoryAtOnce) {
    ov.hEvent = &ev;
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY));
    // Nothing in the mask has happened yet, so the wait pends. GetOverlappedResult without waiting
    // then reports ERROR_IO_INCOMPLETE and leaves the event unset.
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(ev.IsSet());
    DWORD n = 0;
    EXPECT_FALSE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    sim.RaiseEvents("COM1", EV_CTS); // not in the mask
    EXPECT_FALSE(ev.IsSet());
    // Both bytes raise EV_RXCHAR, and the NUL also raises EV_RXFLAG. The completion writes both
    // bits into mask and sets ev.
    sim.Receive("COM1", std::string("A\0", 2)); // a NUL is the event character 0
    ASSERT_EQ(WaitForSingleObject(&ev, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(mask, EV_RXCHAR | EV_RXFLAG);

    // Events between waits are kept and reported by the next wait at once.
    sim.Receive("COM1", "B");
    // "B" arrived while no wait was pending. Its EV_RXCHAR is kept, so this wait completes inside
    // the call, returns TRUE and still sets ev.
    mask = 0;
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_TRUE(ev.IsSet());

    // A second wait on the handle is refused; a new mask ends the pending one with 0.
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    // The wait above found nothing kept and is now pending on ov. A second wait on the same handle
    // with another OVERLAPPED is refused with ERROR_INVALID_PARAMETER.
    OVERLAPPED second;
    Event ev2(true, false);
    second.hEvent = &ev2;
    DWORD mask2;
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask2, &second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Set to a non-zero value so the test can see the pending wait's completion overwrite it with
    // 0 when SetCommMask ends that wait.
    mask = 0xFFFF;
    ASSERT_TRUE(sim.SetCommMask(h, 0));
    ASSERT_EQ(WaitForSingleObject(&ev, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(mask, 0u);
    // With an empty mask there is nothing to wait for.
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimPort, AWaitThatFailsAtOnceLeavesItsEventReset) {
    // The event of a previous completion is still set; a failed start must not look like a new
    // completion, or an event loop would spin on it.
    ov.hEvent = &ev;
    ev.Set();
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR));
    // Injected after ev was set by hand. The failing start must reset ev.
    sim.InjectFailure("WaitCommEvent", ERROR_GEN_FAILURE);
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(ev.IsSet());
    // After a hang-up, a wait fails at once with ERROR_DEVICE_NOT_CONNECTED and must also reset
    // the event, which is set again here first.
    sim.HangUp("COM1");
    ev.Set();
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ev.IsSet());
}

TEST_F(SimPort, ReadsFollowTheTimeouts) {
    ov.hEvent = &ev;
    char buf[16];
    // Starts at 99 so the test shows that an empty read writes 0.
    DWORD n = 99;
    // At once: what is there, possibly nothing.
    EXPECT_TRUE(sim.ReadFile(h, buf, 10, &n, &ov));
    EXPECT_EQ(n, 0u);
    sim.Receive("COM1", "abcd");
    EXPECT_TRUE(sim.ReadFile(h, buf, 10, &n, &ov));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_TRUE(ev.IsSet());

    // No time-outs: waits for the full count.
    COMMTIMEOUTS none{};
    // With all read time-outs 0, the read pends until all 6 bytes are there. "123" is not enough.
    // Adding "4567" makes 7 bytes: the read takes "123456" and '7' stays queued.
    ASSERT_TRUE(sim.SetCommTimeouts(h, &none));
    EXPECT_FALSE(sim.ReadFile(h, buf, 6, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    sim.Receive("COM1", "123");
    EXPECT_FALSE(ev.IsSet());
    sim.Receive("COM1", "4567");
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, 6), "123456");
    EXPECT_EQ(sim.InputCount("COM1"), 1u);

    // A total time-out ends the read with what it got.
    COMMTIMEOUTS total{0, 0, 40, 0, 0};
    // The total limit is multiplier times count plus constant: 0*5 + 40 = 40 ms. Only '7' is
    // queued, so the read ends after at least 40 ms with n = 1.
    ASSERT_TRUE(sim.SetCommTimeouts(h, &total));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim.ReadFile(h, buf, 5, &n, &ov));
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], '7');

    // MAXDWORD/MAXDWORD/constant: the first byte ends the read.
    COMMTIMEOUTS first{MAXDWORD, MAXDWORD, 5000, 0, 0};
    // Interval and multiplier both MAXDWORD with a non-zero constant: return at once if bytes are
    // queued, otherwise on the first byte to arrive, or after 5000 ms.
    ASSERT_TRUE(sim.SetCommTimeouts(h, &first));
    EXPECT_FALSE(sim.ReadFile(h, buf, 5, &n, &ov));
    sim.Receive("COM1", "Z");
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 1u);

    // A synchronous read (no OVERLAPPED) waits by itself.
    ASSERT_TRUE(sim.SetCommTimeouts(h, &none));
    // Feeds two bytes after 20 ms while the ReadFile below, with no OVERLAPPED, blocks until both
    // are in. The join comes before buf is checked.
    std::thread feeder([&] {
        std::this_thread::sleep_for(20ms);
        sim.Receive("COM1", "xy");
    });
    EXPECT_TRUE(sim.ReadFile(h, buf, 2, &n, nullptr));
    feeder.join();
    EXPECT_EQ(std::string(buf, n), "xy");
}

TEST_F(SimPort, WritesCompleteAtOnceLaterOrByTimeOutAndReportTxEmpty) {
    ov.hEvent = &ev;
    ASSERT_TRUE(sim.SetCommMask(h, EV_TXEMPTY));
    DWORD n = 0;
    // In the default mode a write completes inside the call. Finishing it raises EV_TXEMPTY, which
    // is kept, so the next wait completes at once.
    EXPECT_TRUE(sim.WriteFile(h, "hello", 5, &n, &ov));
    EXPECT_EQ(n, 5u);
    mask = 0;
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(mask, EV_TXEMPTY);

    // In Pending mode the write returns ERROR_IO_PENDING with n = 0, and a waiting
    // GetOverlappedResult gives the full 5 bytes.
    sim.SetWriteMode("COM1", Sim::WriteMode::Pending);
    EXPECT_FALSE(sim.WriteFile(h, "12345", 5, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 5u);

    // Held: the write time-out (10 ms per byte + 20 ms) completes it with nothing sent.
    sim.SetWriteMode("COM1", Sim::WriteMode::Hold);
    // The write limit is 10 ms per byte * 3 bytes + 20 ms = 50 ms. The held "abc" times out with 0
    // bytes sent and never appears in TakeWritten.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 10, 20};
    ASSERT_TRUE(sim.SetCommTimeouts(h, &t));
    EXPECT_FALSE(sim.WriteFile(h, "abc", 3, &n, &ov));
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);

    // Held and then released.
    COMMTIMEOUTS noLimit{MAXDWORD, 0, 0, 0, 0};
    // With both write fields 0 there is no write limit, so the held write stays pending. Its 3
    // bytes show in cbOutQue until ReleaseWrites completes it, after which a non-waiting
    // GetOverlappedResult succeeds.
    ASSERT_TRUE(sim.SetCommTimeouts(h, &noLimit));
    EXPECT_FALSE(sim.WriteFile(h, "xyz", 3, &n, &ov));
    COMSTAT stat;
    DWORD errors;
    ASSERT_TRUE(sim.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 3u);
    sim.ReleaseWrites("COM1");
    EXPECT_TRUE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(n, 3u);
    auto bytes = sim.TakeWritten("COM1");
    // Only completed writes are in the output, in order. The held "abc" that timed out is missing.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello12345xyz");
}

TEST_F(SimPort, PurgeAbortsPendingTransfersAndClearsTheInputQueue) {
    ov.hEvent = &ev;
    // A held write and zero read time-outs keep both transfers below pending, so the purge has
    // something to abort.
    sim.SetWriteMode("COM1", Sim::WriteMode::Hold);
    COMMTIMEOUTS none{};
    ASSERT_TRUE(sim.SetCommTimeouts(h, &none));
    DWORD n;
    EXPECT_FALSE(sim.WriteFile(h, "abc", 3, &n, &ov));
    Event rev(true, false);
    OVERLAPPED rov;
    rov.hEvent = &rev;
    char buf[8];
    EXPECT_FALSE(sim.ReadFile(h, buf, 8, &n, &rov));
    // Both pending transfers end with ERROR_OPERATION_ABORTED, and the aborted write's bytes are
    // dropped, not sent.
    ASSERT_TRUE(sim.PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_FALSE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(sim.GetOverlappedResult(h, &rov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(sim.TakeWritten("COM1").empty());

    sim.Receive("COM1", "queued");
    EXPECT_EQ(sim.InputCount("COM1"), 6u);
    ASSERT_TRUE(sim.PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(sim.InputCount("COM1"), 0u);
    // 0x10 lies outside the four PURGE_ bits (0x1 to 0x8), so the call is refused.
    EXPECT_FALSE(sim.PurgeComm(h, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimPort, LineErrorsAreTakenOnceAndParityCountsOnlyWhenChecked) {
    ASSERT_TRUE(sim.SetCommMask(h, EV_ERR | EV_BREAK));
    // fParity is clear in the fixture's state, so CE_RXPARITY is dropped and only CE_FRAME and
    // CE_BREAK are reported. ClearCommError hands errors out once and resets them, so the second
    // call sees 0.
    sim.RaiseLineErrors("COM1", CE_FRAME | CE_RXPARITY | CE_BREAK);
    DWORD errors = 0;
    COMSTAT stat;
    ASSERT_TRUE(sim.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, CE_FRAME | CE_BREAK);
    ASSERT_TRUE(sim.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    ov.hEvent = &ev;
    // The same errors raised EV_ERR and EV_BREAK, which were kept, so the wait completes inside
    // the call.
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(mask, EV_ERR | EV_BREAK);

    DCB d = sim.State("COM1");
    d.fParity = 1;
    ASSERT_TRUE(sim.SetCommState(h, &d));
    sim.RaiseLineErrors("COM1", CE_RXPARITY);
    // With parity checking on, CE_RXPARITY counts. The COMSTAT pointer may be null.
    ASSERT_TRUE(sim.ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, CE_RXPARITY);
}

TEST_F(SimPort, TheInputQueueHasItsSizeIts80PercentMarkAndOverflow) {
    ASSERT_TRUE(sim.SetupComm(h, 100, 100));
    ASSERT_TRUE(sim.SetCommMask(h, EV_RX80FULL | EV_ERR));
    ov.hEvent = &ev;
    // The queue holds 100 bytes, so the mark is 80. At 79 bytes the wait still pends; the 80th
    // byte completes it with only EV_RX80FULL.
    sim.Receive("COM1", std::string(79, 'a'));
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    sim.Receive("COM1", "b");
    ASSERT_EQ(WaitForSingleObject(&ev, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(mask, EV_RX80FULL);

    // 80 + 30 = 110 bytes do not fit. The queue stops at 100 and CE_RXOVER is reported.
    sim.Receive("COM1", std::string(30, 'c'));
    DWORD errors;
    COMSTAT stat;
    ASSERT_TRUE(sim.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 100u);
    EXPECT_EQ(errors, CE_RXOVER);
    EXPECT_FALSE(sim.SetupComm(h, 0x7FFFFFFF, 1024));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimPort, ModemChangesRaiseTheirEventsAndReadBack) {
    ASSERT_TRUE(sim.SetCommMask(h, EV_CTS | EV_DSR | EV_RLSD | EV_RING));
    // Events are raised for the lines that change. Only CTS and RLSD change here; the second call
    // below changes only RING.
    sim.SetModemStatus("COM1", MS_CTS_ON | MS_RLSD_ON);
    ov.hEvent = &ev;
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(mask, EV_CTS | EV_RLSD);
    DWORD status = 0;
    ASSERT_TRUE(sim.GetCommModemStatus(h, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_RLSD_ON);
    sim.SetModemStatus("COM1", MS_CTS_ON | MS_RLSD_ON | MS_RING_ON);
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(mask, EV_RING);
}

TEST_F(SimPort, HangUpFailsPendingWorkAndLaterCallsButTheClosePathWorks) {
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR));
    ov.hEvent = &ev;
    // The first wait pends. "left" completes it, and the next wait pends again, to be ended by the
    // hang-up.
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    sim.Receive("COM1", "left");
    EXPECT_TRUE(sim.WaitCommEvent(h, &mask, &ov) == FALSE);
    sim.HangUp("COM1");
    DWORD n;
    // HangUp completes the pending wait as a failure and signals its event. GetOverlappedResult
    // then reports ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_EQ(WaitForSingleObject(&ev, 1000), WAIT_OBJECT_0);
    EXPECT_FALSE(sim.GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // Bytes that arrived before the hang-up are still handed out, then reads fail. Until they
    // are, the queue that holds them can be asked about.
    COMSTAT stat;
    DWORD pending = 0;
    // Still works after the hang-up because 4 bytes remain queued. Once ReadAll drains them,
    // reads, writes, ClearCommError and GetCommModemStatus fail with ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_TRUE(sim.ClearCommError(h, &pending, &stat));
    EXPECT_EQ(stat.cbInQue, 4u);
    EXPECT_EQ(ReadAll(), "left");
    char buf[4];
    Event rev(true, false);
    OVERLAPPED rov;
    rov.hEvent = &rev;
    EXPECT_FALSE(sim.ReadFile(h, buf, 4, &n, &rov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(sim.WriteFile(h, "x", 1, &n, &rov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    DWORD errors;
    EXPECT_FALSE(sim.ClearCommError(h, &errors, nullptr));
    EXPECT_FALSE(sim.GetCommModemStatus(h, &errors));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // Purge, clearing the mask and closing still succeed on a hung-up port, so shutdown can run.
    // The port can then be reopened, and TearDown closes the new handle.
    EXPECT_TRUE(sim.PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_TRUE(sim.SetCommMask(h, 0));
    EXPECT_TRUE(sim.CloseHandle(h));
    h = sim.CreateFile("COM1", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
}

TEST_F(SimPort, CloseAbortsPendingWorkAndTheHandleIsDeadAfterwards) {
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR));
    ov.hEvent = &ev;
    EXPECT_FALSE(sim.WaitCommEvent(h, &mask, &ov));
    HANDLE old = h;
    // Closing ends the pending wait. GetOverlappedResult on the old handle still reports
    // ERROR_OPERATION_ABORTED for it. h is reset so TearDown does not close again.
    ASSERT_TRUE(sim.CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    DWORD n;
    EXPECT_FALSE(sim.GetOverlappedResult(old, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    struct Call {
        const char* what;
        BOOL (*call)(Sim&, HANDLE);
    } calls[] = {
        {"ReadFile", [](Sim& s, HANDLE x) { char b; DWORD r; return s.ReadFile(x, &b, 1, &r, nullptr); }},
        {"WriteFile", [](Sim& s, HANDLE x) { DWORD r; return s.WriteFile(x, "a", 1, &r, nullptr); }},
        {"ClearCommError", [](Sim& s, HANDLE x) { DWORD e; return s.ClearCommError(x, &e, nullptr); }},
        {"GetCommModemStatus", [](Sim& s, HANDLE x) { DWORD e; return s.GetCommModemStatus(x, &e); }},
        {"PurgeComm", [](Sim& s, HANDLE x) { return s.PurgeComm(x, PURGE_RXABORT); }},
        {"SetCommMask", [](Sim& s, HANDLE x) { return s.SetCommMask(x, 1); }},
        {"INVALID_HANDLE_VALUE", [](Sim& s, HANDLE) { DCB d; return s.GetCommState(INVALID_HANDLE_VALUE, &d); }},
    };
    // Every listed call on the closed handle, and GetCommState on INVALID_HANDLE_VALUE, must fail
    // with ERROR_INVALID_HANDLE. The captureless lambdas convert to the function pointer in Call.
    for (const auto& c : calls) {
        EXPECT_FALSE(c.call(sim, old)) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
}

// The shape of the serial component: an event thread waits and hands counts over while another
// thread reads. Every byte must arrive once, in order. Meant for ThreadSanitizer as well.
TEST_F(SimPort, AnEventThreadAndAReaderThreadSeeEveryByteOnce) {
    ASSERT_TRUE(sim.SetCommMask(h, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY));
    Event stop(true, false);
    std::atomic<int> notifications{0};
    std::string got;
    std::mutex gotMutex;
    // Each turn restarts the wait and then blocks on stop (index 0) or oe (index 1). Any result
    // other than oe ends the loop. The wait's own return value is ignored, since the loop learns
    // the outcome from oe and GetOverlappedResult.
    std::thread eventThread([&] {
        Event oe(true, true);
        OVERLAPPED o;
        o.hEvent = &oe;
        DWORD m = 0;
        Event* set[] = {&stop, &oe};
        for (;;) {
            sim.WaitCommEvent(h, &m, &o);
            if (WaitForMultipleObjects(2, set, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
            DWORD n;
            // A failed completion, or one without EV_RXCHAR (only EV_TXEMPTY or EV_RXFLAG), reads
            // nothing.
            if (!sim.GetOverlappedResult(h, &o, &n, FALSE) || !(m & EV_RXCHAR)) continue;
            ++notifications;
            char buf[64];
            Event re(true, false);
            OVERLAPPED ro;
            ro.hEvent = &re;
            // Read all that waits, in small pieces, as the notification announces it.
            while (sim.ReadFile(h, buf, sizeof buf, &n, &ro) && n > 0) {
                std::lock_guard<std::mutex> lock(gotMutex);
                got.append(buf, n);
            }
        }
        // Clearing the mask ends a wait still pending on o before the thread, and o with it, goes
        // away.
        sim.SetCommMask(h, 0);
    });
    std::string sent;
    // Sends 500 chunks, "0," through "499,", sleeping every 50th so delivery and reading
    // interleave.
    for (int i = 0; i < 500; ++i) {
        std::string chunk = std::to_string(i) + ",";
        sent += chunk;
        sim.Receive("COM1", chunk);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    // The last bytes may still be waiting for their notification.
    for (int i = 0; i < 2000; ++i) {
        {
            // Polls under the mutex up to 2000 times, about 2 s, until the reader has as many
            // bytes as were sent.
            std::lock_guard<std::mutex> lock(gotMutex);
            if (got.size() == sent.size()) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Makes WaitForMultipleObjects return WAIT_OBJECT_0, which ends the event loop.
    stop.Set();
    eventThread.join();
    EXPECT_EQ(got, sent);
    EXPECT_GT(notifications.load(), 0);
}

} // namespace
} // namespace tv::platform
