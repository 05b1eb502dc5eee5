#include "crash/capture/throw_record.h"

#include "crash/capture/fault_handoff.h"
#include "crash/capture/fatal_signals.h"
#include "crash/capture/handler_call.h"
#include "crash/capture/next_symbol.h"
#include "crash/capture/thread_table.h"

#include <cxxabi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace tv::crash {
namespace {

// What the interposed __cxa_throw saved, laid out by the entry below: the callee-saved registers
// as the thrower had them, then the return address into the thrower.
struct SavedAtThrow {
    std::uint64_t r15, r14, r13, r12, rbx, rbp;
    std::uintptr_t returnAddress;
};

struct ThrowRecord {
    void* object = nullptr;
    std::uintptr_t callAddress = 0;
    std::uintptr_t stackPointer = 0; // the thrower's, as after the call returned
    SavedAtThrow saved{};
    std::int32_t tid = 0;
    std::size_t copied = 0;
    std::uint8_t* copy = nullptr; // kThrowStackCopy bytes, from the thread's first throw on

    ThrowRecord() = default;
    ThrowRecord(const ThrowRecord&) = delete;
    ThrowRecord& operator=(const ThrowRecord&) = delete;
    ~ThrowRecord() { std::free(copy); }
};

thread_local ThrowRecord t_record;
constinit thread_local void* t_offered = nullptr;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
std::atomic<ThrowFn> g_realThrow{nullptr};

// Not destroyed with the program's statics: an exception escaping a static destructor still
// reaches the terminate hook, which reads them.
std::mutex g_rangesLock;
std::vector<CodeRange>& g_ranges = *new std::vector<CodeRange>;
std::terminate_handler g_previousTerminate = nullptr;
std::atomic<bool> g_terminateInstalled{false};

ThrowFn RealThrow() { return NextSymbol(g_realThrow, "__cxa_throw"); }

// The object an exception_ptr holds: libstdc++'s exception_ptr is that one pointer.
void* ObjectOf(const std::exception_ptr& exception) {
    static_assert(sizeof(std::exception_ptr) == sizeof(void*), "exception_ptr is expected to hold one pointer");
    void* object = nullptr;
    std::memcpy(&object, &exception, sizeof object);
    return object;
}

bool ReadOwn(std::uintptr_t address, void* out, std::size_t size, std::size_t& got) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    got = n > 0 ? static_cast<std::size_t>(n) : 0;
    return got == size;
}

// Word by word, outside the sanitizers' view: the stack above us holds their red zones.
__attribute__((no_sanitize("address", "thread"))) std::size_t CopyOwnStack(std::uintptr_t from, std::uint8_t* to,
                                                                          std::size_t bytes) {
    bytes &= ~(sizeof(std::uintptr_t) - 1);
    const auto* src = reinterpret_cast<const volatile std::uintptr_t*>(from);
    auto* dst = reinterpret_cast<std::uintptr_t*>(to);
    for (std::size_t i = 0; i < bytes / sizeof(std::uintptr_t); ++i)
        dst[i] = src[i];
    return bytes;
}

void Record(void* object, const SavedAtThrow* saved) noexcept {
    ThrowRecord& r = t_record;
    if (r.copy == nullptr)
        r.copy = static_cast<std::uint8_t*>(std::malloc(kThrowStackCopy));
    r.object = object;
    r.saved = *saved;
    r.stackPointer = reinterpret_cast<std::uintptr_t>(saved + 1);
    r.tid = static_cast<std::int32_t>(::gettid());
    std::uint8_t before[9];
    std::size_t got = 0;
    int length = 0;
    // The call that brought us here ends at the return address, so the page it ends on is mapped;
    // only bytes before that page need the careful (and far slower) read.
    const std::uintptr_t first = saved->returnAddress - sizeof before;
    const std::uintptr_t page = ~std::uintptr_t{4095};
    if ((first & page) == ((saved->returnAddress - 1) & page)) {
        std::memcpy(before, reinterpret_cast<const void*>(first), sizeof before);
        length = StackScanner::CallLengthBefore(before);
    } else if (ReadOwn(first, before, sizeof before, got)) {
        length = StackScanner::CallLengthBefore(before);
    }
    r.callAddress = saved->returnAddress - static_cast<std::uintptr_t>(length > 0 ? length : 1);
    r.copied = 0;
    if (r.copy == nullptr)
        return;
    // A registered thread's stack ends at a known top, and all of it up to there is mapped: copy
    // it directly. Otherwise let the kernel stop at the first unreadable page.
    const RegisteredThread* me = FindRegisteredThread(r.tid);
    if (me != nullptr && me->stack.top > r.stackPointer) {
        std::size_t bytes = me->stack.top - r.stackPointer;
        r.copied = CopyOwnStack(r.stackPointer, r.copy, bytes < kThrowStackCopy ? bytes : kThrowStackCopy);
    } else {
        ReadOwn(r.stackPointer, r.copy, kThrowStackCopy, r.copied);
    }
}

std::vector<std::uintptr_t> ScanWith(std::uintptr_t first, std::uintptr_t from, std::uintptr_t to) {
    std::vector<CodeRange> ranges;
    {
        std::lock_guard lock(g_rangesLock);
        ranges = g_ranges;
    }
    if (ranges.empty())
        return first != 0 ? std::vector<std::uintptr_t>{first} : std::vector<std::uintptr_t>{};
    StackScanner scanner(ranges);
    auto found = scanner.Scan(first, from, to);
    return {found.begin(), found.end()};
}

StackRange StackOfCurrentThread() {
    const RegisteredThread* me = FindRegisteredThread(static_cast<std::int32_t>(::gettid()));
    return me != nullptr ? me->stack : CurrentThreadStack();
}

