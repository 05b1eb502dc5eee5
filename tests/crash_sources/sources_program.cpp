// The fault-source test program: arms the capture, makes one fault of the kind named on the
// command line, and prints what reached its fault handler, one line per call:
//   FAULT source=<n> signal=<n> tid=<n> main=<0|1> addr=<hex> data=<hex> frames=<n> callsite=<0|1>
//         infn=<0|1> creator=<0|1> allocs=<n> latency_us=<n> class=<text> message=<text>
// callsite: the scan holds the call that led into the faulting function (its caller's call);
// infn: the fault address or a scanned entry lies in the faulting function; creator: the creator
// stack holds the call that started the thread; allocs: allocations made from the fault to the
// handler's entry (-1 when not counted: sanitizer builds bring their own allocator).
//
// Options: --decline (the handler returns true), --handler-throws, --handler-faults (a null read
//          in the handler), --handler-slow (1.5 s), --extend-deadline (by 5 s, from the handler),
//          --deadline <ms>,
//          --freeze-ms <ms> (freeze timeout; default 600).
#include "crash/capture/fault_capture.h"
#include "crash/capture/fault_handoff.h"
#include "crash/capture/freeze_probe_qt.h"
#include "crash/capture/freeze_watchdog.h"

#include <QCoreApplication>
#include <QTimer>

#include <dirent.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOURCES_SANITIZED 1
#else
#define SOURCES_SANITIZED 0
#endif

