/*
 * Runs the freeze watchdog: a thread that posts probes, times the watched thread's silence and,
 * past the timeout, takes its context through a real-time signal. The hand-over lives in
 * file-scope state, with one watchdog per process held by g_active. Report sets kRequested and
 * sends the signal; the handler claims it with kCapturing, fills g_context and g_scanned,
 * publishes kCaptured and parks. Report then calls the fault handler and sets kReleased, or the
 * handler releases itself at the hold limit. A request not taken within captureWait goes back to
 * kIdle.
 */
#include "crash/capture/freeze_watchdog.h"

#include "crash/capture/fault_handoff.h"
#include "crash/capture/handler_call.h"
#include "crash/capture/signal_safe.h"
#include "crash/capture/thread_table.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace tv::crash {
namespace {

// The capture hand-shake between the watchdog and the watched thread's signal handler.
enum CaptureState : std::int32_t {
    kIdle = 0,
    kRequested = 1, // signal sent, handler not yet in
    kCapturing = 2, // handler in, capturing
    kCaptured = 3,  // context ready; the handler waits
    kReleased = 4,  // the watchdog is done with it; the handler returns
};

// Each transition is a compare-exchange from one expected state, so the watchdog giving up and the
// handler entering late cannot both win.
std::atomic<std::int32_t> g_state{kIdle};
std::atomic<FreezeWatchdog*> g_active{nullptr};
std::int32_t g_watchedTid = 0;
StackRange g_watchedStack;
std::unique_ptr<StackScanner> g_scanner;
FaultContext g_context;
std::span<const std::uintptr_t> g_scanned;
struct sigaction g_previousAction;
std::int64_t g_holdLimitMs = 5000;

void OnCaptureSignal(int, siginfo_t*, void* ucv) {
    int savedErrno = errno;
    std::int32_t requested = kRequested;
    // The thread check keeps a capture signal that reaches any other thread from claiming the
    // capture; the exchange fails when the watchdog already gave up and set kIdle.
    if (signal_safe::ThreadId() != g_watchedTid ||
        !g_state.compare_exchange_strong(requested, kCapturing, std::memory_order_acq_rel)) {
        errno = savedErrno;
        return; // late or stray: the watchdog gave up on this one
    }
    CaptureMachineState(*static_cast<const ucontext_t*>(ucv), g_context);
    // Only the machine state is wanted: the signal that took it is not a fault, so the signal
    // fields are cleared.
    g_context.signalNumber = 0;
    g_context.signalCode = 0;
    g_context.dataAddress = 0;
    g_context.stack = g_watchedStack;
    g_scanned = g_scanner->Scan(g_context.faultAddress, g_context.stackPointer, g_watchedStack.top);
    g_state.store(kCaptured, std::memory_order_release);
    signal_safe::WakeAll(g_state);
    // Stay here, with the frozen stack intact, until the report is made or the hold limit passes.
    const std::int64_t letGoAt = signal_safe::NowMs() + g_holdLimitMs;
    for (;;) {
        if (g_state.load(std::memory_order_acquire) != kCaptured)
            break;
        std::int64_t left = letGoAt - signal_safe::NowMs();
        std::int32_t captured = kCaptured;
        // Releases itself only while still kCaptured; if Report set kReleased meanwhile, the
        // exchange fails and the next load ends the loop.
        if (left <= 0 && g_state.compare_exchange_strong(captured, kReleased, std::memory_order_acq_rel))
            break;
        signal_safe::WaitWhile(g_state, kCaptured, left > 0 ? left : 1);
    }
    errno = savedErrno;
}

} // namespace

int FreezeWatchdog::CaptureSignal() noexcept {
    return SIGRTMIN + 3;
}

FreezeWatchdog::~FreezeWatchdog() {
    Stop();
}

