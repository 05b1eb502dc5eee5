#pragma once
// Arming the capture wing: fatal signals on alternate signal stacks, the throw-time records, the
// uncaught-exception hook and the registration of new threads. Everything the signal path needs
// (scanner buffers, the hand-over thread, the thread table) is prepared here, before any fault.
//
// Register the handler (SetFaultHandler) first, then arm on the main thread at start-up; disarm at
// shutdown. The freeze watchdog is started on its own (freeze_watchdog.h).

#include "crash/capture/stack_scan.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tv::crash {

struct FaultCaptureSetup {
    // Executable ranges of the loaded modules, sorted by start: the candidate filter of every scan.
    std::vector<CodeRange> codeRanges;
    // The most a fatal signal's handling may take, from the fault to the end of the process. When
    // it passes, the process ends by the signal with a line on standard error saying why. The
    // handler can push it on (ExtendFatalSignalDeadline) while it makes progress.
    std::chrono::milliseconds handlingDeadline{60000};
};

// Arms every source; throws std::runtime_error naming what could not be prepared (then nothing is
// armed). Arming twice re-arms with the new setup.
void ArmFaultCapture(const FaultCaptureSetup& setup);
void DisarmFaultCapture();
bool FaultCaptureArmed() noexcept;

// New code ranges (after libraries were loaded). Not to be called from the handler of a fatal
// signal (it waits for that handling to end).
void UpdateCaptureCodeRanges(const std::vector<CodeRange>& codeRanges);
// A copy of the current code ranges.
std::vector<CodeRange> CaptureCodeRanges();

// Moves the deadline of the fatal-signal handling in progress to now + span (no effect when none
// is in progress). For the handler, while it waits on something that is known to progress (the
// user answering a dialog).
void ExtendFatalSignalDeadline(std::chrono::milliseconds span) noexcept;

// The raw call stack recorded when the thread with kernel id tid was created through the thread
// hook; empty for threads that did not start through it. Valid while that thread runs.
std::span<const std::uintptr_t> CreatorStackOf(std::int32_t tid) noexcept;

} // namespace tv::crash
