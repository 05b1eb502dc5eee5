// The termios backend: a Windows-driver port state (PortCore) over a terminal descriptor. Each open
// port has one reader thread that blocks in poll() on the descriptor and a wake-up eventfd; it
// fills the input queue, pumps queued output, serves time-outs and notices a hang-up. While a
// thread waits for a pending WaitCommEvent, that thread watches the descriptor for input itself
// and the reader stands aside, so received bytes reach the waiter with one wake-up, not two. When
// the waiter leaves, the reader takes over after a grace instead of at once: a waiter that comes
// back within it (the usual case) costs the reader no wake-up, and the waiter's path to its caller
// carries no cross-thread wake. The grace timer is left running when the waiter comes back and is
// armed only when it is not running already, so a stream of batches arms it about once a grace,
// not once a batch: arming a timer right after a wake-up can cost as much as the wake-up itself.
// Where the kernel reports modem-line changes (TIOCMIWAIT), a second thread waits for them in the
// kernel. Nothing wakes while the line is idle.

#include "platform/comm/comm_device.h"
#include "platform/comm/comm_port_core.h"
#include "platform/comm/custom_baud_linux.h"
#include "platform/comm/error_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::platform {

using comm_internal::Clock;
using comm_internal::PortBackend;
using comm_internal::PortCore;

namespace {

constexpr const char* kHangUpDetail = "the device was disconnected (hang-up)";

std::string ErrnoText(int e) { return std::strerror(e); }

// errno of a failed open or call, as the Win32 code the serial component reports, with a text that
// tells the user what to do.
DWORD MapErrno(int e, std::string* detail) {
    std::string text = ErrnoText(e);
    DWORD code;
    switch (e) {
    case ENOENT: case ENOTDIR:
        code = ERROR_FILE_NOT_FOUND;
        text = "no such device";
        break;
    case ENODEV: case ENXIO: case EISDIR:
        code = ERROR_FILE_NOT_FOUND;
        text = "no such device: " + text;
        break;
    case EACCES: case EPERM:
        code = ERROR_ACCESS_DENIED;
        text = "permission denied: add the user to the dialout group";
        break;
    case EBUSY: case EWOULDBLOCK:
        code = ERROR_ACCESS_DENIED;
        text = "the port is in use by another program";
        break;
    case ELOOP:
        code = ERROR_GEN_FAILURE;
        text = "the path is a loop of symbolic links";
        break;
    case ENAMETOOLONG:
        code = ERROR_GEN_FAILURE;
        text = "the path is too long";
        break;
    case EBADF: code = ERROR_INVALID_HANDLE; break;
    case EINVAL: code = ERROR_INVALID_PARAMETER; break;
    case ENOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
    case EMFILE: case ENFILE: code = ERROR_TOO_MANY_OPEN_FILES; break;
    case EIO: case EPIPE: case ENOTCONN:
        code = ERROR_DEVICE_NOT_CONNECTED;
        text = kHangUpDetail;
        break;
    case ENOTTY: code = ERROR_NOT_SUPPORTED; break;
    default: code = ERROR_GEN_FAILURE; break;
    }
    if (detail) *detail = text;
    return code;
}

DWORD Fail(int e) {
    std::string detail;
    DWORD code = MapErrno(e, &detail);
    SetLastErrorDetail(code, detail);
    return code;
}

// The kernel lacks the call for this kind of terminal (a pty has no modem lines or break).
bool Unsupported(int e) { return e == ENOTTY || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS; }

struct BaudEntry {
    DWORD rate;
    speed_t code;
};
constexpr std::array<BaudEntry, 24> kBauds{{
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {2000000, B2000000},
}};

// ---- lock files of other serial programs (/var/lock/LCK..name, the PID in ASCII) ----

std::string LockFilePath(const std::string& devicePath) {
    std::string name = devicePath;
    if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
    std::replace(name.begin(), name.end(), '/', '_');
    return "/var/lock/LCK.." + name;
}

pid_t ReadLockPid(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    long pid = 0;
    // Text form "      1234\n"; some programs write a binary int of 4 bytes.
    if (std::sscanf(buf, "%ld", &pid) != 1) {
        if (n == 4) {
            int raw;
            std::memcpy(&raw, buf, 4);
            pid = raw;
        }
    }
    return static_cast<pid_t>(pid);
}

bool ProcessAlive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Honours a live lock of another process; removes a stale one; creates ours where the folder is
// writable. Returns false (busy) with *holder set when another live process holds the lock.
bool TakeLockFile(const std::string& lockPath, bool* created, pid_t* holder) {
    *created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        pid_t pid = ReadLockPid(lockPath);
        if (pid > 0 && pid != ::getpid() && ProcessAlive(pid)) {
            *holder = pid;
            return false;
        }
        if (pid >= 0) ::unlink(lockPath.c_str()); // stale, or ours from an earlier life
        int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
            bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
            ::close(fd);
            if (!ok) {
                ::unlink(lockPath.c_str());
                return true;
            }
            *created = true;
            return true;
        }
        if (errno != EEXIST) return true; // no writable lock folder: the descriptor lock suffices
    }
    return true;
}

