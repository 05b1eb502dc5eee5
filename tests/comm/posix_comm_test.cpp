// The termios backend against real pseudo-terminals.

#include "platform/comm/comm_device.h"
#include "platform/comm/custom_baud_linux.h"
#include "platform/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time of the whole process, every thread included, in milliseconds. The tests use it to show
// that waits block rather than spin.
double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

HANDLE Open(CommDriver& d, const std::string& path) {
    return d.CreateFile(("\\\\.\\" + path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED);
}

// Reads from the master until `size` bytes came or a second passed.
std::string MasterRead(int fd, std::size_t size) {
    std::string out;
    auto deadline = Clock::now() + 1s;
    // poll in 50 ms slices keeps the one-second deadline checked. A time-out or error simply loops
    // again.
    while (out.size() < size && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        // Each read is capped at what is still missing, so no more than size bytes are taken from
        // the master.
        ssize_t n = read(fd, buf, std::min(sizeof buf, size - out.size()));
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void MasterWrite(int fd, const std::string& bytes) {
    // ASSERT in a void helper returns only from the helper. On a short write the test records the
    // failure but carries on.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The line is always binary with XON 0x11, XOFF 0x13 and both limits 256. Only rate, data bits,
// parity and stop bits vary, and every other field keeps its default.
DCB LineOf(DWORD baud, BYTE bits, BYTE parity, BYTE stop) {
    DCB d;
    d.BaudRate = baud;
    d.fBinary = 1;
    d.ByteSize = bits;
    d.Parity = parity;
    d.StopBits = stop;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.XonLim = d.XoffLim = 256;
    return d;
}

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        driver = CreatePosixCommDriver();
        h = Open(*driver, pty.SlavePath());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << " " << LastErrorDetail();
        // A MAXDWORD read interval with zero read totals makes a read return at once with whatever
        // is queued. ReadNow depends on this. Writes get 100 ms per byte plus 1000 ms.
        COMMTIMEOUTS t{MAXDWORD, 0, 0, 100, 1000};
        ASSERT_TRUE(driver->SetCommTimeouts(h, &t));
        // ev is manual-reset and is shared by every wait that AwaitEvent issues on ov.
        ov.hEvent = &ev;
    }
    void TearDown() override {
        // Tests that close the port themselves set h invalid, so TearDown skips the second close.
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(driver->CloseHandle(h));
        }
    }
    // Waits for an event of the mask and returns what it reported (0 on time-out; the wait then
    // stays outstanding and the next call goes on waiting for it).
    DWORD AwaitEvent(DWORD timeoutMs = 2000) {
        // A wait left outstanding by an earlier time-out is reused rather than issued again.
        if (!waiting) {
            eventMask = 0;
            // A wait may complete at once (TRUE) or pend. Any other failure returns 0 and leaves
            // waiting false.
            if (!driver->WaitCommEvent(h, &eventMask, &ov) && GetLastError() != ERROR_IO_PENDING) {
                return 0;
            }
            waiting = true;
        }
        // On a time-out, waiting stays true and the wait stays outstanding.
        if (WaitForSingleObject(&ev, timeoutMs) != WAIT_OBJECT_0) return 0;
        waiting = false;
        DWORD n;
        // The driver writes eventMask when the wait completes. It is returned only if the
        // overlapped result reports success.
        return driver->GetOverlappedResult(h, &ov, &n, FALSE) ? eventMask : 0;
    }
    // Thanks to the timeouts set in SetUp, the read is expected to complete at once, possibly with
    // zero bytes.
    std::string ReadNow(DWORD count = 4096) {
        std::string buf(count, '\0');
        Event re(true, false);
        OVERLAPPED ro;
        ro.hEvent = &re;
        DWORD n = 0;
        if (!driver->ReadFile(h, buf.data(), count, &n, &ro)) {
            ADD_FAILURE() << "read did not complete at once: " << GetLastError();
            // Never leave a read outstanding on records that go out of scope.
            driver->CancelIo(h);
            // Waiting with TRUE blocks until the cancelled read has finished. After that, ro, re
            // and buf are no longer in use when the function returns.
            driver->GetOverlappedResult(h, &ro, &n, TRUE);
        }
        // n holds the bytes transferred, whether the read completed at once or after the cancel.
        buf.resize(n);
        return buf;
    }
    DWORD QueueCount() {
        COMSTAT stat;
        DWORD errors;
        EXPECT_TRUE(driver->ClearCommError(h, &errors, &stat));
        // cbInQue counts the bytes held in the driver's input queue.
        return stat.cbInQue;
    }

    PseudoTerminal pty;
    std::shared_ptr<CommDriver> driver;
    HANDLE h = INVALID_HANDLE_VALUE;
    Event ev{true, false};
    OVERLAPPED ov;
    DWORD eventMask = 0;
    bool waiting = false;
};

TEST_F(PtyPort, BytesPassBothWaysUnchangedIncludingFFAndNul) {
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY));
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // These extra bytes match the PARMRK mark sequences (FF FF and FF 00). Marking done wrongly on
    // clean input would drop or double them.
    all += std::string("\xFF\xFF\xFF\x00\xFF", 5);
    MasterWrite(pty.MasterFd(), all);
    DWORD events = AwaitEvent();
    EXPECT_TRUE(events & EV_RXCHAR);
    std::string got;
    auto deadline = Clock::now() + 2s;
    // ReadNow takes whatever is queued, and a short AwaitEvent gives more time to arrive. The
    // event mask it returns is ignored here.
    while (got.size() < all.size() && Clock::now() < deadline) {
        got += ReadNow();
        if (got.size() < all.size()) AwaitEvent(200);
    }
    EXPECT_EQ(got, all);

    DWORD n = 0;
    Event we(true, false);
    OVERLAPPED wo;
    wo.hEvent = &we;
    // The write may finish at once or pend. Either way, all bytes must count as written.
    BOOL ok = driver->WriteFile(h, all.data(), static_cast<DWORD>(all.size()), &n, &wo);
    if (!ok) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(driver->GetOverlappedResult(h, &wo, &n, TRUE));
    }
    EXPECT_EQ(n, all.size());
    EXPECT_EQ(MasterRead(pty.MasterFd(), all.size()), all);
    // Once the master has drained the bytes, the output side reports EV_TXEMPTY.
    EXPECT_TRUE(AwaitEvent() & EV_TXEMPTY);
}

