// The port's configuration, open/close sequences, reading, writing and queries against the
// simulated driver. Ports opened here use Events = [] where the test checks exact call lists, so
// that no event thread adds its own calls.

#include "serial/serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/comm/simulated_comm_device.h"
#include "tests/serial/serial_test_support.h"

namespace tv::serial {
namespace {

using namespace tv::platform;
using test::EventLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Registers the shared test environment before any test runs. gtest takes ownership of it, and the
// pointer is kept only so that the call happens during static initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);

// Calls the component makes itself (the event thread's wait calls are left out).
std::vector<std::string> ComponentCalls(const SimulatedCommDriver& d) {
    std::vector<std::string> names;
    for (const std::string& n : d.CallNames())
        if (n != "WaitCommEvent" && n != "GetOverlappedResult") names.push_back(n);
    return names;
}

// Sets a port up as the main window's Comm1 stores it.
void MakeComm1(TSerialPort& p) {
    // The events rxChar, txEmpty and rxFlag give device mask 0x0007 on open.
    p.SetBaudRate(br19200);
    p.SetStopBits(sbTwoStopBits);
    p.SetDataBits(dbEight);
    p.Parity().SetBits(prNone);
    p.SetEvents({evRxChar, evTxEmpty, evRxFlag});
}

class SerialPortTest : public ::testing::Test {
protected:
    // Three simulated ports exist, and opening any other name fails. Events are cleared so that a
    // fixture port starts no event thread unless a test asks for one. Every notification appends a
    // line to log, so tests can compare the order of events.
    SerialPortTest() : driver(std::make_shared<SimulatedCommDriver>()), port(nullptr, driver) {
        driver->AddPort("COM1");
        driver->AddPort("COM2");
        driver->AddPort("COM10");
        port.SetEvents({});
        port.OnBeforeOpen = [this](TObject*) { log.Add("BeforeOpen"); };
        port.OnAfterOpen = [this](TObject*) { log.Add("AfterOpen"); };
        port.OnBeforeClose = [this](TObject*) { log.Add("BeforeClose"); };
        port.OnAfterClose = [this](TObject*) { log.Add("AfterClose"); };
        // The three signal handlers log the new state as on or off.
        port.OnCTSChange = [this](TObject*, bool on) { log.Add(std::string("CTS ") + (on ? "on" : "off")); };
        port.OnDSRChange = [this](TObject*, bool on) { log.Add(std::string("DSR ") + (on ? "on" : "off")); };
        port.OnRLSDChange = [this](TObject*, bool on) { log.Add(std::string("RLSD ") + (on ? "on" : "off")); };
    }

    // Opens the port, then clears both the call list and the event log, so a test starts from an
    // open port with nothing recorded.
    void Open() {
        port.OpenPort();
        // The event thread's first wait is part of opening; let it be recorded before the calls
        // are cleared, so that a test sees only what it does itself.
        if (port.Connected() && !port.Events().Empty()) driver->AwaitWaitPending(port.Port(), 5000);
        driver->ClearCalls();
        log.Clear();
    }

