/*
 * Takes real stacks for the call-stack tests by running the program's own functions a few levels
 * deep and stopping them in one of three ways: a fatal signal caught on an alternate stack,
 * SIGUSR1 sent to a spinning worker, or the thread capturing itself in Checkpoint. Run resets the
 * shared globals, points g_scanner at a scanner built from the module list's code ranges, and
 * dispatches on the scenario. Whichever handler or checkpoint fires fills g_context and copies the
 * scan into fixed globals. Run then assembles the Capture from those globals, so each call must
 * finish before the next starts.
 */
#include "tests/crash_capture/crash_scenarios.h"

#include "crash/capture/stack_scan.h"
#include "crash/options/fault_container.h"
#include "crash/resolve/debug_info.h"
#include "crash/resolve/debug_info_builder.h"

#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace crashtest {

// These must match the qualified names the resolver gives LevelOne, Stepper::LevelTwo and
// LevelThree, and kOwnFrameCount must equal the array's length.
const char* const kOwnFrames[] = {"crashtest::LevelOne", "crashtest::Stepper::LevelTwo", "crashtest::LevelThree"};
const std::size_t kOwnFrameCount = 3;

namespace {

// What the handler works with: all of it exists before the fault.
tv::crash::StackScanner* g_scanner = nullptr;
tv::crash::FaultContext g_context;
tv::crash::StackRange g_stack;
// Fixed storage sized from kStackScanLimit, so the handler can hand over its result without
// allocating.
std::uintptr_t g_result[1 + 2 * (tv::crash::kStackScanLimit / 8)];
std::size_t g_resultCount = 0;
sigjmp_buf g_jump;
std::atomic<bool> g_captured{false};
// Plain ints with atomic builtins: these stay inline even without optimisation, so the spinning
// thread is stopped in Spin itself.
int g_release = 0;
int g_spinning = 0;
// Levels of the deep recursion: two successive levels' locals give the size of one level.
std::uintptr_t g_levelAt[2] = {0, 0};
// A page that is mapped without access: writing to it faults like a wild pointer would.
volatile int* volatile g_noAccess = static_cast<volatile int*>(
    mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
volatile int g_sink = 0;
volatile int g_never = -1; // the overflow's end that never comes

void ScanInHandler() {
    // Scans from the faulting (or current) stack pointer up to the top of the stack taken earlier
    // by the same thread; g_stack must already be set.
    auto found = g_scanner->Scan(g_context.faultAddress, g_context.stackPointer, g_stack.top);
    std::memcpy(g_result, found.data(), found.size() * sizeof(std::uintptr_t));
    g_resultCount = found.size();
}

// Used for SIGSEGV only; after the capture and scan it jumps back to the sigsetjmp in Run or
// WorkerMain, whose nonzero return skips the rest of the faulting call.
void FatalHandler(int sig, siginfo_t* info, void* ucv) {
    tv::crash::CaptureMachineState(*static_cast<ucontext_t*>(ucv), g_context);
    g_context.signalNumber = sig;
    g_context.signalCode = info->si_code;
    g_context.dataAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
    ScanInHandler();
    siglongjmp(g_jump, 1);
}

// Returns normally, so the worker keeps spinning; g_captured tells the main thread that g_context
// is complete and the worker may be released.
void StopHandler(int sig, siginfo_t* info, void* ucv) {
    tv::crash::CaptureMachineState(*static_cast<ucontext_t*>(ucv), g_context);
    g_context.signalNumber = sig;
    g_context.signalCode = info->si_code;
    ScanInHandler();
    g_captured.store(true);
}

// Each thread that may take a signal needs an alternate stack of its own; an overflowed stack
// cannot run the handler.
struct AltStack {
    // 256 KiB, so the handler and the scan have room even when the thread's own stack is
    // exhausted.
    std::unique_ptr<char[]> memory;
    AltStack() : memory(new char[256 * 1024]) {
        stack_t ss{};
        ss.ss_sp = memory.get();
        ss.ss_size = 256 * 1024;
        sigaltstack(&ss, nullptr);
    }
    // Runs before the memory member is destroyed, so the thread never keeps a freed block as its
    // signal stack.
    ~AltStack() {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }
};

void Install(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_ONSTACK sends the handler to the AltStack; without it the overflow scenario could not run
    // the handler at all.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Later faults then take the default action instead of reaching handlers whose g_scanner is
// cleared when Run ends.
void Restore(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
}

Scenario g_scenario = Scenario::Segv;

} // namespace

// The program's own frames. noinline and work after each call keep every level a frame of its
// own with a return address on the stack.
__attribute__((noinline)) void Checkpoint() {
    // Self and Breakpoint come here; the stack bounds come from this capture, replacing the ones
    // WorkerMain set.
    tv::crash::CaptureCurrentThread(g_context);
    g_stack = g_context.stack;
    ScanInHandler();
    g_sink = g_sink + 1;
}

__attribute__((noinline)) void Spin() {
    __atomic_store_n(&g_spinning, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&g_release, __ATOMIC_ACQUIRE) == 0)
        g_sink = g_sink + 1;
}

__attribute__((noinline)) void LevelThree(int depth) {
    switch (g_scenario) {
    // Writing to the PROT_NONE page raises SIGSEGV inside LevelThree, so the fault address lies in
    // the program's own code.
    case Scenario::Segv: *g_noAccess = depth; break;
    case Scenario::Thread: Spin(); break;
    case Scenario::Self:
    case Scenario::Breakpoint: Checkpoint(); break;
    // Deep and Overflow never reach LevelThree.
    default: break;
    }
    g_sink = g_sink + depth;
}

class Stepper {
public:
    __attribute__((noinline)) void LevelTwo(int depth) {
        // The call goes through std::function, so the stack between LevelTwo and LevelThree also
        // holds frames that are not in kOwnFrames.
        std::function<void()> next = [depth]() __attribute__((noinline)) { LevelThree(depth + 1); };
        next();
        g_sink = g_sink + depth;
    }
};

__attribute__((noinline)) void LevelOne(int depth) {
    Stepper s;
    s.LevelTwo(depth + 1);
    g_sink = g_sink + depth;
}

__attribute__((noinline)) int DeepRecurse(int n) {
    volatile char pad[1000];
    pad[0] = static_cast<char>(n);
    // Only levels 1 and 0 record their locals; on a downward-growing stack level 1 sits higher, so
    // g_levelAt[1] - g_levelAt[0] is one frame's size, about 1000 bytes plus overhead.
    if (n < 2)
        g_levelAt[n] = reinterpret_cast<std::uintptr_t>(&pad[0]);
    if (n == 0) {
        *g_noAccess = 1;
        return 0;
    }
    // The addition after the call keeps the recursion from becoming a loop.
    int r = DeepRecurse(n - 1);
    return r + pad[0];
}

__attribute__((noinline)) int Overflow(int n) {
    volatile char pad[512];
    pad[n % 512] = static_cast<char>(n);
    // g_never is -1 and n counts up from 0, so this never returns; being volatile, it keeps the
    // compiler from removing the check and the recursion runs into the guard page.
    if (n == g_never)
        return 0;
    int r = Overflow(n + 1);
    return r + pad[0];
}

__attribute__((noinline)) void Descend(int levels, const std::function<void()>& atBottom) {
    volatile char pad[1000];
    pad[0] = static_cast<char>(levels);
    if (levels == 0)
        atBottom();
    else
        Descend(levels - 1, atBottom);
    g_sink = g_sink + pad[0];
}

namespace {

void* WorkerMain(void*) {
    AltStack alt;
    // Taken on the worker itself, before the fault, because a handler running on the alternate
    // stack cannot learn these bounds.
    g_stack = tv::crash::CurrentThreadStack();
    if (g_scenario == Scenario::Overflow) {
        // g_jump is set on the worker because FatalHandler jumps back on the thread that
        // overflowed.
        if (sigsetjmp(g_jump, 1) == 0)
            Overflow(0);
    } else {
        LevelOne(1);
    }
    return nullptr;
}

void RunOnWorker(std::size_t stackSize) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_t t;
    if (pthread_create(&t, &attr, WorkerMain, nullptr) != 0)
        throw std::runtime_error("pthread_create failed");
    pthread_attr_destroy(&attr);
    // The order matters: wait until the worker is inside Spin, stop it, wait for the capture, then
    // release it; releasing earlier would let LevelThree return before the signal arrives.
    if (g_scenario == Scenario::Thread) {
        while (__atomic_load_n(&g_spinning, __ATOMIC_ACQUIRE) == 0)
            usleep(1000);
        pthread_kill(t, SIGUSR1);
        while (!g_captured.load())
            usleep(1000);
        __atomic_store_n(&g_release, 1, __ATOMIC_RELEASE);
    }
    pthread_join(t, nullptr);
}

} // namespace