TEST_F(PtyPort, TheEventCharacterRaisesRxFlag) {
    DCB d = LineOf(19200, 8, NOPARITY, TWOSTOPBITS);
    d.EvtChar = '\n';
    ASSERT_TRUE(driver->SetCommState(h, &d));
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR | EV_RXFLAG));
    MasterWrite(pty.MasterFd(), "abc");
    // abc contains no event character, so only EV_RXCHAR is reported.
    EXPECT_EQ(AwaitEvent(), EV_RXCHAR);
    MasterWrite(pty.MasterFd(), "d\n");
    DWORD m = 0;
    // d and \n may be reported by separate waits, so masks are ORed for up to a second until
    // EV_RXFLAG shows.
    auto deadline = Clock::now() + 1s;
    while (!(m & EV_RXFLAG) && Clock::now() < deadline) m |= AwaitEvent(200);
    EXPECT_EQ(m, EV_RXCHAR | EV_RXFLAG);
    // No read happened between the writes, so abc is still queued ahead of d\n.
    EXPECT_EQ(ReadNow(), "abcd\n");
}

TEST_F(PtyPort, TheKernelHoldsTheLineSettingsOfTheDcb) {
    // A pty forces 8 data bits and drops the parity enable; everything else it keeps.
    struct Case {
        const char* what;
        DCB dcb;
        // Bits that must be set and bits that must be clear in c_cflag and c_iflag. A speed of 0
        // skips the cfgetospeed check for rates with no B constant.
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
        speed_t speed;
        DWORD rate;
    };
    DCB cts = LineOf(9600, 8, NOPARITY, ONESTOPBIT);
    cts.fOutxCtsFlow = 1;
    cts.fRtsControl = RTS_CONTROL_HANDSHAKE;
    DCB xonxoff = LineOf(115200, 8, NOPARITY, ONESTOPBIT);
    xonxoff.fOutX = xonxoff.fInX = 1;
    xonxoff.XonChar = 0x21;
    xonxoff.XoffChar = 0x23;
    DCB checked = LineOf(4800, 7, EVENPARITY, ONESTOPBIT);
    checked.fParity = 1;
    // The first case also requires PARMRK and no input translation. The last five rates have no
    // termios constant, so only GetBaudRate can check them.
    Case cases[] = {
        {"tag reader line", LineOf(19200, 8, NOPARITY, TWOSTOPBITS), CSTOPB | CLOCAL | CREAD,
         CRTSCTS | PARODD | CMSPAR, PARMRK, IXON | IXOFF | INPCK | ICRNL | ISTRIP, B19200, 19200},
        {"one stop bit", LineOf(9600, 8, NOPARITY, ONESTOPBIT), CS8, CSTOPB | CRTSCTS, 0,
         IXON | IXOFF, B9600, 9600},
        {"1.5 stop bits", LineOf(110, 5, NOPARITY, ONE5STOPBITS), CSTOPB, CRTSCTS, 0, 0, B110, 110},
        {"odd parity", LineOf(1200, 8, ODDPARITY, ONESTOPBIT), PARODD, CMSPAR, 0, 0, B1200, 1200},
        {"mark parity", LineOf(2400, 8, MARKPARITY, ONESTOPBIT), PARODD | CMSPAR, 0, 0, 0, B2400, 2400},
        {"space parity", LineOf(600, 8, SPACEPARITY, ONESTOPBIT), CMSPAR, PARODD, 0, 0, B600, 600},
        {"parity checked", checked, 0, 0, INPCK, 0, B4800, 4800},
        {"hardware flow", cts, CRTSCTS, 0, 0, IXON | IXOFF, B9600, 9600},
        {"software flow", xonxoff, 0, CRTSCTS, IXON | IXOFF, 0, B115200, 115200},
        {"14400 custom", LineOf(14400, 8, NOPARITY, ONESTOPBIT), 0, 0, 0, 0, 0, 14400},
        {"56000 custom", LineOf(56000, 8, NOPARITY, ONESTOPBIT), 0, 0, 0, 0, 0, 56000},
        {"128000 custom", LineOf(128000, 8, NOPARITY, ONESTOPBIT), 0, 0, 0, 0, 0, 128000},
        {"256000 custom", LineOf(256000, 8, NOPARITY, ONESTOPBIT), 0, 0, 0, 0, 0, 256000},
        {"12345 custom", LineOf(12345, 8, NOPARITY, ONESTOPBIT), 0, 0, 0, 0, 0, 12345},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(driver->SetCommState(h, &c.dcb)) << c.what << " " << GetLastError();
        termios t{};
        // Terminal settings asked of the master are the slave's.
        ASSERT_EQ(tcgetattr(pty.MasterFd(), &t), 0);
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet) << c.what;
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u) << c.what;
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet) << c.what;
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u) << c.what;
        // Raw mode: no canonical input, no echo, no signal characters.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.what;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.what;
        if (c.speed) {
            EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
        }
        // GetBaudRate reads the rate from the master in every case, custom rates included.
        EXPECT_EQ(comm_internal::GetBaudRate(pty.MasterFd()), c.rate) << c.what;
        // XonChar and XoffChar always reach VSTART and VSTOP, even when software flow is off.
        EXPECT_EQ(t.c_cc[VSTART], static_cast<cc_t>(c.dcb.XonChar)) << c.what;
        EXPECT_EQ(t.c_cc[VSTOP], static_cast<cc_t>(c.dcb.XoffChar)) << c.what;
        DCB back;
        ASSERT_TRUE(driver->GetCommState(h, &back));
        // GetCommState must return the DCB as it was set, including the data bits and parity that
        // the pty dropped.
        EXPECT_TRUE(back == c.dcb) << c.what;
    }
    // A baud rate of 0 is refused with ERROR_INVALID_PARAMETER.
    DCB zero = LineOf(0, 8, NOPARITY, ONESTOPBIT);
    EXPECT_FALSE(driver->SetCommState(h, &zero));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PtyPort, TheInputQueueHoldsItsSizeAndNothingIsLostBehindIt) {
    // The input queue is limited to 1024 bytes. The test checks that no more is pulled in from the
    // kernel.
    ASSERT_TRUE(driver->SetupComm(h, 1024, 1024));
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR | EV_RX80FULL));
    std::string sent;
    // About 3000 bytes of 0;1;2;… so that lost or reordered bytes show up in the comparison.
    for (int i = 0; sent.size() < 3000; ++i) sent += std::to_string(i) + ";";
    MasterWrite(pty.MasterFd(), sent);
    DWORD seen = 0;
    auto deadline = Clock::now() + 2s;
    // Waits in 100 ms steps, collecting every event reported, until the queue reaches 1024 or 2 s
    // pass.
    do {
        seen |= AwaitEvent(100);
    } while (QueueCount() < 1024 && Clock::now() < deadline);
    EXPECT_EQ(QueueCount(), 1024u); // the rest waits in the kernel, not dropped
    // Filling 1024 bytes passes 80% of the queue, which must raise EV_RX80FULL.
    EXPECT_TRUE(seen & EV_RX80FULL);
    std::string got;
    deadline = Clock::now() + 2s;
    while (got.size() < sent.size() && Clock::now() < deadline) {
        // Each read of up to 1024 frees room, so the driver can pull in more of what the kernel
        // still holds.
        got += ReadNow(1024);
        if (got.size() < sent.size()) AwaitEvent(100);
    }
    EXPECT_EQ(got, sent);
    DWORD errors;
    ASSERT_TRUE(driver->ClearCommError(h, &errors, nullptr));
    // Zero error bits: nothing was reported dropped or overrun.
    EXPECT_EQ(errors, 0u);
}