namespace {

using tv::crash::CodeRange;

// ---- allocation counting (plain builds): the C library's allocator behind a counter and a gate
std::atomic<long> g_allocs{0};
std::atomic<long> g_allocsAtFault{-1};
// While engaged, allocations of every thread but the holder wait: another thread holds the
// allocator's lock.
std::atomic<bool> g_allocatorLocked{false};
std::atomic<pthread_t> g_allocatorHolder{};

std::atomic<std::int64_t> g_faultAtNs{0};
// Atomics: two threads may fault at once.
std::atomic<std::uintptr_t> g_expectedReturn{0}; // return address into the faulting function's caller
std::atomic<std::uintptr_t> g_faultFunction{0};  // start of the faulting function
std::atomic<std::uintptr_t> g_creatorFunction{0}; // start of the function that started the thread
constexpr std::uintptr_t kFunctionSpan = 2048;
bool g_decline = false;
bool g_handlerThrows = false;
bool g_handlerFaults = false;
bool g_handlerSlow = false;
bool g_extendDeadline = false;
// Sanitizer builds keep their own allocator: there the handler blocks on this lock instead, held
// by another thread the same way.
std::mutex g_heldLock;
bool g_handlerBlocks = false;
bool g_handlerLingers = false;
void* volatile g_kept = nullptr;
std::mutex g_printLock;
// Held by the frozen thread in the freeze-holding scenario; the handler waits for it.
std::mutex g_frozenLock;
bool g_freezeHolds = false;

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;
volatile int g_never = -1;

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void MarkFault(std::uintptr_t function, void* returnAddress) {
    g_faultFunction = function;
    g_expectedReturn = reinterpret_cast<std::uintptr_t>(returnAddress);
    g_allocsAtFault.store(SOURCES_SANITIZED ? -1 : g_allocs.load());
    g_faultAtNs.store(NowNs());
}

// The probe allocates (a queued call) and is no part of the capture path: during a freeze, count
// from the last probe on.
void RestartAllocationCount() {
    if (g_allocsAtFault.load() >= 0)
        g_allocsAtFault.store(g_allocs.load());
}

bool InFunction(std::uintptr_t address, std::uintptr_t function) {
    return function != 0 && address >= function && address < function + kFunctionSpan;
}

__attribute__((noinline, no_sanitize("undefined"))) void FaultInHandler() {
    g_sink = *g_null;
}

bool TestHandler(const tv::crash::InterceptedFault& fault) {
    long allocs = g_allocsAtFault.load() < 0 ? -1 : g_allocs.load() - g_allocsAtFault.load();
    std::int64_t latencyUs = (NowNs() - g_faultAtNs.load()) / 1000;
    const std::uintptr_t expectedReturn = g_expectedReturn.load(), function = g_faultFunction.load();
    bool callsite = false, infn = InFunction(fault.context->faultAddress, function), creator = false;
    for (std::uintptr_t e : fault.scannedStack) {
        if (expectedReturn > e && expectedReturn - e <= 9)
            callsite = true;
        if (InFunction(e, function))
            infn = true;
    }
    for (std::uintptr_t e : fault.creatorStack)
        if (InFunction(e, g_creatorFunction.load()))
            creator = true;
    if (g_handlerSlow) {
        // A report that takes longer than the deadline but says it is getting on.
        if (g_extendDeadline)
            tv::crash::ExtendFatalSignalDeadline(std::chrono::milliseconds(5000));
        usleep(1500000);
    }
    if (g_handlerBlocks) {
        // What a report does first: allocate (plain builds: blocks on the allocator's lock).
        g_kept = std::malloc(64);
        if (SOURCES_SANITIZED) {
            std::lock_guard wait(g_heldLock);
        }
    }
    if (g_freezeHolds && fault.source == tv::crash::FaultSource::Freeze) {
        std::lock_guard wait(g_frozenLock);
    }
    if (g_handlerLingers) {
        // The first report takes a while, long enough for the other thread's fault to arrive
        // while it is handled: "at once" as the capture sees it.
        static std::atomic<bool> first{true};
        if (first.exchange(false))
            usleep(200000);
    }
    if (g_handlerFaults)
        FaultInHandler();
    if (g_handlerThrows)
        throw std::runtime_error("the test handler failed on purpose");
    {
        // Straight to the descriptor: the faulting thread may hold stdout's lock.
        std::lock_guard lock(g_printLock);
        char line[1024];
        int n = std::snprintf(line, sizeof line,
                              "FAULT source=%d signal=%d tid=%d main=%d addr=%" PRIxPTR " data=%" PRIxPTR
                              " frames=%zu callsite=%d infn=%d creator=%d allocs=%ld latency_us=%" PRId64
                              " class=%s message=%s\n",
                              static_cast<int>(fault.source), fault.context->signalNumber,
                              static_cast<int>(fault.context->threadId), fault.inMainThread ? 1 : 0,
                              fault.context->faultAddress, fault.context->dataAddress, fault.scannedStack.size(),
                              callsite ? 1 : 0, infn ? 1 : 0, creator ? 1 : 0, allocs, latencyUs,
                              fault.context->exceptionClass.c_str(), fault.context->message.c_str());
        if (n > 0)
            (void)!write(STDOUT_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    }
    return g_decline;
}

std::vector<CodeRange> OwnCodeRanges() {
    std::vector<CodeRange> ranges;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* out = static_cast<std::vector<CodeRange>*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
                    out->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
            }
            return 0;
        },
        &ranges);
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
    return ranges;
}


} // namespace

// ---- the faulting functions: noinline, each called from a function of its own
extern "C" {
// The faults are meant: the undefined-behaviour checks must let them reach the processor.
__attribute__((noinline, no_sanitize("undefined"))) void NullRead() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&NullRead), __builtin_return_address(0));
    g_sink = *g_null;
}

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&DivideByZero), __builtin_return_address(0));
    g_sink = 7 / g_zero;
}

__attribute__((noinline)) void IllegalInstruction() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&IllegalInstruction), __builtin_return_address(0));
    __builtin_trap();
}

// A file mapping past the file's end: the page exists, its bytes do not.
volatile char* g_pastEnd = nullptr;

__attribute__((noinline)) void BusError() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&BusError), __builtin_return_address(0));
    g_sink = *g_pastEnd;
}

__attribute__((noinline)) void AbortHere() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&AbortHere), __builtin_return_address(0));
    std::abort();
}

