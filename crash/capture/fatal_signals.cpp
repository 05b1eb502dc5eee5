#include "crash/capture/fatal_signals.h"

#include "crash/capture/fault_capture.h"
#include "crash/capture/fault_handoff.h"
#include "crash/capture/handler_call.h"
#include "crash/capture/signal_safe.h"
#include "crash/capture/thread_table.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tv::crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFatalCount = 5;

struct sigaction g_previous[kFatalCount];
std::atomic<bool> g_installed{false};
pid_t g_installedPid = 0;

// The one fault being handed over, written by the thread that holds the turn. Allocated at install
// and never destroyed with the program's statics: a fault during exit is still caught.
StackScanner* g_scanner = nullptr;
FaultContext* g_faultContext = nullptr;
std::span<const std::uintptr_t> g_scanned;
std::span<const std::uintptr_t> g_creator;
bool g_inMain = false;

// Kernel id of the thread whose fault is being handed over; 0 when none; -1 while the code
// ranges are swapped.
std::atomic<std::int32_t> g_turn{0};
// Threads inside the fatal path; the process ends when the last one is done.
std::atomic<std::int32_t> g_inFlight{0};
// Generations: the hand-over thread calls the handler for every new request and publishes the
// generation it finished.
std::atomic<std::int32_t> g_request{0};
std::atomic<std::int32_t> g_done{0};
std::atomic<bool> g_stopHandover{false};
std::atomic<std::int32_t> g_handoverTid{0};
pthread_t g_handover{};
// Monotonic milliseconds at which the handling gives up; 0 before the first fault.
std::atomic<std::int64_t> g_deadline{0};
std::int64_t g_deadlineSpan = 60000;

AltSignalStack g_mainAltStack;

constinit thread_local bool t_letAbortThrough = false;

void Note(const char* what, int sig) {
    const char* parts[] = {"Crash capture: ", what, " (", SignalName(sig), ")", nullptr};
    signal_safe::WriteLine(parts);
}

// Restores the default action and sends the signal to this thread again: blocked while the handler
// runs, it is delivered on the handler's return, and a fault that was a faulting instruction
// faults again. Either way the process ends as the signal says.
void EndByDefault(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), signal_safe::ThreadId(), sig);
}

bool PastDeadline() {
    std::int64_t d = g_deadline.load(std::memory_order_acquire);
    return d != 0 && signal_safe::NowMs() >= d;
}

std::int64_t UntilDeadline() {
    std::int64_t d = g_deadline.load(std::memory_order_acquire);
    std::int64_t left = d - signal_safe::NowMs();
    return left > 0 ? left : 0;
}

void DeadlineNote(int sig) {
    char ms[24];
    signal_safe::FormatDecimal(g_deadlineSpan, ms);
    const char* parts[] = {"Crash capture: the fault handler did not finish within the handling deadline of ", ms,
                           " ms (", SignalName(sig),
                           "); the process ends without waiting for it (is the handler blocked, e.g. on a lock "
                           "the faulting thread held?)",
                           nullptr};
    signal_safe::WriteLine(parts);
}

