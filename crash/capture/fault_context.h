#pragma once
// The context of one captured fault: what failed (exception class and message, or a signal), where
// (fault address, thread) and the processor state and stack range the call stack is scanned from.
//
// CaptureMachineState and the fields it fills are async-signal-safe: a fatal-signal handler fills
// them from its ucontext without allocating. The strings are filled afterwards, outside the handler
// (for signals from SignalName/SignalDescription), or directly when a C++ exception is caught.

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>
#include <string>

namespace tv::crash {

// The x86-64 general registers, instruction pointer and flags at the fault.
struct CpuRegisters {
    std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0;
    std::uint64_t rsi = 0, rdi = 0, rbp = 0, rsp = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0;
    std::uint64_t r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    std::uint64_t rip = 0, eflags = 0;
};

// A thread's stack: [low, top). The stack grows down from top; low is the lowest mapped address
// (guard page excluded), 0 when unknown.
struct StackRange {
    std::uintptr_t low = 0;
    std::uintptr_t top = 0;
};

struct FaultContext {
    // Demangled C++ class name of the exception, or the signal's name ("SIGSEGV") for a signal.
    std::string exceptionClass;
    // The exception's message, or the signal's description; UTF-8.
    std::string message;
    // 0 for a C++ exception; else the signal number and its si_code.
    int signalNumber = 0;
    int signalCode = 0;
    // The instruction address of the fault or of the throw; 0 when unknown.
    std::uintptr_t faultAddress = 0;
    // The data address the signal reports (si_addr), 0 when none.
    std::uintptr_t dataAddress = 0;
    // Kernel thread id (gettid) of the thread the fault happened in.
    pid_t threadId = 0;
    // Registers are valid only when hasRegisters is set.
    bool hasRegisters = false;
    CpuRegisters registers;
    // Where the scan starts (the stack pointer at the fault) and the stack's top.
    std::uintptr_t stackPointer = 0;
    StackRange stack;
};

// Copies registers, instruction pointer (as faultAddress), stack pointer and thread id from a
// signal's ucontext into ctx. Async-signal-safe; does not touch the strings or the stack range.
void CaptureMachineState(const ucontext_t& uc, FaultContext& ctx) noexcept;

// Fills the registers, stack pointer, thread id and stack range of the calling thread as it runs
// now; faultAddress becomes the caller's return address and stackPointer the caller's stack pointer
// after the return. Not async-signal-safe (reads the stack range, see CurrentThreadStack).
void CaptureCurrentThread(FaultContext& ctx);

// The calling thread's stack range. Allocates (glibc reads /proc/self/maps for the main thread):
// call it when a thread starts, keep the result, and hand it to the signal path.
StackRange CurrentThreadStack();

// "SIGSEGV" etc., and a one-line English description ("Segmentation fault"); static strings, so
// async-signal-safe.
const char* SignalName(int signalNumber) noexcept;
const char* SignalDescription(int signalNumber) noexcept;

} // namespace tv::crash