    std::shared_ptr<SimulatedCommDriver> driver;
    EventLog log; // before the port: its destructor still raises the close events
    TSerialPort port;
};

TEST(SerialPortDefaults, ConstructorValuesAndNoDeviceCall) {
    auto driver = std::make_shared<SimulatedCommDriver>();
    TSerialPort p(nullptr, driver);
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(p.BaudRate(), br9600);
    EXPECT_EQ(p.CustomBaudRate(), 9600);
    EXPECT_EQ(p.Port(), "COM1");
    EXPECT_EQ(p.StopBits(), sbOneStopBit);
    EXPECT_EQ(p.DataBits(), dbEight);
    EXPECT_FALSE(p.DiscardNull());
    EXPECT_EQ(p.EventChar(), 0);
    // ToBits sets one low bit per event, ten in all, unlike the device mask 0x05FF.
    EXPECT_EQ(p.Events().ToBits(), 0x03FF);
    EXPECT_EQ(p.SyncMethod(), smThreadSync);
    EXPECT_EQ(p.Parity().Bits(), prNone);
    EXPECT_FALSE(p.Parity().Check());
    EXPECT_FALSE(p.Parity().Replace());
    EXPECT_EQ(p.Parity().ReplaceChar(), 0);
    const TSerialFlowControl& f = p.FlowControl();
    EXPECT_FALSE(f.OutCTSFlow());
    EXPECT_FALSE(f.OutDSRFlow());
    EXPECT_EQ(f.ControlDTR(), dtrDisable);
    EXPECT_EQ(f.ControlRTS(), rtsDisable);
    EXPECT_FALSE(f.XonXoffOut());
    EXPECT_FALSE(f.XonXoffIn());
    EXPECT_FALSE(f.DSRSensitivity());
    EXPECT_FALSE(f.TxContinueOnXoff());
    EXPECT_EQ(f.XonChar(), 0x11);
    EXPECT_EQ(f.XoffChar(), 0x13);
    EXPECT_EQ(f.FlowControl(), fcNone);
    // -1 reaches the device as MAXDWORD, as the Comm1 open shows.
    EXPECT_EQ(p.Timeouts().ReadInterval(), -1);
    EXPECT_EQ(p.Timeouts().ReadTotalMultiplier(), 0);
    EXPECT_EQ(p.Timeouts().ReadTotalConstant(), 0);
    EXPECT_EQ(p.Timeouts().WriteTotalMultiplier(), 100);
    EXPECT_EQ(p.Timeouts().WriteTotalConstant(), 1000);
    EXPECT_EQ(p.Buffer().InputSize(), 1024);
    EXPECT_EQ(p.Buffer().OutputSize(), 1024);
    // With no open, the handle is INVALID_HANDLE_VALUE and no event thread exists.
    EXPECT_EQ(p.DeviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(p.ThreadRunning());
    EXPECT_TRUE(driver->Calls().empty());
}

// The message is the text for ErrorNumber, followed by the code in brackets whenever SystemError
// is not -1; a code of 0 is still shown.
TEST(SerialPortError, MessagesAndNumbers) {
    struct Case {
        int number;
        int system;
        const char* message;
    } cases[] = {
        {1, 2, "Unable to open com port (win error code: 2)"},
        {1, 5, "Unable to open com port (win error code: 5)"},
        {2, 0, "WriteFile function failed (win error code: 0)"},
        {4, -1, "Invalid Async parameter"},
        {6, -1, "Unable to get async status"},
        {8, 31, "SetCommTimeouts failed (win error code: 31)"},
        {14, -1, "Cannot set property while connected"},
        {19, -1, "Cannot change led state if the port is selected"},
        {22, -1, "A component is linked to OnRxBuf event"},
        {23, 1167, "Registry error (win error code: 1167)"},
    };
    for (const Case& c : cases) {
        ESerialPort e(c.number, c.system);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(e.ErrorNumber, c.number);
        EXPECT_EQ(e.SystemError, c.system);
    }
    const char* all[] = {"Unable to open com port", "WriteFile function failed", "ReadFile function failed",
                         "Invalid Async parameter", "PurgeComm function failed", "Unable to get async status",
                         "SetCommState function failed", "SetCommTimeouts failed", "SetupComm function failed",
                         "ClearCommError function failed", "GetCommModemStatus function failed",
                         "EscapeCommFunction function failed", "TransmitCommChar function failed",
                         "Cannot set property while connected", "EnumPorts function failed",
                         "Failed to store settings", "Failed to load settings", "Link (un)registration failed",
                         "Cannot change led state if the port is selected",
                         "Cannot wait for event if event thread is created", "WaitForEvent method failed",
                         "A component is linked to OnRxBuf event", "Registry error"};
    // Texts run from 1 to 23; numbers outside that range give an empty string.
    for (int n = 1; n <= 23; ++n) EXPECT_EQ(ESerialPort::Text(n), all[n - 1]) << n;
    EXPECT_EQ(ESerialPort::Text(0), "");
    EXPECT_EQ(ESerialPort::Text(24), "");
    // An ESerialPort held as a tv::Exception can still be found by dynamic_cast.
    tv::Exception& base = *std::make_unique<ESerialPort>(1, 2).release();
    EXPECT_NE(dynamic_cast<ESerialPort*>(&base), nullptr);
    delete &base;
}

TEST(SerialEventMask, TranslatesMemberByMember) {
    // The device bits are not in set order: evTxEmpty is 0x0004 and evRxFlag is 0x0002. All ten
    // add up to 0x05FF, and bit 0x0200 belongs to none of them.
    EXPECT_EQ(EventsToMask({evRxChar, evTxEmpty, evRxFlag}), 0x0007u);
    EXPECT_EQ(EventsToMask(kAllSerialEvents), 0x05FFu);
    EXPECT_EQ(EventsToMask({}), 0u);
    const std::pair<TSerialEvent, DWORD> table[] = {{evRxChar, 0x0001}, {evTxEmpty, 0x0004}, {evRxFlag, 0x0002},
                                                    {evRing, 0x0100},   {evBreak, 0x0040},   {evCTS, 0x0008},
                                                    {evDSR, 0x0010},    {evError, 0x0080},   {evRLSD, 0x0020},
                                                    {evRx80Full, 0x0400}};
    for (auto [event, bit] : table) {
        EXPECT_EQ(EventsToMask({event}), bit);
        EXPECT_EQ(MaskToEvents(bit), TSerialEvents{event});
    }
    // Bits outside the table are ignored.
    EXPECT_EQ(MaskToEvents(0xFA00u | 0x0001u), TSerialEvents{evRxChar});
    // Every bit set maps back to exactly the ten events.
    EXPECT_EQ(MaskToEvents(0xFFFFFFFFu), kAllSerialEvents);
}

// A window that handles the receive event with a member function, as the main window does.
struct Window {
    // Receives OnRxChar through Bind and keeps the sender and byte count of the last call.
    void Comm1RxChar(TObject* sender, std::int32_t count) {
        lastSender = sender;
        lastCount = count;
    }
    TObject* lastSender = nullptr;
    std::int32_t lastCount = 0;
};

// Comm1's open sequence sends the handle, the queue sizes, the line record, the timeouts and the
// event mask, in that order, then reads the modem status three times. After AfterOpen, one event
// per signal reports the simulated status, with CTS and RLSD on.
TEST_F(SerialPortTest, Comm1OpensWithExactCallsAndEvents) {
    MakeComm1(port);
    Window window;
    port.OnRxChar = Bind(&window, &Window::Comm1RxChar);
    driver->SetModemStatus("COM1", MS_CTS_ON | MS_RLSD_ON);
    port.OpenPort();
    EXPECT_TRUE(port.Connected());
    EXPECT_TRUE(port.ThreadRunning());
    EXPECT_THAT(ComponentCalls(*driver), ElementsAre("CreateFile", "SetupComm", "SetCommState", "SetCommTimeouts",
                                                     "SetCommMask", "GetCommModemStatus", "GetCommModemStatus",
                                                     "GetCommModemStatus"));
    const auto open = driver->Calls("CreateFile").at(0);
    // The device prefix is added for COM1 too, not only for two-digit ports.
    EXPECT_EQ(open.name, "\\\\.\\COM1");
    EXPECT_EQ(open.access, GENERIC_READ | GENERIC_WRITE);
    // Share mode 0 asks for the port exclusively.
    EXPECT_EQ(open.shareMode, 0u);
    EXPECT_EQ(open.creation, OPEN_EXISTING);
    EXPECT_EQ(open.flags, FILE_FLAG_OVERLAPPED);
    // The queue sizes come straight from the buffer settings, 1024 each by default.
    const auto setup = driver->Calls("SetupComm").at(0);
    EXPECT_EQ(setup.inQueue, 1024u);
    EXPECT_EQ(setup.outQueue, 1024u);
    const DCB dcb = driver->Calls("SetCommState").at(0).dcb;
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 19200u);
    // Comm1 sets only the lowest flag bit: no parity check and no flow control.
    EXPECT_EQ(dcb.FlagsWord(), 0x0001u);
    // Both limits are a quarter of the 1024-byte input queue: 1024 / 4 = 256.
    EXPECT_EQ(dcb.XonLim, 256);
    EXPECT_EQ(dcb.XoffLim, 256);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.ErrorChar, 0);
    EXPECT_EQ(dcb.EofChar, 0);
    EXPECT_EQ(dcb.EvtChar, 0);
    // The read interval -1 goes out as MAXDWORD, the other read values as 0, and the write
    // timeouts keep their defaults of 100 and 1000.
    const COMMTIMEOUTS t = driver->Calls("SetCommTimeouts").at(0).timeouts;
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
    // The Comm1 events give 0x0001 | 0x0004 | 0x0002 = 0x0007.
    EXPECT_EQ(driver->Calls("SetCommMask").at(0).mask, 0x0007u);
    EXPECT_THAT(log.Lines(), ElementsAre("BeforeOpen", "AfterOpen", "CTS on", "DSR off", "RLSD on"));
    driver->Receive("COM1", "abc");
    // The count arrives asynchronously, so the test pumps until the handler has seen all three
    // bytes.
    ASSERT_TRUE(test::PumpUntil([&] { return window.lastCount == 3; }));
    EXPECT_EQ(window.lastSender, &port);