void FreezeWatchdog::Start(FreezeWatchdogOptions options) {
    if (Running())
        Stop();
    FreezeWatchdog* none = nullptr;
    // Claims the single receiver slot before touching any shared state, so a second watchdog fails
    // without disturbing the first.
    if (!g_active.compare_exchange_strong(none, this))
        throw std::logic_error("Crash capture: a freeze watchdog already runs in this process");
    options_ = std::move(options);
    if (options_.probeInterval <= std::chrono::milliseconds::zero())
        options_.probeInterval = std::chrono::milliseconds(50);
    watched_ = ::pthread_self();
    watchedTid_ = signal_safe::ThreadId();
    const RegisteredThread* known = FindRegisteredThread(watchedTid_);
    g_watchedTid = watchedTid_;
    g_watchedStack = known != nullptr ? known->stack : CurrentThreadStack();
    g_scanner = std::make_unique<StackScanner>(options_.codeRanges);
    // A zero or negative hold limit becomes 1 ms, so the handler lets the thread go almost at
    // once.
    g_holdLimitMs = options_.holdLimit.count() > 0 ? static_cast<std::int64_t>(options_.holdLimit.count()) : 1;
    g_state.store(kIdle);

    struct sigaction sa {};
    sa.sa_sigaction = OnCaptureSignal;
    // SA_RESTART: the watched thread's interrupted calls go on as if nothing happened.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(CaptureSignal(), &sa, &g_previousAction);
    {
        std::lock_guard lock(lock_);
        stop_ = false;
        answered_ = false;
        reports_ = 0;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        ::sigaction(CaptureSignal(), &g_previousAction, nullptr);
        g_scanner.reset();
        g_active.store(nullptr);
        throw std::runtime_error(std::string("Crash capture: cannot start the freeze watchdog: ") + e.what());
    }
}

void FreezeWatchdog::Stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::sigaction(CaptureSignal(), &g_previousAction, nullptr);
    g_scanner.reset();
    g_active.store(nullptr);
}

void FreezeWatchdog::Answer() {
    {
        std::lock_guard lock(lock_);
        answered_ = true;
    }
    wake_.notify_all();
}

std::size_t FreezeWatchdog::Reports() const {
    std::lock_guard lock(lock_);
    return reports_;
}

void FreezeWatchdog::Run() {
    ::pthread_setname_np(::pthread_self(), "freeze-watchdog");
    using Clock = std::chrono::steady_clock;
    const auto interval = options_.probeInterval;
    std::unique_lock lock(lock_);
    while (!stop_) {
        // Cleared before posting, so only an answer arriving after this point ends the wait,
        // whether it answers this probe or a late earlier one.
        answered_ = false;
        lock.unlock();
        if (options_.postProbe)
            options_.postProbe();
        lock.lock();
        const auto posted = Clock::now();
        bool reported = false;
        // Wait for the answer, one interval at a time; the silence is the time since the probe.
        while (!stop_ && !answered_) {
            wake_.wait_for(lock, interval, [this] { return stop_ || answered_; });
            if (stop_ || answered_)
                break;
            // reported allows one report per probe: with a 60000 ms timeout and a 50 ms interval,
            // the check at about 60000 ms reports, and later intervals only keep waiting for the
            // answer.
            if (!reported && Clock::now() - posted >= options_.timeout) {
                reported = true;
                lock.unlock();
                Report();
                lock.lock();
            }
        }
        if (stop_)
            break;
        // Answered: the loop is alive; look again a little later.
        wake_.wait_for(lock, 5 * interval, [this] { return stop_; });
    }
}

void FreezeWatchdog::Report() {
    g_state.store(kRequested, std::memory_order_release);
    if (::pthread_kill(watched_, CaptureSignal()) != 0) {
        g_state.store(kIdle, std::memory_order_release);
        return;
    }
    const std::int64_t giveUpAt = signal_safe::NowMs() + static_cast<std::int64_t>(options_.captureWait.count());
    for (;;) {
        std::int32_t state = g_state.load(std::memory_order_acquire);
        if (state == kCaptured)
            break;
        std::int64_t left = giveUpAt - signal_safe::NowMs();
        // Only a request still unclaimed is cancelled; once the handler is in (kCapturing), the
        // watchdog keeps waiting for kCaptured, 10 ms at a time after the deadline.
        if (state == kRequested && left <= 0) {
            std::int32_t requested = kRequested;
            if (g_state.compare_exchange_strong(requested, kIdle, std::memory_order_acq_rel)) {
                const char* parts[] = {"Crash capture: the frozen thread did not take the capture signal; "
                                       "no freeze report this time",
                                       nullptr};
                signal_safe::WriteLine(parts);
                return;
            }
            continue; // it came in just now
        }
        signal_safe::WaitWhile(g_state, state, left > 0 ? left : 10);
    }
    InterceptedFault fault;
    fault.source = FaultSource::Freeze;
    fault.context = &g_context;
    fault.scannedStack = g_scanned;
    fault.creatorStack = {};
    // The main thread's kernel id equals the process id, which is how the GUI thread is
    // recognised.
    fault.inMainThread = watchedTid_ == ::getpid();
    CallFaultHandler(CurrentFaultHandler(), fault);
    {
        std::lock_guard lock(lock_);
        ++reports_;
    }
    // Set only after the handler returns, so the frozen stack stays intact while it runs; the wake
    // lets the watched thread go on.
    g_state.store(kReleased, std::memory_order_release);
    signal_safe::WakeAll(g_state);
}

} // namespace tv::crash
