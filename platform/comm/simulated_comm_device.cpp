/*
 * Simulates a Windows serial driver for tests. `SimulatedCommDriver` keeps a table of named ports,
 * each with a scripted write mode, modem lines, a saved DCB and collected output. `CreateFile`
 * turns a table entry into a `SimOpenPort`, whose `PortCore` holds the driver behaviour while the
 * port itself acts as the core's hardware backend and runs a timer thread. Entry points taking an
 * open handle go through `Impl::Run`, which consumes any injected failure, finds the instance by
 * handle, runs the core operation and appends a `Call` record. Test-side methods find the live
 * instance by normalised name and mostly do nothing while the port is closed. On close, state and
 * written bytes move back into the table for the next open and for `TakeWritten`.
 */
#include "platform/comm/simulated_comm_device.h"

#include "platform/comm/comm_port_core.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

namespace tv::platform {

using comm_internal::Clock;
using comm_internal::PortBackend;
using comm_internal::PortCore;

namespace {

// Builds the key for the port table by dropping a leading device prefix and upper-casing ASCII
// letters unless the name starts with '/'. For example, "\\.\com3" becomes "COM3", while
// "/dev/ttyS0" keeps its case.
std::string Normalise(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    std::string s(name);
    // Windows port names are case-insensitive; paths are not.
    if (!s.empty() && s.front() != '/') {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// Gives the settings of a port that has never been opened: 9600 baud, 8 data bits, binary mode,
// with DTR and RTS enabled. Later opens start from the state saved at the last close instead.
DCB DefaultState() {
    DCB d;
    d.BaudRate = CBR_9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.XonLim = 1024;
    d.XoffLim = 1024;
    return d;
}

} // namespace

// One open instance of a simulated port: the driver state of a Windows driver (PortCore) and a
// timer thread that serves time-outs and the delayed completion of WriteMode::Pending.
class SimOpenPort : public PortBackend {
public:
    // The thread is started in the body, after every member has been initialised, because `Run`
    // uses `core`, the mutex and the flags at once.
    SimOpenPort(SimulatedCommDriver::WriteMode mode, DWORD modem, const DCB& state)
        : core(*this, state), mode_(mode), modem_(modem) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SimOpenPort() override { Stop(); }

    // Safe to call twice: `CloseHandle` stops the instance and the destructor stops it again, and
    // the `stop_` check keeps the second call from joining an already joined thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // DCB changes, escape functions and purges have no hardware effect here; only the core's own
    // bookkeeping changes.
    DWORD ApplyState(const DCB&) override { return ERROR_SUCCESS; }
    DWORD ModemStatus(DWORD* status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *status = modem_;
        return ERROR_SUCCESS;
    }
    DWORD Escape(DWORD) override { return ERROR_SUCCESS; }
    // In Immediate mode every byte is accepted at once. In Pending mode bytes are taken only while
    // this thread is inside `Release` for this same instance; otherwise 0 is returned and nothing
    // is taken.
    long Transmit(const std::uint8_t* data, std::size_t size, DWORD*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bool now = mode_ == SimulatedCommDriver::WriteMode::Immediate || releasing_ == this;
        if (!now) return 0;
        written_.insert(written_.end(), data, data + size);
        return static_cast<long>(size);
    }
    bool TransmitterEmpty() override { return true; }
    void PurgeHardware(DWORD) override {}
    // Called by the core when its timers change, so that `Run` leaves its wait and computes a new
    // deadline.
    void Wake() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_ = true;
        }
        cv_.notify_all();
    }

    // Test side.
    void SetMode(SimulatedCommDriver::WriteMode mode) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mode_ = mode;
        }
        Wake();
    }
    // `releasing_` is thread-local, so during `PumpOutput` only `Transmit` calls made on this
    // thread for this instance are accepted. A write on another thread at the same moment still
    // gets 0 in Pending mode.
    void Release() {
        releasing_ = this;
        core.PumpOutput();
        releasing_ = nullptr;
    }
    // Only the instance's copy changes; modem events are raised by
    // `SimulatedCommDriver::SetModemStatus`, not here.
    DWORD SetModem(DWORD modem) {
        std::lock_guard<std::mutex> lock(mutex_);
        DWORD old = modem_;
        modem_ = modem;
        return old;
    }
    // Swapping hands over the bytes collected so far and leaves the buffer empty, so each byte is
    // returned once.
    std::vector<std::uint8_t> TakeWritten() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::uint8_t> out;
        out.swap(written_);
        return out;
    }

    // Public so the driver can call the core directly by handle or by name.
    PortCore core;