    log.Clear();
    driver->ClearCalls();
    port.ClosePort();
    EXPECT_FALSE(port.Connected());
    EXPECT_FALSE(port.ThreadRunning());
    EXPECT_EQ(port.DeviceHandle(), INVALID_HANDLE_VALUE);
    // Closing reports each signal as off before BeforeClose.
    EXPECT_THAT(log.Lines(), ElementsAre("CTS off", "DSR off", "RLSD off", "BeforeClose", "AfterClose"));
    // Purge of the transfers first, then the thread's own clean-up, then the handle.
    const auto calls = ComponentCalls(*driver);
    ASSERT_GE(calls.size(), 2u);
    // The first purge aborts transfers in progress, and the last one empties both queues.
    EXPECT_EQ(calls.front(), "PurgeComm");
    EXPECT_EQ(driver->Calls("PurgeComm").at(0).flags, PURGE_TXABORT | PURGE_RXABORT);
    EXPECT_EQ(calls.back(), "CloseHandle");
    EXPECT_EQ(driver->Calls("PurgeComm").back().flags, PURGE_TXCLEAR | PURGE_RXCLEAR);
    EXPECT_FALSE(driver->IsOpen("COM1"));
}

// All ten events give the full mask 0x05FF. With no events the port sets no mask and starts no
// thread, yet reading and writing still work.
TEST_F(SerialPortTest, AllTenEventsGiveFullMaskAndNoEventsNoThread) {
    port.SetEvents(kAllSerialEvents);
    port.OpenPort();
    EXPECT_EQ(driver->Calls("SetCommMask").at(0).mask, 0x05FFu);
    port.ClosePort();

    driver->ClearCalls();
    port.SetEvents({});
    port.OpenPort();
    // An empty event set skips SetCommMask and the thread altogether.
    EXPECT_FALSE(port.ThreadRunning());
    EXPECT_TRUE(driver->Calls("SetCommMask").empty());
    EXPECT_TRUE(driver->Calls("WaitCommEvent").empty());
    // Reading and writing work without the thread.
    driver->Receive("COM1", "ab");
    char buf[8] = {};
    EXPECT_EQ(port.ReadBytes(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(port.WriteBytes("xyz", 3), 3);
    EXPECT_THAT(driver->TakeWritten("COM1"), ElementsAre('x', 'y', 'z'));
}

// Closing a closed port and opening an open one make no device call and raise no event.
// SetConnected(false) closes with the usual event sequence.
TEST_F(SerialPortTest, OpenAndCloseTwiceDoNothing) {
    port.ClosePort();
    EXPECT_TRUE(driver->Calls().empty());
    Open();
    port.OpenPort();
    // SetConnected(true) on an open port does nothing, just like a second OpenPort.
    port.SetConnected(true);
    EXPECT_TRUE(driver->Calls().empty());
    EXPECT_TRUE(log.Lines().empty());
    port.SetConnected(false);
    EXPECT_FALSE(port.Connected());
    port.ClosePort();
    EXPECT_THAT(log.Lines(), ElementsAre("CTS off", "DSR off", "RLSD off", "BeforeClose", "AfterClose"));
}

TEST_F(SerialPortTest, HighPortNumbersCarryTheDevicePrefix) {
    port.SetPort("COM10");
    port.OpenPort();
    // COM10 is registered, so the open succeeds under the prefixed name.
    EXPECT_EQ(driver->Calls("CreateFile").at(0).name, "\\\\.\\COM10");
    EXPECT_TRUE(driver->IsOpen("COM10"));
}

// DCB built from the settings: each row changes settings of a fresh port and names what differs
// from the Comm1 record.
TEST(SerialLineSettings, DcbFollowsTheSettings) {
    // set changes a fresh port that already has the Comm1 settings; expect edits the Comm1 record
    // into what SetCommState must receive.
    struct Case {
        const char* what;
        std::function<void(TSerialPort&)> set;
        std::function<void(DCB&)> expect; // applied to the Comm1 record
    } cases[] = {
        {"comm1", [](TSerialPort&) {}, [](DCB&) {}},
        {"custom rate", [](TSerialPort& p) { p.SetBaudRate(brCustom); },
         [](DCB& d) { d.BaudRate = 9600; }},
        {"custom rate changed",
         [](TSerialPort& p) {
             // brCustom takes its rate from CustomBaudRate, which stays 9600 until changed, as the
             // row above shows.
             p.SetBaudRate(brCustom);
             p.SetCustomBaudRate(250000);
         },
         [](DCB& d) { d.BaudRate = 250000; }},
        {"br110", [](TSerialPort& p) { p.SetBaudRate(br110); }, [](DCB& d) { d.BaudRate = 110; }},
        {"br56000", [](TSerialPort& p) { p.SetBaudRate(br56000); }, [](DCB& d) { d.BaudRate = 56000; }},
        {"br256000", [](TSerialPort& p) { p.SetBaudRate(br256000); }, [](DCB& d) { d.BaudRate = 256000; }},
        {"5 bits 1.5 stop", [](TSerialPort& p) { p.SetDataBits(dbFive); p.SetStopBits(sbOne5StopBits); },
         [](DCB& d) { d.ByteSize = 5; d.StopBits = ONE5STOPBITS; }},
        {"7 bits 1 stop", [](TSerialPort& p) { p.SetDataBits(dbSeven); p.SetStopBits(sbOneStopBit); },
         [](DCB& d) { d.ByteSize = 7; d.StopBits = ONESTOPBIT; }},
        {"space parity", [](TSerialPort& p) { p.Parity().SetBits(prSpace); }, [](DCB& d) { d.Parity = 4; }},
        {"parity check", [](TSerialPort& p) { p.Parity().SetCheck(true); p.Parity().SetBits(prEven); },
         [](DCB& d) { d.fParity = 1; d.Parity = 2; }},
        {"replace without check",
         [](TSerialPort& p) {
             // A replacement character without a parity check leaves the record exactly as Comm1
             // has it.
             p.Parity().SetReplace(true);
             p.Parity().SetReplaceChar('?');
         },
         [](DCB&) {}},
        {"replace with check",
         [](TSerialPort& p) {
             p.Parity().SetCheck(true);
             p.Parity().SetReplace(true);
             p.Parity().SetReplaceChar('?');
         },
         [](DCB& d) {
             // With the check on, the replacement turns on both fParity and fErrorChar, and the
             // character goes into ErrorChar.
             d.fParity = 1;
             d.fErrorChar = 1;
             d.ErrorChar = '?';
         }},
        {"discard null, event char", [](TSerialPort& p) { p.SetDiscardNull(true); p.SetEventChar('\n'); },
         [](DCB& d) { d.fNull = 1; d.EvtChar = '\n'; }},
        {"hardware flow", [](TSerialPort& p) { p.FlowControl().SetFlowControl(fcHardware); },
         [](DCB& d) { d.SetFlagsWord(0x0001 | 0x0004 | 0x2000); }},
        {"software flow", [](TSerialPort& p) { p.FlowControl().SetFlowControl(fcSoftware); },
         [](DCB& d) { d.SetFlagsWord(0x0001 | 0x0100 | 0x0200); }},
        {"dtr/rts/dsr fields",
         [](TSerialPort& p) {
             // The fields are set one by one rather than through a scheme, and each lands in its
             // own bits of the flags word.
             TSerialFlowControl& f = p.FlowControl();
             f.SetControlDTR(dtrHandshake);
             f.SetControlRTS(rtsToggle);
             f.SetOutDSRFlow(true);
             f.SetDSRSensitivity(true);
             f.SetTxContinueOnXoff(true);
             f.SetXonChar('A');
             f.SetXoffChar('B');
         },
         [](DCB& d) {
             // 0x3000 is the two-bit RTS field at its toggle value and 0x0020 is the DTR field at
             // handshake. 0x0008, 0x0040 and 0x0080 are the DSR output flow, DSR sensitivity and
             // continue-on-XOFF bits.
             d.SetFlagsWord(0x0001 | 0x0008 | 0x0020 | 0x0040 | 0x0080 | 0x3000);
             d.XonChar = 'A';
             d.XoffChar = 'B';
         }},
        {"dtr enable rts enable",
         [](TSerialPort& p) {
             // In each two-bit field the enable value sits one step below handshake: 0x0010 for
             // DTR, 0x1000 for RTS.
             p.FlowControl().SetControlDTR(dtrEnable);
             p.FlowControl().SetControlRTS(rtsEnable);
         },
         [](DCB& d) { d.SetFlagsWord(0x0001 | 0x0010 | 0x1000); }},
        {"input size", [](TSerialPort& p) { p.Buffer().SetInputSize(4097); },
         [](DCB& d) { d.XonLim = d.XoffLim = 1024; }},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh driver and port, so exactly one SetCommState is recorded.
        auto driver = std::make_shared<SimulatedCommDriver>();
        driver->AddPort("COM1");
        TSerialPort p(nullptr, driver);
        p.SetEvents({});
        MakeComm1(p);
        c.set(p);
        p.OpenPort();
        // The Comm1 record; each row's expect edits only what its settings change.
        DCB expected;
        expected.BaudRate = 19200;
        expected.SetFlagsWord(0x0001);
        expected.XonLim = expected.XoffLim = 256;
        expected.ByteSize = 8;
        expected.StopBits = TWOSTOPBITS;
        expected.XonChar = 0x11;
        expected.XoffChar = 0x13;
        c.expect(expected);
        const auto calls = driver->Calls("SetCommState");
        ASSERT_EQ(calls.size(), 1u) << c.what;
        const DCB& got = calls[0].dcb;
        // The flags are compared on their own first, so a mismatch shows which bits differ.
        EXPECT_EQ(got.FlagsWord(), expected.FlagsWord()) << c.what;
        EXPECT_TRUE(got == expected) << c.what << ": baud " << got.BaudRate << " size " << int(got.ByteSize)
                                     << " parity " << int(got.Parity) << " stop " << int(got.StopBits) << " xon "
                                     << got.XonLim;
    }
}

// Each setter while open: the device call it makes (none when the value is unchanged).
TEST_F(SerialPortTest, SettersWhileOpenApplyTheirGroupOnce) {
    // The rows run in order on one open port, so each 'same' row depends on the row before it.
    // 'same data bits' repeats dbSeven, and 4096 after a 4097 that was stored as 4096 makes no
    // call. Changing the events while open makes no device call. Assigning a whole group sends
    // that group's one record.
    MakeComm1(port);
    // No events are set, so no thread calls mix into the exact lists.
    port.SetEvents({});
    Open();
    struct Case {
        const char* what;
        std::function<void()> set;
        std::vector<std::string> calls;
    } cases[] = {
        {"same baud", [&] { port.SetBaudRate(br19200); }, {}},
        {"baud", [&] { port.SetBaudRate(br38400); }, {"SetCommState"}},
        {"custom rate", [&] { port.SetCustomBaudRate(1234); }, {"SetCommState"}},
        {"stop bits", [&] { port.SetStopBits(sbOneStopBit); }, {"SetCommState"}},
        {"data bits", [&] { port.SetDataBits(dbSeven); }, {"SetCommState"}},
        {"same data bits", [&] { port.SetDataBits(dbSeven); }, {}},
        {"discard null", [&] { port.SetDiscardNull(true); }, {"SetCommState"}},
        {"event char", [&] { port.SetEventChar('x'); }, {"SetCommState"}},
        {"parity bits", [&] { port.Parity().SetBits(prOdd); }, {"SetCommState"}},
        {"parity replace char", [&] { port.Parity().SetReplaceChar('r'); }, {"SetCommState"}},
        {"flow cts", [&] { port.FlowControl().SetOutCTSFlow(true); }, {"SetCommState"}},
        {"flow xoff char", [&] { port.FlowControl().SetXoffChar(0x14); }, {"SetCommState"}},
        {"flow summary", [&] { port.FlowControl().SetFlowControl(fcSoftware); }, {"SetCommState"}},
        {"flow summary custom", [&] { port.FlowControl().SetFlowControl(fcCustom); }, {"SetCommState"}},
        {"read interval", [&] { port.Timeouts().SetReadInterval(10); }, {"SetCommTimeouts"}},
        {"same read interval", [&] { port.Timeouts().SetReadInterval(10); }, {}},
        {"write constant", [&] { port.Timeouts().SetWriteTotalConstant(50); }, {"SetCommTimeouts"}},
        {"input size", [&] { port.Buffer().SetInputSize(4097); }, {"SetupComm"}},
        {"input size odd to same", [&] { port.Buffer().SetInputSize(4096); }, {}},
        {"output size", [&] { port.Buffer().SetOutputSize(2048); }, {"SetupComm"}},
        {"events", [&] { port.SetEvents(kAllSerialEvents); }, {}},
        {"whole parity", [&] { port.SetParity(TSerialParity(nullptr)); }, {"SetCommState"}},
        {"whole flow", [&] { port.SetFlowControl(TSerialFlowControl(nullptr)); }, {"SetCommState"}},
        {"whole timeouts", [&] { port.SetTimeouts(TSerialTimeouts(nullptr)); }, {"SetCommTimeouts"}},
        {"whole buffer", [&] { port.SetBuffer(TSerialBuffer(nullptr)); }, {"SetupComm"}},
    };
    for (const Case& c : cases) {
        driver->ClearCalls();
        c.set();
        // Each row must make exactly the calls it lists and no others.
        EXPECT_THAT(driver->CallNames(), ElementsAreArray(c.calls)) << c.what;
    }
}

// With the Comm1 events and their thread running, a baud change still sends a single record.
TEST_F(SerialPortTest, BaudChangeWhileOpenSendsOneRecord) {
    MakeComm1(port);
    Open();
    port.SetBaudRate(br38400);
    const auto calls = driver->Calls("SetCommState");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dcb.BaudRate, 38400u);
    // An input size change reaches XonLim only with the next line-setting change.
    driver->ClearCalls();
    // 4097 is lowered to 4096. SetupComm receives it at once, but the XON/XOFF limits, 4096 / 4 =
    // 1024, reach the device only with the next SetCommState.
    port.Buffer().SetInputSize(4097);
    EXPECT_EQ(port.Buffer().InputSize(), 4096);
    EXPECT_THAT(driver->CallNames(), ElementsAre("SetupComm"));
    // SetupComm receives the lowered 4096, not 4097.
    EXPECT_EQ(driver->Calls("SetupComm").at(0).inQueue, 4096u);
    port.SetStopBits(sbOneStopBit);
    EXPECT_EQ(driver->Calls("SetCommState").at(0).dcb.XonLim, 1024);
    EXPECT_EQ(driver->Calls("SetCommState").at(0).dcb.XoffLim, 1024);
}

// Odd positive sizes lose one (4097 becomes 4096, 1 becomes 0). Zero, even and negative sizes, -3
// included, are stored as given. While closed, nothing reaches the driver.
TEST(SerialBuffer, OddPositiveSizesAreLowered) {
    auto driver = std::make_shared<SimulatedCommDriver>();
    TSerialPort p(nullptr, driver);
    const std::pair<int, int> cases[] = {{4097, 4096}, {1025, 1024}, {1, 0}, {0, 0}, {2, 2}, {-3, -3}, {-4, -4}};
    for (auto [in, stored] : cases) {
        p.Buffer().SetInputSize(in);
        p.Buffer().SetOutputSize(in);
        EXPECT_EQ(p.Buffer().InputSize(), stored) << in;
        EXPECT_EQ(p.Buffer().OutputSize(), stored) << in;
    }
    EXPECT_TRUE(driver->Calls().empty());
}

// FlowControl() reports fcHardware for RTS handshake with CTS output flow and no XON/XOFF. It
// reports fcSoftware for XON/XOFF in both directions with RTS disabled and no CTS flow. It reports
// fcNone when all four are off, and fcCustom for any other mix.
TEST(SerialFlowControl, SummaryReadsFirstMatchingScheme) {
    TSerialPort p(nullptr, std::make_shared<SimulatedCommDriver>());
    TSerialFlowControl& f = p.FlowControl();
    struct Case {
        TRTSFlowControl rts;
        bool cts, xin, xout;
        TFlowControl summary;
    } cases[] = {
        {rtsHandshake, true, false, false, fcHardware}, {rtsDisable, false, true, true, fcSoftware},
        {rtsDisable, false, false, false, fcNone},      {rtsEnable, false, false, false, fcCustom},
        {rtsHandshake, true, true, false, fcCustom},    {rtsDisable, false, true, false, fcCustom},
        {rtsToggle, false, false, false, fcCustom},     {rtsDisable, true, false, false, fcCustom},
    };
    for (const Case& c : cases) {
        f.SetControlRTS(c.rts);
        f.SetOutCTSFlow(c.cts);
        f.SetXonXoffIn(c.xin);
        f.SetXonXoffOut(c.xout);
        // These play no part in the summary.
        f.SetControlDTR(dtrHandshake);
        f.SetOutDSRFlow(true);
        EXPECT_EQ(f.FlowControl(), c.summary) << int(c.rts) << c.cts << c.xin << c.xout;
    }
    // Writing a scheme clears the other scheme's fields; fcCustom changes nothing.
    f.SetFlowControl(fcSoftware);
    f.SetControlRTS(rtsEnable);
    f.SetFlowControl(fcCustom);
    EXPECT_EQ(f.ControlRTS(), rtsEnable);
    EXPECT_TRUE(f.XonXoffIn());
    // fcHardware clears XON/XOFF but leaves DTR alone. fcNone disables RTS and clears CTS flow but
    // keeps DSR output flow.
    f.SetFlowControl(fcHardware);
    EXPECT_EQ(f.FlowControl(), fcHardware);
    EXPECT_FALSE(f.XonXoffIn());
    EXPECT_FALSE(f.XonXoffOut());
    EXPECT_EQ(f.ControlDTR(), dtrHandshake);
    f.SetFlowControl(fcNone);
    EXPECT_EQ(f.FlowControl(), fcNone);
    EXPECT_EQ(f.ControlRTS(), rtsDisable);
    EXPECT_FALSE(f.OutCTSFlow());
    EXPECT_TRUE(f.OutDSRFlow());
}

// Each group setter copies every field from another object of the same class. An object of a
// different class is refused with an EConvertError naming both classes, and the target stays
// unchanged. Both ports are closed, so nothing reaches the driver.
TEST(SerialPersistent, AssignCopiesSameClassAndRefusesOthers) {
    auto driver = std::make_shared<SimulatedCommDriver>();
    TSerialPort a(nullptr, driver);
    TSerialPort b(nullptr, driver);
    b.Parity().SetBits(prMark);
    b.Parity().SetCheck(true);
    b.Parity().SetReplaceChar('#');
    b.Timeouts().SetReadInterval(7);
    // 64 is even, so it is stored unchanged.
    b.Buffer().SetInputSize(64);
    b.FlowControl().SetFlowControl(fcHardware);
    b.FlowControl().SetXonChar('Q');
    a.SetParity(b.Parity());
    a.SetTimeouts(b.Timeouts());
    a.SetBuffer(b.Buffer());
    a.SetFlowControl(b.FlowControl());
    EXPECT_EQ(a.Parity().Bits(), prMark);
    EXPECT_TRUE(a.Parity().Check());
    EXPECT_EQ(a.Parity().ReplaceChar(), '#');
    EXPECT_EQ(a.Timeouts().ReadInterval(), 7);
    EXPECT_EQ(a.Buffer().InputSize(), 64);
    EXPECT_EQ(a.FlowControl().FlowControl(), fcHardware);
    EXPECT_EQ(a.FlowControl().XonChar(), 'Q');
    try {
        a.SetParity(b.Buffer());
        FAIL() << "assigning another class must fail";
    } catch (const tv::EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TSerialBuffer to a TSerialParity");
    }
    EXPECT_EQ(a.Parity().Bits(), prMark);
    EXPECT_TRUE(driver->Calls().empty());
}

// A failed open raises number 1 with the driver's code, and any reason the driver gives follows
// after a colon. Only BeforeOpen is raised, and the handle stays invalid.
TEST_F(SerialPortTest, OpenFailureRaisesNumberOneWithSystemCode) {
    struct Case {
        std::function<void()> arrange;
        int code;
        std::string message; // the reason follows the code when the driver gives one
    } cases[] = {
        {[&] { port.SetPort("COM7"); }, 2, "Unable to open com port (win error code: 2): no such port"},
        {[&] {
             port.SetPort("COM2");
             // The port exists but is held elsewhere, so the open is refused with code 5 and a
             // reason.
             driver->SetHeldElsewhere("COM2", true);
         },
         5, "Unable to open com port (win error code: 5): the port is in use by another program"},
        {[&] {
             port.SetPort("COM1");
             // An injected failure carries a code but no reason, so the message ends at the
             // bracket.
             driver->InjectFailure("CreateFile", 5);
         },
         5, "Unable to open com port (win error code: 5)"},
    };
    for (const Case& c : cases) {
        log.Clear();
        c.arrange();
        try {
            port.OpenPort();
            FAIL() << "open must fail";
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, 1);
            EXPECT_EQ(e.SystemError, c.code);
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_FALSE(port.Connected());
        EXPECT_EQ(port.DeviceHandle(), INVALID_HANDLE_VALUE);
        // BeforeOpen is raised before CreateFile, so it appears even though the open fails.
        EXPECT_THAT(log.Lines(), ElementsAre("BeforeOpen"));
    }
}

TEST_F(SerialPortTest, RefusedSettingDuringOpenClosesAgainWithoutEvents) {
    // Each device call during open has its own number: SetupComm 9, SetCommState 7,
    // SetCommTimeouts 8. The injected ERROR_INVALID_PARAMETER comes back as SystemError 87.
    const std::pair<const char*, int> cases[] = {{"SetupComm", 9}, {"SetCommState", 7}, {"SetCommTimeouts", 8}};
    for (auto [function, number] : cases) {
        log.Clear();
        driver->ClearCalls();
        driver->InjectFailure(function, ERROR_INVALID_PARAMETER);
        try {
            port.OpenPort();
            FAIL() << function;
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, number);
            EXPECT_EQ(e.SystemError, 87);
        }
        EXPECT_FALSE(port.Connected()) << function;
        EXPECT_FALSE(driver->IsOpen("COM1")) << function;
        // The handle opened a moment earlier is closed again before the exception leaves, and no
        // AfterOpen is raised.
        EXPECT_EQ(driver->CallNames().back(), "CloseHandle") << function;
        EXPECT_THAT(log.Lines(), ElementsAre("BeforeOpen")) << function;
    }
    // ApplyAllSettings stops at the first refusal.
    driver->ClearCalls();
    driver->InjectFailure("SetupComm", ERROR_INVALID_PARAMETER);
    EXPECT_THROW(port.OpenPort(), ESerialPort);
    // Once SetupComm is refused, the record and the timeouts are never sent.
    EXPECT_THAT(driver->CallNames(), ElementsAre("CreateFile", "SetupComm", "CloseHandle"));
}

// A refused device call while open raises its number, but the new value stays stored and the port
// stays open; 333 is stored as 332.
TEST_F(SerialPortTest, RefusedSettingWhileOpenKeepsValueAndPort) {
    Open();
    struct Case {
        const char* function;
        int number;
        std::function<void()> set;
        std::function<bool()> stored;
    } cases[] = {
        {"SetCommState", 7, [&] { port.SetBaudRate(br115200); }, [&] { return port.BaudRate() == br115200; }},
        {"SetCommTimeouts", 8, [&] { port.Timeouts().SetWriteTotalConstant(5); },
         [&] { return port.Timeouts().WriteTotalConstant() == 5; }},
        {"SetupComm", 9, [&] { port.Buffer().SetInputSize(333); }, [&] { return port.Buffer().InputSize() == 332; }},
    };
    for (const Case& c : cases) {
        driver->InjectFailure(c.function, ERROR_GEN_FAILURE);
        try {
            c.set();
            FAIL() << c.function;
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, c.number);
            // ERROR_GEN_FAILURE comes back as 31.
            EXPECT_EQ(e.SystemError, 31);
        }
        EXPECT_TRUE(c.stored()) << c.function;
        EXPECT_TRUE(port.Connected());
    }
}