// ---- who else has the device open ----

// The process name as the system shows it (a daemon's own name, else its program's), or empty.
std::string ProcessName(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string name(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

// Another process that has the character device `device` open, found among the open files of
// the processes this user may inspect: "ModemManager (pid 812)", or empty when none shows.
// Programs that take no lock (terminal programs, modem probes, braille daemons) are seen only
// here. Only links into /dev are looked at, so the scan never touches a network file.
std::string FindHolder(dev_t device) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {};
    const std::string self = std::to_string(::getpid());
    std::string found;
    while (found.empty()) {
        const dirent* p = ::readdir(proc);
        if (p == nullptr) break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) continue;
        const std::string pid = p->d_name;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue; // gone, or not ours to inspect
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target);
            if (n < 5 || std::strncmp(target, "/dev/", 5) != 0) continue;
            struct stat st {};
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == device) {
                std::string name = ProcessName(pid);
                found = (name.empty() ? std::string("another program") : name) + " (pid " + pid + ")";
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

std::string HolderOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    return FindHolder(st.st_rdev);
}

// The group whose members may use a device: its own group, unless that is root's, where the
// distribution's serial group is the one to join.
std::string GroupOf(const struct stat& st) {
    if (st.st_gid != 0) {
        group g {};
        group* found = nullptr;
        std::vector<char> buf(4096);
        if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr)
            return found->gr_name;
    }
    return "dialout";
}

// ---- the modem-line thread is interrupted with a signal whose handler does nothing ----

int WakeSignal() { return SIGRTMIN + 3; }

void InstallWakeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the blocked ioctl must return EINTR
        ::sigaction(WakeSignal(), &sa, nullptr);
    });
}

DCB StateFromTermios(const termios& t, unsigned rate) {
    DCB d;
    d.BaudRate = rate ? rate : 9600;
    d.fBinary = 1;
    d.fParity = (t.c_iflag & INPCK) ? 1 : 0;
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    d.fRtsControl = (t.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    if (t.c_cflag & PARENB) {
        bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR) d.Parity = odd ? MARKPARITY : SPACEPARITY;
        else d.Parity = odd ? ODDPARITY : EVENPARITY;
    }
    d.StopBits = (t.c_cflag & CSTOPB) ? (d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS) : ONESTOPBIT;
    d.XonChar = static_cast<char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    if (d.XonChar == d.XoffChar) {
        d.XonChar = 0x11;
        d.XoffChar = 0x13;
    }
    d.XonLim = 2048;
    d.XoffLim = 512;
    return d;
}

} // namespace

class PosixPort;

// The input side of a port as served by the threads that wait for its events. Outlives the port
// when a waiter still holds it; the port detaches itself before its descriptor closes.
class InputSource : public EventSource {
public:
    void BeginPoll(int* fd, short* events) override;
    void EndPoll(int fd, short revents) override;

    // Serialises every read of the descriptor with the delivery of what it gave, so bytes reach
    // the input queue in order whichever thread read them. Guards the members below too.
    std::mutex io;
    PosixPort* port = nullptr;
    int waiters = 0;          // waiters whose poll watches the descriptor for input
    bool readerAside = false; // the reader polls without the descriptor's input
    bool readerReads = false; // the reader polls for input (a first waiter must tell it)
};

class PosixPort : public PortBackend {
public:
    PosixPort(int fd, std::string path, std::string lockFile)
        : core(*this, DCB{}), fd_(fd), path_(std::move(path)), lockFile_(std::move(lockFile)),
          source_(std::make_shared<InputSource>()) {
        source_->port = this;
    }

    ~PosixPort() override { Shutdown(); }

