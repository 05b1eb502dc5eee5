/*
 * Creates and owns the master side of a pseudo-terminal pair and puts its line into raw mode. The
 * constructor opens the master, grants and unlocks the slave, records the slave's path, then calls
 * MakeRaw; each failure closes what was opened and throws through Fail as EInOutError carrying
 * errno. Moving hands the descriptor over by setting the source's master to -1, so only one object
 * ever closes it.
 */
#include "platform/pseudo_terminal.h"

#include "platform/exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tv::platform {
namespace {

[[noreturn]] void Fail(const char* what, int err) {
    throw EInOutError(std::string(what) + ": " + std::strerror(err), err);
}

} // namespace

PseudoTerminal::PseudoTerminal(bool nonBlocking) {
    const int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0);
    master_ = posix_openpt(flags);
    if (master_ < 0)
        Fail("posix_openpt", errno);
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        // errno is saved first because Close calls close, which may change it.
        const int err = errno;
        Close();
        Fail("pseudo-terminal set-up", err);
    }
    slavePath_ = name;
    try {
        MakeRaw(master_);
    } catch (...) {
        Close();
        throw;
    }
}

PseudoTerminal::~PseudoTerminal() { Close(); }

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(other.master_), slavePath_(std::move(other.slavePath_)) {
    // With -1 in the source, its destructor and Close leave the descriptor alone.
    other.master_ = -1;
}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
    if (this != &other) {
        // The descriptor this object already holds is closed first; overwriting master_ would leak
        // it.
        Close();
        master_ = other.master_;
        slavePath_ = std::move(other.slavePath_);
        other.master_ = -1;
    }
    return *this;
}

void PseudoTerminal::Close() noexcept {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        Fail("tcgetattr", errno);
    // cfmakeraw without touching the stop bits, which the caller may have chosen.
    const tcflag_t stopBits = t.c_cflag & CSTOPB;
    cfmakeraw(&t);
    // CLOCAL ignores modem control lines, CREAD turns the receiver on, and the stop-bit setting
    // saved before cfmakeraw is put back.
    t.c_cflag |= CLOCAL | CREAD | stopBits;
    // VMIN 1 with VTIME 0: a blocking read waits for at least one byte and uses no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        Fail("tcsetattr", errno);
}

} // namespace tv::platform