private:
    // `wake_` is cleared before the deadline is computed, so a `Wake` that arrives during the
    // computation still ends the next wait. The core is queried with `mutex_` released, because
    // the core may call `Wake`, which locks the same non-recursive mutex.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_ = false;
            const bool pendingMode = mode_ == SimulatedCommDriver::WriteMode::Pending;
            lock.unlock();
            auto deadline = core.NextDeadline();
            // With output queued in Pending mode, the thread wakes within 1 ms to push it out,
            // unless a core timer falls due sooner.
            if (pendingMode && core.OutputPending()) {
                auto soon = Clock::now() + std::chrono::milliseconds(1);
                if (!deadline || soon < *deadline) deadline = soon;
            }
            lock.lock();
            auto ready = [this] { return stop_ || wake_; };
            if (deadline) {
                cv_.wait_until(lock, *deadline, ready);
            } else {
                cv_.wait(lock, ready);
            }
            if (stop_) break;
            const bool pump = mode_ == SimulatedCommDriver::WriteMode::Pending;
            lock.unlock();
            // Timers are expired on every wake, timed or not. In Pending mode each wake also pumps
            // queued output through `Release`.
            core.ExpireTimers(Clock::now());
            if (pump) Release();
            lock.lock();
        }
    }

    // Identifies the instance whose `Release` is running on the current thread; null outside
    // `Release`.
    static thread_local SimOpenPort* releasing_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool wake_ = false;
    bool stop_ = false;
    SimulatedCommDriver::WriteMode mode_;
    DWORD modem_;
    std::vector<std::uint8_t> written_;
    std::thread thread_;
};

thread_local SimOpenPort* SimOpenPort::releasing_ = nullptr;

// `mutex` guards `ports`, `handleNames`, `calls` and `failures`; each open instance guards its own
// mode, modem and output.
struct SimulatedCommDriver::Impl {
    struct Port {
        // When set, `CreateFile` refuses the port with access denied, as if another program had it
        // open.
        bool heldElsewhere = false;
        WriteMode mode = WriteMode::Immediate;
        DWORD modem = 0;
        DCB state = DefaultState();
        std::vector<std::uint8_t> written; // from instances already closed
        // Non-null exactly while the port is open; `CreateFile` refuses a second open while it is
        // set.
        std::shared_ptr<SimOpenPort> open;
        HANDLE handle = INVALID_HANDLE_VALUE;
    };
    // A positive `times` counts down and the entry is removed when it reaches 0. A negative
    // `times` never expires, until `ClearFailures` or a new `InjectFailure` for the same function.
    struct Failure {
        DWORD error;
        int times;
    };

    mutable std::mutex mutex;
    std::map<std::string, Port> ports;
    std::map<HANDLE, std::string> handleNames;
    comm_internal::HandleTable<SimOpenPort> handles;
    // Every recorded call in the order it finished, both successes and failures.
    std::vector<Call> calls;
    std::map<std::string, Failure> failures;

    // Returns null for an unknown name and for a known port that is not open.
    std::shared_ptr<SimOpenPort> OpenByName(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ports.find(Normalise(name));
        return it == ports.end() ? nullptr : it->second.open;
    }