__attribute__((noinline)) void TerminateHere() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&TerminateHere), __builtin_return_address(0));
    std::terminate();
}

__attribute__((noinline)) int Overflow(int n) {
    volatile char pad[512];
    pad[n % 512] = static_cast<char>(n);
    if (n == 0)
        MarkFault(reinterpret_cast<std::uintptr_t>(&Overflow), nullptr);
    g_faultAtNs.store(NowNs(), std::memory_order_relaxed); // the fault comes at the next level
    if (n == g_never)
        return 0;
    return Overflow(n + 1) + pad[0];
}

__attribute__((noinline)) void Thrower() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&Thrower), __builtin_return_address(0));
    throw std::runtime_error("thrown on purpose");
}

// The throw happens inside the C++ library (std::vector::at), not in the program's own code.
__attribute__((noinline)) void LibraryThrower() {
    MarkFault(reinterpret_cast<std::uintptr_t>(&LibraryThrower), __builtin_return_address(0));
    std::vector<int> none;
    g_sink = none.at(static_cast<std::size_t>(g_sink) + 3);
}

__attribute__((noinline)) void Freeze(int ms) {
    MarkFault(reinterpret_cast<std::uintptr_t>(&Freeze), __builtin_return_address(0));
    std::unique_lock<std::mutex> held(g_frozenLock, std::defer_lock);
    if (g_freezeHolds)
        held.lock();
    // Blocked in a call, as a frozen GUI thread usually is; the capture signal does not cut it short.
    std::int64_t until = NowNs() + static_cast<std::int64_t>(ms) * 1000000;
    for (std::int64_t now = NowNs(); now < until; now = NowNs()) {
        timespec ts{static_cast<time_t>((until - now) / 1000000000), static_cast<long>((until - now) % 1000000000)};
        nanosleep(&ts, nullptr);
    }
}
}

namespace {

__attribute__((noinline)) void CallFaulting(void (*fn)()) {
    fn();
    g_sink = g_sink + 1;
}

// Runs after every static object of the program (and of the capture) is destroyed.
bool g_faultAtExit = false;
__attribute__((destructor)) void FaultAtExit() {
    if (g_faultAtExit)
        CallFaulting(&NullRead);
}

// A thread started through the thread hook, both ways a program starts them.
__attribute__((noinline)) void RunInThread(void (*fn)(), std::size_t stackSize) {
    g_creatorFunction = reinterpret_cast<std::uintptr_t>(&RunInThread);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize);
    pthread_t t;
    auto start = [](void* arg) -> void* {
        CallFaulting(reinterpret_cast<void (*)()>(arg));
        return nullptr;
    };
    if (pthread_create(&t, &attr, start, reinterpret_cast<void*>(fn)) != 0)
        std::abort();
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    g_sink = g_sink + 1;
}

__attribute__((noinline)) void RunInStdThread(void (*fn)()) {
    g_creatorFunction = reinterpret_cast<std::uintptr_t>(&RunInStdThread);
    std::thread t([fn] { CallFaulting(fn); });
    t.join();
    g_sink = g_sink + 1;
}

void OverflowFromZero() {
    Overflow(0);
}

// Two threads fault at the same moment.
void TwoAtOnce() {
    g_handlerLingers = true;
    std::atomic<int> ready{0};
    auto body = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        CallFaulting(&NullRead);
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
}

// Another thread takes the allocator's lock and keeps it; then the main thread faults, and the
// handler's first allocation blocks.
void FaultWhileAllocatorLocked() {
    std::atomic<bool> holding{false};
    g_handlerBlocks = true;
    std::thread holder([&holding] {
        if (SOURCES_SANITIZED)
            g_heldLock.lock();
        g_allocatorHolder.store(pthread_self());
        g_allocatorLocked.store(!SOURCES_SANITIZED);
        holding.store(true);
        for (;;)
            pause();
    });
    while (!holding.load()) {
    }
    CallFaulting(&NullRead);
    holder.join();
}