// GetCommModemStatus is called after AfterOpen, so its failure raises 11 on a port that is already
// open with its thread running, and no signal events follow.
TEST_F(SerialPortTest, ModemStatusFailureAtEndOfOpenLeavesPortOpen) {
    port.SetEvents({evRxChar});
    driver->InjectFailure("GetCommModemStatus", ERROR_GEN_FAILURE);
    try {
        port.OpenPort();
        FAIL();
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 11);
        EXPECT_EQ(e.Message(), "GetCommModemStatus function failed (win error code: 31)");
    }
    EXPECT_TRUE(port.Connected());
    EXPECT_TRUE(port.ThreadRunning());
    // AfterOpen comes before the failing query, and no signal events follow it.
    EXPECT_THAT(log.Lines(), ElementsAre("BeforeOpen", "AfterOpen"));
    port.ClosePort();
    EXPECT_FALSE(port.Connected());
}

// A failed purge raises 5 and stops the close there; the handle and the connection remain, and a
// second close completes.
TEST_F(SerialPortTest, PurgeFailureStopsTheClose) {
    Open();
    driver->InjectFailure("PurgeComm", ERROR_GEN_FAILURE);
    try {
        port.ClosePort();
        FAIL();
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 5);
        EXPECT_EQ(e.SystemError, 31);
    }
    EXPECT_TRUE(port.Connected());
    EXPECT_TRUE(driver->IsOpen("COM1"));
    // The signal-off events and BeforeClose come before the purge, so they are raised even though
    // the close stops there.
    EXPECT_THAT(log.Lines(), ElementsAre("CTS off", "DSR off", "RLSD off", "BeforeClose"));
    port.ClosePort();
    EXPECT_FALSE(driver->IsOpen("COM1"));
}

