// The port on real pseudo-terminals through the termios driver: open, close and reopen, bytes from
// the far end arriving through OnRxChar on the GUI thread, a stalled GUI thread, the line settings
// the kernel reads back, exclusive open against another process, and a far end that hangs up.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/pseudo_terminal.h"
#include "serial/main_thread_sync.h"
#include "serial/serial_port.h"
#include "tests/serial/serial_test_support.h"

// Passed to posix_spawn so the holder helper starts with this process's environment.
extern char** environ;

namespace tv::serial {
namespace {

using namespace std::chrono_literals;
using platform::PseudoTerminal;
using test::PumpFor;
using test::PumpUntil;

// Registered during static initialisation, so gtest sets the environment up before the first test
// runs; gtest owns and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);

// CPU time used by every thread of this process, in seconds. For example, 2 s and 500000000 ns
// give 2.5. The hang-up test subtracts two readings to tell a waiting event thread from a spinning
// one.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Receives as the main window does: reads Count bytes (at most 1024) on each notification.
struct Receiver {
    // The handler captures this and the port reference, so a Receiver must not be moved and must
    // outlive any time the port can deliver OnRxChar.
    explicit Receiver(TSerialPort& p) : port(p) {
        port.OnRxChar = [this](TObject*, std::int32_t count) {
            // A call off the GUI thread is only recorded, and the tests check the flag afterwards.
            if (!MainThreadSync::IsGuiThread()) offGui.store(true);
            char buf[1024];
            // A notification for more than 1024 bytes reads only 1024 in this call. With count
            // 1500, 476 bytes stay in the port.
            const std::int32_t n = port.ReadBytes(buf, std::min<std::int32_t>(count, sizeof buf));
            // A read that returns fewer bytes than requested sets shortRead, which
            // OpenReceiveWriteCloseReopen requires to stay false.
            if (n != std::min<std::int32_t>(count, sizeof buf)) shortRead.store(true);
            data.append(buf, static_cast<std::size_t>(n));
            ++notifications;
        };
    }
    TSerialPort& port;
    // Every notification appends here, and tests clear it between rounds.
    std::string data;
    int notifications = 0;
    std::atomic<bool> offGui{false};
    std::atomic<bool> shortRead{false};
};

// Loops because write may take fewer bytes than offered. A zero or negative return trips
// ASSERT_GT, which records a fatal failure and returns only from WriteAll, not from the calling
// test.
void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Polls until want bytes have arrived or the timeout passes, sleeping 1 ms whenever nothing is
// ready. A read can overshoot want, and a timeout returns what came.
std::string ReadSome(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(1ms);
    }
    // Restores the original flags so later blocking writes on the same descriptor behave as
    // before.
    fcntl(fd, F_SETFL, flags);
    return got;
}

// Two rounds on one port and one Receiver check that a reopen after ClosePort works in both
// directions, just like the first open.
TEST(SerialPty, OpenReceiveWriteCloseReopen) {
    PseudoTerminal pty;
    TSerialPort port;
    port.SetPort(pty.SlavePath());
    port.SetBaudRate(br19200);
    port.SetStopBits(sbTwoStopBits);
    port.SetEvents({evRxChar, evTxEmpty, evRxFlag});
    Receiver rx(port);
    for (int round = 0; round < 2; ++round) {
        port.OpenPort();
        ASSERT_TRUE(port.Connected());
        const std::string frame = "\x01\x02\x00\xFE reply " + std::to_string(round);
        // Bytes written at the master arrive as input on the slave the port opened. PumpUntil runs
        // the GUI event loop so OnRxChar can be delivered.
        WriteAll(pty.MasterFd(), frame);
        ASSERT_TRUE(PumpUntil([&] { return rx.data.size() >= frame.size(); }));
        EXPECT_EQ(rx.data, frame);
        // Cleared so that round two compares only its own frame.
        rx.data.clear();
        EXPECT_EQ(port.WriteBytes("\x06\x01\x02", 3), 3);
        // Whatever the port writes to the slave comes out at the master.
        EXPECT_EQ(ReadSome(pty.MasterFd(), 3, 2s), "\x06\x01\x02");
        port.ClosePort();
        EXPECT_FALSE(port.Connected());
    }
    EXPECT_FALSE(rx.offGui.load());
    EXPECT_FALSE(rx.shortRead.load());
}

TEST(SerialPty, NothingLostWhileTheGuiThreadStalls) {
    PseudoTerminal pty;
    TSerialPort port;
    port.SetPort(pty.SlavePath());
    port.SetBaudRate(br19200);
    port.SetEvents({evRxChar});
    Receiver rx(port);
    port.OpenPort();
    // 19200 baud with 8N1 framing is 1920 bytes a second; the far end keeps that pace for 3 s
    // while the GUI thread sleeps 2 s of it.
    std::string sent;
    // 5760 bytes is 3 s at 1920 bytes a second. The pattern shifts every 256 bytes so that lost or
    // misplaced data shows. For example, i = 300 gives (2100 + 1) & 0xFF = 53.
    for (int i = 0; i < 5760; ++i) sent.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    std::thread farEnd([&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < sent.size(); off += 96) {
            // Each 96-byte chunk waits for its own deadline measured from start, so a slow write
            // does not push the rest back. The chunk at offset 960 leaves 960 × 1000000 / 1920 =
            // 500000 µs after start, and 60 chunks cover the 3 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(off * 1000000 / 1920));
            WriteAll(pty.MasterFd(), sent.substr(off, 96));
        }
    });
    // Reception runs normally for 300 ms before the stall.
    PumpFor(300ms);
    // Nothing is pumped for these 2 s while about 3840 bytes arrive.
    std::this_thread::sleep_for(2s); // the stall
    // The 10 s bound is well beyond the roughly 0.7 s of sending left after the stall.
    const bool all = PumpUntil([&] { return rx.data.size() >= sent.size(); }, 10s);
    // Joined before sent goes out of scope, since the thread reads it.
    farEnd.join();
    // A last pump lets any surplus notification arrive so the size check would see extra bytes.
    PumpFor(100ms);
    EXPECT_TRUE(all) << rx.data.size() << " of " << sent.size();
    EXPECT_EQ(rx.data.size(), sent.size());
    // Compared with == so a mismatch does not print two 5760-byte strings.
    EXPECT_TRUE(rx.data == sent) << "content differs";
    EXPECT_TRUE(port.LineErrors().Empty());
    port.ClosePort();
}