void OnFatalSignal(int sig, siginfo_t* info, void* ucv) {
    int savedErrno = errno;
    std::int32_t self = signal_safe::ThreadId();
    if (!g_installed.load(std::memory_order_acquire) || ::getpid() != g_installedPid) {
        // A child forked without the hand-over thread, or a handler left behind: no report.
        EndByDefault(sig);
        errno = savedErrno;
        return;
    }
    const bool onHandover = self == g_handoverTid.load(std::memory_order_acquire);
    if (onHandover && !InFaultHandling() && info->si_code <= 0) {
        // Sent from outside (kill), and the kernel picked the idle hand-over thread, which cannot
        // hand over to itself: the main thread takes it instead.
        ::syscall(SYS_tgkill, ::getpid(), ::getpid(), sig);
        errno = savedErrno;
        return;
    }
    if (onHandover || InFaultHandling()) {
        Note("a fatal signal inside the fault handler; the process ends without handling it", sig);
        EndByDefault(sig);
        errno = savedErrno;
        return;
    }
    if ((sig == SIGABRT && t_letAbortThrough) || CurrentFaultHandler() == nullptr) {
        EndByDefault(sig);
        errno = savedErrno;
        return;
    }

    std::int64_t never = 0;
    g_deadline.compare_exchange_strong(never, signal_safe::NowMs() + g_deadlineSpan, std::memory_order_acq_rel);
    g_inFlight.fetch_add(1, std::memory_order_acq_rel);

    // The first faulting thread wins; the others wait for their turn.
    for (;;) {
        std::int32_t holder = 0;
        if (g_turn.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
            break;
        if (PastDeadline()) {
            DeadlineNote(sig);
            EndByDefault(sig);
            errno = savedErrno;
            return;
        }
        signal_safe::WaitWhile(g_turn, holder, 10);
    }

    const ucontext_t& uc = *static_cast<const ucontext_t*>(ucv);
    CaptureMachineState(uc, *g_faultContext);
    g_faultContext->signalNumber = sig;
    g_faultContext->signalCode = info->si_code;
    // Only a fault the kernel raised has a data address; a sent signal's si_addr is the sender's pid.
    g_faultContext->dataAddress = info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    const RegisteredThread* thread = FindRegisteredThread(self);
    g_faultContext->stack = thread != nullptr ? thread->stack : StackRange{};
    g_creator = thread != nullptr ? thread->CreatorStack() : std::span<const std::uintptr_t>{};
    g_inMain = self == ::getpid();
    g_scanned = g_scanner->Scan(g_faultContext->faultAddress, g_faultContext->stackPointer, g_faultContext->stack.top);

    std::int32_t generation = g_request.load(std::memory_order_relaxed) + 1;
    g_request.store(generation, std::memory_order_release);
    signal_safe::WakeAll(g_request);
    for (;;) {
        std::int32_t done = g_done.load(std::memory_order_acquire);
        if (done == generation)
            break;
        if (PastDeadline()) {
            DeadlineNote(sig);
            EndByDefault(sig);
            errno = savedErrno;
            return;
        }
        signal_safe::WaitWhile(g_done, done, UntilDeadline());
    }
    g_turn.store(0, std::memory_order_release);
    signal_safe::WakeAll(g_turn);

    // Threads that faulted meanwhile are handled before the process ends.
    g_inFlight.fetch_sub(1, std::memory_order_acq_rel);
    for (;;) {
        std::int32_t others = g_inFlight.load(std::memory_order_acquire);
        if (others == 0 || PastDeadline())
            break;
        signal_safe::WaitWhile(g_inFlight, others, 10);
    }
    EndByDefault(sig);
    errno = savedErrno;
}

void* HandoverMain(void*) {
    ::pthread_setname_np(::pthread_self(), "crash-handover");
    g_handoverTid.store(signal_safe::ThreadId(), std::memory_order_release);
    std::int32_t seen = g_request.load(std::memory_order_acquire);
    for (;;) {
        std::int32_t now = g_request.load(std::memory_order_acquire);
        if (g_stopHandover.load(std::memory_order_acquire))
            break;
        if (now == seen) {
            signal_safe::WaitWhile(g_request, seen, -1);
            continue;
        }
        seen = now;
        InterceptedFault fault;
        fault.source = FaultSource::FatalSignal;
        fault.context = g_faultContext;
        fault.scannedStack = g_scanned;
        fault.creatorStack = g_creator;
        fault.inMainThread = g_inMain;
        CallFaultHandler(CurrentFaultHandler(), fault);
        g_done.store(seen, std::memory_order_release);
        signal_safe::WakeAll(g_done);
    }
    return nullptr;
}

void DropScanner() {
    delete g_scanner;
    g_scanner = nullptr;
}

// Runs every routine the signal path calls once, so that none of them meets first-time lazy
// binding inside a handler.
void WarmUpSignalPath() {
    std::atomic<std::int32_t> word{1};
    signal_safe::WakeAll(word);
    signal_safe::WaitWhile(word, 0, 0);
    (void)signal_safe::NowMs();
    (void)signal_safe::ThreadId();
    (void)::getpid();
    struct sigaction current {};
    ::sigaction(SIGSEGV, nullptr, &current);
    ::syscall(SYS_tgkill, ::getpid(), signal_safe::ThreadId(), 0);
    ucontext_t uc;
    ::getcontext(&uc);
    FaultContext probe;
    CaptureMachineState(uc, probe);
    (void)FindRegisteredThread(signal_safe::ThreadId());
    (void)g_scanner->Scan(0, probe.stackPointer, 0);
}

} // namespace