// A change of sync method is refused while open, with number 14 and no system code (-1). Setting
// the same value counts as no change and passes.
TEST_F(SerialPortTest, SyncMethodIsRefusedWhileOpen) {
    port.SetSyncMethod(smNone);
    EXPECT_EQ(port.SyncMethod(), smNone);
    Open();
    try {
        port.SetSyncMethod(smWindowSync);
        FAIL();
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 14);
        EXPECT_EQ(e.SystemError, -1);
        EXPECT_EQ(e.Message(), "Cannot set property while connected");
    }
    EXPECT_EQ(port.SyncMethod(), smNone);
    port.SetSyncMethod(smNone); // the same value is no change
}

// A new port name while open closes and reopens the port, raising both event sequences. If the
// reopen fails, the port stays closed but keeps the new name.
TEST_F(SerialPortTest, PortChangeWhileOpenReopens) {
    Open();
    port.SetPort("COM2");
    EXPECT_THAT(log.Lines(), ElementsAre("CTS off", "DSR off", "RLSD off", "BeforeClose", "AfterClose", "BeforeOpen",
                                         "AfterOpen", "CTS off", "DSR off", "RLSD off"));
    EXPECT_FALSE(driver->IsOpen("COM1"));
    EXPECT_TRUE(driver->IsOpen("COM2"));
    log.Clear();
    try {
        port.SetPort("COM9");
        FAIL();
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 1);
        EXPECT_EQ(e.SystemError, 2);
    }
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(port.Port(), "COM9");
    // The failed reopen raises BeforeOpen but not AfterOpen.
    EXPECT_THAT(log.Lines(), ElementsAre("CTS off", "DSR off", "RLSD off", "BeforeClose", "AfterClose", "BeforeOpen"));
    // While closed a change only stores; names compare case-sensitively.
    driver->ClearCalls();
    // 'com9' differs from 'COM9', so it is stored; the port is closed, so nothing is called.
    port.SetPort("com9");
    EXPECT_EQ(port.Port(), "com9");
    EXPECT_TRUE(driver->Calls().empty());
}