Capture Run(Scenario scenario, const tv::crash::ModuleList& modules) {
    g_scenario = scenario;
    g_context = {};
    g_resultCount = 0;
    g_captured = false;
    g_release = 0;
    g_spinning = 0;
    // The scanner lives on Run's stack; g_scanner is valid only until Run returns.
    tv::crash::StackScanner scanner(modules.CodeRanges());
    g_scanner = &scanner;

    switch (scenario) {
    case Scenario::Segv:
    case Scenario::Deep: {
        AltStack alt;
        g_stack = tv::crash::CurrentThreadStack();
        Install(SIGSEGV, FatalHandler);
        if (sigsetjmp(g_jump, 1) == 0) {
            if (scenario == Scenario::Segv)
                LevelOne(1);
            else
                DeepRecurse(200);
        }
        Restore(SIGSEGV);
        break;
    }
    case Scenario::Thread:
        Install(SIGUSR1, StopHandler);
        RunOnWorker(1024 * 1024);
        Restore(SIGUSR1);
        break;
    case Scenario::Self:
        RunOnWorker(1024 * 1024);
        break;
    case Scenario::Breakpoint:
        LevelOne(1);
        break;
    case Scenario::Overflow:
        Install(SIGSEGV, FatalHandler);
        RunOnWorker(512 * 1024);
        Restore(SIGSEGV);
        break;
    }

    Capture c;
    c.context = g_context;
    // The bounds come from g_stack, which the stopped thread recorded before the fault or in
    // Checkpoint.
    c.context.stack = g_stack;
    // Set only when a handler recorded a signal; g_context was reset to zero at the start.
    if (c.context.signalNumber != 0) {
        c.context.exceptionClass = tv::crash::SignalName(c.context.signalNumber);
        c.context.message = tv::crash::SignalDescription(c.context.signalNumber);
    }
    c.addresses.assign(g_result, g_result + g_resultCount);
    c.scannedFrom = scanner.ScannedFrom();
    c.scannedTo = scanner.ScannedTo();
    // Only the Deep scenario fills g_levelAt; for the other scenarios this is whatever earlier
    // runs left in it.
    c.levelBytes = g_levelAt[1] - g_levelAt[0];
    g_scanner = nullptr;
    return c;
}

