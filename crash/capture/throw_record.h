#pragma once
// The raise-time hook: __cxa_throw is interposed, and every throw first records, per thread, where
// it was thrown (the call's address, the callee-saved registers and stack pointer) and a copy of
// the thrower's stack (up to kThrowStackCopy bytes), then goes on to the real __cxa_throw. After a
// catch (in the event dispatch, in the thread wrapper) that record is all that still knows where
// the exception came from: the copy is scanned for return addresses when a report asks for it.
//
// Cost per throw: the copy of the thrower's stack (direct for a registered thread up to its known
// top, else one process_vm_readv), see the capture benchmark; the per-thread buffer is allocated
// at the thread's first throw, like the exception object itself.

#include "crash/capture/fault_context.h"
#include "crash/capture/stack_scan.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace tv::crash {

inline constexpr std::size_t kThrowStackCopy = 32 * 1024;

struct ThrowCapture {
    // faultAddress is the address of the call that threw; class and message are not filled.
    FaultContext context;
    // Return addresses scanned from the stack copy, the throw's call first.
    std::vector<std::uintptr_t> scannedStack;
};

// The calling thread's record of the throw that threw `exception` (the same object), scanned now.
// False when this thread's last throw was another one (a later throw, or an exception thrown in
// another thread and passed here as an exception_ptr).
bool TakeThrowCapture(const std::exception_ptr& exception, ThrowCapture& out);

// Everything a report needs of an exception on the calling thread (caught in the event dispatch,
// escaping a thread, ending the program): from the throw-time record when it is this exception's,
// else the calling thread as it is now, scanned now. Class and message filled.
void CaptureException(const std::exception_ptr& exception, ThrowCapture& out);

// Fills exceptionClass (the demangled type name) and message (what() of a std::exception, else
// empty) of ctx from the exception.
void DescribeException(const std::exception_ptr& exception, FaultContext& ctx);

// The exception was offered to the handler and declined on this thread: the terminate hook does
// not offer it again.
void MarkExceptionOffered(const std::exception_ptr& exception) noexcept;
bool ExceptionWasOffered(const std::exception_ptr& exception) noexcept;

// Arming of the throw-time records and the terminate hook (through fault_capture.h).
void InstallThrowHooks(const std::vector<CodeRange>& codeRanges);
void UninstallThrowHooks();
void SetThrowScanCodeRanges(const std::vector<CodeRange>& codeRanges);

} // namespace tv::crash