TEST_F(PtyPort, AWriteToAFullLinePendsUntilTheFarEndReads) {
    // Zero write multiplier and constant mean no write time-out, so the write below waits as long
    // as it takes.
    COMMTIMEOUTS none{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(driver->SetCommTimeouts(h, &none));
    // 256 KiB is more than the pty buffers, so the write cannot finish until the master reads.
    std::string big(256 * 1024, 'w');
    Event we(true, false);
    OVERLAPPED wo;
    wo.hEvent = &we;
    DWORD n = 0;
    ASSERT_FALSE(driver->WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &n, &wo));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // A check that does not wait reports ERROR_IO_INCOMPLETE while the master has not read.
    EXPECT_FALSE(driver->GetOverlappedResult(h, &wo, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // Draining the master is what lets the pending write finish.
    std::string got = MasterRead(pty.MasterFd(), big.size());
    EXPECT_TRUE(driver->GetOverlappedResult(h, &wo, &n, TRUE));
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(got.size(), big.size());

    // With a write time-out the stuck write ends with what went out.
    COMMTIMEOUTS limited{MAXDWORD, 0, 0, 0, 50};
    ASSERT_TRUE(driver->SetCommTimeouts(h, &limited));
    ASSERT_FALSE(driver->WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &n, &wo));
    ASSERT_TRUE(driver->GetOverlappedResult(h, &wo, &n, TRUE));
    // No one reads the master now, so after the 50 ms constant the write ends with fewer bytes
    // than asked.
    EXPECT_LT(n, big.size());
}

TEST(PtyOpen, MissingAndWrongNamesFailWithFileNotFound) {
    auto driver = CreatePosixCommDriver();
    // The names cover a missing device, COM0 with no mapping, a device that is not a terminal, a
    // directory and an empty name. Each must fail with ERROR_FILE_NOT_FOUND and a non-empty
    // detail.
    for (const char* name : {"\\\\.\\/dev/does-not-exist", "\\\\.\\COM0", "/dev/null", "/tmp", ""}) {
        EXPECT_EQ(driver->CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED),
                  INVALID_HANDLE_VALUE)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
        EXPECT_FALSE(LastErrorDetail().empty()) << name;
    }
}