    // Consumes one injected failure of the function, if any.
    bool Injected(const std::string& function, DWORD* error) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = failures.find(function);
        if (it == failures.end()) return false;
        *error = it->second.error;
        if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
        return true;
    }

    // The error is read before the lock is taken; a successful call always records error 0.
    void Record(Call c, BOOL result) {
        c.result = result;
        c.error = result ? 0 : GetLastError();
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(c));
    }

    // Runs one call on an open port, with failure injection and recording.
    template <typename F>
    BOOL Run(Call c, F&& body, OVERLAPPED* ov = nullptr) {
        // The injected failure is checked before the handle lookup, so it applies even to a handle
        // that is not open.
        DWORD error = 0;
        BOOL result;
        if (Injected(c.function, &error)) {
            // Like a call that the device refuses at once: the record is reset and stays so.
            if (ov != nullptr && ov->hEvent != nullptr) {
                ov->hEvent->Reset();
                ov->Internal.store(ERROR_IO_PENDING);
            }
            SetLastError(error);
            result = FALSE;
        } else if (auto port = handles.Find(c.handle)) {
            result = body(*port);
        } else {
            SetLastError(ERROR_INVALID_HANDLE);
            result = FALSE;
        }
        // The error code and detail are saved before recording and restored afterwards, so on
        // failure the caller sees the call's own error rather than anything the recording left
        // behind.
        DWORD last = GetLastError();
        std::string detail = LastErrorDetail();
        Record(std::move(c), result);
        if (!result) SetLastErrorDetail(last, detail);
        return result;
    }
};

SimulatedCommDriver::SimulatedCommDriver() : impl_(std::make_unique<Impl>()) {}

// Closes and stops each instance still open, so no timer thread outlives the objects it uses.
SimulatedCommDriver::~SimulatedCommDriver() {
    for (auto& port : impl_->handles.All()) {
        port->core.Close();
        port->Stop();
    }
}

// ---- scripting ----

void SimulatedCommDriver::AddPort(const std::string& name) {
    // `try_emplace` leaves an existing port and its settings unchanged.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->ports.try_emplace(Normalise(name));
}

void SimulatedCommDriver::InjectFailure(const std::string& function, DWORD error, int times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A count of 0 is ignored. Any other count replaces an earlier entry for the same function.
    if (times == 0) return;
    impl_->failures[function] = {error, times};
}

void SimulatedCommDriver::ClearFailures() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failures.clear();
}

void SimulatedCommDriver::SetHeldElsewhere(const std::string& name, bool held) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // `operator[]` creates the port if the name is new, so this also adds the port.
    impl_->ports[Normalise(name)].heldElsewhere = held;
}

// Bytes sent to a closed or unknown port are dropped.
void SimulatedCommDriver::Receive(const std::string& name, std::string_view bytes) {
    if (auto port = impl_->OpenByName(name)) {
        port->core.Deliver(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

void SimulatedCommDriver::Receive(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    if (auto port = impl_->OpenByName(name)) port->core.Deliver(bytes.data(), bytes.size());
}

void SimulatedCommDriver::SetModemStatus(const std::string& name, DWORD modem) {
    DWORD old;
    std::shared_ptr<SimOpenPort> port;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The table keeps the new lines for the next open, and `operator[]` creates the port if
        // needed.
        auto& p = impl_->ports[Normalise(name)];
        old = p.modem;
        p.modem = modem;
        port = p.open;
    }
    if (!port) return;
    port->SetModem(modem);
    // Only changed lines raise events, and RING only on its rising edge. For example, going from
    // CTS|DSR to DSR|RING changes CTS|RING, which gives EV_CTS|EV_RING.
    const DWORD changed = old ^ modem;
    DWORD events = 0;
    if (changed & MS_CTS_ON) events |= EV_CTS;
    if (changed & MS_DSR_ON) events |= EV_DSR;
    if (changed & MS_RLSD_ON) events |= EV_RLSD;
    if ((changed & MS_RING_ON) && (modem & MS_RING_ON)) events |= EV_RING;
    port->core.RaiseEvents(events);
}

void SimulatedCommDriver::RaiseLineErrors(const std::string& name, DWORD errors) {
    auto port = impl_->OpenByName(name);
    if (!port) return;
    // Parity errors are reported only when the current DCB has `fParity` set.
    if (!port->core.CurrentState().fParity) errors &= ~CE_RXPARITY;
    port->core.AddErrors(errors);
}

void SimulatedCommDriver::RaiseEvents(const std::string& name, DWORD events) {
    if (auto port = impl_->OpenByName(name)) port->core.RaiseEvents(events);
}

void SimulatedCommDriver::HangUp(const std::string& name) {
    if (auto port = impl_->OpenByName(name)) {
        port->core.HangUp(ERROR_DEVICE_NOT_CONNECTED, "the device was disconnected");
    }
}

// The mode is stored for later opens and pushed to the live instance, if there is one.
void SimulatedCommDriver::SetWriteMode(const std::string& name, WriteMode mode) {
    std::shared_ptr<SimOpenPort> port;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto& p = impl_->ports[Normalise(name)];
        p.mode = mode;
        port = p.open;
    }
    if (port) port->SetMode(mode);
}

// Pushes queued output once, on the caller's thread, independent of the timer thread's 1 ms
// pumping.
void SimulatedCommDriver::ReleaseWrites(const std::string& name) {
    if (auto port = impl_->OpenByName(name)) port->Release();
}

// ---- inspection ----

std::vector<SimulatedCommDriver::Call> SimulatedCommDriver::Calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->calls;
}

