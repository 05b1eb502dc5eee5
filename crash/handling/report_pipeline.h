#pragma once
// The fixed pipeline one reported exception goes through, on the report thread: the options of
// the faulting module, the filter, the call stack (with a registered thread's creator stack), the
// report, the events, the dialog (or its plain stand-in), saving, copying, and the terminate or
// restart request. Every step reports its own failure as a warning on standard error and the
// pipeline goes on; a failure of the pipeline itself is an internal error tagged with the
// section of the step that failed.
//
// The exception dialog, the reproduction request, the screenshot and sending plug in through the
// seams of PipelineEnvironment; without them the plain report box stands in for the dialog and
// nothing is captured or sent.

#include "crash/handling/exception_handler.h"
#include "crash/options/fault_options.h"
#include "crash/report/report_date.h"
#include "crash/resolve/module_list.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tv::crash {

class GuiHost;

// The reporter's own warnings.
enum TFaultlogErrorCode : int {
    eeNone = 0,
    eeShowError = 1,
    eeLogError = 2,
    eeEmailMAPIError = 3,
    eeEmailShellError = 4,
    eeEmailSMTPError = 5,
};
const char* FaultlogErrorCodeName(int code);

// "[WARNING] - Code: eeLogError - Address: <16 hex digits> - Message: \"text\"", one line.
std::string WarningLine(int code, std::uintptr_t address, const std::string& text);
// "[ERROR] - Section: 15 - Address: <16 hex digits> - Message: \"text\"", one line.
std::string InternalErrorLine(const std::string& section, std::uintptr_t address, const std::string& text);

// The short message the user sees: the message ("Unknown error message." when there is none),
// a "." added when missing, control characters other than CR and LF made spaces; the reason, when
// there is one, follows on a line of its own.
std::string ShortMessage(const std::string& message, const std::string& reason);

// The message field of the report: the message, and the reason after " - " when there is one.
std::string ReportMessage(const std::string& message, const std::string& reason);

// The filter entry that answers the class (see ExceptionFilterMatches), or -1.
int FilterIndex(const TFaultModuleOptions& options, const std::string& className);

// What the user chose in the dialog (or its stand-in).
struct DialogChoice {
    bool send = false;
    bool screenshot = false;
    bool copyToClipboard = false;
    bool terminate = false;
};

struct PipelineEnvironment {
    // The options in force: the main module's as the program keeps them; for a report of a fault
    // in another module that carries options of its own, that module's, put back afterwards.
    TFaultModuleOptionsEx* options = nullptr;
    ModuleList* modules = nullptr;
    GuiHost* host = nullptr;
    bool guiProgram = true;
    ReportTime startTime;
    std::string startDirectory;           // for a restart
    std::vector<std::string> commandLine; // argv, program first, for a restart
    std::atomic<int> errorCount{0};
    std::atomic<std::uintptr_t> lastReportedAddress{0};

    // Seams for later steps. The dialog: null shows the plain report box (or, with no GUI to
    // show it on, writes the short message to standard error).
    std::function<DialogChoice(const std::string& shortMessage, const std::string& report, bool duplicate)> dialog;
    // Sending; returns false on failure (then action error may ask for a retry).
    std::function<bool(const std::string& textToSend)> send;
    // Ends the process (exit code 1). Tests replace it.
    std::function<void()> terminate;
    // Starts the program again; returns false when it could not.
    std::function<bool(const std::vector<std::string>& commandLine, const std::string& directory)> restart;
    // Where the internal-error note goes ("" : beside the crash log as "<program>.log").
    std::string internalErrorFile;
};

// What one run of the pipeline did, for the tests and the benchmark.
struct PipelineOutcome {
    bool result = false;       // the handler's result
    bool filtered = false;
    bool duplicate = false;
    bool cancelled = false;    // the exception notify event ended it
    bool saved = false;
    std::string report;
    std::string logFile;
};

// Runs the pipeline for one exception. Never throws.
PipelineOutcome ProcessReport(PipelineEnvironment& env, HandledException& fault);

// Starts the program again with its command line in the given folder, in a new process group.
bool RestartProgram(const std::vector<std::string>& commandLine, const std::string& directory);

} // namespace tv::crash