[[noreturn]] void OnTerminate() {
    std::exception_ptr exception = std::current_exception();
    FaultHandler handler = CurrentFaultHandler();
    // Offered already (and declined) by the thread wrapper: not twice.
    bool offered = exception && ExceptionWasOffered(exception);
    if (exception && handler != nullptr && !InFaultHandling() && !offered) {
        offered = true;
        ThrowCapture capture;
        CaptureException(exception, capture);
        InterceptedFault fault;
        fault.source = FaultSource::UncaughtException;
        fault.exception = exception;
        fault.context = &capture.context;
        fault.scannedStack = capture.scannedStack;
        std::int32_t self = static_cast<std::int32_t>(::gettid());
        const RegisteredThread* me = FindRegisteredThread(self);
        if (me != nullptr)
            fault.creatorStack = me->CreatorStack();
        fault.inMainThread = self == ::getpid();
        if (!CallFaultHandler(handler, fault)) {
            // Handled: the process ends with exit code 1. Not through exit(): static destructors
            // would run beside threads that still use what they destroy, from a state the C++
            // run-time has given up on. In any thread: a thread cannot be unwound from here.
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    // Not handled: what would happen without the reporter, without a second report of the abort
    // for an exception the handler saw. A terminate without one is reported as the abort it ends in.
    if (offered)
        LetNextAbortThrough();
    if (g_previousTerminate != nullptr)
        g_previousTerminate();
    std::abort();
}

} // namespace

bool TakeThrowCapture(const std::exception_ptr& exception, ThrowCapture& out) {
    const ThrowRecord& r = t_record;
    if (!exception || r.object == nullptr || r.object != ObjectOf(exception))
        return false;
    FaultContext& ctx = out.context;
    ctx.faultAddress = r.callAddress;
    ctx.threadId = r.tid;
    ctx.hasRegisters = true;
    ctx.registers = CpuRegisters{};
    ctx.registers.rbx = r.saved.rbx;
    ctx.registers.rbp = r.saved.rbp;
    ctx.registers.r12 = r.saved.r12;
    ctx.registers.r13 = r.saved.r13;
    ctx.registers.r14 = r.saved.r14;
    ctx.registers.r15 = r.saved.r15;
    ctx.registers.rsp = r.stackPointer;
    ctx.registers.rip = r.callAddress;
    ctx.stackPointer = r.stackPointer;
    ctx.stack = StackOfCurrentThread();
    auto from = reinterpret_cast<std::uintptr_t>(r.copy);
    out.scannedStack = ScanWith(r.callAddress, from, from + r.copied);
    return true;
}

void CaptureException(const std::exception_ptr& exception, ThrowCapture& out) {
    if (!TakeThrowCapture(exception, out)) {
        // Thrown elsewhere and rethrown here: for an uncaught one the frames that let it escape
        // are still on the stack, so the stack as it is now is the next best thing.
        CaptureCurrentThread(out.context);
        out.scannedStack = ScanWith(out.context.faultAddress, out.context.stackPointer, out.context.stack.top);
    }
    DescribeException(exception, out.context);
}

void DescribeException(const std::exception_ptr& exception, FaultContext& ctx) {
    if (!exception)
        return;
    const std::type_info* type = exception.__cxa_exception_type();
    if (type != nullptr) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    std::free);
        ctx.exceptionClass = status == 0 && name ? name.get() : type->name();
    }
    ctx.message.clear();
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        ctx.message = e.what();
    } catch (...) {
    }
}

void MarkExceptionOffered(const std::exception_ptr& exception) noexcept {
    t_offered = ObjectOf(exception);
}

bool ExceptionWasOffered(const std::exception_ptr& exception) noexcept {
    return t_offered != nullptr && t_offered == ObjectOf(exception);
}

void InstallThrowHooks(const std::vector<CodeRange>& codeRanges) {
    (void)RealThrow();
    SetThrowScanCodeRanges(codeRanges);
    if (!g_terminateInstalled.exchange(true))
        g_previousTerminate = std::set_terminate(OnTerminate);
}

void UninstallThrowHooks() {
    if (g_terminateInstalled.exchange(false))
        std::set_terminate(g_previousTerminate);
    SetThrowScanCodeRanges({});
}

void SetThrowScanCodeRanges(const std::vector<CodeRange>& codeRanges) {
    std::lock_guard lock(g_rangesLock);
    g_ranges = codeRanges;
}

} // namespace tv::crash

// Called by the entry below with what it saved: records, and returns the real __cxa_throw for the
// entry to jump to.
extern "C" __attribute__((visibility("hidden"), used)) tv::crash::ThrowFn
tv_crash_RecordThrow(void* object, const tv::crash::SavedAtThrow* saved) noexcept {
    tv::crash::Record(object, saved);
    tv::crash::ThrowFn real = tv::crash::RealThrow();
    if (real == nullptr)
        std::abort();
    return real;
}

// The interposed __cxa_throw: saves the callee-saved registers as the thrower left them (a C++
// function could not: its prologue may reuse them first), has them recorded, puts everything back
// and jumps to the real __cxa_throw. Jumping rather than calling leaves no frame of ours for the
// unwinder to walk through: the throw costs the record and nothing more.
asm(R"(
    .pushsection .text
    .globl __cxa_throw
    .type __cxa_throw, @function
__cxa_throw:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    movq %rsp, %rax
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    movq %rax, %rsi
    call tv_crash_RecordThrow
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    popq %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r15
    popq %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r14
    popq %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r13
    popq %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r12
    popq %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    popq %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbp
    jmp *%rax
    .cfi_endproc
    .size __cxa_throw, .-__cxa_throw
    .popsection
)");
