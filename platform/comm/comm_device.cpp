#include "platform/comm/comm_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tv::platform {

namespace {

thread_local DWORD tlsLastError = 0;
thread_local std::string tlsLastDetail;

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(): -1 for no limit.
int PollTimeout(bool infinite, Clock::time_point deadline) {
    if (infinite) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Round up so that we never wake a hair early and spin once more.
    return static_cast<int>(left) + 1;
}

} // namespace

DWORD GetLastError() { return tlsLastError; }

void SetLastError(DWORD code) {
    tlsLastError = code;
    tlsLastDetail.clear();
}

std::string LastErrorDetail() { return tlsLastDetail; }

void SetLastErrorDetail(DWORD code, std::string detail) {
    tlsLastError = code;
    tlsLastDetail = std::move(detail);
}

// ---- DCB ----

DWORD DCB::FlagsWord() const {
    return fBinary | fParity << 1 | fOutxCtsFlow << 2 | fOutxDsrFlow << 3 | fDtrControl << 4 |
           fDsrSensitivity << 6 | fTXContinueOnXoff << 7 | fOutX << 8 | fInX << 9 |
           fErrorChar << 10 | fNull << 11 | fRtsControl << 12 | fAbortOnError << 14 |
           fDummy2 << 15;
}

void DCB::SetFlagsWord(DWORD w) {
    fBinary = w & 1;
    fParity = w >> 1 & 1;
    fOutxCtsFlow = w >> 2 & 1;
    fOutxDsrFlow = w >> 3 & 1;
    fDtrControl = w >> 4 & 3;
    fDsrSensitivity = w >> 6 & 1;
    fTXContinueOnXoff = w >> 7 & 1;
    fOutX = w >> 8 & 1;
    fInX = w >> 9 & 1;
    fErrorChar = w >> 10 & 1;
    fNull = w >> 11 & 1;
    fRtsControl = w >> 12 & 3;
    fAbortOnError = w >> 14 & 1;
    fDummy2 = w >> 15;
}

bool operator==(const DCB& a, const DCB& b) {
    return a.DCBlength == b.DCBlength && a.BaudRate == b.BaudRate &&
           a.FlagsWord() == b.FlagsWord() && a.wReserved == b.wReserved && a.XonLim == b.XonLim &&
           a.XoffLim == b.XoffLim && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits && a.XonChar == b.XonChar && a.XoffChar == b.XoffChar &&
           a.ErrorChar == b.ErrorChar && a.EofChar == b.EofChar && a.EvtChar == b.EvtChar &&
           a.wReserved1 == b.wReserved1;
}

// ---- Event ----
// set_ is the truth. The eventfd counter is non-zero only while set_ is true, and is made so
// whenever set_ is true while a thread polls, so that poll() wakes the pollers. The mutex keeps the
// two in step against concurrent Set/Reset/take/poll. The eventfd itself is made by the first
// poller: most events (a transfer's, whose bytes are already there) are never polled, and a read
// then costs no descriptor made and closed.

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), set_(false) {
    if (initialState) Set();
}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_.load(std::memory_order_relaxed)) return;
    set_.store(true, std::memory_order_release);
    if (pollers_ > 0) Signal();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_.load(std::memory_order_relaxed)) return;
    set_.store(false, std::memory_order_release);
    Unsignal();
}

void Event::Signal() {
    if (signalled_) return;
    std::uint64_t one = 1;
    // Cannot fail: the counter is 0 here, and a full counter would need 2^64-1 sets.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    signalled_ = true;
}

void Event::Unsignal() {
    if (!signalled_) return;
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
    signalled_ = false;
}

int Event::AddPoller() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) return -1;
    }
    ++pollers_;
    // Set before this poller came: the poll must return at once.
    if (set_.load(std::memory_order_relaxed)) Signal();
    return fd_;
}

void Event::RemovePoller() {
    std::lock_guard<std::mutex> lock(mutex_);
    --pollers_;
}

bool Event::IsSet() const { return set_.load(std::memory_order_acquire); }

bool Event::TryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_.load(std::memory_order_acquire)) return false;
    if (!manual_) {
        set_.store(false, std::memory_order_release);
        Unsignal();
    }
    return true;
}