TEST(SerialPty, KernelReadsBackTheLineSettings) {
    PseudoTerminal pty;
    // All cflagSet and iflagSet bits must read back set, and all cflagClear and iflagClear bits
    // must read back clear.
    struct Case {
        const char* what;
        std::function<void(TSerialPort&)> set;
        speed_t speed;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    } cases[] = {
        {"comm1", [](TSerialPort& p) { p.SetBaudRate(br19200); p.SetStopBits(sbTwoStopBits); },
         B19200, CSTOPB | CREAD, CRTSCTS, 0, IXON | IXOFF},
        {"38400 one stop", [](TSerialPort& p) { p.SetBaudRate(br38400); }, B38400, CREAD, CSTOPB | CRTSCTS, 0,
         IXON | IXOFF},
        {"115200 hardware flow",
         [](TSerialPort& p) {
             p.SetBaudRate(br115200);
             p.FlowControl().SetFlowControl(fcHardware);
         },
         B115200, CRTSCTS, CSTOPB, 0, IXON | IXOFF},
        {"9600 software flow",
         [](TSerialPort& p) {
             p.SetBaudRate(br9600);
             p.FlowControl().SetFlowControl(fcSoftware);
         },
         B9600, 0, CRTSCTS, IXON | IXOFF, 0},
        {"1200 two stop", [](TSerialPort& p) { p.SetBaudRate(br1200); p.SetStopBits(sbTwoStopBits); }, B1200, CSTOPB,
         CRTSCTS, 0, IXON | IXOFF},
    };
    // Each case uses a new port on the same slave, closed at the end of the iteration before the
    // next one opens.
    for (const Case& c : cases) {
        TSerialPort port;
        port.SetPort(pty.SlavePath());
        // No events are requested, since only the line settings are checked.
        port.SetEvents({});
        c.set(port);
        port.OpenPort();
        termios t{};
        // On a pseudo-terminal the master reads the slave's settings.
        ASSERT_EQ(tcgetattr(pty.MasterFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.what;
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet) << c.what;
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u) << c.what;
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet) << c.what;
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u) << c.what;
        // Every case must give 8 data bits, whatever else it sets.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.what;
        // While open a change reaches the kernel at once.
        port.SetBaudRate(br57600);
        ASSERT_EQ(tcgetattr(pty.MasterFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)) << c.what;
        port.ClosePort();
    }
}

