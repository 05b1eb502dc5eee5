/*
 * Runs the simulated reader on a non-blocking descriptor in one poll loop. Each pass lets
 * ReaderCore produce due tag events (or skip them while the backlog is full) and writes whatever
 * queued chunks are due. It then sleeps in poll until the next event, the next due chunk, port
 * readiness or the stop descriptor. Bytes read go to ReaderCore::Receive, and the replies join the
 * same queue of Pending writes, whose due times keep chunk order and delays. A hang-up clears the
 * queue and calls PeerGone, and WaitWhileHungUp then polls until the port is usable or a stop is
 * asked. OpenSerialDevice prepares a real serial line for Serve.
 */
#include "sim/serve_posix.h"

#include "platform/exception.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tv::sim {
namespace {

using namespace std::chrono_literals;

// Limits bytes waiting to be written. Only tag events are held back at this limit; command replies
// from Read are always queued.
constexpr std::size_t kBacklog = 4096;
constexpr auto kHangupRecheck = 100ms;

// The message is "what: strerror text", with errno kept as the error code.
[[noreturn]] void Fail(const std::string& what, int err) {
    throw EInOutError(what + ": " + std::strerror(err), err);
}

// One chunk still to write: Offset counts bytes already written, and Due is the earliest time it
// may go out.
struct Pending {
    Bytes Data;
    std::size_t Offset = 0;
    TimePoint Due;
};

class Server {
public:
    Server(int fd, int stopFd, ReaderCore& core) : fd_(fd), stopFd_(stopFd), core_(core) {}

    void Run() {
        for (;;) {
            // False from the wait means a stop was asked.
            if (hungUp_ && !WaitWhileHungUp())
                return;
            TimePoint now = Clock::now();
            if (queued_ < kBacklog)
                Enqueue(core_.Tick(now), now);
            else
                core_.SkipEvents(now);
            const bool blocked = WriteDue(now);
            // A hang-up seen while writing goes back to the top of the loop to wait.
            if (hungUp_)
                continue;

            std::optional<TimePoint> wake;
            // Keeps the earliest of the candidate wake times.
            auto consider = [&](TimePoint t) { wake = wake ? std::min(*wake, t) : t; };
            if (queued_ < kBacklog)
                if (auto due = core_.NextEventDue())
                    consider(*due);
            // While the port is blocked, the queue head's time is not used; POLLOUT wakes the loop
            // instead.
            if (!queue_.empty() && !blocked)
                consider(queue_.front().Due);
            int timeout = -1;
            if (wake) {
                // Rounding up avoids waking a little early and spinning. Clamping maps overdue
                // times to 0 and caps the wait at 60 s. With nothing scheduled the timeout stays
                // -1, which waits without limit.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
                timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
            }

            // POLLOUT is asked for only when blocked; otherwise an always-writable port would wake
            // poll at once every time.
            pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}, {stopFd_, POLLIN, 0}};
            if (poll(fds, 2, timeout) < 0) {
                if (errno == EINTR)
                    continue;
                Fail("poll", errno);
            }
            // Any event on the stop descriptor, an error included, ends Serve. The descriptor is
            // not read here.
            if (fds[1].revents != 0)
                return;
            // Input is handled before a hang-up, so pending bytes are read first; a later read
            // returning 0 or EIO then hangs up.
            if (fds[0].revents & POLLIN)
                Read();
            else if (fds[0].revents & (POLLHUP | POLLERR))
                HangUp();
        }
    }

private:
    // Each chunk becomes due at its Delay after the previous queued chunk's due time, and never
    // before now. This keeps the two halves of a split frame 5 ms apart and preserves order.
    void Enqueue(std::vector<Chunk> chunks, TimePoint now) {
        for (auto& c : chunks) {
            TimePoint after = queue_.empty() ? now : std::max(now, queue_.back().Due);
            queued_ += c.Data.size();
            queue_.push_back({std::move(c.Data), 0, after + c.Delay});
        }
    }

    // Writes what is due; true when the port would not take more.
    bool WriteDue(TimePoint now) {
        // Only due chunks are written. A partial write moves Offset and keeps the chunk at the
        // head.
        while (!queue_.empty() && queue_.front().Due <= now) {
            Pending& p = queue_.front();
            const ssize_t n = ::write(fd_, p.Data.data() + p.Offset, p.Data.size() - p.Offset);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return true;
                // EIO is treated as the peer hanging up, not as a failure.
                if (errno == EIO) {
                    HangUp();
                    return false;
                }
                Fail("write", errno);
            }
            p.Offset += static_cast<std::size_t>(n);
            queued_ -= static_cast<std::size_t>(n);
            if (p.Offset == p.Data.size())
                queue_.pop_front();
        }
        return false;
    }

    // At most 1024 bytes per readiness; anything left makes the next poll report POLLIN again.
    void Read() {
        std::uint8_t buf[1024];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            if (errno == EIO) {
                HangUp();
                return;
            }
            Fail("read", errno);
        }
        if (n == 0) {
            // End of file: the other side of the line is gone (a pseudo-terminal used as the
            // device whose master closed).
            HangUp();
            return;
        }
        const TimePoint now = Clock::now();
        Enqueue(core_.Receive(std::span(buf, static_cast<std::size_t>(n)), now), now);
    }

    // Queued replies and events are lost, and queued_ restarts at zero along with the queue.
    void HangUp() {
        hungUp_ = true;
        core_.PeerGone();
        queue_.clear();
        queued_ = 0;
    }

    // Sleeps until the port is usable again (true) or a stop is asked (false). A hung-up
    // pseudo-terminal master reports POLLHUP at once, so it cannot simply be waited on.
    bool WaitWhileHungUp() {
        // Checks for a stop every 100 ms, then tests the port with a zero-timeout poll. A failing
        // port poll counts as still hung up.
        for (;;) {
            pollfd stop = {stopFd_, POLLIN, 0};
            const int r = poll(&stop, 1, static_cast<int>(kHangupRecheck.count()));
            if (r < 0 && errno != EINTR)
                Fail("poll", errno);
            if (r > 0)
                return false;
            pollfd port = {fd_, POLLIN, 0};
            if (poll(&port, 1, 0) >= 0 && !(port.revents & (POLLHUP | POLLERR))) {
                hungUp_ = false;
                return true;
            }
        }
    }

    int fd_;
    int stopFd_;
    ReaderCore& core_;
    std::deque<Pending> queue_;
    std::size_t queued_ = 0;
    bool hungUp_ = false;
};

} // namespace

void Serve(int fd, int stopFd, ReaderCore& core) {
    // Keeps the other file status flags, and the descriptor stays non-blocking after Serve
    // returns.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        Fail("fcntl", errno);
    Server(fd, stopFd, core).Run();
}

int OpenSerialDevice(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on modem lines, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        Fail(path, errno);
    termios t{};
    // tcgetattr fails on a descriptor that is not a terminal. Closing before the throw keeps the
    // descriptor from leaking.
    if (tcgetattr(fd, &t) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(path + " is not a serial device", err);
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
    // CSTOPB gives two stop bits, CLOCAL ignores modem control lines and CREAD enables the
    // receiver.
    t.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // One byte is enough to end a blocking read, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    // TIOCEXCL refuses further opens of the device by other processes.
    if (tcsetattr(fd, TCSANOW, &t) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(path, err);
    }
    // Discards bytes left from before the open in both directions.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

} // namespace tv::sim