// Between BeginLoading and Loaded the setters only store, and Connected reports the stored wish.
// Loaded acts on it, opening COM2 with the stored baud rate and keeping the sync method set during
// loading.
TEST_F(SerialPortTest, LoadingOnlyStoresThenOpensAtTheEnd) {
    port.BeginLoading();
    port.SetConnected(true);
    port.SetBaudRate(br19200);
    port.SetSyncMethod(smNone);
    port.SetPort("COM2");
    port.Buffer().SetInputSize(2048);
    EXPECT_TRUE(driver->Calls().empty());
    EXPECT_TRUE(port.Connected()); // the recorded wish
    port.Loaded();
    EXPECT_TRUE(port.Connected());
    EXPECT_TRUE(driver->IsOpen("COM2"));
    EXPECT_EQ(driver->State("COM2").BaudRate, 19200u);
    EXPECT_EQ(port.SyncMethod(), smNone);
}

// A failed open inside Loaded goes to the installed exception handler instead of leaving Loaded.
// COM5 is not registered, so the report carries number 1 and code 2.
TEST_F(SerialPortTest, FailedOpenAfterLoadingGoesToTheReporter) {
    std::vector<std::exception_ptr> reported;
    auto capture = std::make_unique<test::ScopedExceptionHandling>([&](std::exception_ptr e) { reported.push_back(e); });
    port.BeginLoading();
    port.SetPort("COM5");
    port.SetConnected(true);
    EXPECT_NO_THROW(port.Loaded());
    // Resetting ends the capture before the checks run.
    capture.reset();
    EXPECT_FALSE(port.Connected());
    ASSERT_EQ(reported.size(), 1u);
    try {
        std::rethrow_exception(reported[0]);
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 1);
        EXPECT_EQ(e.SystemError, 2);
    }
}

