#pragma once
// A whole report for a fault captured in this process: refreshes the module list, scans and names
// the faulting thread's stack, collects the system values, reads the memory the processor section
// dumps, and lays out the text.
//
// Runs on the report thread while the faulting thread waits (its stack must stay as captured);
// allocates and reads files, so never in a signal handler.

#include "crash/capture/fault_context.h"
#include "crash/resolve/module_list.h"
#include "crash/options/fault_options.h"
#include "crash/report/report_date.h"
#include "crash/report/report_text.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tv::crash {

// What the fault context does not carry.
struct ReportCircumstances {
    ReportTime startTime;                    // when the reporter started
    std::optional<ReportTime> exceptionTime; // default: now
    bool guiProgram = true;
    // The focused window as the interception found it (password text already masked).
    std::string formClass, formText, controlClass, controlText;
    // Return addresses already scanned (in a signal handler, say); nullopt scans the stack now
    // from fault.stackPointer to fault.stack.top.
    std::optional<std::span<const std::uintptr_t>> scannedStack;
};

// Every input of the report, collected live. `modules` is refreshed.
ReportInputs CollectReportInputs(const FaultContext& fault, ModuleList& modules, const ReportCircumstances& circumstances);

// CollectReportInputs and BuildReport in one step.
std::string BuildWholeReport(const TFaultModuleOptions& options, const FaultContext& fault, ModuleList& modules,
                             const ReportCircumstances& circumstances);

} // namespace tv::crash
