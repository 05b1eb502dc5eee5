#pragma once
// What a Windows serial driver keeps per open port, shared by our backends: the input queue with
// its 80 % mark, the event mask and history, the pending wait, reads and writes with their
// time-outs, the pending line errors. A backend feeds received bytes and errors in, takes bytes to
// transmit out, and answers the hardware questions through PortBackend.
//
// Thread-safe: one mutex guards the state. Backend hooks are called with that mutex held and must
// not call back into the core.

#include "platform/comm/comm_device.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <mutex>
#include <optional>
#include <vector>

namespace tv::platform::comm_internal {

using Clock = std::chrono::steady_clock;

class PortBackend {
public:
    virtual ~PortBackend() = default;
    // Applies line settings to the hardware: ERROR_SUCCESS or a code (detail set by the backend).
    virtual DWORD ApplyState(const DCB& dcb) = 0;
    virtual DWORD ModemStatus(DWORD* status) = 0;
    virtual DWORD Escape(DWORD function) = 0;
    // Hands bytes to the transmitter without blocking: bytes taken, or -1 with the error code in
    // *error (ERROR_DEVICE_NOT_CONNECTED for a device that hung up).
    virtual long Transmit(const std::uint8_t* data, std::size_t size, DWORD* error) = 0;
    // True when nothing is left in the hardware's transmit path.
    virtual bool TransmitterEmpty() = 0;
    // Discards the hardware's buffers (PURGE_TXCLEAR / PURGE_RXCLEAR).
    virtual void PurgeHardware(DWORD flags) = 0;
    // Something changed that the backend's thread must look at (output queued, deadlines, mask).
    virtual void Wake() = 0;
    // What a thread waiting for a pending WaitCommEvent may serve itself (see EventSource), or
    // null when only the backend's own thread feeds the port.
    virtual std::shared_ptr<EventSource> WaitSource() { return nullptr; }
};

class PortCore {
public:
    PortCore(PortBackend& backend, const DCB& initial);

    // ---- the calls (set the last error; return BOOL) ----
    BOOL GetState(DCB* dcb);
    BOOL SetState(const DCB* dcb);
    BOOL GetTimeouts(COMMTIMEOUTS* t);
    BOOL SetTimeouts(const COMMTIMEOUTS* t);
    BOOL Setup(DWORD inQueue, DWORD outQueue);
    BOOL SetMask(DWORD mask);
    BOOL GetMask(DWORD* mask);
    BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* ov);
    BOOL Read(void* buffer, DWORD count, DWORD* read, OVERLAPPED* ov);
    BOOL Write(const void* buffer, DWORD count, DWORD* written, OVERLAPPED* ov);
    BOOL Cancel();
    BOOL Purge(DWORD flags);
    BOOL ClearError(DWORD* errors, COMSTAT* stat);
    BOOL ModemStatus(DWORD* status);
    BOOL Escape(DWORD function);
    BOOL TransmitChar(char c);
    // Completes everything pending with ERROR_OPERATION_ABORTED; later calls fail.
    void Close();

    // ---- the backend side ----
    // Received bytes, already cleaned of the kernel's error marks. Bytes beyond the queue's
    // room are dropped with CE_RXOVER (a backend that can hold back input asks InputRoom first).
    void Deliver(const std::uint8_t* data, std::size_t size);
    std::size_t InputRoom();
    void AddErrors(DWORD ceFlags);
    void RaiseEvents(DWORD events);
    // The device went away: pending work fails with code, later hardware calls too.
    void HangUp(DWORD code, const std::string& detail);
    bool HungUp();
    // Moves queued output to the transmitter; completes writes that are fully handed over.
    void PumpOutput();
    bool OutputPending();
    // The hardware reports its transmit path empty after all output was handed over.
    void TransmitterDrained();
    // Earliest time-out of a pending read or write.
    std::optional<Clock::time_point> NextDeadline();
    void ExpireTimers(Clock::time_point now);
    DCB CurrentState();
    COMMTIMEOUTS CurrentTimeouts();
    DWORD CurrentMask();
    DWORD QueueSize();
    DWORD QueueCount();
    bool WaitPending();
    bool TxEmptyOwed();

private:
    struct PendingRead {
        std::uint8_t* buffer;
        DWORD count;
        DWORD got;
        OVERLAPPED* ov;
        bool firstByteCompletes; // MAXDWORD/MAXDWORD/constant mode
        std::optional<Clock::time_point> totalDeadline;
        std::optional<Clock::time_point> intervalDeadline;
        DWORD interval;
    };
    struct PendingWrite {
        std::vector<std::uint8_t> data;
        std::size_t sent;
        OVERLAPPED* ov; // null for TransmitCommChar
        std::optional<Clock::time_point> deadline;
    };

    static void Complete(OVERLAPPED* ov, DWORD code, DWORD count);
    static bool Begin(OVERLAPPED* ov);
    BOOL FailHungUp();
    void RaiseLocked(DWORD events);
    void ServeReadsLocked(Clock::time_point now);
    void PumpLocked();
    void AbortAllLocked(DWORD code);
    void CompleteWaitLocked(DWORD code);
    void HangUpLocked(DWORD code, const std::string& detail);
    void AfterOutputDrainedLocked();
    BOOL Synchronous(const std::function<BOOL(OVERLAPPED*)>& start, DWORD* transferred);

    PortBackend& backend_;
    std::mutex mutex_;
    DCB dcb_;
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD history_ = 0;
    DWORD errors_ = 0;
    std::deque<std::uint8_t> input_;
    std::size_t inputSize_ = 4096;
    std::size_t outputSize_ = 4096;
    DWORD* waitMask_ = nullptr;
    OVERLAPPED* waitOv_ = nullptr;
    std::deque<PendingRead> reads_;
    std::deque<PendingWrite> writes_;
    bool txEmptyOwed_ = false;
    bool hungUp_ = false;
    DWORD hangUpCode_ = 0;
    std::string hangUpDetail_;
    bool closed_ = false;
};

} // namespace tv::platform::comm_internal

namespace tv::platform::comm_internal {

// Open ports by handle. Handles grow and are never reused, so a stale one fails cleanly.
template <typename Port>
class HandleTable {
public:
    HANDLE Add(std::shared_ptr<Port> port) {
        std::lock_guard<std::mutex> lock(mutex_);
        HANDLE h = next_;
        next_ += 4;
        ports_.emplace_back(h, std::move(port));
        return h;
    }
    std::shared_ptr<Port> Find(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [handle, port] : ports_) {
            if (handle == h) return port;
        }
        return nullptr;
    }
    std::shared_ptr<Port> Remove(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = ports_.begin(); it != ports_.end(); ++it) {
            if (it->first == h) {
                auto port = std::move(it->second);
                ports_.erase(it);
                return port;
            }
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<Port>> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Port>> all;
        for (auto& entry : ports_) all.push_back(entry.second);
        return all;
    }

private:
    std::mutex mutex_;
    HANDLE next_ = 0x100;
    std::vector<std::pair<HANDLE, std::shared_ptr<Port>>> ports_;
};

} // namespace tv::platform::comm_internal