int FatalSignalIndex(int signalNumber) noexcept {
    for (int i = 0; i < kFatalCount; ++i)
        if (kFatalSignals[i] == signalNumber)
            return i;
    return -1;
}

void LetNextAbortThrough() noexcept {
    t_letAbortThrough = true;
}

bool InstallFatalSignals(const std::vector<CodeRange>& codeRanges, std::int64_t deadlineMs, std::string& error) {
    if (g_installed.load())
        UninstallFatalSignals();
    g_scanner = new StackScanner(codeRanges);
    if (g_faultContext == nullptr)
        g_faultContext = new FaultContext;
    g_deadlineSpan = deadlineMs > 0 ? deadlineMs : 1;
    g_deadline.store(0);
    g_installedPid = ::getpid();
    if (!InstallAltSignalStack(g_mainAltStack)) {
        error = std::string("no memory for the main thread's alternate signal stack: ") + std::strerror(errno);
        DropScanner();
        return false;
    }
    g_stopHandover.store(false);
    g_handoverTid.store(0);
    int rc = ::pthread_create(&g_handover, nullptr, HandoverMain, nullptr);
    if (rc != 0) {
        error = std::string("cannot start the hand-over thread: ") + std::strerror(rc);
        RemoveAltSignalStack(g_mainAltStack);
        DropScanner();
        return false;
    }
    while (g_handoverTid.load(std::memory_order_acquire) == 0)
        ::sched_yield();
    WarmUpSignalPath();

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kFatalCount; ++i)
        ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    g_installed.store(true, std::memory_order_release);
    return true;
}

void UninstallFatalSignals() {
    if (!g_installed.exchange(false))
        return;
    for (int i = 0; i < kFatalCount; ++i)
        ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    g_stopHandover.store(true, std::memory_order_release);
    g_request.fetch_add(1, std::memory_order_acq_rel);
    signal_safe::WakeAll(g_request);
    ::pthread_join(g_handover, nullptr);
    g_handoverTid.store(0);
    RemoveAltSignalStack(g_mainAltStack);
    DropScanner();
}

void SetFatalSignalCodeRanges(const std::vector<CodeRange>& codeRanges) {
    if (g_scanner == nullptr)
        return;
    // Take the turn as a faulting thread would, so that no scan runs on half-copied ranges.
    for (;;) {
        std::int32_t holder = 0;
        if (g_turn.compare_exchange_strong(holder, -1, std::memory_order_acq_rel))
            break;
        signal_safe::WaitWhile(g_turn, holder, 10);
    }
    g_scanner->SetCodeRanges(codeRanges);
    g_turn.store(0, std::memory_order_release);
    signal_safe::WakeAll(g_turn);
}

void ExtendFatalSignalDeadline(std::chrono::milliseconds span) noexcept {
    std::int64_t d = g_deadline.load(std::memory_order_acquire);
    if (d != 0)
        g_deadline.compare_exchange_strong(d, signal_safe::NowMs() + static_cast<std::int64_t>(span.count()),
                                           std::memory_order_acq_rel);
}

} // namespace tv::crash
