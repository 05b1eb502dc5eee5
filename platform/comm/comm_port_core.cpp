/*
 * Keeps the state behind a serial port that follows the Win32 comm calls: line settings,
 * time-outs, the event mask, the input queue, pending reads and writes, errors and hang-up.
 * Methods that touch this state take mutex_, and the *Locked helpers assume it is already held.
 * Bytes from the backend enter through Deliver into input_, go in order to pending reads, and
 * raise masked events for the single outstanding WaitEvent. Writes are queued in writes_ and
 * handed to the backend by PumpLocked. Calls without an OVERLAPPED are run through Synchronous,
 * and NextDeadline with ExpireTimers lets an outside loop end operations whose time-out has
 * passed.
 */
#include "platform/comm/comm_port_core.h"

#include <algorithm>
#include <cstring>

namespace tv::platform::comm_internal {

namespace {

// Upper limit on either queue size accepted by Setup: 64 << 20 bytes.
constexpr DWORD kMaxQueue = 64u << 20;

// Sets the thread's last error and returns FALSE, so each check can fail in a single return
// statement.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A zero time-out means "no deadline" and yields nullopt rather than a deadline equal to now, so a
// zero COMMTIMEOUTS field disables that timer.
std::optional<Clock::time_point> After(Clock::time_point now, std::uint64_t ms) {
    if (ms == 0) return std::nullopt;
    return now + std::chrono::milliseconds(ms);
}

// Keeps the earlier of two optional deadlines, and an empty t never replaces best. NextDeadline
// uses this to fold many timers into one.
void EarliestOf(std::optional<Clock::time_point>& best, const std::optional<Clock::time_point>& t) {
    if (t && (!best || *t < *best)) best = t;
}

} // namespace

// DCBlength is overwritten so GetState always reports the real structure size, whatever the caller
// passed in.
PortCore::PortCore(PortBackend& backend, const DCB& initial) : backend_(backend), dcb_(initial) {
    dcb_.DCBlength = sizeof(DCB);
}

// The count is stored before the code, and the code is stored with release. Anyone who loads
// Internal with acquire and sees a final code also sees the matching InternalHigh.
void PortCore::Complete(OVERLAPPED* ov, DWORD code, DWORD count) {
    ov->InternalHigh.store(count, std::memory_order_relaxed);
    ov->Internal.store(code, std::memory_order_release);
    // Last touch of the record: its owner may free it as soon as the event is set.
    ov->hEvent->Set();
}

// Prepares an operation: it clears the event and marks the record ERROR_IO_PENDING with a zero
// count. Write compares against that pending value after PumpLocked to see whether the operation
// completed inline. Returns false when the record has no event, since completion could never be
// signalled.
bool PortCore::Begin(OVERLAPPED* ov) {
    if (ov->hEvent == nullptr) return false;
    ov->hEvent->Reset();
    ov->InternalHigh.store(0, std::memory_order_relaxed);
    ov->Internal.store(ERROR_IO_PENDING, std::memory_order_release);
    return true;
}

// Repeats the code and detail saved by HangUpLocked, so every call after a hang-up reports the
// same cause.
BOOL PortCore::FailHungUp() {
    SetLastErrorDetail(hangUpCode_, hangUpDetail_);
    return FALSE;
}

// Runs an overlapped-style start function on a local event and OVERLAPPED, then blocks until
// completion if it went pending. The result and count are read from the record exactly as an async
// caller would read them. Example: Read with ov == nullptr calls back into Read with this record.
// If no bytes are queued, it returns FALSE with ERROR_IO_PENDING and this waits until
// ServeReadsLocked or ExpireTimers completes it.
BOOL PortCore::Synchronous(const std::function<BOOL(OVERLAPPED*)>& start, DWORD* transferred) {
    Event event(true, false);
    OVERLAPPED ov;
    ov.hEvent = &event;
    DWORD n = 0;
    BOOL ok = start(&ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        event.Wait(INFINITE);
        ok = ov.Internal.load(std::memory_order_acquire) == ERROR_SUCCESS;
        n = static_cast<DWORD>(ov.InternalHigh.load(std::memory_order_acquire));
        // A failed completion stores its code in Internal, so that code becomes the caller's last
        // error.
        if (!ok) SetLastError(static_cast<DWORD>(ov.Internal.load()));
    } else if (ok) {
        n = static_cast<DWORD>(ov.InternalHigh.load(std::memory_order_acquire));
    }
    if (transferred != nullptr) *transferred = n;
    return ok;
}

// ---- settings ----

BOOL PortCore::GetState(DCB* dcb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *dcb = dcb_;
    return TRUE;
}

// Checks run in order: closed handle, field ranges, XON/XOFF clash, then hang-up. Only after the
// backend accepts the settings is dcb_ replaced, so a rejected DCB leaves the previous one in
// force.
BOOL PortCore::SetState(const DCB* dcb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Software flow control cannot tell XON from XOFF when both are the same character.
    if ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (hungUp_) return FailHungUp();
    DWORD code = backend_.ApplyState(*dcb);
    if (code != ERROR_SUCCESS) {
        // Leaves the last error alone when the backend already set this same code, possibly with
        // more detail. Otherwise it stores the code.
        if (GetLastError() != code) SetLastError(code);
        return FALSE;
    }
    dcb_ = *dcb;
    dcb_.DCBlength = sizeof(DCB);
    return TRUE;
}

BOOL PortCore::GetTimeouts(COMMTIMEOUTS* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (t == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *t = timeouts_;
    return TRUE;
}

// No validation beyond null: any COMMTIMEOUTS values are taken, and Read and Write interpret them
// when each operation starts.
BOOL PortCore::SetTimeouts(const COMMTIMEOUTS* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (t == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    timeouts_ = *t;
    return TRUE;
}

// A zero size means "keep the current one", so Setup(0, 4096) changes only the output size.
BOOL PortCore::Setup(DWORD inQueue, DWORD outQueue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (inQueue > kMaxQueue || outQueue > kMaxQueue) return Fail(ERROR_INVALID_PARAMETER);
    // Bytes already queued stay even when the new size is smaller: nothing received is lost.
    if (inQueue != 0) inputSize_ = inQueue;
    if (outQueue != 0) outputSize_ = outQueue;
    backend_.Wake(); // the reader may take more input now
    return TRUE;
}

// ---- events ----

BOOL PortCore::SetMask(DWORD mask) {
    // Changing the mask completes any pending WaitEvent with an empty event mask, and drops events
    // recorded under the old mask.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    mask_ = mask;
    history_ = 0;
    if (waitOv_ != nullptr) {
        *waitMask_ = 0;
        CompleteWaitLocked(ERROR_SUCCESS);
    }
    backend_.Wake();
    return TRUE;
}

BOOL PortCore::GetMask(DWORD* mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *mask = mask_;
    return TRUE;
}

// Only one wait may be outstanding, and a zero mask is refused because nothing could ever complete
// it. Events recorded before the call complete it at once, and history_ is then cleared.
BOOL PortCore::WaitEvent(DWORD* eventMask, OVERLAPPED* ov) {
    if (eventMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (ov == nullptr) {
        return Synchronous([&](OVERLAPPED* o) { return WaitEvent(eventMask, o); }, nullptr);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!Begin(ov)) return Fail(ERROR_INVALID_PARAMETER);
    if (waitOv_ != nullptr || mask_ == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (history_ & mask_) {
        *eventMask = history_ & mask_;
        history_ = 0;
        Complete(ov, ERROR_SUCCESS, 0);
        return TRUE;
    }
    if (hungUp_) return FailHungUp();
    waitMask_ = eventMask;
    waitOv_ = ov;
    // The backend's wait source, if it offers one, is attached to the caller's event.
    // CompleteWaitLocked detaches it again.
    if (auto source = backend_.WaitSource()) ov->hEvent->SetSource(std::move(source));
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Events outside mask_ are dropped. With a wait pending, the new events plus any recorded ones
// complete it; otherwise they accumulate in history_ for the next WaitEvent.
void PortCore::RaiseLocked(DWORD events) {
    events &= mask_;
    if (events == 0) return;
    if (waitOv_ != nullptr) {
        *waitMask_ = events | history_;
        history_ = 0;
        CompleteWaitLocked(ERROR_SUCCESS);
    } else {
        history_ |= events;
    }
}

void PortCore::RaiseEvents(DWORD events) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) RaiseLocked(events);
}

// Errors accumulate in errors_ until ClearError reads and resets them. Each report raises EV_ERR,
// and also EV_BREAK when CE_BREAK is among the flags.
void PortCore::AddErrors(DWORD ceFlags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || ceFlags == 0) return;
    errors_ |= ceFlags;
    RaiseLocked(EV_ERR | ((ceFlags & CE_BREAK) ? EV_BREAK : 0));
}

// ---- reading ----

BOOL PortCore::Read(void* buffer, DWORD count, DWORD* read, OVERLAPPED* ov) {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && count != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (ov == nullptr) {
        return Synchronous([&](OVERLAPPED* o) { return Read(buffer, count, nullptr, o); }, read);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!Begin(ov)) return Fail(ERROR_INVALID_PARAMETER);
    const auto now = Clock::now();
    const COMMTIMEOUTS& t = timeouts_;
    // ReadIntervalTimeout == MAXDWORD with both totals zero: return at once with whatever is
    // queued, even zero bytes.
    const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                        t.ReadTotalTimeoutConstant == 0;
    // MAXDWORD interval and multiplier with a finite nonzero constant: wait up to the constant for
    // the first byte, and complete as soon as any byte arrives.
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD &&
                           t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;

    PendingRead r{static_cast<std::uint8_t*>(buffer), count, 0, ov, firstByte, std::nullopt,
                  std::nullopt, 0};
    if (reads_.empty()) {
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(count, input_.size()));
        std::copy_n(input_.begin(), n, r.buffer);
        input_.erase(input_.begin(), input_.begin() + n);
        r.got = n;
        // Room for more input: news for the backend only if the queue was full.
        if (n > 0 && input_.size() + n >= inputSize_) backend_.Wake();
    }
    // After a hang-up, bytes that arrived before it are still handed out; then reads fail.
    if (hungUp_ && r.got == 0 && count > 0) return FailHungUp();
    // A read completes inline when nothing was asked for, the buffer filled, the mode is
    // immediate, the first-byte mode already has a byte, or the port is hung up and only earlier
    // bytes remain.
    if (count == 0 || r.got == count || atOnce || (firstByte && r.got > 0) || hungUp_) {
        if (read != nullptr) *read = r.got;
        Complete(ov, ERROR_SUCCESS, r.got);
        return TRUE;
    }
    if (firstByte) {
        r.totalDeadline = After(now, t.ReadTotalTimeoutConstant);
    } else {
        // Total deadline = multiplier × count + constant, computed in 64 bits so large values
        // cannot wrap. Example: multiplier 10, constant 100, count 50 gives 600 ms. If both are
        // zero, there is no total deadline.
        r.totalDeadline =
            After(now, std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant);
        r.interval = t.ReadIntervalTimeout;
        // The interval timer starts only once some byte has been received, and ServeReadsLocked
        // restarts it on every later arrival.
        if (r.got > 0) r.intervalDeadline = After(now, r.interval);
    }
    reads_.push_back(r);
    backend_.Wake();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Fills pending reads strictly from the front of reads_. A read that is still short keeps the
// queue head, so later reads get nothing until it completes or expires.
void PortCore::ServeReadsLocked(Clock::time_point now) {
    const bool wasFull = input_.size() >= inputSize_;
    bool took = false;
    while (!reads_.empty() && !input_.empty()) {
        PendingRead& r = reads_.front();
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(r.count - r.got, input_.size()));
        std::copy_n(input_.begin(), n, r.buffer + r.got);
        input_.erase(input_.begin(), input_.begin() + n);
        r.got += n;
        took = took || n > 0;
        if (r.got == r.count || r.firstByteCompletes) {
            OVERLAPPED* ov = r.ov;
            DWORD got = r.got;
            reads_.pop_front();
            Complete(ov, ERROR_SUCCESS, got);
        } else {
            // Restarts the interval timer from this arrival. A zero interval yields no timer.
            r.intervalDeadline = After(now, r.interval);
        }
    }
    if (took && wasFull) backend_.Wake();
}

// Drops bytes while closed or hung up. With fNull set, zero bytes are discarded before they use
// queue space. Bytes beyond inputSize_ are lost and flagged as CE_RXOVER with EV_ERR.
void PortCore::Deliver(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || hungUp_ || size == 0) return;
    const std::size_t threshold = inputSize_ * 8 / 10;
    const std::size_t before = input_.size();
    DWORD events = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = data[i];
        if (dcb_.fNull && b == 0) continue;
        if (input_.size() >= inputSize_) {
            overflow = true;
            continue;
        }
        input_.push_back(b);
        events |= EV_RXCHAR;
        if (static_cast<char>(b) == dcb_.EvtChar) events |= EV_RXFLAG;
    }
    // EV_RX80FULL fires only when this delivery crosses 80 percent. Example: inputSize_ 1000 gives
    // threshold 800; going from 790 to 810 queued raises it, and a later delivery from 810 does
    // not.
    if (before < threshold && input_.size() >= threshold && threshold > 0) events |= EV_RX80FULL;
    if (overflow) {
        errors_ |= CE_RXOVER;
        events |= EV_ERR;
    }
    // Pending reads are served before events are raised, so EV_RXCHAR is signalled even when every
    // new byte went straight to a read.
    ServeReadsLocked(Clock::now());
    RaiseLocked(events);
}