// Both name styles must fail with the same numbers, message and detail.
TEST(SerialPty, MissingPortFailsWithFileNotFound) {
    const std::string names[] = {"/dev/tty-no-such-port", "COM250"};
    for (const std::string& name : names) {
        TSerialPort port;
        port.SetPort(name);
        try {
            port.OpenPort();
            // Reached only if OpenPort returned without throwing.
            FAIL() << name;
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, 1) << name;
            EXPECT_EQ(e.SystemError, 2) << name;
            EXPECT_EQ(e.Message(), "Unable to open com port (win error code: 2): no such device");
            EXPECT_EQ(e.Detail, "no such device") << name;
            std::printf("[ info ] %s: %s\n", name.c_str(), e.Detail.c_str());
        }
        // A failed open leaves the port disconnected.
        EXPECT_FALSE(port.Connected());
    }
}

// Starts the holder helper on path; returns its pid and the write end of its standard input.
struct Holder {
    // Both fields stay -1 if creating the pipes fails, and the destructor then does nothing.
    pid_t pid = -1;
    int stdinWrite = -1;
    // Holds the helper's first report, at most 63 bytes from a single read.
    std::string status;
    Holder(const std::string& path, bool asNobody) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the read end of in as standard input and the write end of out as standard
        // output. It closes the other ends.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string exe = SERIAL_PORT_HOLDER;
        std::vector<char*> argv = {exe.data(), const_cast<char*>(path.c_str())};
        // Kept alive until posix_spawn returns, because argv points into it.
        std::string flag = "--as-nobody";
        if (asNobody) argv.push_back(flag.data());
        argv.push_back(nullptr);
        posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends, so the read below returns 0 if the helper exits
        // without writing.
        close(in[0]);
        close(out[1]);
        // Keeping this end open keeps the helper's standard input open until the destructor closes
        // it.
        stdinWrite = in[1];
        char buf[64];
        // Blocks until the helper writes something or closes its output.
        const ssize_t n = read(out[0], buf, sizeof buf - 1);
        if (n > 0) status.assign(buf, static_cast<std::size_t>(n));
        close(out[0]);
    }
    // Closes the pipe before waiting, so the child sees end of input before the parent blocks in
    // waitpid.
    ~Holder() {
        if (stdinWrite >= 0) close(stdinWrite);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

TEST(SerialPty, PortHeldByAnotherProcessIsRefused) {
    // Runs once with the helper started normally and once with --as-nobody.
    for (bool asNobody : {false, true}) {
        PseudoTerminal pty;
        // Opens the slave to read and write for every user, including a helper run with
        // --as-nobody.
        ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0666), 0);
        TSerialPort port;
        port.SetPort(pty.SlavePath());
        {
            // The holder is destroyed at the end of this block, its input closed and its process
            // reaped, before the reopen below.
            Holder holder(pty.SlavePath(), asNobody);
            // The port can only be tested as held once the helper reports ready.
            ASSERT_EQ(holder.status, "ready\n") << (asNobody ? "nobody" : "root");
            try {
                port.OpenPort();
                FAIL() << "opened a held port; holder as " << (asNobody ? "nobody" : "root");
            } catch (const ESerialPort& e) {
                EXPECT_EQ(e.ErrorNumber, 1);
                EXPECT_EQ(e.SystemError, 5);
                // The holder locks the port; it is named all the same.
                EXPECT_THAT(e.Message(), ::testing::StartsWith("Unable to open com port (win error code: 5): in use by "
                                                               "serial_port_hol (pid " +
                                                               std::to_string(holder.pid) + ")"));
            }
            EXPECT_FALSE(port.Connected());
        }
        // Once the other process has let go, the port opens.
        port.OpenPort();
        EXPECT_TRUE(port.Connected());
        // And now we hold it against the other process.
        Holder second(pty.SlavePath(), asNobody);
        // The second helper reports that it could not open the port the test now holds.
        EXPECT_EQ(second.status, "failed 5\n");
        port.ClosePort();
    }
}

