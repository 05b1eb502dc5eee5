#pragma once
// The reporter's start-up and shutdown around the whole program. Start-up runs before the GUI and
// the application; it activates the reporter only when the main program carries reporter options
// (its options container), loads the build-time debug information the container carries for the
// live reports, and installs the handling behind ExceptionManager. Shutdown runs after everything
// else. Both are counted: only the first start-up and the last shutdown act.

#include "crash/handling/report_pipeline.h"

#include <string>
#include <vector>

namespace tv::crash {

class GuiHost;

// The most the handling of a fatal signal may take before the process ends regardless.
inline constexpr int kFatalHandlingDeadlineMs = 10000;

struct FaultlogSetup {
    std::vector<std::string> commandLine; // argv, program first (a restart runs it again)
    // The module whose container holds the options: empty for the running program.
    std::string optionsModule;
    bool guiProgram = true;
    // Where the crash log goes when the options name no folder of their own: empty keeps it beside
    // the program. An installed program's folder is not the user's to write; the folder is made
    // when missing.
    std::string defaultLogFolder;
    // The most a fatal signal's handling may take (ms); past it the process ends with a note on
    // standard error. Programs keep the default; tests shorten it.
    int handlingDeadlineMs = kFatalHandlingDeadlineMs;
};

// Returns whether the reporter is active afterwards. Never throws: a failure to read the options
// leaves it inactive with a warning on standard error.
bool StartFaultlog(const FaultlogSetup& setup);
void StopFaultlog();

// The GUI the reporter shows its boxes on and pumps while it waits; null: none. Set it on the GUI
// thread once the application object exists, and clear it before that goes: the freeze watchdog
// watches the thread that sets it while catching and freeze detection are both on.
void SetFaultlogGuiHost(GuiHost* host);

// The pipeline's environment while active (seams, test hooks); null when inactive.
PipelineEnvironment* FaultlogEnvironment();

// What the last report did (for tests and the benchmark).
PipelineOutcome LastPipelineOutcome();

// The handling installed behind ExceptionManager (exposed for tests).
bool FaultlogExceptionManager(std::exception_ptr exception, std::uintptr_t address, int kind);

struct InterceptedFault;
// The handling registered with the capture wing (exposed for tests).
bool FaultlogFaultHandler(const InterceptedFault& fault);

} // namespace tv::crash