std::vector<SimulatedCommDriver::Call> SimulatedCommDriver::Calls(std::string_view function) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Call> out;
    for (auto& c : impl_->calls) {
        if (c.function == function) out.push_back(c);
    }
    return out;
}

std::vector<std::string> SimulatedCommDriver::CallNames() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> out;
    for (auto& c : impl_->calls) out.push_back(c.function);
    return out;
}

void SimulatedCommDriver::ClearCalls() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->calls.clear();
}

// Bytes from instances already closed come first, followed by those of the live instance. An
// unknown name gives an empty vector.
std::vector<std::uint8_t> SimulatedCommDriver::TakeWritten(const std::string& name) {
    std::shared_ptr<SimOpenPort> port;
    std::vector<std::uint8_t> out;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->ports.find(Normalise(name));
        if (it == impl_->ports.end()) return {};
        out.swap(it->second.written);
        port = it->second.open;
    }
    if (port) {
        auto more = port->TakeWritten();
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bool SimulatedCommDriver::IsOpen(const std::string& name) const {
    return impl_->OpenByName(name) != nullptr;
}

// While the port is open this reads the live core state; while it is closed it returns the DCB
// saved at the last close, or the default. An unknown name gives `DCB{}`.
DCB SimulatedCommDriver::State(const std::string& name) const {
    if (auto port = impl_->OpenByName(name)) return port->core.CurrentState();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->ports.find(Normalise(name));
    return it == impl_->ports.end() ? DCB{} : it->second.state;
}

// Closed or unknown ports read as zero, as the next few getters do.
COMMTIMEOUTS SimulatedCommDriver::Timeouts(const std::string& name) const {
    auto port = impl_->OpenByName(name);
    return port ? port->core.CurrentTimeouts() : COMMTIMEOUTS{};
}

DWORD SimulatedCommDriver::Mask(const std::string& name) const {
    auto port = impl_->OpenByName(name);
    return port ? port->core.CurrentMask() : 0;
}

DWORD SimulatedCommDriver::InputQueueSize(const std::string& name) const {
    auto port = impl_->OpenByName(name);
    return port ? port->core.QueueSize() : 0;
}

DWORD SimulatedCommDriver::InputCount(const std::string& name) const {
    auto port = impl_->OpenByName(name);
    return port ? port->core.QueueCount() : 0;
}

bool SimulatedCommDriver::WaitPending(const std::string& name) const {
    auto port = impl_->OpenByName(name);
    return port && port->core.WaitPending();
}

// Polls every 200 microseconds. The check comes before the deadline test, so even a timeout of 0
// checks once.
bool SimulatedCommDriver::AwaitWaitPending(const std::string& name, DWORD timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (WaitPending(name)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// ---- CommDriver ----

HANDLE SimulatedCommDriver::CreateFile(const char* name, DWORD desiredAccess, DWORD shareMode,
                                       DWORD creationDisposition, DWORD flagsAndAttributes) {
    Call c;
    c.function = "CreateFile";
    c.name = name ? name : "";
    c.access = desiredAccess;
    c.shareMode = shareMode;
    c.creation = creationDisposition;
    c.flags = flagsAndAttributes;
    c.overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // An injected failure takes effect before the name is looked up, so even a missing port fails
    // with the injected error.
    if (impl_->Injected("CreateFile", &error)) {
        SetLastError(error);
    } else {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->ports.find(Normalise(c.name));
        if (it == impl_->ports.end()) {
            SetLastErrorDetail(ERROR_FILE_NOT_FOUND, "no such port");
        } else if (it->second.heldElsewhere || it->second.open) {
            // Serial ports are exclusive whatever the share mode asks.
            SetLastErrorDetail(ERROR_ACCESS_DENIED, "the port is in use by another program");
        } else {
            auto& p = it->second;
            try {
                // The new instance starts from the stored mode, modem lines and DCB, so settings
                // made before a close carry over to the next open.
                p.open = std::make_shared<SimOpenPort>(p.mode, p.modem, p.state);
                h = impl_->handles.Add(p.open);
                p.handle = h;
                impl_->handleNames[h] = it->first;
            } catch (const std::exception& e) {
                SetLastErrorDetail(ERROR_NOT_ENOUGH_MEMORY, e.what());
                p.open = nullptr;
                h = INVALID_HANDLE_VALUE;
            }
        }
    }
    c.handle = h;
    // Saves and restores the error around recording, the same way `Run` does.
    DWORD last = GetLastError();
    std::string detail = LastErrorDetail();
    impl_->Record(c, h != INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) SetLastErrorDetail(last, detail);
    return h;
}

BOOL SimulatedCommDriver::CloseHandle(HANDLE h) {
    Call c;
    c.function = "CloseHandle";
    c.handle = h;
    // `Run` has already found the instance. `Remove` still decides the outcome, so of two closes
    // of one handle only one succeeds.
    return impl_->Run(c, [&](SimOpenPort&) {
        auto port = impl_->handles.Remove(h);
        if (!port) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The core is closed before its timer thread is stopped. The DCB and unread output are
        // then copied into the table, so `State` and `TakeWritten` still work after the close.
        port->core.Close();
        port->Stop();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto name = impl_->handleNames[h];
        impl_->handleNames.erase(h);
        auto& p = impl_->ports[name];
        p.state = port->core.CurrentState();
        auto rest = port->TakeWritten();
        p.written.insert(p.written.end(), rest.begin(), rest.end());
        p.open = nullptr;
        p.handle = INVALID_HANDLE_VALUE;
        return TRUE;
    });
}

BOOL SimulatedCommDriver::GetCommState(HANDLE h, DCB* dcb) {
    Call c;
    c.function = "GetCommState";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.GetState(dcb); });
}

BOOL SimulatedCommDriver::SetCommState(HANDLE h, const DCB* dcb) {
    Call c;
    c.function = "SetCommState";
    c.handle = h;
    // The requested DCB is copied into the record before the call, so the record shows the request
    // even when it is refused. The same holds for the timeouts below.
    if (dcb) c.dcb = *dcb;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.SetState(dcb); });
}