// The destructor closes an open port and raises AfterClose. A port created with an owner is freed,
// and its port closed, when the owner is deleted.
TEST_F(SerialPortTest, DestructionClosesWithEvents) {
    {
        TSerialPort p(nullptr, driver);
        p.SetEvents({evRxChar});
        p.OnAfterClose = [this](TObject*) { log.Add("AfterClose"); };
        p.OpenPort();
        EXPECT_TRUE(driver->IsOpen("COM1"));
    }
    EXPECT_FALSE(driver->IsOpen("COM1"));
    EXPECT_THAT(log.Lines(), ElementsAre("AfterClose"));
    // An owner frees the port with itself.
    auto* owner = new QObject;
    auto* owned = new TSerialPort(owner, driver);
    owned->SetEvents({});
    owned->OpenPort();
    delete owner;
    EXPECT_FALSE(driver->IsOpen("COM1"));
}

// ---- reading, writing, queries ----

TEST_F(SerialPortTest, ReadReturnsWhatHasArrived) {
    // ReadBytes takes whatever has arrived, up to the count, without waiting: with nothing there
    // it gives 0, and of twelve bytes it reads ten and leaves two queued.
    Open();
    char buf[16] = {};
    EXPECT_EQ(port.ReadBytes(buf, 10), 0);
    driver->Receive("COM1", "abcd");
    EXPECT_EQ(port.ReadBytes(buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    driver->Receive("COM1", "0123456789AB");
    EXPECT_EQ(port.ReadBytes(buf, 10), 10);
    // InputQueueCount reports the two bytes still waiting.
    EXPECT_EQ(port.InputQueueCount(), 2);
    EXPECT_EQ(port.ReadBytes(buf, 10), 2);
    EXPECT_EQ(std::string(buf, 2), "AB");
}

// In pending mode WriteBytes still returns 5 once the write completes. BeginWrite alone returns 0
// for a pending write, WaitTransfer gives the count, and FreeTransferRecord leaves the caller's
// pointer null.
TEST_F(SerialPortTest, WriteReturnsTheCountOnceComplete) {
    Open();
    driver->SetWriteMode("COM1", SimulatedCommDriver::WriteMode::Pending);
    const unsigned char frame[5] = {0x01, 0x02, 0x00, 0xFF, 0x10};
    EXPECT_EQ(port.WriteBytes(frame, 5), 5);
    EXPECT_THAT(driver->TakeWritten("COM1"), ElementsAre(0x01, 0x02, 0x00, 0xFF, 0x10));
    // The start of a pending write reports 0; only WaitTransfer gives the count.
    auto record = port.NewTransferRecord();
    EXPECT_EQ(port.BeginWrite(frame, 5, record.get()), 0);
    EXPECT_EQ(port.WaitTransfer(record.get()), 5);
    port.FreeTransferRecord(record);
    EXPECT_EQ(record, nullptr);
}

// A missing transfer record raises 4, with no system code, before any device call. Refused calls
// raise 2 for a write, 3 for a read, 10 for the queue query and 11 for the modem status, each with
// code 31.
TEST_F(SerialPortTest, TransferFailuresCarryTheirNumbers) {
    Open();
    char buf[4];
    struct Case {
        const char* what;
        std::function<void()> call;
        int number;
        int code;
    } cases[] = {
        {"no record write", [&] { port.BeginWrite("a", 1, nullptr); }, 4, -1},
        {"no record read", [&] { port.BeginRead(buf, 1, nullptr); }, 4, -1},
        {"no record wait", [&] { port.WaitTransfer(nullptr); }, 4, -1},
        {"write refused",
         [&] {
             driver->InjectFailure("WriteFile", ERROR_GEN_FAILURE);
             port.WriteBytes("a", 1);
         },
         2, 31},
        {"read refused",
         [&] {
             driver->InjectFailure("ReadFile", ERROR_GEN_FAILURE);
             port.ReadBytes(buf, 1);
         },
         3, 31},
        {"queue query after a read that got nothing",
         [&] {
             driver->InjectFailure("ClearCommError", ERROR_GEN_FAILURE);
             // The read got nothing, so the queue query that follows it raises.
             port.ReadBytes(buf, 1);
         },
         10, 31},
        {"modem", [&] {
             driver->InjectFailure("GetCommModemStatus", ERROR_GEN_FAILURE);
             port.ModemSignals();
         },
         11, 31},
        {"line errors", [&] {
             driver->InjectFailure("ClearCommError", ERROR_GEN_FAILURE);
             port.LineErrors();
         },
         10, 31},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << " did not raise";
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, c.number) << c.what;
            EXPECT_EQ(e.SystemError, c.code) << c.what;
        }
    }
    // A read that got bytes hands them back with their count although the query after it fails;
    // a device that stays broken fails the next call.
    driver->Receive("COM1", "z");
    driver->InjectFailure("ClearCommError", ERROR_GEN_FAILURE);
    buf[0] = 0;
    EXPECT_EQ(port.ReadBytes(buf, 4), 1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_TRUE(port.Connected());
}

// On a closed port each call raises its own number, with SystemError 6, the invalid-handle code.
TEST_F(SerialPortTest, ClosedPortFailsWithInvalidHandle) {
    char buf[4];
    const std::pair<std::function<void()>, int> cases[] = {
        {[&] { port.WriteBytes("a", 1); }, 2},      {[&] { port.ReadBytes(buf, 1); }, 3},
        {[&] { port.InputQueueCount(); }, 10},      {[&] { port.LineErrors(); }, 10},
        {[&] { port.ModemSignals(); }, 11},         {[&] { port.AbortTransfers(); }, 5},
    };
    for (const auto& [call, number] : cases) {
        try {
            call();
            ADD_FAILURE() << number;
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, number);
            // The 6 comes from the closed port's invalid handle, not from an injected failure.
            EXPECT_EQ(e.SystemError, 6);
        }
    }
}