    // Finishes opening: baseline settings, capabilities, threads. Returns a Win32 code.
    DWORD Start() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return Fail(errno);
        resume_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (resume_ < 0) return Fail(errno);
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return Fail(errno);
        // Ask FTDI-style adapters not to hold replies back for their latency timer.
        serial_struct ss{};
        if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0) {
            oldSerial_ = ss;
            if (!(ss.flags & ASYNC_LOW_LATENCY)) {
                ss.flags |= ASYNC_LOW_LATENCY;
                if (::ioctl(fd_, TIOCSSERIAL, &ss) == 0) restoreSerial_ = true;
            }
        }
        // The slave side of a pseudo-terminal (Unix98 majors 136..143).
        struct stat st {};
        pty_ = ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
        int lines = 0;
        modemLines_ = ::ioctl(fd_, TIOCMGET, &lines) == 0;
        icount_ = ::ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
        unsigned rate = comm_internal::GetBaudRate(fd_);
        DCB initial = StateFromTermios(t, rate);
        // The line is made raw at once, so nothing is cooked before the first SetCommState.
        if (!core.SetState(&initial)) return GetLastError();
        reader_ = std::thread([this] { ReaderLoop(); });
        if (modemLines_) {
            InstallWakeSignal();
            modemThread_ = std::thread([this] { ModemLoop(); });
        }
        return ERROR_SUCCESS;
    }

    void Shutdown() {
        core.Close();
        if (fd_ < 0) return;
        stop_.store(true);
        if (reader_.joinable()) {
            Wake();
            reader_.join();
        }
        if (modemThread_.joinable()) {
            // The thread may be just about to enter the ioctl; repeat the signal until it is out.
            while (!modemDone_.load()) {
                ::pthread_kill(modemThread_.native_handle(), WakeSignal());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            modemThread_.join();
        }
        {
            // A waiter still polling may hold the source; from now on it finds no port.
            std::lock_guard<std::mutex> lock(source_->io);
            source_->port = nullptr;
        }
        // Drop unsent output: a close must not block behind a flow-controlled line.
        ::tcflush(fd_, TCIOFLUSH);
        ::ioctl(fd_, TIOCNXCL);
        if (restoreSerial_) ::ioctl(fd_, TIOCSSERIAL, &oldSerial_);
        if (!lockFile_.empty() && ReadLockPid(lockFile_) == ::getpid()) ::unlink(lockFile_.c_str());
        ::close(fd_);
        fd_ = -1;
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        if (resume_ >= 0) ::close(resume_);
        resume_ = -1;
    }

    // ---- PortBackend (called with the core's lock held) ----

    DWORD ApplyState(const DCB& d) override {
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return Fail(errno);
        const termios before = t;
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY | IMAXBEL | IUCLC | INPCK);
        // Error marks let us tell a break or a bad byte from data (see ParseMarks).
        t.c_iflag |= PARMRK;
        if (d.fParity) t.c_iflag |= INPCK;
        if (d.fOutX) t.c_iflag |= IXON;
        if (d.fInX) t.c_iflag |= IXOFF;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        // CLOCAL: the carrier line must neither block the open nor hang the port up, as on Windows.
        t.c_cflag |= CREAD | CLOCAL | HUPCL;
        switch (d.ByteSize) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
        }
        switch (d.Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
        // With 5 data bits the UART sends 1.5 stop bits for CSTOPB; otherwise two.
        if (d.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
        // Linux has one switch for both directions of hardware flow control.
        if (d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
        // Reads on the non-blocking descriptor: EAGAIN when empty, 0 only after a hang-up.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        t.c_cc[VSTART] = static_cast<cc_t>(d.XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(d.XoffChar);
        auto known = std::find_if(kBauds.begin(), kBauds.end(),
                                  [&](const BaudEntry& e) { return e.rate == d.BaudRate; });
        speed_t code = known != kBauds.end() ? known->code : B38400;
        ::cfsetispeed(&t, code);
        ::cfsetospeed(&t, code);
        if (const DWORD refused = SetTermios(t, before, d)) return refused;
        if (known == kBauds.end()) {
            if (int e = comm_internal::SetCustomBaudRate(fd_, d.BaudRate)) return Fail(e);
        }
        // Output lines; a pty has none, which is fine.
        int set = 0, clear = 0;
        (d.fDtrControl == DTR_CONTROL_DISABLE ? clear : set) |= TIOCM_DTR;
        if (d.fRtsControl == RTS_CONTROL_DISABLE) clear |= TIOCM_RTS;
        else if (d.fRtsControl != RTS_CONTROL_TOGGLE) set |= TIOCM_RTS;
        if (set) ::ioctl(fd_, TIOCMBIS, &set);
        if (clear) ::ioctl(fd_, TIOCMBIC, &clear);
        if (d.fRtsControl == RTS_CONTROL_TOGGLE || rs485_) {
            // RTS raised while sending: the driver's RS-485 mode, where it has one.
            serial_rs485 rs{};
            if (d.fRtsControl == RTS_CONTROL_TOGGLE) rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
            rs485_ = ::ioctl(fd_, TIOCSRS485, &rs) == 0 && d.fRtsControl == RTS_CONTROL_TOGGLE;
        }
        std::lock_guard<std::mutex> lock(settingsMutex_);
        parity_ = d.fParity;
        errorChar_ = d.fErrorChar && d.fParity;
        replacement_ = static_cast<std::uint8_t>(d.ErrorChar);
        baud_ = d.BaudRate;
        return ERROR_SUCCESS;
    }

    // Sets the line and reads back what the kernel made of it. glibc's tcsetattr cannot be
    // trusted here: after a successful set it fails with EINVAL whenever the driver adjusted data
    // bits or parity, although the rest was applied. A pseudo-terminal always runs 8 bits without
    // parity and that is accepted, as a virtual port's driver would; a device that cannot take
    // the request gets its earlier settings back and the request is refused.
    DWORD SetTermios(const termios& wanted, const termios& before, const DCB& d) {
        if (KernelSetTermios(wanted) != 0) return Fail(errno);
        termios got{};
        if (KernelGetTermios(&got) != 0) return Fail(errno);
        constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR;
        if ((got.c_cflag & kFraming) == (wanted.c_cflag & kFraming) || pty_) return ERROR_SUCCESS;
        KernelSetTermios(before);
        std::string what = std::to_string(d.ByteSize) + " data bits";
        if (d.Parity != NOPARITY) {
            static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
            what += " with " + std::string(kParity[d.Parity]) + " parity";
        }
        SetLastErrorDetail(ERROR_INVALID_PARAMETER, "the device does not support " + what);
        return ERROR_INVALID_PARAMETER;
    }

    // The kernel's own TCSETS/TCGETS on its own layout of the record (glibc's adds fields).
    struct KernelTermios {
        tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
        cc_t c_line;
        cc_t c_cc[19];
    };
    int KernelSetTermios(const termios& t) {
        KernelTermios k{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_line, {}};
        std::memcpy(k.c_cc, t.c_cc, sizeof k.c_cc);
        return ::ioctl(fd_, TCSETS, &k);
    }
    int KernelGetTermios(termios* t) {
        KernelTermios k{};
        if (::ioctl(fd_, TCGETS, &k) != 0) return -1;
        t->c_iflag = k.c_iflag;
        t->c_oflag = k.c_oflag;
        t->c_cflag = k.c_cflag;
        t->c_lflag = k.c_lflag;
        t->c_line = k.c_line;
        std::memcpy(t->c_cc, k.c_cc, sizeof k.c_cc);
        return 0;
    }

    DWORD ModemStatus(DWORD* status) override {
        *status = 0;
        if (!modemLines_) return ERROR_SUCCESS; // no modem lines: all off, like a virtual port
        int lines = 0;
        if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
            if (Unsupported(errno)) return ERROR_SUCCESS;
            return Fail(errno);
        }
        if (lines & TIOCM_CTS) *status |= MS_CTS_ON;
        if (lines & TIOCM_DSR) *status |= MS_DSR_ON;
        if (lines & TIOCM_RNG) *status |= MS_RING_ON;
        if (lines & TIOCM_CAR) *status |= MS_RLSD_ON;
        return ERROR_SUCCESS;
    }

    DWORD Escape(DWORD function) override {
        int r = 0;
        int bits = 0;
        switch (function) {
        case SETDTR: bits = TIOCM_DTR; r = ::ioctl(fd_, TIOCMBIS, &bits); break;
        case CLRDTR: bits = TIOCM_DTR; r = ::ioctl(fd_, TIOCMBIC, &bits); break;
        case SETRTS: bits = TIOCM_RTS; r = ::ioctl(fd_, TIOCMBIS, &bits); break;
        case CLRRTS: bits = TIOCM_RTS; r = ::ioctl(fd_, TIOCMBIC, &bits); break;
        case SETBREAK: r = ::ioctl(fd_, TIOCSBRK); break;
        case CLRBREAK: r = ::ioctl(fd_, TIOCCBRK); break;
        case SETXOFF: r = ::tcflow(fd_, TCOOFF); break;
        case SETXON: r = ::tcflow(fd_, TCOON); break;
        default: break;
        }
        if (r != 0 && !Unsupported(errno)) return Fail(errno);
        return ERROR_SUCCESS;
    }

    long Transmit(const std::uint8_t* data, std::size_t size, DWORD* error) override {
        ssize_t n = ::write(fd_, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EAGAIN || errno == EINTR) return 0;
        *error = Fail(errno);
        return -1;
    }

    bool TransmitterEmpty() override {
        int pending = 0;
        return ::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0;
    }

    void PurgeHardware(DWORD flags) override {
        const bool rx = flags & PURGE_RXCLEAR, tx = flags & PURGE_TXCLEAR;
        ::tcflush(fd_, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH);
        if (rx) {
            std::lock_guard<std::mutex> lock(settingsMutex_);
            marks_.Reset();
        }
    }

    void Wake() override {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    std::shared_ptr<EventSource> WaitSource() override { return source_; }

    // A waiter is about to poll (source io lock held): the descriptor and its events, or -1.
    void BeginWaiterPoll(int* fd, short* events) {
        // After a hang-up the descriptor stays readable for ever; with a full queue there is
        // nothing to take, and the reader (woken when a read makes room) serves again.
        if (core.HungUp() || core.InputRoom() == 0) return;
        *fd = fd_;
        *events = POLLIN;
        // The reader stands aside. A grace timer still running is left alone: when it fires
        // the reader finds us back and sleeps on.
        if (++source_->waiters == 1 && source_->readerReads) Wake();
    }

    // A waiter's poll returned (source io lock held; only for a poll that watched the device).
    void EndWaiterPoll(short revents) {
        if (revents) ServeInput(revents);
        if (--source_->waiters == 0 && source_->readerAside) {
            if (core.WaitPending()) {
                // The waiter gave up (a time-out) with the wait still pending: the reader serves
                // it from now on.
                Wake();
            } else {
                // The wait completed: the reader takes over unless the waiter is back within the
                // grace, as it usually is.
                leftAt_ = Clock::now();
                if (!resumeArmed_) ArmResume(kResumeGrace);
            }
        }
    }

    PortCore core;

private:
    void HangUp() { core.HangUp(ERROR_DEVICE_NOT_CONNECTED, kHangUpDetail); }

    // Starts the reader's grace timer (source io lock held). Arming a timer wakes no one.
    void ArmResume(Clock::duration after) {
        const auto ns = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
        itimerspec t{};
        t.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        t.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        ::timerfd_settime(resume_, 0, &t, nullptr);
        resumeArmed_ = true;
    }

    // Reads what the descriptor holds into the input queue, or notices the hang-up (source io lock
    // held). revents: what poll reported for the descriptor.
    void ServeInput(short revents) {
        const bool gone = revents & (POLLHUP | POLLERR | POLLNVAL);
        const std::size_t room = core.InputRoom();
        if ((revents & POLLIN) || (gone && room > 0)) {
            if (room == 0) {
                // Nothing can be taken now; a gone device must still end here, or its poll spins.
                if (gone) HangUp();
                return;
            }
            ssize_t n = ::read(fd_, raw_.data(), std::min(room, raw_.size()));
            if (n > 0) {
                ParseMarks(raw_.data(), static_cast<std::size_t>(n), clean_);
                core.Deliver(clean_.data(), clean_.size());
                CheckCounters();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || gone) {
                // 0 is end of file on a hung-up terminal; EIO a pty whose master closed.
                HangUp();
            }
        } else if (gone) {
            HangUp();
        }
    }

    void ReaderLoop() {
        // The grace timer fired before the last waiter had been gone for the whole grace (it was
        // armed for an earlier leave): stand aside until the rest of it has passed.
        bool graceRunning = false;
        while (!stop_.load()) {
            const bool hungUp = core.HungUp();
            const std::size_t room = core.InputRoom();
            bool aside;
            {
                // Decided under the lock the waiters count under, so the last waiter to leave
                // sees the reader aside and wakes it.
                std::lock_guard<std::mutex> lock(source_->io);
                aside = source_->waiters > 0 || graceRunning;
                source_->readerAside = aside;
                source_->readerReads = !aside && room > 0 && !hungUp;
            }
            const bool output = core.OutputPending();
            const bool drainOwed = core.TxEmptyOwed();
            auto deadline = core.NextDeadline();
            if (drainOwed && !hungUp) {
                // The UART still sends what the kernel holds; look again when it should be done.
                int pending = 0;
                ::ioctl(fd_, TIOCOUTQ, &pending);
                DWORD baud;
                {
                    std::lock_guard<std::mutex> lock(settingsMutex_);
                    baud = baud_ ? baud_ : 9600;
                }
                auto ms = std::clamp<long>(static_cast<long>(pending) * 10000L / baud, 1, 100);
                auto when = Clock::now() + std::chrono::milliseconds(ms);
                if (!deadline || when < *deadline) deadline = when;
            }
            pollfd fds[3] = {{wake_, POLLIN, 0}, {resume_, POLLIN, 0}, {fd_, 0, 0}};
            if (room > 0 && !aside) fds[2].events |= POLLIN;
            if (output) fds[2].events |= POLLOUT;
            // After a hang-up the descriptor stays readable for ever: leave it out, or we spin.
            // Aside with nothing to send, the waiter watches it (a hang-up included).
            nfds_t count = hungUp || (aside && !output) ? 2 : 3;
            int timeout = -1;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                timeout = left <= 0 ? 0 : static_cast<int>(left) + 1;
            }
            int r = ::poll(fds, count, timeout);
            if (r < 0 && errno != EINTR) {
                HangUp();
                break;
            }
            graceRunning = false;
            const bool woken = fds[0].revents & POLLIN;
            if (woken) {
                // Work for the reader (output, a pending read, room in the queue): it takes over
                // at once if no one waits.
                std::uint64_t value;
                [[maybe_unused]] ssize_t n = ::read(wake_, &value, sizeof value);
            }
            if (fds[1].revents & POLLIN) {
                std::lock_guard<std::mutex> lock(source_->io);
                std::uint64_t value;
                [[maybe_unused]] ssize_t n = ::read(resume_, &value, sizeof value);
                resumeArmed_ = false;
                const auto gone = Clock::now() - leftAt_;
                if (source_->waiters == 0 && !woken && gone < kResumeGrace) {
                    ArmResume(kResumeGrace - gone);
                    graceRunning = true;
                }
            }
            const short ev = count == 3 ? fds[2].revents : 0;
            if (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                std::lock_guard<std::mutex> lock(source_->io);
                ServeInput(ev);
            }
            if (ev & POLLOUT) core.PumpOutput();
            core.ExpireTimers(Clock::now());
            if (drainOwed && TransmitterEmpty()) core.TransmitterDrained();
        }
    }

    // Data from the kernel's marked stream; the marks give the error kinds only where the driver
    // keeps no error counters.
    void ParseMarks(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        DWORD errors = marks_.Parse(in, size, {parity_, errorChar_, replacement_}, out);
        if (!icount_ && errors) pendingMarkErrors_ |= errors;
    }

    // Turns changes of the driver's error and line counters into line errors and events.
    void CheckCounters() {
        DWORD errors = 0, events = 0;
        {
            std::lock_guard<std::mutex> lock(settingsMutex_);
            errors = pendingMarkErrors_;
            pendingMarkErrors_ = 0;
            if (icount_) {
                serial_icounter_struct now{};
                if (::ioctl(fd_, TIOCGICOUNT, &now) == 0) {
                    if (now.frame != counts_.frame) errors |= CE_FRAME;
                    if (now.parity != counts_.parity && parity_) errors |= CE_RXPARITY;
                    if (now.overrun != counts_.overrun) errors |= CE_OVERRUN;
                    if (now.buf_overrun != counts_.buf_overrun) errors |= CE_RXOVER;
                    if (now.brk != counts_.brk) errors |= CE_BREAK;
                    if (now.cts != counts_.cts) events |= EV_CTS;
                    if (now.dsr != counts_.dsr) events |= EV_DSR;
                    if (now.dcd != counts_.dcd) events |= EV_RLSD;
                    if (now.rng != counts_.rng) events |= EV_RING;
                    counts_ = now;
                }
            }
        }
        if (errors) core.AddErrors(errors);
        if (events) core.RaiseEvents(events);
    }

    void ModemLoop() {
        int last = 0;
        ::ioctl(fd_, TIOCMGET, &last);
        while (!stop_.load()) {
            int r = ::ioctl(fd_, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG);
            if (stop_.load()) break;
            if (r != 0) {
                if (errno == EINTR) continue;
                if (errno == EIO) HangUp();
                break; // the driver cannot report line changes; the reader still runs
            }
            int lines = 0;
            if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
                if (errno == EIO) HangUp();
                break;
            }
            DWORD events = 0;
            const int changed = lines ^ last;
            if (!icount_) {
                if (changed & TIOCM_CTS) events |= EV_CTS;
                if (changed & TIOCM_DSR) events |= EV_DSR;
                if (changed & TIOCM_CAR) events |= EV_RLSD;
                if ((changed & TIOCM_RNG) && (lines & TIOCM_RNG)) events |= EV_RING;
            }
            last = lines;
            if (events) core.RaiseEvents(events);
            CheckCounters();
        }
        modemDone_.store(true);
    }

    // How long the reader leaves the input to a waiter that has gone: far below what fills a kernel
    // buffer, long enough for a waiter handing one batch to the GUI thread to come back, and longer
    // than a scheduler tick, so that arming it does not reprogram the CPU's timer. Whoever needs
    // the reader sooner (a pending read, output, a waiter giving up) wakes it.
    static constexpr Clock::duration kResumeGrace = std::chrono::milliseconds(20);

    int fd_;
    int wake_ = -1;
    int resume_ = -1;          // timerfd: the grace after the last waiter left
    bool resumeArmed_ = false; // under source_->io
    Clock::time_point leftAt_; // when the last waiter left; under source_->io
    std::string path_;
    std::string lockFile_;
    std::shared_ptr<InputSource> source_;
    std::vector<std::uint8_t> raw_ = std::vector<std::uint8_t>(4096); // under source_->io
    std::vector<std::uint8_t> clean_;                                  // under source_->io
    std::thread reader_;
    std::thread modemThread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> modemDone_{false};
    bool modemLines_ = false;
    bool pty_ = false;
    bool icount_ = false;
    bool rs485_ = false;
    bool restoreSerial_ = false;
    serial_struct oldSerial_{};

    std::mutex settingsMutex_; // what the reader needs of the line settings, and its parser
    serial_icounter_struct counts_{};
    bool parity_ = false;
    bool errorChar_ = false;
    std::uint8_t replacement_ = 0;
    DWORD baud_ = 9600;
    comm_internal::ErrorMarkParser marks_;
    DWORD pendingMarkErrors_ = 0;
};