// The GUI thread's event loop, reduced to what the watchdog sees: a queue of calls it runs.
struct EventLoop {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    void Post(std::function<void()> call) {
        std::lock_guard g(lock);
        queue.push_back(std::move(call));
    }
    void RunFor(int ms, const std::function<void(int)>& atTick) {
        for (int tick = 0; tick * 10 < ms; ++tick) {
            std::deque<std::function<void()>> ready;
            {
                std::lock_guard g(lock);
                ready.swap(queue);
            }
            for (auto& call : ready)
                call();
            atTick(tick);
            usleep(10000);
        }
    }
};

int RunFreeze(int timeoutMs, const std::vector<int>& freezesMs, int holdLimitMs = 5000) {
    EventLoop loop;
    tv::crash::FreezeWatchdog watchdog;
    tv::crash::FreezeWatchdogOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    options.holdLimit = std::chrono::milliseconds(holdLimitMs);
    options.codeRanges = OwnCodeRanges();
    options.postProbe = [&loop, &watchdog] {
        loop.Post([&watchdog] { watchdog.Answer(); });
        RestartAllocationCount();
    };
    watchdog.Start(options);
    // Each freeze after 300 ms of answering; the thread answers between freezes.
    std::size_t next = 0;
    loop.RunFor(300 + static_cast<int>(freezesMs.size()) * 400 + 300, [&](int tick) {
        if (next < freezesMs.size() && tick == 30 + static_cast<int>(next) * 40) {
            Freeze(freezesMs[next]);
            std::printf("THAWED %zu\n", next);
            std::fflush(stdout);
            ++next;
        }
    });
    watchdog.Stop();
    std::printf("REPORTS %zu\n", watchdog.Reports());
    return 0;
}

// The same with a Qt event loop and the watchdog's Qt probe: the GUI thread freezes inside a timer's
// slot, then thaws and goes on handling events.
int RunQtFreeze(int argc, char** argv, int timeoutMs) {
    QCoreApplication app(argc, argv);
    tv::crash::FreezeWatchdog watchdog;
    tv::crash::FreezeWatchdogOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    options.codeRanges = OwnCodeRanges();
    options.postProbe = [probe = tv::crash::EventLoopProbe(watchdog, &app)] {
        probe();
        RestartAllocationCount();
    };
    watchdog.Start(options);
    int ticksAfterThaw = 0;
    QTimer::singleShot(300, &app, [timeoutMs] {
        Freeze(timeoutMs * 2);
        std::printf("THAWED 0\n");
        std::fflush(stdout);
    });
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&ticksAfterThaw] { ++ticksAfterThaw; });
    ticker.start(50);
    QTimer::singleShot(300 + timeoutMs * 2 + 1000, &app, [&app] { app.quit(); });
    app.exec();
    watchdog.Stop();
    std::printf("REPORTS %zu\nTICKS %d\n", watchdog.Reports(), ticksAfterThaw);
    return 0;
}

void SignalThreadNamed(const char* name, int sig) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (dirent* entry = readdir(tasks)) {
        int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        char path[64], comm[32] = {};
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr)
            continue;
        bool match = std::fgets(comm, sizeof comm, f) != nullptr && std::strncmp(comm, name, std::strlen(name)) == 0;
        std::fclose(f);
        if (match)
            syscall(SYS_tgkill, getpid(), tid, sig);
    }
    closedir(tasks);
}

} // namespace

#if !SOURCES_SANITIZED
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