TEST_F(SerialPortTest, LineErrorsAndModemSignalsMapTheDeviceWords) {
    Open();
    driver->SetModemStatus("COM1", MS_CTS_ON | MS_RLSD_ON);
    // The fields read CTS, DSR, ring and RLSD, so CTS and RLSD on gives true, false, false, true.
    EXPECT_EQ(port.ModemSignals(), (TModemSignals{true, false, false, true}));
    driver->SetModemStatus("COM1", MS_DSR_ON | MS_RING_ON);
    EXPECT_EQ(port.ModemSignals(), (TModemSignals{false, true, true, false}));

    // Each device flag maps to exactly one set member.
    driver->RaiseLineErrors("COM1", CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_TXFULL | CE_BREAK | CE_IOE | CE_MODE);
    EXPECT_EQ(port.LineErrors(),
              (TSerialErrors{ceFrame, ceOverrun, ceRxOver, ceTxFull, ceBreak, ceIO, ceMode}));
    EXPECT_TRUE(port.LineErrors().Empty()); // the query cleared them
    // A parity error does not count while the port does not check parity.
    port.Parity().SetCheck(false);
    driver->RaiseLineErrors("COM1", CE_RXPARITY | CE_FRAME);
    // CE_RXPARITY is dropped while parity checking is off, so only the frame error remains.
    EXPECT_EQ(port.LineErrors(), TSerialErrors{ceFrame});
    // With the check on, the parity error is reported.
    port.Parity().SetCheck(true);
    driver->RaiseLineErrors("COM1", CE_RXPARITY);
    EXPECT_EQ(port.LineErrors(), TSerialErrors{ceRxParity});
    // A read clears pending errors.
    driver->RaiseLineErrors("COM1", CE_FRAME);
    driver->Receive("COM1", "q");
    char c;
    EXPECT_EQ(port.ReadBytes(&c, 1), 1);
    // The read left nothing for the next query to report.
    EXPECT_TRUE(port.LineErrors().Empty());
}

} // namespace
} // namespace tv::serial

namespace tv::serial {
namespace {

// Values outside their enumeration (a cast from a stored number) and rates no device runs at are
// refused before anything is stored, open or closed, with the error of an invalid line setting.
TEST_F(SerialPortTest, OutOfRangeSettingsAreRefusedAndNothingIsStored) {
    // Each row feeds in a value outside its range. The refusal uses number 7 with code 87 and an
    // 'invalid setting' detail, keeps the old value and makes no device call.
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<bool()> unchanged;
    } cases[] = {
        {"TBaudRate 40", [&] { port.SetBaudRate(static_cast<TBaudRate>(40)); },
         [&] { return port.BaudRate() == br9600; }},
        {"TBaudRate 16", [&] { port.SetBaudRate(static_cast<TBaudRate>(16)); },
         [&] { return port.BaudRate() == br9600; }},
        {"CustomBaudRate -5", [&] { port.SetCustomBaudRate(-5); }, [&] { return port.CustomBaudRate() == 9600; }},
        {"CustomBaudRate 0", [&] { port.SetCustomBaudRate(0); }, [&] { return port.CustomBaudRate() == 9600; }},
        {"TStopBits 3", [&] { port.SetStopBits(static_cast<TStopBits>(3)); },
         [&] { return port.StopBits() == sbOneStopBit; }},
        {"TDataBits 4", [&] { port.SetDataBits(static_cast<TDataBits>(4)); },
         [&] { return port.DataBits() == dbEight; }},
        {"TParityBits 5", [&] { port.Parity().SetBits(static_cast<TParityBits>(5)); },
         [&] { return port.Parity().Bits() == prNone; }},
        {"TDTRFlowControl 3", [&] { port.FlowControl().SetControlDTR(static_cast<TDTRFlowControl>(3)); },
         [&] { return port.FlowControl().ControlDTR() == dtrDisable; }},
        {"TRTSFlowControl 200", [&] { port.FlowControl().SetControlRTS(static_cast<TRTSFlowControl>(200)); },
         [&] { return port.FlowControl().ControlRTS() == rtsDisable; }},
        {"TFlowControl 4", [&] { port.FlowControl().SetFlowControl(static_cast<TFlowControl>(4)); },
         [&] { return port.FlowControl().FlowControl() == fcNone; }},
    };
    // The rows run first on a closed port, then again on an open one.
    for (bool open : {false, true}) {
        if (open) Open();
        for (const Case& c : cases) {
            driver->ClearCalls();
            try {
                c.set();
                ADD_FAILURE() << c.what << " was taken";
            } catch (const ESerialPort& e) {
                EXPECT_EQ(e.ErrorNumber, 7) << c.what;
                EXPECT_EQ(e.SystemError, 87) << c.what;
                EXPECT_THAT(e.Detail, ::testing::HasSubstr("invalid setting")) << c.what;
            }
            EXPECT_TRUE(c.unchanged()) << c.what << (open ? " (open)" : " (closed)");
            // The refusal comes before any device call, whether the port is open or closed.
            EXPECT_TRUE(driver->Calls().empty()) << c.what;
        }
        // The last value of each range and a positive custom rate are taken.
        EXPECT_NO_THROW(port.SetBaudRate(br256000));
        EXPECT_NO_THROW(port.SetCustomBaudRate(250000));
        EXPECT_NO_THROW(port.FlowControl().SetControlRTS(rtsToggle));
        // These restore the defaults that the unchanged checks expect before the open pass.
        port.SetBaudRate(br9600);
        port.SetCustomBaudRate(9600);
        port.FlowControl().SetControlRTS(rtsDisable);
    }
    // None of the refusals closed the port.
    EXPECT_TRUE(port.Connected());
    // A sync method outside its enumeration is not taken either.
    port.ClosePort();
    // An out-of-range sync method raises EConvertError, not ESerialPort; the port is closed, so
    // the refusal for a connected port does not apply.
    EXPECT_THROW(port.SetSyncMethod(static_cast<TSyncMethod>(3)), tv::EConvertError);
    EXPECT_EQ(port.SyncMethod(), smThreadSync);
}

} // namespace
} // namespace tv::serial