BOOL SimulatedCommDriver::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    Call c;
    c.function = "GetCommTimeouts";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.GetTimeouts(timeouts); });
}

BOOL SimulatedCommDriver::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) {
    Call c;
    c.function = "SetCommTimeouts";
    c.handle = h;
    if (timeouts) c.timeouts = *timeouts;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.SetTimeouts(timeouts); });
}

BOOL SimulatedCommDriver::SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
    Call c;
    c.function = "SetupComm";
    c.handle = h;
    c.inQueue = inQueue;
    c.outQueue = outQueue;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Setup(inQueue, outQueue); });
}

BOOL SimulatedCommDriver::SetCommMask(HANDLE h, DWORD mask) {
    Call c;
    c.function = "SetCommMask";
    c.handle = h;
    c.mask = mask;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.SetMask(mask); });
}

BOOL SimulatedCommDriver::GetCommMask(HANDLE h, DWORD* mask) {
    Call c;
    c.function = "GetCommMask";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.GetMask(mask); });
}

BOOL SimulatedCommDriver::WaitCommEvent(HANDLE h, DWORD* eventMask, OVERLAPPED* overlapped) {
    Call c;
    c.function = "WaitCommEvent";
    c.handle = h;
    c.overlapped = overlapped != nullptr;
    // The `OVERLAPPED` is passed to `Run` too, so an injected failure resets its event, as for
    // `ReadFile` and `WriteFile`.
    return impl_->Run(
        c, [&](SimOpenPort& p) { return p.core.WaitEvent(eventMask, overlapped); }, overlapped);
}