static void CountAndWait() {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (g_allocatorLocked.load(std::memory_order_relaxed) && !pthread_equal(g_allocatorHolder.load(), pthread_self()))
        for (;;)
            pause();
}
void* malloc(std::size_t n) {
    CountAndWait();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
    CountAndWait();
    return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
    CountAndWait();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
    CountAndWait();
    return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
    CountAndWait();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
    CountAndWait();
    *out = __libc_memalign(a, n);
    return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCENARIO [--decline] [--handler-throws] [--deadline ms] [--freeze-ms ms]\n",
                     argv[0]);
        return 2;
    }
    std::string scenario = argv[1];
    long deadlineMs = 20000;
    int freezeMs = 600;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--decline")
            g_decline = true;
        else if (a == "--handler-throws")
            g_handlerThrows = true;
        else if (a == "--handler-faults")
            g_handlerFaults = true;
        else if (a == "--handler-slow")
            g_handlerSlow = true;
        else if (a == "--extend-deadline")
            g_extendDeadline = true;
        else if (a == "--deadline" && i + 1 < argc)
            deadlineMs = std::atol(argv[++i]);
        else if (a == "--freeze-ms" && i + 1 < argc)
            freezeMs = std::atoi(argv[++i]);
    }
    std::printf("READY %s\n", scenario.c_str()); // stdout's buffer exists before any fault
    std::fflush(stdout);
    tv::crash::SetFaultHandler(&TestHandler);
    tv::crash::FaultCaptureSetup setup;
    setup.codeRanges = OwnCodeRanges();
    setup.handlingDeadline = std::chrono::milliseconds(deadlineMs);
    tv::crash::ArmFaultCapture(setup);

    if (scenario == "segv")
        CallFaulting(&NullRead);
    else if (scenario == "fpe")
        CallFaulting(&DivideByZero);
    else if (scenario == "segv-at-exit")
        g_faultAtExit = true; // the fault comes after main, while statics are torn down
    else if (scenario == "ill")
        CallFaulting(&IllegalInstruction);
    else if (scenario == "bus") {
        FILE* empty = std::tmpfile();
        void* page = empty != nullptr ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0) : MAP_FAILED;
        if (page == MAP_FAILED)
            return 3;
        g_pastEnd = static_cast<volatile char*>(page);
        CallFaulting(&BusError);
    } else if (scenario == "abort")
        CallFaulting(&AbortHere);
    else if (scenario == "terminate")
        CallFaulting(&TerminateHere);
    else if (scenario == "overflow")
        Overflow(0);
    else if (scenario == "segv-thread")
        RunInThread(&NullRead, 0);
    else if (scenario == "overflow-thread")
        RunInThread(&OverflowFromZero, 512 * 1024);
    else if (scenario == "uncaught")
        CallFaulting(&Thrower);
    else if (scenario == "throw-thread")
        RunInThread(&Thrower, 0);
    else if (scenario == "throw-library-thread")
        RunInThread(&LibraryThrower, 0);
    else if (scenario == "throw-std-thread")
        RunInStdThread(&Thrower);
    else if (scenario == "two-at-once")
        TwoAtOnce();
    else if (scenario == "allocator-locked")
        FaultWhileAllocatorLocked();
    else if (scenario == "freeze")
        return RunFreeze(freezeMs, {freezeMs * 2});
    else if (scenario == "idle" || scenario == "kill-handover") {
        // Waits for a signal from outside; or sends one to the hand-over thread, as kill(1) may
        // when the kernel picks that thread.
        MarkFault(0, nullptr);
        if (scenario == "kill-handover")
            SignalThreadNamed("crash-handover", SIGSEGV);
        std::printf("WAITING\n");
        std::fflush(stdout);
        for (;;)
            pause();
    } else if (scenario == "freeze-qt")
        return RunQtFreeze(argc, argv, freezeMs);
    else if (scenario == "freeze-holding") {
        g_freezeHolds = true;
        return RunFreeze(freezeMs, {freezeMs * 3}, freezeMs / 2);
    } else if (scenario == "freeze-short")
        return RunFreeze(freezeMs, {freezeMs * 6 / 10, freezeMs * 6 / 10});
    else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    std::printf("AFTER %s\n", scenario.c_str());
    if (!g_faultAtExit) // else still armed while the statics are torn down
        tv::crash::DisarmFaultCapture();
    return 0;
}
