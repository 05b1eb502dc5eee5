#pragma once
// Real stacks for the call-stack tests and the benchmark: a few levels of the program's own named
// functions, stopped in a fatal-signal handler on an alternate signal stack, from another thread
// through a signal, or by the thread itself. The scan runs where the fault is taken (inside the
// handler, with nothing allocated); naming happens afterwards on the calling thread.

#include "crash/capture/fault_context.h"
#include "crash/resolve/module_list.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace crashtest {

enum class Scenario {
    Segv,       // a null write three levels down, caught by SIGSEGV
    Thread,     // a worker spinning three levels down, stopped by SIGUSR1 from the main thread
    Self,       // a worker that captures its own stack three levels down
    Breakpoint, // main thread three levels down in Checkpoint(), for a debugger's comparison
    Deep,       // a recursion of about 200 KiB, then a null write
    Overflow,   // unbounded recursion into the guard page of a 512 KiB thread stack
};

struct Capture {
    tv::crash::FaultContext context;
    std::vector<std::uintptr_t> addresses; // raw scan result
    std::uintptr_t scannedFrom = 0, scannedTo = 0;
    std::size_t levelBytes = 0; // stack bytes of one level of the deep recursion
};

// Runs a scenario and returns its capture. The module list's code ranges must be current.
Capture Run(Scenario scenario, const tv::crash::ModuleList& modules);

// Calls atBottom at the bottom of `levels` frames of about 1 KiB each of the program's own code.
void Descend(int levels, const std::function<void()>& atBottom);

bool ParseScenario(const std::string& name, Scenario& out);

// Loads the program's debug information: from its options container when it carries some, else
// extracted from its own file. Returns where it came from ("container", "file") or "" on failure.
std::string LoadOwnDebugInfo(tv::crash::ModuleList& modules);

// Names of the program's own functions that every non-recursive scenario passes through.
extern const char* const kOwnFrames[];
extern const std::size_t kOwnFrameCount;

} // namespace crashtest