bool ParseScenario(const std::string& name, Scenario& out) {
    static const std::pair<const char*, Scenario> names[] = {
        {"segv", Scenario::Segv},       {"thread", Scenario::Thread}, {"self", Scenario::Self},
        {"breakpoint", Scenario::Breakpoint}, {"deep", Scenario::Deep}, {"overflow", Scenario::Overflow},
    };
    // Linear match on exact names; out is left untouched when none matches.
    for (const auto& [n, s] : names)
        if (name == n) {
            out = s;
            return true;
        }
    return false;
}

std::string LoadOwnDebugInfo(tv::crash::ModuleList& modules) {
    try {
        auto container = tv::crash::ReadFaultContainer();
        // A container without debug information falls through to building it from the program's
        // own file.
        if (container && !container->DebugInfo.empty()) {
            modules.SetDebugInfo("/proc/self/exe", tv::crash::symbols::DebugInfo::Parse(container->DebugInfo));
            return "container";
        }
        auto bytes = tv::crash::BuildDebugInfo("/proc/self/exe");
        modules.SetDebugInfo("/proc/self/exe", tv::crash::symbols::DebugInfo::Parse(bytes));
        return "file";
    } catch (const std::exception& e) {
        std::fprintf(stderr, "debug information: %s\n", e.what());
        return "";
    }
}

} // namespace crashtest
