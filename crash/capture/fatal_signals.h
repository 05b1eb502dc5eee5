#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the handler on the alternate signal
// stack captures the machine state and a raw stack scan into storage prepared at install, wakes
// the hand-over thread that calls the fault handler, waits for it under the handling deadline,
// then restores the default action and re-raises, so that the process ends as the signal says.
// The first faulting thread wins; threads that fault meanwhile wait their turn and are handled
// after it, and the process ends when the last of them is done.
//
// Armed through fault_capture.h; these are its parts.

#include "crash/capture/stack_scan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::crash {

// Installs the handlers and starts the hand-over thread; false with a reason in error.
bool InstallFatalSignals(const std::vector<CodeRange>& codeRanges, std::int64_t deadlineMs, std::string& error);
void UninstallFatalSignals();
// Waits for a handling in progress to end, then swaps the scanner's code ranges.
void SetFatalSignalCodeRanges(const std::vector<CodeRange>& codeRanges);

// The calling thread's next SIGABRT is not offered to the handler: the uncaught-exception path
// falls back to the previous terminate handler (which aborts) after the handler declined.
void LetNextAbortThrough() noexcept;

// The signal's slot in the fatal set, or -1.
int FatalSignalIndex(int signalNumber) noexcept;

} // namespace tv::crash
