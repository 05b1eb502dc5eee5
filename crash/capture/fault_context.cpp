/*
 * Fills a FaultContext either from a signal's ucontext or from the running thread, and maps signal
 * numbers to fixed names and descriptions. CaptureMachineState only copies fields out of the
 * x86-64 gregs array. CaptureCurrentThread reuses it on a getcontext snapshot, then replaces the
 * instruction and stack pointers with those of its caller and adds the stack range read through
 * the pthread attributes.
 */
#include "crash/capture/fault_context.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tv::crash {

void CaptureMachineState(const ucontext_t& uc, FaultContext& ctx) noexcept {
    const greg_t* g = uc.uc_mcontext.gregs;
    CpuRegisters& r = ctx.registers;
    r.rax = static_cast<std::uint64_t>(g[REG_RAX]);
    r.rbx = static_cast<std::uint64_t>(g[REG_RBX]);
    r.rcx = static_cast<std::uint64_t>(g[REG_RCX]);
    r.rdx = static_cast<std::uint64_t>(g[REG_RDX]);
    r.rsi = static_cast<std::uint64_t>(g[REG_RSI]);
    r.rdi = static_cast<std::uint64_t>(g[REG_RDI]);
    r.rbp = static_cast<std::uint64_t>(g[REG_RBP]);
    r.rsp = static_cast<std::uint64_t>(g[REG_RSP]);
    r.r8 = static_cast<std::uint64_t>(g[REG_R8]);
    r.r9 = static_cast<std::uint64_t>(g[REG_R9]);
    r.r10 = static_cast<std::uint64_t>(g[REG_R10]);
    r.r11 = static_cast<std::uint64_t>(g[REG_R11]);
    r.r12 = static_cast<std::uint64_t>(g[REG_R12]);
    r.r13 = static_cast<std::uint64_t>(g[REG_R13]);
    r.r14 = static_cast<std::uint64_t>(g[REG_R14]);
    r.r15 = static_cast<std::uint64_t>(g[REG_R15]);
    r.rip = static_cast<std::uint64_t>(g[REG_RIP]);
    r.eflags = static_cast<std::uint64_t>(g[REG_EFL]);
    ctx.hasRegisters = true;
    // For a signal the interrupted instruction is rip, so the fault address is taken from it;
    // CaptureCurrentThread overwrites this afterwards with its return address.
    ctx.faultAddress = static_cast<std::uintptr_t>(r.rip);
    ctx.stackPointer = static_cast<std::uintptr_t>(r.rsp);
    ctx.threadId = static_cast<pid_t>(::syscall(SYS_gettid));
}

// Not inlined, so that its return address is the caller's code.
__attribute__((noinline)) void CaptureCurrentThread(FaultContext& ctx) {
    ucontext_t uc;
    ::getcontext(&uc);
    CaptureMachineState(uc, ctx);
    ctx.faultAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ctx.registers.rip = ctx.faultAddress;
    // Scan from the caller's stack pointer as it will be after our return: what lies below is this
    // function's frame, which the scan itself would overwrite with frames of its own.
    ctx.stackPointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(void*);
    ctx.registers.rsp = ctx.stackPointer;
    ctx.stack = CurrentThreadStack();
}

StackRange CurrentThreadStack() {
    StackRange range;
    pthread_attr_t attr;
    // On failure the range stays {0, 0}, the value that means unknown.
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return range;
    void* addr = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
        range.low = reinterpret_cast<std::uintptr_t>(addr);
        // pthread_attr_getstack reports the lowest address, so the top is low plus size.
        range.top = range.low + size;
    }
    ::pthread_attr_destroy(&attr);
    return range;
}

const char* SignalName(int signalNumber) noexcept {
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    // Also the fallback for every unlisted signal; SignalDescription has no SIGUSR1 or SIGUSR2
    // entries, so those two describe as unknown.
    default: return "Unknown signal";
    }
}

const char* SignalDescription(int signalNumber) noexcept {
    switch (signalNumber) {
    case SIGSEGV: return "Access violation (segmentation fault)";
    case SIGBUS: return "Bus error (bad memory access)";
    case SIGFPE: return "Arithmetic exception";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    case SIGTRAP: return "Trace or breakpoint trap";
    case SIGSYS: return "Bad system call";
    default: return "Unknown signal";
    }
}

} // namespace tv::crash