// Free space the backend may fill with the next Deliver. It is zero when the queue is full, or
// above a size that Setup reduced.
std::size_t PortCore::InputRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_.size() < inputSize_ ? inputSize_ - input_.size() : 0;
}

// ---- writing ----

BOOL PortCore::Write(const void* buffer, DWORD count, DWORD* written, OVERLAPPED* ov) {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && count != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (ov == nullptr) {
        return Synchronous([&](OVERLAPPED* o) { return Write(buffer, count, nullptr, o); }, written);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!Begin(ov)) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return FailHungUp();
    if (count == 0) {
        Complete(ov, ERROR_SUCCESS, 0);
        return TRUE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const COMMTIMEOUTS& t = timeouts_;
    writes_.push_back(PendingWrite{
        std::vector<std::uint8_t>(bytes, bytes + count), 0, ov,
        After(Clock::now(),
              std::uint64_t{t.WriteTotalTimeoutMultiplier} * count + t.WriteTotalTimeoutConstant)});
    PumpLocked();
    // PumpLocked may already have completed or failed the record. Only a still-pending status
    // makes the call report ERROR_IO_PENDING.
    ULONG_PTR status = ov->Internal.load(std::memory_order_acquire);
    if (status != ERROR_IO_PENDING) {
        if (status != ERROR_SUCCESS) return hungUp_ ? FailHungUp() : Fail(static_cast<DWORD>(status));
        if (written != nullptr) *written = static_cast<DWORD>(ov->InternalHigh.load());
        return TRUE;
    }
    backend_.Wake();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL PortCore::TransmitChar(char c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (hungUp_) return FailHungUp();
    // Goes ahead of queued output, but never into the middle of a write already started.
    auto pos = writes_.begin();
    if (pos != writes_.end() && pos->sent > 0) ++pos;
    // No OVERLAPPED and no deadline: nobody waits for this byte, and it never times out.
    writes_.insert(pos, PendingWrite{{static_cast<std::uint8_t>(c)}, 0, nullptr, std::nullopt});
    PumpLocked();
    backend_.Wake();
    return TRUE;
}

// Sends from the head of writes_ until the backend accepts less than offered. A negative result
// hangs up the port, which also aborts every queued operation.
void PortCore::PumpLocked() {
    while (!writes_.empty() && !hungUp_) {
        PendingWrite& w = writes_.front();
        DWORD error = 0;
        long n = backend_.Transmit(w.data.data() + w.sent, w.data.size() - w.sent, &error);
        if (n < 0) {
            HangUpLocked(error, LastErrorDetail());
            return;
        }
        // Any byte actually sent means EV_TXEMPTY is owed once the output has drained.
        if (n > 0) txEmptyOwed_ = true;
        w.sent += static_cast<std::size_t>(n);
        if (w.sent < w.data.size()) break;
        OVERLAPPED* ov = w.ov;
        DWORD size = static_cast<DWORD>(w.data.size());
        writes_.pop_front();
        if (ov) Complete(ov, ERROR_SUCCESS, size);
    }
    if (writes_.empty()) AfterOutputDrainedLocked();
}

// EV_TXEMPTY is raised once per burst of output, and only when the queue is empty and the backend
// reports its transmitter empty. Otherwise the debt stays for TransmitterDrained.
void PortCore::AfterOutputDrainedLocked() {
    if (txEmptyOwed_ && backend_.TransmitterEmpty()) {
        txEmptyOwed_ = false;
        RaiseLocked(EV_TXEMPTY);
    }
}

void PortCore::PumpOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) PumpLocked();
}