TEST(PtyOpen, OpenCloseReopenAndASecondHandleIsRefused) {
    PseudoTerminal pty;
    auto driver = CreatePosixCommDriver();
    // Three rounds show that closing releases the port for the next open.
    for (int round = 0; round < 3; ++round) {
        HANDLE h = Open(*driver, pty.SlavePath());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << round << " " << LastErrorDetail();
        // A second handle to an open port, even from the same driver, is refused with
        // ERROR_ACCESS_DENIED.
        EXPECT_EQ(Open(*driver, pty.SlavePath()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        DWORD status = 123;
        EXPECT_TRUE(driver->GetCommModemStatus(h, &status)); // a pty's lines read as all off
        EXPECT_EQ(status, 0u);
        EXPECT_TRUE(driver->CloseHandle(h));
        DWORD errors;
        // After CloseHandle the handle is unknown, so calls on it fail with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(driver->ClearCommError(h, &errors, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// A port open in another process is refused with access denied, whichever of the two runs as
// root: TIOCEXCL stops the ordinary user, the descriptor lock stops root.
TEST(PtyOpen, APortHeldByAnotherProcessIsRefusedForRootAndForOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run one side as another user";
    PseudoTerminal pty;
    // The slave is handed to the id the child switches to, so the child can still open it after
    // dropping root.
    ASSERT_EQ(chown(pty.SlavePath().c_str(), 65534, 65534), 0);
    for (bool childIsRoot : {true, false}) {
        // ready carries 'y' or 'n' from child to parent after the open. done keeps the child, and
        // its open port, alive until the parent has tried its own open.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit codes 3–5 mark setup failures in the child, and 0 means it ran through. The
            // parent expects 0.
            if (!childIsRoot && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            auto d = CreatePosixCommDriver();
            HANDLE h = Open(*d, pty.SlavePath());
            char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(4);
            if (read(done[0], &c, 1) < 0) _exit(5);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y') << "child could not open the port";
        auto driver = CreatePosixCommDriver();
        // The parent runs as root and must be refused in both rounds, whether the child is root or
        // not.
        EXPECT_EQ(Open(*driver, pty.SlavePath()), INVALID_HANDLE_VALUE) << childIsRoot;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << childIsRoot;
        ASSERT_EQ(write(done[1], "x", 1), 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
        // The child has exited and been reaped, so its hold is gone and the port opens.
        HANDLE h = Open(*driver, pty.SlavePath());
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "free again once the other process has gone";
        driver->CloseHandle(h);
    }

    // Root holds it; an ordinary user is refused.
    auto driver = CreatePosixCommDriver();
    HANDLE h = Open(*driver, pty.SlavePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto d = CreatePosixCommDriver();
        HANDLE other = Open(*d, pty.SlavePath());
        // The child reports through its exit code: 0 only if its open was refused with
        // ERROR_ACCESS_DENIED.
        _exit(other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    driver->CloseHandle(h);
}

TEST(PtyOpen, LockFilesOfOtherProgramsAreHonouredAndStaleOnesReplaced) {
    PseudoTerminal pty;
    // The lock name is the slave path without /dev/ and with slashes turned into underscores. For
    // example, /dev/pts/3 gives LCK..pts_3.
    std::string name = pty.SlavePath().substr(5);
    for (char& ch : name) {
        if (ch == '/') ch = '_';
    }
    std::string lock = "/var/lock/LCK.." + name;
    auto writeLock = [&](pid_t pid) {
        FILE* f = fopen(lock.c_str(), "w");
        if (!f) return false;
        // The PID is written as ten-wide decimal text ending in a newline.
        fprintf(f, "%10d\n", static_cast<int>(pid));
        fclose(f);
        return true;
    };
    // A live process of another program (our parent stands in for it).
    if (!writeLock(getppid())) GTEST_SKIP() << "lock folder not writable";
    auto driver = CreatePosixCommDriver();
    EXPECT_EQ(Open(*driver, pty.SlavePath()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The refusal detail names the PID found in the lock.
    EXPECT_NE(LastErrorDetail().find(std::to_string(getppid())), std::string::npos);

    // A dead one: the lock is stale, taken over, and removed again at close.
    pid_t dead = fork();
    // The child exits at once and is reaped, so the PID in the lock belongs to no running process.
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    ASSERT_TRUE(writeLock(dead));
    HANDLE h = Open(*driver, pty.SlavePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastErrorDetail();
    struct stat st{};
    // While the port is open the lock file exists. At close it must be removed.
    EXPECT_EQ(stat(lock.c_str(), &st), 0);
    driver->CloseHandle(h);
    EXPECT_NE(stat(lock.c_str(), &st), 0);
}

// The far end goes away while a wait and a read are outstanding.
class PtyHangUp : public PtyPort {
protected:
    // Issues a wait and a read that both pend, calls hangUp, and checks both fail promptly with
    // ERROR_DEVICE_NOT_CONNECTED. It then checks the process stays quiet and later calls fail at
    // once. At the end it closes the port itself.
    void ExpectPromptFailureAndQuietCpu(const std::function<void()>& hangUp) {
        ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR | EV_ERR));
        // With all timeouts zero, a read waits until its buffer is full. The 8-byte read therefore
        // stays pending, since nothing is sent.
        COMMTIMEOUTS none{0, 0, 0, 0, 0};
        ASSERT_TRUE(driver->SetCommTimeouts(h, &none));
        DWORD m = 0;
        ASSERT_FALSE(driver->WaitCommEvent(h, &m, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        char buf[8];
        Event re(true, false);
        OVERLAPPED ro;
        ro.hEvent = &re;
        DWORD n;
        ASSERT_FALSE(driver->ReadFile(h, buf, sizeof buf, &n, &ro));

        auto start = Clock::now();
        hangUp();
        Event* both[] = {&ev, &re};
        // Both completion events must be signalled within 2 s of the hang-up.
        ASSERT_EQ(WaitForSingleObject(both[0], 2000), WAIT_OBJECT_0);
        ASSERT_EQ(WaitForSingleObject(both[1], 2000), WAIT_OBJECT_0);
        auto latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("hang-up reported after %.2f ms\n", latency);
        EXPECT_LT(latency, 500.0); // event-driven; the figure above is the real measure
        EXPECT_FALSE(driver->GetOverlappedResult(h, &ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(driver->GetOverlappedResult(h, &ro, &n, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

        // Nothing spins afterwards, and every later transfer or query fails at once.
        double cpu0 = CpuMs();
        std::this_thread::sleep_for(200ms);
        double cpu = CpuMs() - cpu0;
        std::printf("CPU over 200 ms after the hang-up: %.2f ms\n", cpu);
        // Under 20 ms of CPU in 200 ms, so no thread is busy-polling the dead descriptor.
        EXPECT_LT(cpu, 20.0);
        EXPECT_FALSE(driver->ReadFile(h, buf, sizeof buf, &n, &ro));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(driver->WriteFile(h, "x", 1, &n, &ro));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        DWORD errors;
        EXPECT_FALSE(driver->ClearCommError(h, &errors, nullptr));
        EXPECT_FALSE(driver->WaitCommEvent(h, &m, &ov));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        // ev was signalled by the completed wait, yet it reads unset after the failed
        // WaitCommEvent.
        EXPECT_FALSE(ev.IsSet());
        // The close path still works.
        EXPECT_TRUE(driver->PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
        EXPECT_TRUE(driver->SetCommMask(h, 0));
        EXPECT_TRUE(driver->CloseHandle(h));
        // Clearing waiting and h keeps TearDown from closing the handle a second time.
        waiting = false;
        h = INVALID_HANDLE_VALUE;
    }
};

TEST_F(PtyHangUp, MasterClosedFailsPendingWorkPromptlyWithoutSpinning) {
    ExpectPromptFailureAndQuietCpu([&] { pty.Close(); });
}

TEST_F(PtyHangUp, VirtualHangUpFailsPendingWorkAndThePortOpensAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    // A separate slave descriptor on which to issue the hang-up. O_NOCTTY keeps the test from
    // taking the pty as its controlling terminal.
    int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ExpectPromptFailureAndQuietCpu([&] { ASSERT_EQ(ioctl(slave, TIOCVHANGUP), 0); });
    close(slave);
    // After the hang-up and the close, the same slave opens again. The fixture's TearDown closes
    // this new handle.
    h = Open(*driver, pty.SlavePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastErrorDetail();
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 100, 1000};
    ASSERT_TRUE(driver->SetCommTimeouts(h, &t));
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR));
    MasterWrite(pty.MasterFd(), "again");
    EXPECT_EQ(AwaitEvent(), EV_RXCHAR);
    EXPECT_EQ(ReadNow(), "again");
}

// A thread waiting for an event reads the device itself; the port's own reader serves whenever
// no one waits. Bytes must arrive whole and in order whichever of them took each batch.
TEST_F(PtyPort, InputIsQueuedInOrderWhetherAWaiterOrTheReaderTakesIt) {
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR));
    // A pending wait nobody waits for still completes: the reader took the bytes.
    DWORD m = 0;
    // The wait pends. After this the test only checks IsSet and never waits on ev, so the port's
    // reader must be the one that completes it.
    ASSERT_FALSE(driver->WaitCommEvent(h, &m, &ov));
    MasterWrite(pty.MasterFd(), "abc");
    for (auto deadline = Clock::now() + 2s; !ev.IsSet() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ev.IsSet());
    DWORD n;
    ASSERT_TRUE(driver->GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(m, static_cast<DWORD>(EV_RXCHAR));
    // The three bytes that completed the wait are still in the input queue.
    EXPECT_EQ(QueueCount(), 3u);
    EXPECT_EQ(ReadNow(), "abc");

    // A waiter that keeps giving up and coming back, so both sides take batches.
    std::string sent;
    for (int i = 0; sent.size() < 20000; ++i) sent += std::to_string(i) + ",";
    std::string got;
    std::thread consumer([&] {
        for (auto deadline = Clock::now() + 10s; got.size() < sent.size() && Clock::now() < deadline;) {
            // Time-outs of 0–2 ms often expire. The wait then stays outstanding, and the next
            // AwaitEvent picks it up again.
            AwaitEvent(static_cast<DWORD>(got.size() % 3)); // 0-2 ms, then read what is queued
            got += ReadNow();
        }
    });
    for (std::size_t at = 0; at < sent.size();) {
        // Chunk sizes cycle from 1 to 97 with the offset, with short pauses at some offsets, so
        // batch boundaries fall differently for the waiter and the reader.
        const std::size_t chunk = std::min<std::size_t>(1 + at % 97, sent.size() - at);
        MasterWrite(pty.MasterFd(), sent.substr(at, chunk));
        at += chunk;
        if (at % 7 == 0) std::this_thread::sleep_for(100us);
    }
    consumer.join();
    EXPECT_EQ(got, sent);
    if (waiting) {
        ASSERT_TRUE(driver->SetCommMask(h, 0)); // ends the wait left outstanding
    }
}

// After waiters have come and gone with their events, the reader stands aside only for a grace: a
// wait issued and then left unwatched, and one whose waiter gave up, are still completed.
TEST_F(PtyPort, TheReaderServesAWaitThatNoOneWatchesAfterWaitersHaveLeft) {
    ASSERT_TRUE(driver->SetCommMask(h, EV_RXCHAR));
    // Each far-end write comes 10 ms after AwaitEvent starts, so the bytes arrive while the waiter
    // is polling.
    for (int i = 0; i < 5; ++i) {
        // The bytes come while the waiter polls, so the reader has stood aside for it.
        std::thread farEnd([&] {
            std::this_thread::sleep_for(10ms);
            MasterWrite(pty.MasterFd(), "x");
        });
        ASSERT_EQ(AwaitEvent(), static_cast<DWORD>(EV_RXCHAR));
        farEnd.join();
        ASSERT_EQ(ReadNow(), "x");
    }
    // Writes bytes, checks IsSet without waiting, then collects the result and clears waiting. The
    // wait must complete even though nobody watches ev.
    auto completesUnwatched = [&](const std::string& bytes) {
        MasterWrite(pty.MasterFd(), bytes);
        for (auto deadline = Clock::now() + 2s; !ev.IsSet() && Clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(ev.IsSet());
        DWORD n;
        ASSERT_TRUE(driver->GetOverlappedResult(h, &ov, &n, FALSE));
        waiting = false;
        EXPECT_EQ(eventMask, static_cast<DWORD>(EV_RXCHAR));
        EXPECT_EQ(ReadNow(), bytes);
    };
    // Issued right after the last waiter left, and never polled.
    eventMask = 0;
    ASSERT_FALSE(driver->WaitCommEvent(h, &eventMask, &ov));
    // WaitCommEvent was called directly here, so waiting is set by hand to keep AwaitEvent in
    // step.
    waiting = true;
    completesUnwatched("unwatched");
    // Polled for a while, then given up on.
    EXPECT_EQ(AwaitEvent(20), 0u);
    ASSERT_TRUE(waiting);
    completesUnwatched("given up");
}

TEST_F(PtyPort, AnIdlePortWithAPendingWaitUsesNoCpu) {
    // The wait covers every event, yet over a second of silence it must cost under 20 ms of CPU
    // and never signal ev.
    ASSERT_TRUE(driver->SetCommMask(h, EV_ALL));
    DWORD m = 0;
    ASSERT_FALSE(driver->WaitCommEvent(h, &m, &ov));
    double cpu0 = CpuMs();
    std::this_thread::sleep_for(1s);
    double cpu = CpuMs() - cpu0;
    std::printf("CPU over 1 s idle: %.2f ms\n", cpu);
    EXPECT_LT(cpu, 20.0);
    EXPECT_FALSE(ev.IsSet());
}

} // namespace
} // namespace tv::platform

namespace tv::platform {
namespace {

// On a real serial port (TV_TEST_SERIAL_PORT=/dev/ttyS0, say) the kernel keeps data bits and
// parity too, and the modem-line thread starts and stops with the port. Opt-in: it changes the
// port's settings.
TEST(RealPort, DataBitsParityAndStopBitsReachTheUartAndIdleCostsNothing) {
    const char* path = std::getenv("TV_TEST_SERIAL_PORT");
    if (!path) GTEST_SKIP() << "set TV_TEST_SERIAL_PORT to a serial device to run";
    auto driver = CreatePosixCommDriver();
    HANDLE h = Open(*driver, path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << " " << LastErrorDetail();
    // If this descriptor cannot be opened, the line settings are still applied but not checked.
    int probe = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK); // root passes TIOCEXCL
    struct Case {
        BYTE bits, parity, stop;
        tcflag_t csize, parityFlags;
    } cases[] = {
        {5, NOPARITY, ONE5STOPBITS, CS5, 0},
        {6, ODDPARITY, ONESTOPBIT, CS6, PARENB | PARODD},
        {7, EVENPARITY, TWOSTOPBITS, CS7, PARENB},
        {8, MARKPARITY, ONESTOPBIT, CS8, PARENB | PARODD | CMSPAR},
        {8, SPACEPARITY, TWOSTOPBITS, CS8, PARENB | CMSPAR},
    };
    for (const auto& c : cases) {
        DCB d = LineOf(19200, c.bits, c.parity, c.stop);
        ASSERT_TRUE(driver->SetCommState(h, &d)) << GetLastError();
        if (probe < 0) continue;
        termios t{};
        ASSERT_EQ(tcgetattr(probe, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
        // Any stop setting other than one stop bit must set CSTOPB. That covers the 1.5 stop bits
        // paired with 5 data bits.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
    }
    if (probe >= 0) close(probe);
    DWORD status;
    EXPECT_TRUE(driver->GetCommModemStatus(h, &status));
    ASSERT_TRUE(driver->SetCommMask(h, EV_ALL));
    Event ev(true, false);
    OVERLAPPED ov;
    ov.hEvent = &ev;
    DWORD m;
    // The wait's return is ignored. It is left outstanding to check that an idle port costs no CPU
    // and that close still ends it.
    driver->WaitCommEvent(h, &m, &ov);
    double cpu0 = CpuMs();
    std::this_thread::sleep_for(500ms);
    std::printf("CPU over 500 ms idle on %s: %.2f ms\n", path, CpuMs() - cpu0);
    EXPECT_LT(CpuMs() - cpu0, 20.0);
    auto start = Clock::now();
    EXPECT_TRUE(driver->CloseHandle(h));
    // Closing with a wait outstanding must finish in under a second.
    EXPECT_LT(Clock::now() - start, 1s);
}

} // namespace
} // namespace tv::platform
