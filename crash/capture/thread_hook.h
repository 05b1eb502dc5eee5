#pragma once
// The hook of thread creation: pthread_create is interposed, so every thread the program starts
// (its own, std::thread's, Qt's) is registered with its creator's raw call stack and start routine,
// gets an alternate signal stack and records its stack range; its start routine runs in a wrapper
// that offers an exception escaping it to the fault handler (FaultSource::ThreadException) and
// then ends the thread alone.
//
// The hook is active from the program's start; what it can record depends on arming: the
// creator's stack is scanned only while the capture is armed (the scan needs the code ranges).

#include "crash/capture/stack_scan.h"

#include <cstdint>
#include <vector>

namespace tv::crash {

// Sets the code ranges the creator scans use; an empty list stops the scans.
void SetThreadHookCodeRanges(const std::vector<CodeRange>& codeRanges);

// Registers the calling thread (the main thread, at arming) in the thread table with its stack
// range and no creator. Idempotent.
void RegisterMainThread();
void UnregisterMainThread();

} // namespace tv::crash