// False after a hang-up, since queued output will never be sent then.
bool PortCore::OutputPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !writes_.empty() && !hungUp_;
}

// True when only the hardware drain stands between the port and EV_TXEMPTY.
bool PortCore::TxEmptyOwed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return txEmptyOwed_ && writes_.empty();
}

void PortCore::TransmitterDrained() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && writes_.empty()) AfterOutputDrainedLocked();
}

// ---- time-outs ----

std::optional<Clock::time_point> PortCore::NextDeadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> best;
    for (auto& r : reads_) {
        EarliestOf(best, r.totalDeadline);
        EarliestOf(best, r.intervalDeadline);
    }
    for (auto& w : writes_) EarliestOf(best, w.deadline);
    return best;
}

void PortCore::ExpireTimers(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A time-out completes the operation successfully with what was transferred so far.
    for (auto it = reads_.begin(); it != reads_.end();) {
        // A read is due when either its total or its interval deadline has passed.
        bool due = (it->totalDeadline && *it->totalDeadline <= now) ||
                   (it->intervalDeadline && *it->intervalDeadline <= now);
        if (due) {
            Complete(it->ov, ERROR_SUCCESS, it->got);
            it = reads_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = writes_.begin(); it != writes_.end();) {
        if (it->deadline && *it->deadline <= now) {
            // A timed-out write also reports success with the bytes sent so far. Its unsent
            // remainder is dropped from the queue.
            if (it->ov) Complete(it->ov, ERROR_SUCCESS, static_cast<DWORD>(it->sent));
            it = writes_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- purge, errors, lines ----

void PortCore::AbortAllLocked(DWORD code) {
    for (auto& w : writes_) {
        if (w.ov) Complete(w.ov, code, static_cast<DWORD>(w.sent));
    }
    writes_.clear();
    // A read that already holds bytes returns them when the device goes away: nothing received
    // is thrown away.
    for (auto& r : reads_) {
        // On a hang-up, a read holding bytes completes successfully with them. A cancel
        // (ERROR_OPERATION_ABORTED) fails it even when it holds bytes.
        Complete(r.ov, (r.got && code != ERROR_OPERATION_ABORTED) ? ERROR_SUCCESS : code, r.got);
    }
    reads_.clear();
    if (waitOv_ != nullptr) CompleteWaitLocked(code);
}

// waitOv_ and waitMask_ are cleared first, so the port holds no pointer into a record its owner
// may free once completion is signalled.
void PortCore::CompleteWaitLocked(DWORD code) {
    OVERLAPPED* ov = waitOv_;
    waitOv_ = nullptr;
    waitMask_ = nullptr;
    // Before the completion: once the event is set its owner may reuse or free it.
    ov->hEvent->SetSource(nullptr);
    Complete(ov, code, 0);
}

BOOL PortCore::Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    AbortAllLocked(ERROR_OPERATION_ABORTED);
    return TRUE;
}

// PURGE_TXABORT and PURGE_RXABORT fail pending writes and reads with ERROR_OPERATION_ABORTED and
// their partial counts. PURGE_RXCLEAR empties input_, and both clear flags are passed to the
// backend. Any other bit rejects the whole call before anything is changed.
BOOL PortCore::Purge(DWORD flags) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return Fail(ERROR_INVALID_HANDLE);
        if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (flags & PURGE_TXABORT) {
            for (auto& w : writes_) {
                if (w.ov) Complete(w.ov, ERROR_OPERATION_ABORTED, static_cast<DWORD>(w.sent));
            }
            writes_.clear();
        }
        if (flags & PURGE_RXABORT) {
            for (auto& r : reads_) Complete(r.ov, ERROR_OPERATION_ABORTED, r.got);
            reads_.clear();
        }
        if (flags & PURGE_RXCLEAR) input_.clear();
        if (flags & (PURGE_TXCLEAR | PURGE_RXCLEAR)) {
            backend_.PurgeHardware(flags & (PURGE_TXCLEAR | PURGE_RXCLEAR));
        }
        backend_.Wake();
    }
    return TRUE;
}

// Reading the errors resets them, so each error is reported once. cbOutQue counts the unsent bytes
// of every queued write, including characters from TransmitChar.
BOOL PortCore::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    // Bytes received before a hang-up are still handed out, so the queue that holds them can be
    // asked about; once it is empty the port answers with the hang-up.
    if (hungUp_ && input_.empty()) return FailHungUp();
    if (errors != nullptr) *errors = errors_;
    errors_ = 0;
    if (stat != nullptr) {
        *stat = COMSTAT{};
        stat->cbInQue = static_cast<DWORD>(input_.size());
        std::size_t out = 0;
        for (auto& w : writes_) out += w.data.size() - w.sent;
        stat->cbOutQue = static_cast<DWORD>(out);
    }
    return TRUE;
}