void InputSource::BeginPoll(int* fd, short* events) {
    std::lock_guard<std::mutex> lock(io);
    if (port != nullptr) port->BeginWaiterPoll(fd, events);
}

void InputSource::EndPoll(int fd, short revents) {
    if (fd < 0) return; // that poll did not watch the device, nor count as a waiter
    std::lock_guard<std::mutex> lock(io);
    if (port != nullptr) port->EndWaiterPoll(revents);
}

namespace {

class PosixCommDriver : public CommDriver {
public:
    HANDLE CreateFile(const char* name, DWORD, DWORD, DWORD, DWORD) override {
        // Threads and event objects can fail to start; that is a failed open, never an escape.
        try {
            return Open(name);
        } catch (const std::exception& e) {
            SetLastErrorDetail(ERROR_NOT_ENOUGH_MEMORY, e.what());
            return INVALID_HANDLE_VALUE;
        }
    }

    HANDLE Open(const char* name) {
        std::string path = CommDevicePath(name ? name : "");
        if (path.empty()) {
            SetLastErrorDetail(ERROR_FILE_NOT_FOUND, "not a port name");
            return INVALID_HANDLE_VALUE;
        }
        // Looked at before it is opened: opening a FIFO or some devices has effects of its own.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            Fail(errno);
            return INVALID_HANDLE_VALUE;
        }
        if (!S_ISCHR(st.st_mode)) {
            SetLastErrorDetail(ERROR_FILE_NOT_FOUND, path + " is not a serial device");
            return INVALID_HANDLE_VALUE;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            const DWORD code = Fail(e);
            if (e == EBUSY) {
                // Held exclusively by another program: say which.
                if (const std::string other = FindHolder(st.st_rdev); !other.empty())
                    SetLastErrorDetail(ERROR_ACCESS_DENIED, "in use by " + other);
            } else if (code == ERROR_ACCESS_DENIED) {
                SetLastErrorDetail(code, "permission denied: add the user to the " + GroupOf(st) + " group");
            }
            return INVALID_HANDLE_VALUE;
        }
        if (!::isatty(fd)) {
            ::close(fd);
            SetLastErrorDetail(ERROR_FILE_NOT_FOUND, path + " is not a serial device");
            return INVALID_HANDLE_VALUE;
        }
        // Exclusive for root too: TIOCEXCL stops others, the descriptor lock stops root and our
        // own second handle, the lock file speaks with other serial programs.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            const std::string holder = HolderOf(fd);
            ::close(fd);
            Fail(e);
            if (!holder.empty()) SetLastErrorDetail(ERROR_ACCESS_DENIED, "in use by " + holder);
            return INVALID_HANDLE_VALUE;
        }
        std::string lockPath = LockFilePath(path);
        bool created = false;
        pid_t holder = 0;
        if (!TakeLockFile(lockPath, &created, &holder)) {
            ::close(fd);
            const std::string pid = std::to_string(holder);
            std::string program = ProcessName(pid);
            if (program.empty()) program = "another program";
            SetLastErrorDetail(ERROR_ACCESS_DENIED,
                               "in use by " + program + " (pid " + pid + ", lock file " + lockPath + ")");
            return INVALID_HANDLE_VALUE;
        }
        // A holder that takes no lock would split the line's bytes with us.
        if (const std::string other = HolderOf(fd); !other.empty()) {
            ::close(fd);
            if (created) ::unlink(lockPath.c_str());
            SetLastErrorDetail(ERROR_ACCESS_DENIED, "in use by " + other);
            return INVALID_HANDLE_VALUE;
        }
        ::ioctl(fd, TIOCEXCL);
        auto port = std::make_shared<PosixPort>(fd, path, created ? lockPath : std::string());
        DWORD code = port->Start();
        if (code != ERROR_SUCCESS) {
            std::string detail = LastErrorDetail();
            port->Shutdown();
            SetLastErrorDetail(code, detail);
            return INVALID_HANDLE_VALUE;
        }
        return handles_.Add(std::move(port));
    }

    BOOL CloseHandle(HANDLE h) override {
        auto port = handles_.Remove(h);
        if (!port) return Invalid();
        port->Shutdown();
        return TRUE;
    }

    BOOL GetCommState(HANDLE h, DCB* dcb) override {
        auto p = handles_.Find(h);
        return p ? p->core.GetState(dcb) : Invalid();
    }
    BOOL SetCommState(HANDLE h, const DCB* dcb) override {
        auto p = handles_.Find(h);
        return p ? p->core.SetState(dcb) : Invalid();
    }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override {
        auto p = handles_.Find(h);
        return p ? p->core.GetTimeouts(t) : Invalid();
    }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override {
        auto p = handles_.Find(h);
        return p ? p->core.SetTimeouts(t) : Invalid();
    }
    BOOL SetupComm(HANDLE h, DWORD in, DWORD out) override {
        auto p = handles_.Find(h);
        return p ? p->core.Setup(in, out) : Invalid();
    }
    BOOL SetCommMask(HANDLE h, DWORD mask) override {
        auto p = handles_.Find(h);
        return p ? p->core.SetMask(mask) : Invalid();
    }
    BOOL GetCommMask(HANDLE h, DWORD* mask) override {
        auto p = handles_.Find(h);
        return p ? p->core.GetMask(mask) : Invalid();
    }
    BOOL WaitCommEvent(HANDLE h, DWORD* mask, OVERLAPPED* ov) override {
        auto p = handles_.Find(h);
        return p ? p->core.WaitEvent(mask, ov) : Invalid();
    }
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read, OVERLAPPED* ov) override {
        auto p = handles_.Find(h);
        return p ? p->core.Read(buffer, count, read, ov) : Invalid();
    }
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written,
                   OVERLAPPED* ov) override {
        auto p = handles_.Find(h);
        return p ? p->core.Write(buffer, count, written, ov) : Invalid();
    }
    BOOL CancelIo(HANDLE h) override {
        auto p = handles_.Find(h);
        return p ? p->core.Cancel() : Invalid();
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override {
        auto p = handles_.Find(h);
        return p ? p->core.Purge(flags) : Invalid();
    }
    BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) override {
        auto p = handles_.Find(h);
        return p ? p->core.ClearError(errors, stat) : Invalid();
    }
    BOOL GetCommModemStatus(HANDLE h, DWORD* status) override {
        auto p = handles_.Find(h);
        return p ? p->core.ModemStatus(status) : Invalid();
    }
    BOOL EscapeCommFunction(HANDLE h, DWORD function) override {
        auto p = handles_.Find(h);
        return p ? p->core.Escape(function) : Invalid();
    }
    BOOL SetCommBreak(HANDLE h) override { return EscapeCommFunction(h, SETBREAK); }
    BOOL ClearCommBreak(HANDLE h) override { return EscapeCommFunction(h, CLRBREAK); }
    BOOL TransmitCommChar(HANDLE h, char c) override {
        auto p = handles_.Find(h);
        return p ? p->core.TransmitChar(c) : Invalid();
    }

    ~PosixCommDriver() override {
        for (auto& port : handles_.All()) port->Shutdown();
    }

private:
    static BOOL Invalid() {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    comm_internal::HandleTable<PosixPort> handles_;
};

} // namespace

std::shared_ptr<CommDriver> CreatePosixCommDriver() { return std::make_shared<PosixCommDriver>(); }

} // namespace tv::platform