void Event::SetSource(std::shared_ptr<EventSource> source) {
    std::shared_ptr<EventSource> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(source_, std::move(source));
    }
    // old may be the last reference; let it go outside the lock.
}

std::shared_ptr<EventSource> Event::Source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
}

bool Event::Wait(DWORD timeoutMs) {
    Event* self = this;
    return WaitForMultipleObjects(1, &self, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WaitForSingleObject(Event* event, DWORD timeoutMs) {
    return WaitForMultipleObjects(1, &event, FALSE, timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, Event* const* events, BOOL waitAll, DWORD timeoutMs) {
    if (waitAll || count == 0 || count > 64 || events == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (events[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const bool infinite = timeoutMs == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    pollfd fds[128];
    std::shared_ptr<EventSource> sources[64];
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            if (events[i]->TryTake()) return WAIT_OBJECT_0 + i;
        }
        int timeout = PollTimeout(infinite, deadline);
        if (timeout == 0) return WAIT_TIMEOUT;
        for (DWORD i = 0; i < count; ++i) {
            const int fd = events[i]->AddPoller();
            if (fd < 0) {
                const int error = errno;
                for (DWORD j = 0; j < i; ++j) events[j]->RemovePoller();
                SetLastErrorDetail(ERROR_GEN_FAILURE, std::strerror(error));
                return WAIT_FAILED;
            }
            fds[i] = {fd, POLLIN, 0};
        }
        nfds_t used = count;
        for (DWORD i = 0; i < count; ++i) {
            // A device behind the event is served right here: one wake-up instead of two.
            sources[i] = events[i]->Source();
            if (sources[i]) {
                pollfd& device = fds[used++];
                device = {-1, 0, 0};
                sources[i]->BeginPoll(&device.fd, &device.events);
            }
        }
        int r = ::poll(fds, used, timeout);
        const int pollErrno = errno;
        // No longer polling: an event this thread's own serving sets below needs no signal.
        for (DWORD i = 0; i < count; ++i) events[i]->RemovePoller();
        for (DWORD i = 0, next = count; i < count; ++i) {
            if (!sources[i]) continue;
            const pollfd& device = fds[next++];
            sources[i]->EndPoll(device.fd, r > 0 ? device.revents : 0);
            sources[i].reset();
        }
        if (r < 0 && pollErrno != EINTR) {
            SetLastErrorDetail(ERROR_GEN_FAILURE, std::strerror(pollErrno));
            return WAIT_FAILED;
        }
        // Either an event may be set now, or the time is up; the loop decides which.
    }
}

// ---- overlapped results ----

BOOL CommDriver::GetOverlappedResult(HANDLE, OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    if (ov == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = ov->Internal.load(std::memory_order_acquire);
    if (status == ERROR_IO_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (ov->hEvent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        while ((status = ov->Internal.load(std::memory_order_acquire)) == ERROR_IO_PENDING) {
            // The device sets the event after it has filled the record; a manual-reset event
            // stays set, so this does not miss a completion between the load and the wait.
            ov->hEvent->Wait(INFINITE);
            if (ov->Internal.load(std::memory_order_acquire) == ERROR_IO_PENDING) {
                // An auto-reset event was taken by someone else, or was set before the start:
                // wait again until the record changes.
                continue;
            }
        }
    }
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(ov->InternalHigh.load(std::memory_order_acquire));
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- names ----

std::string CommDevicePath(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    if (name.empty()) return {};
    if (name.front() == '/') return std::string(name);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (name.size() > 3 && lower(name[0]) == 'c' && lower(name[1]) == 'o' && lower(name[2]) == 'm' &&
        name.find_first_not_of("0123456789", 3) == std::string_view::npos) {
        std::string_view digits = name.substr(3);
        if (digits.size() > 6) return {};
        unsigned long n = 0;
        for (char c : digits) n = n * 10 + static_cast<unsigned long>(c - '0');
        if (n == 0) return {};
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    // A plain device name ("ttyUSB0"); refuse anything that would climb out of /dev.
    if (name.find('/') != std::string_view::npos || name == "." || name == "..") return {};
    return "/dev/" + std::string(name);
}

} // namespace tv::platform