BOOL PortCore::ModemStatus(DWORD* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return FailHungUp();
    DWORD code = backend_.ModemStatus(status);
    if (code != ERROR_SUCCESS) {
        if (GetLastError() != code) SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

// Only the eight listed functions are accepted; anything else fails before the hang-up check or
// the backend is reached.
BOOL PortCore::Escape(DWORD function) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    switch (function) {
    case SETXOFF: case SETXON: case SETRTS: case CLRRTS: case SETDTR: case CLRDTR:
    case SETBREAK: case CLRBREAK:
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (hungUp_) return FailHungUp();
    DWORD code = backend_.Escape(function);
    if (code != ERROR_SUCCESS) {
        if (GetLastError() != code) SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

// ---- life ----

void PortCore::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    AbortAllLocked(ERROR_OPERATION_ABORTED);
    closed_ = true;
}

void PortCore::HangUp(DWORD code, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) HangUpLocked(code, detail);
}

// Only the first hang-up is recorded. Its code completes the aborted operations, and FailHungUp
// repeats that code and detail afterwards.
void PortCore::HangUpLocked(DWORD code, const std::string& detail) {
    if (hungUp_) return;
    hungUp_ = true;
    hangUpCode_ = code;
    hangUpDetail_ = detail;
    AbortAllLocked(code);
}

bool PortCore::HungUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
}

DCB PortCore::CurrentState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dcb_;
}

COMMTIMEOUTS PortCore::CurrentTimeouts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
}

DWORD PortCore::CurrentMask() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mask_;
}

DWORD PortCore::QueueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<DWORD>(inputSize_);
}

DWORD PortCore::QueueCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<DWORD>(input_.size());
}

// True while a WaitEvent is pending; the wait ends through RaiseLocked, SetMask or an abort.
bool PortCore::WaitPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitOv_ != nullptr;
}

} // namespace tv::platform::comm_internal
