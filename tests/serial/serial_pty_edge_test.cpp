// The port on real pseudo-terminals and files where things go wrong: an owner that deletes an
// open port, a far end that hangs up with bytes still in flight, line settings a pseudo-terminal
// cannot take, values outside their range, a port another program holds without a lock, and the
// reasons a user is told when a port cannot be used.

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pseudo_terminal.h"
#include "serial/exception_reporter.h"
#include "serial/serial_port.h"
#include "tests/serial/serial_test_support.h"

namespace tv::serial {
namespace {

using namespace std::chrono_literals;
using platform::PseudoTerminal;
using test::EventLog;
using test::PumpFor;
using test::PumpUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);

void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Collects what the component hands to the application's exception reporter.
class ReportedErrors {
public:
    ReportedErrors() {
        previous_ = SetExceptionReporter([this](std::exception_ptr e) {
            std::lock_guard lock(mutex_);
            errors_.push_back(e);
        });
    }
    ~ReportedErrors() { SetExceptionReporter(previous_); }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return errors_.size();
    }
    // The messages of the ESerialPort exceptions reported so far (others as "other").
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : errors_) {
            try {
                std::rethrow_exception(e);
            } catch (const ESerialPort& x) {
                out.push_back(x.Message());
            } catch (...) {
                out.push_back("other");
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::exception_ptr> errors_;
    ExceptionReporter previous_;
};

// ---- an owner that deletes its open port ----

// A form as the main window is built: it owns its port as a child and its handlers read the
// form's own members. The log outlives the form, so a handler that runs too late shows up there.
class Form : public QObject {
public:
    Form(const std::string& path, EventLog& log) : caption_(64, 'F') {
        Comm1 = new TSerialPort(this);
        Comm1->SetPort(path);
        Comm1->SetEvents({evRxChar, evTxEmpty, evRxFlag});
        auto note = [this, &log](const char* what) { log.Add(std::string(what) + " " + caption_.substr(0, 1)); };
        Comm1->OnBeforeClose = [note](TObject*) { note("BeforeClose"); };
        Comm1->OnAfterClose = [note](TObject*) { note("AfterClose"); };
        Comm1->OnCTSChange = [note](TObject*, bool) { note("CTS"); };
        Comm1->OnRxChar = [this, note](TObject*, std::int32_t count) {
            char buf[64];
            Comm1->ReadBytes(buf, std::min<std::int32_t>(count, sizeof buf));
            note("RxChar");
        };
    }
    ~Form() override {
        if (closeInDestructor) Comm1->ClosePort();
    }
    TSerialPort* Comm1 = nullptr;
    bool closeInDestructor = false;

private:
    std::string caption_;
};

TEST(SerialPtyEdge, PortDeletedWithItsOwnerRunsNoHandlerAndStillCloses) {
    enum How { DeleteOwner, DeleteOwnerWithDeliveryPending, DeletePortAlone, OwnerClosesInItsDestructor };
    struct Case {
        const char* what;
        How how;
        std::vector<std::string> handlers; // the handlers that run from the deletion on
    } cases[] = {
        {"owner deleted", DeleteOwner, {}},
        {"owner deleted while a delivery waits", DeleteOwnerWithDeliveryPending, {}},
        // The owner is alive in these two: the close runs its handlers as usual.
        {"port deleted alone", DeletePortAlone, {"CTS F", "BeforeClose F", "AfterClose F"}},
        {"owner closes in its destructor", OwnerClosesInItsDestructor, {"CTS F", "BeforeClose F", "AfterClose F"}},
    };
    for (const Case& c : cases) {
        PseudoTerminal pty;
        EventLog log;
        auto* form = new Form(pty.SlavePath(), log);
        form->Comm1->OpenPort();
        ASSERT_TRUE(form->Comm1->Connected()) << c.what;
        if (c.how == DeleteOwnerWithDeliveryPending) {
            // The event thread hands the notification to the GUI thread and waits; the GUI
            // thread does not pump, so the delivery is still pending when the owner goes.
            WriteAll(pty.MasterFd(), "late");
            std::this_thread::sleep_for(100ms);
        }
        log.Clear();
        switch (c.how) {
        case DeletePortAlone:
            delete form->Comm1;
            delete form;
            break;
        case OwnerClosesInItsDestructor:
            form->closeInDestructor = true;
            delete form;
            break;
        default:
            delete form;
            break;
        }
        PumpFor(50ms);
        EXPECT_EQ(log.Lines(), c.handlers) << c.what;
        // The device was released: another port opens it at once.
        TSerialPort again;
        again.SetPort(pty.SlavePath());
        again.SetEvents({});
        EXPECT_NO_THROW(again.OpenPort()) << c.what;
        EXPECT_TRUE(again.Connected()) << c.what;
    }
}

// ---- a far end that hangs up right after sending ----

// Waits until the port has noticed the hang-up (the queries fail from then on, once the bytes
// received before it have been handed out).
bool WaitForHangUp(TSerialPort& port) {
    return PumpUntil([&] {
        try {
            port.ModemSignals();
            return false;
        } catch (const ESerialPort&) {
            return true;
        }
    });
}

TEST(SerialPtyEdge, BytesBeforeAHangUpReachReadBytesAndTheErrorComesNext) {
    PseudoTerminal pty;
    TSerialPort port;
    port.SetPort(pty.SlavePath());
    port.SetEvents({}); // the caller reads by itself
    port.OpenPort();
    WriteAll(pty.MasterFd(), "tail");
    ASSERT_TRUE(PumpUntil([&] { return port.InputQueueCount() == 4; }));
    pty.Close();
    ASSERT_TRUE(WaitForHangUp(port));

    char buf[16] = {};
    std::int32_t got = -1;
    EXPECT_NO_THROW(got = port.ReadBytes(buf, sizeof buf));
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    try {
        port.ReadBytes(buf, sizeof buf);
        FAIL() << "a read after the hang-up succeeded";
    } catch (const ESerialPort& e) {
        EXPECT_EQ(e.ErrorNumber, 3);
        EXPECT_EQ(e.SystemError, 1167);
        EXPECT_THAT(e.Message(), StartsWith("ReadFile function failed (win error code: 1167)"));
        EXPECT_THAT(e.Message(), HasSubstr("the device was disconnected"));
    }
    port.ClosePort();
    EXPECT_FALSE(port.Connected());
}

// As the main window receives: OnRxChar reads at most `chunk` bytes of what it is told. Every
// byte sent before the hang-up reaches the handler, then exactly one error is reported, also when
// the handler leaves the bytes where they are.
TEST(SerialPtyEdge, BytesBeforeAHangUpReachOnRxCharThenOneError) {
    struct Case {
        const char* what;
        std::int32_t chunk;
        std::string sent;
        std::optional<std::string> received; // none: not known in that mode
        TSyncMethod sync = smThreadSync;
    } cases[] = {
        {"one read takes all", 1024, "tail", "tail"},
        {"several reads", 3, "tail of a longer reply", "tail of a longer reply"},
        {"on the event thread", 3, "tail of a longer reply", "tail of a longer reply", smNone},
        // The bytes stay in the queue; the hang-up must still be told.
        {"the handler reads nothing", 0, "tail", ""},
        // The notify object answers before the handler has run: the error is told at once.
        {"through the notify object", 1024, "tail", std::nullopt, smWindowSync},
    };
    for (const Case& c : cases) {
        PseudoTerminal pty;
        ReportedErrors errors;
        TSerialPort port;
        port.SetPort(pty.SlavePath());
        port.SetEvents({evRxChar, evTxEmpty, evRxFlag});
        port.SetSyncMethod(c.sync);
        std::mutex gotMutex; // the handler runs on the event thread with smNone
        std::string got;
        port.OnRxChar = [&](TObject*, std::int32_t count) {
            char buf[1024];
            const std::int32_t n = port.ReadBytes(buf, std::min(count, c.chunk));
            std::lock_guard lock(gotMutex);
            got.append(buf, static_cast<std::size_t>(n));
        };
        port.OpenPort();
        // The far end sends and hangs up before the GUI thread has served anything. (The kernel
        // throws away what the port has not taken from it when the far end hangs up, so the
        // hang-up waits until the bytes are in the port's queue.)
        WriteAll(pty.MasterFd(), c.sent);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (port.InputQueueCount() < static_cast<std::int32_t>(c.sent.size()) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        pty.Close();
        ASSERT_TRUE(PumpUntil([&] { return errors.Count() > 0; })) << c.what;
        PumpFor(200ms);
        if (c.received) {
            std::lock_guard lock(gotMutex);
            EXPECT_EQ(got, *c.received) << c.what;
        }
        const std::vector<std::string> messages = errors.Messages();
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_THAT(messages[0], HasSubstr("(win error code: 1167)")) << c.what;
        EXPECT_THAT(messages[0], HasSubstr("the device was disconnected")) << c.what;
        port.ClosePort();
    }
}

// ---- line settings a pseudo-terminal cannot take ----

// A pseudo-terminal's kernel side always runs 8 data bits without parity and changes any other
// request silently. The port takes that as a virtual port's driver would: the setting is stored,
// the rest of the same change (speed, stop bits) reaches the kernel, and nothing is refused.
TEST(SerialPtyEdge, DataBitsAndParityAPseudoTerminalForcesAreAccepted) {
    struct Case {
        const char* what;
        TDataBits bits;
        TParityBits parity;
    } cases[] = {
        {"7E1", dbSeven, prEven}, {"7O1", dbSeven, prOdd},   {"7N1", dbSeven, prNone}, {"5N1", dbFive, prNone},
        {"6M1", dbSix, prMark},   {"8S1", dbEight, prSpace}, {"8O1", dbEight, prOdd},
    };
    for (const Case& c : cases) {
        PseudoTerminal pty(/*nonBlocking=*/true);
        TSerialPort port;
        port.SetPort(pty.SlavePath());
        port.SetEvents({});
        port.SetBaudRate(br38400);
        port.SetDataBits(c.bits);
        port.Parity().SetBits(c.parity);
        ASSERT_NO_THROW(port.OpenPort()) << c.what;
        termios t{};
        ASSERT_EQ(tcgetattr(pty.MasterFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400)) << c.what;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.what;
        EXPECT_EQ(t.c_cflag & PARENB, 0u) << c.what;

        // While open, one setting at a time, each a change of its own.
        port.SetDataBits(dbEight);
        port.Parity().SetBits(prNone);
        EXPECT_NO_THROW(port.SetDataBits(c.bits)) << c.what;
        EXPECT_NO_THROW(port.Parity().SetBits(c.parity)) << c.what;
        EXPECT_EQ(port.DataBits(), c.bits) << c.what;
        EXPECT_EQ(port.Parity().Bits(), c.parity) << c.what;
        EXPECT_NO_THROW(port.SetStopBits(sbTwoStopBits)) << c.what;
        EXPECT_NO_THROW(port.SetBaudRate(br57600)) << c.what;
        ASSERT_EQ(tcgetattr(pty.MasterFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)) << c.what;
        EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB)) << c.what;

        // Bytes still pass both ways unchanged.
        EXPECT_EQ(port.WriteBytes("\xFF\x80 ok", 5), 5) << c.what;
        std::string got;
        ASSERT_TRUE(PumpUntil([&] {
            char buf[8];
            const ssize_t n = ::read(pty.MasterFd(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            return got.size() >= 5;
        })) << c.what;
        EXPECT_EQ(got, "\xFF\x80 ok") << c.what;
        port.ClosePort();
    }
}

// ---- a port another program holds without a lock ----

// Another process that has the device open and takes no lock of any kind, the way a terminal
// program or a modem manager probing a new port does. It is named either by prctl (as a daemon
// names itself) or by the program it runs.
class LocklessHolder {
public:
    enum Naming { ByPrctl, ByExec };
    LocklessHolder(const std::string& path, Naming naming) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0) _exit(1);
            if (naming == ByPrctl) {
                prctl(PR_SET_NAME, "ModemManager", 0, 0, 0);
                [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
                char c;
                [[maybe_unused]] ssize_t r = ::read(hold[0], &c, 1); // until the test lets go
                _exit(0);
            }
            // The program inherits the device as descriptor 4 and reads the pipe until it closes.
            dup2(fd, 4);
            dup2(hold[0], 0);
            [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
            execl("/bin/sh", "sh", "-c", "exec cat >/dev/null", static_cast<char*>(nullptr));
            _exit(1);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c;
        ok_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (naming == ByExec) {
            // Ready once the exec has replaced the child's name.
            ok_ = ok_ && PumpUntil([&] { return Comm() == "cat"; });
        }
    }
    ~LocklessHolder() { Release(); }
    void Release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    std::string Comm() const {
        char buf[64] = {};
        const int fd = ::open(("/proc/" + std::to_string(pid_) + "/comm").c_str(), O_RDONLY);
        if (fd < 0) return {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        std::string name(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ok_ = false;
};

TEST(SerialPtyEdge, PortHeldWithoutALockIsRefusedNamingTheHolder) {
    struct Case {
        const char* what;
        LocklessHolder::Naming naming;
        const char* name;
    } cases[] = {
        {"a daemon that names itself", LocklessHolder::ByPrctl, "ModemManager"},
        {"a program started by its file", LocklessHolder::ByExec, "cat"},
    };
    for (const Case& c : cases) {
        PseudoTerminal pty;
        TSerialPort port;
        port.SetPort(pty.SlavePath());
        port.SetEvents({});
        LocklessHolder holder(pty.SlavePath(), c.naming);
        ASSERT_TRUE(holder.ok()) << c.what;
        try {
            port.OpenPort();
            ADD_FAILURE() << c.what << ": opened a port another process holds";
            port.ClosePort();
        } catch (const ESerialPort& e) {
            EXPECT_EQ(e.ErrorNumber, 1) << c.what;
            EXPECT_EQ(e.SystemError, 5) << c.what;
            EXPECT_EQ(e.Detail, "in use by " + std::string(c.name) + " (pid " + std::to_string(holder.pid()) + ")")
                << c.what;
            EXPECT_EQ(e.Message(), "Unable to open com port (win error code: 5): " + e.Detail) << c.what;
        }
        EXPECT_FALSE(port.Connected()) << c.what;
        // Once the holder has let go, the port opens.
        holder.Release();
        EXPECT_NO_THROW(port.OpenPort()) << c.what;
        EXPECT_TRUE(port.Connected()) << c.what;
        port.ClosePort();
    }
}

// ---- what the user is told ----

// The numbered message and its code stay as callers know them; the reason follows them in the
// text the user sees.
void ExpectReason(const ESerialPort& e, int number, int code, const std::string& reason, const std::string& what) {
    EXPECT_EQ(e.ErrorNumber, number) << what;
    EXPECT_EQ(e.SystemError, code) << what;
    EXPECT_THAT(e.Detail, HasSubstr(reason)) << what;
    EXPECT_EQ(e.Message(), ESerialPort::Text(number) + " (win error code: " + std::to_string(code) + "): " + e.Detail)
        << what;
}

TEST(SerialPtyEdge, OpenFailuresTellTheUserWhy) {
    char dirTemplate[] = "/tmp/serial-edge-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/file", fifo = dir + "/fifo", loopA = dir + "/a", loopB = dir + "/b";
    { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(loopB.c_str(), loopA.c_str()), 0);
    ASSERT_EQ(symlink(loopA.c_str(), loopB.c_str()), 0);
    PseudoTerminal held;
    LocklessHolder holder(held.SlavePath(), LocklessHolder::ByPrctl);
    ASSERT_TRUE(holder.ok());

    struct Case {
        const char* what;
        std::string port;
        int code;
        std::string reason;
    } cases[] = {
        {"/dev/null", "/dev/null", 2, "/dev/null is not a serial device"},
        {"a regular file", file, 2, file + " is not a serial device"},
        {"a directory", dir, 2, dir + " is not a serial device"},
        // Never opened, so no writer is woken and nothing blocks.
        {"a FIFO", fifo, 2, fifo + " is not a serial device"},
        {"a symlink loop", loopA, 31, "the path is a loop of symbolic links"},
        {"an over-long path", "/dev/" + std::string(5000, 'x'), 31, "the path is too long"},
        {"a missing device", dir + "/ttyUSB9", 2, "no such device"},
        {"a port held without a lock", held.SlavePath(), 5,
         "in use by ModemManager (pid " + std::to_string(holder.pid()) + ")"},
    };
    for (const Case& c : cases) {
        TSerialPort port;
        port.SetPort(c.port);
        port.SetEvents({});
        try {
            port.OpenPort();
            ADD_FAILURE() << c.what << " opened";
            port.ClosePort();
        } catch (const ESerialPort& e) {
            ExpectReason(e, 1, c.code, c.reason, c.what);
            std::printf("[ info ] %s: %s\n", c.what, e.Message().c_str());
        }
    }
    std::filesystem::remove_all(dir);
}

// Run as a user without rights to the device (the tests run as root, so a forked child drops to
// nobody first and reports what it was told).
TEST(SerialPtyEdge, PermissionDeniedTellsWhichGroupToJoin) {
    PseudoTerminal pty;
    // A serial device as the system sets it up: root's, read and write for the dialout group.
    ASSERT_EQ(chown(pty.SlavePath().c_str(), 0, 20), 0);
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0660), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(out[0]);
        std::string told = "no failure";
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            told = "could not drop privileges";
        } else {
            try {
                TSerialPort port;
                port.SetPort(pty.SlavePath());
                port.SetEvents({});
                port.OpenPort();
            } catch (const ESerialPort& e) {
                told = std::to_string(e.ErrorNumber) + "|" + std::to_string(e.SystemError) + "|" + e.Message();
            }
        }
        [[maybe_unused]] ssize_t n = ::write(out[1], told.data(), told.size());
        _exit(0);
    }
    ::close(out[1]);
    std::string told;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(told, "1|5|Unable to open com port (win error code: 5): permission denied: add the user to the dialout group");
}

} // namespace
} // namespace tv::serial