BOOL SimulatedCommDriver::ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read,
                                   OVERLAPPED* overlapped) {
    Call c;
    c.function = "ReadFile";
    c.handle = h;
    c.count = count;
    c.overlapped = overlapped != nullptr;
    return impl_->Run(
        c, [&](SimOpenPort& p) { return p.core.Read(buffer, count, read, overlapped); },
        overlapped);
}

BOOL SimulatedCommDriver::WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written,
                                    OVERLAPPED* overlapped) {
    Call c;
    c.function = "WriteFile";
    c.handle = h;
    c.count = count;
    c.overlapped = overlapped != nullptr;
    // The record keeps a copy of the bytes that were asked to be written; a null buffer records no
    // data.
    if (buffer != nullptr) {
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        c.data.assign(b, b + count);
    }
    return impl_->Run(c, [&](SimOpenPort& p) {
        return p.core.Write(buffer, count, written, overlapped);
    }, overlapped);
}

BOOL SimulatedCommDriver::GetOverlappedResult(HANDLE h, OVERLAPPED* overlapped, DWORD* transferred,
                                              BOOL wait) {
    Call c;
    c.function = "GetOverlappedResult";
    c.handle = h;
    c.overlapped = overlapped != nullptr;
    DWORD error = 0;
    BOOL result;
    // This call is not routed through `Run`: after the injection check it defers to the base
    // `CommDriver` implementation, and only the error code, not the detail, is restored after
    // recording.
    if (impl_->Injected(c.function, &error)) {
        SetLastError(error);
        result = FALSE;
    } else {
        result = CommDriver::GetOverlappedResult(h, overlapped, transferred, wait);
    }
    DWORD last = GetLastError();
    impl_->Record(c, result);
    if (!result) SetLastError(last);
    return result;
}

BOOL SimulatedCommDriver::CancelIo(HANDLE h) {
    Call c;
    c.function = "CancelIo";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Cancel(); });
}

BOOL SimulatedCommDriver::PurgeComm(HANDLE h, DWORD flags) {
    Call c;
    c.function = "PurgeComm";
    c.handle = h;
    c.flags = flags;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Purge(flags); });
}

BOOL SimulatedCommDriver::ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
    Call c;
    c.function = "ClearCommError";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.ClearError(errors, stat); });
}

BOOL SimulatedCommDriver::GetCommModemStatus(HANDLE h, DWORD* modemStatus) {
    Call c;
    c.function = "GetCommModemStatus";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.ModemStatus(modemStatus); });
}

BOOL SimulatedCommDriver::EscapeCommFunction(HANDLE h, DWORD function) {
    Call c;
    c.function = "EscapeCommFunction";
    c.handle = h;
    c.escape = function;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Escape(function); });
}

BOOL SimulatedCommDriver::SetCommBreak(HANDLE h) {
    Call c;
    c.function = "SetCommBreak";
    c.handle = h;
    // Uses the same core path as `EscapeCommFunction`, but is recorded and injected under its own
    // function name.
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Escape(SETBREAK); });
}

BOOL SimulatedCommDriver::ClearCommBreak(HANDLE h) {
    Call c;
    c.function = "ClearCommBreak";
    c.handle = h;
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.Escape(CLRBREAK); });
}

BOOL SimulatedCommDriver::TransmitCommChar(HANDLE h, char ch) {
    Call c;
    c.function = "TransmitCommChar";
    c.handle = h;
    // The character is recorded as one byte of data, so tests can read it from the record the same
    // way as `WriteFile` data.
    c.data = {static_cast<std::uint8_t>(ch)};
    return impl_->Run(c, [&](SimOpenPort& p) { return p.core.TransmitChar(ch); });
}

} // namespace tv::platform
