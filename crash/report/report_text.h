#pragma once
// The plain-text crash report (CR LF line ends): the numbered header, the call-stack and module
// tables, the processor section with its memory dump, and the texts built from a report (the
// reproduction text, the console output and the web error page).
//
// Everything here works on plain inputs (options, values, entries) and neither reads the system
// nor the process's memory, so it can be tested with fixed inputs; system_values.h and
// whole_report.h collect the live values. Pure functions, callable from any thread that owns its
// inputs; they allocate, so never from a signal handler.

#include "crash/resolve/call_stack.h"
#include "crash/capture/fault_context.h"
#include "crash/resolve/module_list.h"
#include "crash/options/fault_options.h"
#include "crash/report/report_date.h"
#include "crash/report/system_values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::crash {

// The report's first line.
inline constexpr const char* kReportTitle = "Faultlog 4.6.5";

// What the processor section shows.
struct CpuSnapshot {
    bool hasRegisters = false; // false prints "????" in every register
    CpuRegisters registers;
    std::uintptr_t stackPointer = 0;
    std::uintptr_t address = 0; // the exception address: where the memory column starts
    // kDumpStackBytes bytes read at stackPointer and kDumpMemoryBytes at address; the dump is
    // printed only when both are complete.
    std::vector<std::uint8_t> stackBytes;
    std::vector<std::uint8_t> memoryBytes;
};

// The dump: 16 lines of one 8-byte stack slot each and 16 bytes of memory each.
inline constexpr std::size_t kDumpLines = 16;
inline constexpr std::size_t kDumpStackBytes = kDumpLines * 8;
inline constexpr std::size_t kDumpMemoryBytes = kDumpLines * 16;

// Everything a report shows besides the options.
struct ReportInputs {
    // Application.
    ReportTime startTime;            // when the reporter started
    std::string appName;             // the main module's description, else its file name
    std::string appVersion;          // "a.b.c.d"; "0.0.0.0" and empty print nothing
    std::vector<std::string> parameters; // command-line parameters without the program

    // Exception.
    ReportTime exceptionTime;
    std::uintptr_t exceptionAddress = 0; // 0 prints an empty value
    std::string exceptionModule;         // file name of the module holding the address
    std::string exceptionType;           // empty: "Unknown exception type."
    std::string exceptionMessage;        // empty: "Unknown error message."

    // Active controls; printed only for a GUI program.
    bool guiProgram = true;
    std::string formClass, formText, controlClass, controlText;

    SystemValues system;

    std::vector<CallStackEntry> callStack; // only printable entries are shown
    std::vector<ModuleEntry> modules;
    CpuSnapshot cpu;
};

// The header's lines (without line ends): sections with their titles, aligned field lines and
// dash lines; switched-off fields are left out without renumbering, empty sections are removed.
std::vector<std::string> ReportHeaderLines(const TFaultModuleOptions& options, const ReportInputs& in);

// The call-stack table (title text 7) and the module table (title text 9), as lines.
std::vector<std::string> CallStackTableLines(const TFaultModuleOptions& options,
                                             const std::vector<CallStackEntry>& entries);
std::vector<std::string> ModuleTableLines(const TFaultModuleOptions& options, const std::vector<ModuleEntry>& modules);

// The processor section as lines: registers, the dump's captions and the dump.
std::vector<std::string> CpuSectionLines(const TFaultModuleOptions& options, const CpuSnapshot& cpu);

// The whole report. It ends without a line break (the last line of the processor section).
std::string BuildReport(const TFaultModuleOptions& options, const ReportInputs& in);

// The report with the user's reproduction steps: report, CR LF, text 59 + ":", CR LF, 40 "-",
// CR LF, the user's text (its line ends made CR LF).
std::string ReproductionText(const TFaultModuleOptions& options, const std::string& report,
                             const std::string& userText);

// Text 3 followed by two CR LF.
std::string MessageHead(const TFaultModuleOptions& options);

// What a console program prints: the message head and the report.
std::string ConsoleText(const TFaultModuleOptions& options, const std::string& report);

// The HTML error page of a web program. pageText is the message head followed by the report (or
// by the short message when the dialog is off); CR LF becomes "<br>", then spaces "&nbsp;".
std::string WebErrorPage(const TFaultModuleOptions& options, const std::string& pageText);

// Values of the header as printed (exposed for the duplicate test and the dialog).
std::string ExceptionTypeText(const std::string& type);
std::string ExceptionMessageText(const std::string& message);
// Bytes to MiB rounded to the nearest whole number, + " Mb".
std::string MemoryText(std::uint64_t bytes);
// Bytes to GiB with up to two decimals ("0.##") + " Gb"; empty when unknown.
std::string DiskText(std::optional<std::uint64_t> bytes);

} // namespace tv::crash