// A far end that hangs up: one error reaches the application, the event thread stops waiting
// (no busy loop), the GUI thread goes on serving, and the port closes and opens again.
TEST(SerialPty, HangUpGivesOneErrorAndQuietness) {
    enum Way { MasterClosed, VHangUp };
    for (Way way : {MasterClosed, VHangUp}) {
        const char* what = way == MasterClosed ? "master closed" : "vhangup";
        auto pty = std::make_unique<PseudoTerminal>();
        const std::string path = pty->SlavePath();
        // Shared between the thread that reports errors and the GUI thread, guarded by m.
        // reportedAt keeps the time of the latest report.
        std::mutex m;
        std::vector<std::exception_ptr> reported;
        std::chrono::steady_clock::time_point reportedAt;
        // Reset before the reopen, so only errors from the hang-up itself are counted.
        auto capture = std::make_unique<test::ScopedExceptionHandling>([&](std::exception_ptr e) {
            std::lock_guard lock(m);
            reported.push_back(e);
            reportedAt = std::chrono::steady_clock::now();
        });
        TSerialPort port;
        port.SetPort(path);
        port.SetEvents({evRxChar, evTxEmpty, evRxFlag});
        Receiver rx(port);
        port.OpenPort();
        WriteAll(pty->MasterFd(), "hi");
        // Proves reception works before the hang-up, so later silence comes from the hang-up.
        ASSERT_TRUE(PumpUntil([&] { return rx.data == "hi"; })) << what;

        // Taken just before the hang-up, so latency runs from the hang-up to the report.
        const auto start = std::chrono::steady_clock::now();
        if (way == MasterClosed) {
            pty->Close();
        } else {
            // O_NOCTTY keeps the test from taking the slave as its controlling terminal.
            // TIOCVHANGUP then hangs up every open descriptor of the terminal, the port's
            // included.
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(ioctl(fd, TIOCVHANGUP), 0) << strerror(errno);
            ::close(fd);
        }
        // The GUI thread keeps serving its event loop throughout.
        auto longestGap = std::chrono::steady_clock::duration::zero();
        auto last = std::chrono::steady_clock::now();
        // The widest interval between predicate calls stands for the longest time the GUI loop
        // went without running.
        const bool got = PumpUntil([&] {
            const auto now = std::chrono::steady_clock::now();
            longestGap = std::max(longestGap, now - last);
            last = now;
            std::lock_guard lock(m);
            return !reported.empty();
        });
        ASSERT_TRUE(got) << what;
        const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(reportedAt - start);
        std::printf("[ info ] %s: error after %lld us, longest GUI gap %lld us\n", what,
                    static_cast<long long>(latency.count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(longestGap).count()));
        EXPECT_LT(latency, 1s) << what;
        EXPECT_LT(longestGap, 500ms) << what << ": the GUI thread was held up";
        // Quiet afterwards: no further errors, next to no CPU.
        const double cpu0 = ProcessCpuSeconds();
        PumpFor(500ms);
        const double cpu = ProcessCpuSeconds() - cpu0;
        EXPECT_LT(cpu, 0.1) << what << ": " << cpu << " s of CPU in 0.5 s";
        {
            std::lock_guard lock(m);
            // Exactly one error may be reported for the hang-up.
            EXPECT_EQ(reported.size(), 1u) << what;
            try {
                // Rethrown to inspect it. An exception of any other type escapes, and gtest fails
                // the test.
                std::rethrow_exception(reported.at(0));
            } catch (const ESerialPort& e) {
                EXPECT_EQ(e.SystemError, 1167) << what << ": " << e.Message();
            }
        }
        // The hang-up alone does not disconnect the port; it stays connected until ClosePort.
        EXPECT_TRUE(port.Connected());
        port.ClosePort();
        EXPECT_FALSE(port.Connected());
        capture.reset();
        // Open again: the same path after a vhangup, a new pseudo-terminal after the master went.
        std::unique_ptr<PseudoTerminal> fresh;
        if (way == MasterClosed) {
            fresh = std::make_unique<PseudoTerminal>();
            port.SetPort(fresh->SlavePath());
        }
        // far is whichever pseudo-terminal the port is now set to.
        PseudoTerminal& far = way == MasterClosed ? *fresh : *pty;
        rx.data.clear();
        port.OpenPort();
        WriteAll(far.MasterFd(), "again");
        EXPECT_TRUE(PumpUntil([&] { return rx.data == "again"; })) << what;
        port.ClosePort();
    }
}

} // namespace
} // namespace tv::serial
