#include "crash/handling/report_pipeline.h"

#include "crash/capture/memory_reader.h"
#include "crash/capture/stack_scan.h"
#include "crash/handling/fault_events.h"
#include "crash/handling/gui_host.h"
#include "crash/options/fault_container.h"
#include "crash/report/log_file.h"
#include "crash/report/report_text.h"
#include "crash/report/system_values.h"
#include "crash/report/whole_report.h"
#include "platform/exception.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

// The process environment, handed unchanged to the restarted copy by posix_spawn.
extern char** environ;

namespace tv::crash {

namespace {

// Always 16 upper-case hex digits, zero-padded: 0x4011a0 gives "00000000004011A0". The 24-byte
// buffer leaves room for the digits and the terminator.
std::string Hex16(std::uintptr_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIXPTR, value);
    return buf;
}

void Warn(int code, std::uintptr_t address, const std::string& text) {
    const std::string line = WarningLine(code, address, text) + "\n";
    std::fputs(line.c_str(), stderr);
}

// readlink does not add a terminator, so the string is built from the returned length. A failure
// (-1) or a zero length gives an empty string, which callers treat as "unknown".
std::string SelfExe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "/var/log/app/crash.txt" gives "/var/log/app". A bare name gives ".". A file in the root gives
// "", so joining with "/" still yields a root path.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "[Source] message" for a failed step, as the warnings name it.
std::string Wrapped(const std::string& source, const std::exception& e) {
    return "[" + source + "] " + e.what();
}

// The options of other modules that carry their own, read once per module file.
std::map<std::string, std::shared_ptr<TFaultModuleOptions>>& ModuleOptionsCache() {
    static std::map<std::string, std::shared_ptr<TFaultModuleOptions>> cache;
    return cache;
}

// (101-104) The options of the module holding the address, when that module carries options of
// its own; else the options in force stay (the main module's, as the program may have changed
// them). Returns the module's options, or null when they stay.
const TFaultModuleOptions* OptionsOfFaultingModule(PipelineEnvironment& env, std::uintptr_t address) {
    // A negative index means no known module holds the address, so the options in force stay.
    const int index = env.modules->FindModule(address);
    if (index < 0)
        return nullptr;
    const ModuleEntry& m = env.modules->Modules()[static_cast<std::size_t>(index)];
    // The main executable, and the module whose options are already in force, never get separate
    // options.
    if (m.path.empty() || m.path == SelfExe() || m.path == env.options->ModuleName())
        return nullptr;
    auto& cache = ModuleOptionsCache();
    auto it = cache.find(m.path);
    if (it == cache.end()) {
        auto options = std::make_shared<TFaultModuleOptions>(m.path, m.handle);
        // A failed load resets the pointer, so the cache keeps a null entry and the function
        // returns null for this module from now on.
        if (!LoadModuleOptions(*options, m.path))
            options.reset();
        it = cache.emplace(m.path, std::move(options)).first;
    }
    return it->second.get();
}

// The options in force for one report, put back afterwards.
class ModuleOptionsScope {
public:
    // With a null module nothing is swapped and the destructor does nothing. Otherwise the current
    // options are copied aside (under the current module name, handle 0) and replaced by the
    // module's. Because ProcessReport holds this inside its try block, the main options are back
    // before the early returns and before any catch handler runs.
    ModuleOptionsScope(TFaultModuleOptionsEx& current, const TFaultModuleOptions* module) : current_(current) {
        if (module == nullptr)
            return;
        saved_ = std::make_unique<TFaultModuleOptions>(current.ModuleName(), 0);
        saved_->Assign(&current);
        current.Assign(module);
    }
    ~ModuleOptionsScope() {
        if (saved_)
            current_.Assign(saved_.get());
    }
    ModuleOptionsScope(const ModuleOptionsScope&) = delete;
    ModuleOptionsScope& operator=(const ModuleOptionsScope&) = delete;

private:
    TFaultModuleOptionsEx& current_;
    std::unique_ptr<TFaultModuleOptions> saved_;
};

// Must not throw, because ProcessReport promises never to. Each step that could throw is wrapped,
// and a missing path or an unopenable file simply ends it.
void InternalError(PipelineEnvironment& env, const std::string& section, std::uintptr_t address,
                   const std::string& message) {
    const std::string text = message.empty() ? std::string("General internal error.") : message;
    std::fputs((InternalErrorLine(section, address, text) + "\n").c_str(), stderr);
    // A note the user can pass on: beside the crash log, named after the program.
    std::string path = env.internalErrorFile;
    // With no path configured, the note goes beside the log, named after the program: log
    // "/var/log/app/crash.txt" and executable "/usr/bin/app" give "/var/log/app/app.log".
    if (path.empty() && env.options != nullptr) {
        try {
            path = FolderOf(env.options->LogFileName()) + "/" + FileNameOf(SelfExe()) + ".log";
        } catch (...) {
        }
    }
    if (path.empty())
        return;
    // Truncated each time, so the file holds only the latest internal error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    std::string dump;
    std::uint8_t bytes[32];
    MemoryReader reader;
    // Up to 32 bytes at the address, as "$4C $8B ...". Address 0 and unreadable memory leave the
    // dump empty.
    if (address != 0 && reader.Read(address, bytes, sizeof bytes)) {
        char b[8];
        for (std::uint8_t byte : bytes) {
            std::snprintf(b, sizeof b, "$%02X ", byte);
            dump += b;
        }
    }
    // Default values stand if collecting them throws.
    SystemValues system;
    try {
        system = CollectSystemValues(SelfExe());
    } catch (...) {
    }
    // Lines end in CRLF, the same line ending ShortMessage uses.
    out << "Version: " << "4.6.5" << "\r\n"
        << "Date   : " << FormatReportDate(ReportTimeNow()) << "\r\n"
        << "OS     : " << system.osType << "\r\n"
        << "RAD    : " << "GCC " << __VERSION__ << "\r\n"
        << "Dump   : " << dump << "\r\n"
        << "Section: " << section << "\r\n"
        << "Address: $" << Hex16(address) << "\r\n"
        << "Message: " << text << "\r\n";
}

// Texts 13/14 by the terminate action.
const std::string& TerminateText(const TFaultModuleOptions& o) {
    // Text 14 when the terminate action restarts the program, otherwise text 13.
    return o.Text(o.TerminateAction() == taRestart ? 14 : 13);
}

} // namespace

// Codes outside 0..5 fall back to "eeNone". For example, code 2 gives "eeLogError".
const char* FaultlogErrorCodeName(int code) {
    static const char* const names[] = {"eeNone", "eeShowError", "eeLogError",
                                        "eeEmailMAPIError", "eeEmailShellError", "eeEmailSMTPError"};
    return code >= 0 && code <= 5 ? names[code] : "eeNone";
}

std::string WarningLine(int code, std::uintptr_t address, const std::string& text) {
    return std::string("[WARNING] - Code: ") + FaultlogErrorCodeName(code) + " - Address: " + Hex16(address) +
           " - Message: \"" + text + "\"";
}

std::string InternalErrorLine(const std::string& section, std::uintptr_t address, const std::string& text) {
    return "[ERROR] - Section: " + section + " - Address: " + Hex16(address) + " - Message: \"" + text + "\"";
}

// Traced: message "bad\tvalue" with reason "retry" gives "bad value.\r\nretry". Bytes of 0x80 and
// above are compared as unsigned, so UTF-8 text is kept.
std::string ShortMessage(const std::string& message, const std::string& reason) {
    std::string text = message.empty() ? std::string("Unknown error message.") : message;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n')
            c = ' ';
    if (!text.empty() && text.back() != '.')
        text += '.';
    if (!reason.empty())
        text += "\r\n" + reason;
    return text;
}

// "Access violation" with reason "in worker" gives "Access violation - in worker".
std::string ReportMessage(const std::string& message, const std::string& reason) {
    return reason.empty() ? message : message + " - " + reason;
}

int FilterIndex(const TFaultModuleOptions& options, const std::string& className) {
    return options.FindExceptionFilter(className);
}

// Returns result true when the run was cancelled, aborted or failed internally, and false after a
// normal run or a filtered class.
PipelineOutcome ProcessReport(PipelineEnvironment& env, HandledException& fault) {
    PipelineOutcome out;
    FaultContext& ctx = fault.context;
    std::string section = "1";
    GuiHost* host = env.host;
    // GUI calls are attempted only in a GUI program whose fault does not hold the GUI thread.
    // onGui returns false when they are not attempted or the host declines, and each caller then
    // falls back to standard error or a warning.
    const bool guiUsable = host != nullptr && env.guiProgram && !fault.guiHeld;
    const auto onGui = [&](const std::function<void()>& fn) { return guiUsable && host->RunOnGuiThread(fn); };
    ExceptionHandler& handler = ExceptionHandler::Instance();
    try {
        // (1) The address; our throw-time record already points into the throwing function.
        const std::uintptr_t address = ctx.faultAddress;
        // Stored first, so the address is recorded even if a later step fails.
        env.lastReportedAddress.store(address);

        // (101-104) The options of the faulting module.
        section = "101";
        // Refreshed before the lookup, so libraries loaded since the last report can be found.
        env.modules->Refresh();
        const ModuleOptionsScope moduleOptions(*env.options, OptionsOfFaultingModule(env, address));
        TFaultModuleOptionsEx& options = *env.options;

        // (2, 201) The filter: a listed class is not reported; its message, if any, is shown.
        section = "2";
        // A filtered class returns at once: nothing is counted, saved or sent, and the module's
        // options are restored by the scope's destructor.
        if (options.UseExceptionFilter()) {
            const int index = FilterIndex(options, ctx.exceptionClass);
            if (index >= 0) {
                section = "201";
                const std::string message = options.ExceptionFilterMessage(index);
                if (!message.empty()) {
                    const std::string caption = options.Text(0);
                    if (!onGui([&] { host->InformationBox(caption, message); }))
                        std::fprintf(stderr, "%s %s\n", caption.c_str(), message.c_str());
                }
                out.filtered = true;
                out.result = false;
                return out;
            }
        }

        // (3-5) The call stack from the captured context, and a registered thread's creation.
        section = "3";
        // The stack scanned at fault time is preferred. Otherwise the scan starts from the
        // recorded stack pointer, or from rsp in the saved registers, or from 0, and runs up to
        // the stack top.
        std::vector<std::uintptr_t> addresses = fault.scannedStack;
        if (addresses.empty()) {
            StackScanner scanner(env.modules->CodeRanges());
            const std::uintptr_t sp = ctx.stackPointer != 0 ? ctx.stackPointer : (ctx.hasRegisters ? ctx.registers.rsp : 0);
            auto found = scanner.Scan(ctx.faultAddress, sp, ctx.stack.top);
            addresses.assign(found.begin(), found.end());
        }
        section = "5010";
        // The creator's frames come after the fault's own, so the report lists the fault path
        // first.
        addresses.insert(addresses.end(), fault.creatorStack.begin(), fault.creatorStack.end());

        // (6-7) The report.
        section = "6";
        ReportCircumstances circumstances;
        circumstances.startTime = env.startTime;
        circumstances.guiProgram = env.guiProgram;
        // Focused is callable from any thread, so the focused window is read even when the GUI
        // thread cannot run work.
        if (host != nullptr && env.guiProgram) {
            const FocusedWindow focused = host->Focused();
            circumstances.formClass = focused.formClass;
            circumstances.formText = focused.formText;
            circumstances.controlClass = focused.controlClass;
            circumstances.controlText = focused.controlText;
        }
        // The span points into `addresses`, which lives until the function ends, past
        // BuildWholeReport.
        circumstances.scannedStack = std::span<const std::uintptr_t>(addresses);
        section = "702";
        // Only the copy carries the reason. The event parameters and the short message use the
        // plain message from ctx.
        FaultContext shown = ctx;
        shown.message = ReportMessage(ctx.message, fault.reason);
        out.report = BuildWholeReport(options, shown, *env.modules, circumstances);
        out.logFile = options.LogFileName();
        // Event handlers run between steps and may change the options, so the duplicate flag is
        // recomputed after each event while skipping duplicates is on.
        const auto checkDuplicate = [&] {
            if ((options.DialogOptions() & doSkipDuplicates) != 0)
                out.duplicate = IsDuplicateInLog(out.logFile, out.report);
        };
        section = "704";
        checkDuplicate();

        TExceptNotifyParams params;
        params.exception = fault.exception;
        params.address = address;
        params.threadId = ctx.threadId;
        params.exceptionClass = ctx.exceptionClass;
        params.message = ctx.message;
        bool goOn = true;
        // A handler returning false cancels the report: no count, dialog, save or send.
        handler.RunInWaitingThread([&] { goOn = RaiseExceptionNotify(params); });
        checkDuplicate();
        if (!goOn) {
            out.cancelled = true;
            out.result = true;
            return out;
        }

        // (9-11) Count it, and show it.
        section = "9";
        // Counts every report that passed the events. With TerminateButtonErrorCount 2, the
        // terminate button first appears on the third report.
        const int errors = ++env.errorCount;
        section = "10";
        const std::string shortMessage = ShortMessage(ctx.message, fault.reason);
        DialogChoice choice;
        // These defaults stand when no dialog is shown, so sending then follows the send mode
        // alone.
        choice.send = options.SendMode() != smNone;
        choice.screenshot = options.AttachScreenshot();
        bool dialogShown = false;
        section = "11";
        if (options.ShowDialog()) {
            handler.RunInWaitingThread([&] { RaiseActionNotify(params, faBeforeDialog); });
            checkDuplicate();
            // A console program prints the console form of the report. A failed write or flush
            // becomes a warning and the pipeline goes on.
            if (!env.guiProgram) {
                try {
                    const std::string text = ConsoleText(options, out.report) + "\n";
                    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
                        throw std::runtime_error("cannot write to standard output");
                } catch (const std::exception& e) {
                    Warn(eeShowError, address, Wrapped("Console", e));
                }
            } else {
                try {
                    if (env.dialog) {
                        choice = env.dialog(shortMessage, out.report, out.duplicate);
                        dialogShown = true;
                    } else {
                        const bool withTerminate =
                            options.ShowTerminateButton() && errors > options.TerminateButtonErrorCount();
                        ReportBoxAnswer answer = ReportBoxAnswer::Ok;
                        // Only an answer from the box counts as a shown dialog. Ok changes neither
                        // send nor terminate.
                        if (onGui([&] {
                                answer = host->ReportBox(options.Text(2), shortMessage, out.report, options.Text(12),
                                                         options.Text(18), withTerminate ? TerminateText(options) : "");
                            })) {
                            dialogShown = true;
                            choice.copyToClipboard = answer == ReportBoxAnswer::CopyToClipboard;
                            choice.terminate = answer == ReportBoxAnswer::Terminate;
                        } else {
                            // No window can be shown now (the GUI thread is the one that faulted):
                            // the user still learns what happened; the report is saved below.
                            std::fprintf(stderr, "%s %s\n", options.Text(2).c_str(), shortMessage.c_str());
                        }
                    }
                } catch (const std::exception& e) {
                    Warn(eeShowError, address, Wrapped("GUI", e));
                }
            }
            handler.RunInWaitingThread([&] { RaiseActionNotify(params, faAfterDialog); });
            checkDuplicate();
        }

        // (15) Save, and copy.
        section = "15";
        // Defaults to this report. When saving, SaveReportToLog supplies the text to send, which
        // can be the whole log when SendWholeLog is set.
        std::string textToSend = out.report;
        if (options.SaveLogFile()) {
            LogSaveEvents events;
            // beforeSave may veto the save. onFailure warns and lets the action error event ask
            // for a retry. afterSave notifies once saving is done.
            events.beforeSave = [&] {
                bool go = true;
                handler.RunInWaitingThread([&] { go = RaiseActionNotify(params, faBeforeSave); });
                return go;
            };
            events.onFailure = [&](const std::string& warning) {
                Warn(eeLogError, address, warning);
                bool retry = false;
                handler.RunInWaitingThread([&] { retry = RaiseActionError(params, faAfterSave); });
                return retry;
            };
            events.afterSave = [&] { handler.RunInWaitingThread([&] { RaiseActionNotify(params, faAfterSave); }); };
            LogSaveResult saved = SaveReportToLog(out.logFile, out.report, options.MaxLogEntries(),
                                                  options.SendWholeLog(), out.duplicate, events);
            out.saved = saved.written;
            textToSend = saved.textToSend;
        }
        if (choice.copyToClipboard) {
            const std::string report = out.report;
            if (!onGui([&] { host->CopyToClipboard(report); }))
                Warn(eeShowError, address, "[Clipboard] no clipboard to copy the report to");
        }

        // (16) Send.
        section = "16";
        // Sending needs a send mode, a report that is not a duplicate, and a send seam. When a
        // dialog was shown, the user must also have kept sending on.
        if (options.SendMode() != smNone && !out.duplicate && (!dialogShown || choice.send) && env.send) {
            bool go = true;
            handler.RunInWaitingThread([&] { go = RaiseActionNotify(params, faBeforeSend); });
            if (go) {
                // Each failed attempt asks the action error event whether to retry. The after-send
                // notify is raised whether or not sending finally succeeded.
                for (;;) {
                    if (env.send(textToSend))
                        break;
                    bool retry = false;
                    handler.RunInWaitingThread([&] { retry = RaiseActionError(params, faAfterSend); });
                    if (!retry)
                        break;
                }
                handler.RunInWaitingThread([&] { RaiseActionNotify(params, faAfterSend); });
            }
        }

        // (17-19) Terminate or restart when the user asked for it.
        section = "17";
        // The terminate event may veto. A restart is started before this process ends, and a
        // failed restart still ends it.
        if (choice.terminate) {
            bool go = true;
            handler.RunInWaitingThread([&] { go = RaiseActionNotify(params, faTerminate); });
            if (go) {
                section = "18";
                if (options.TerminateAction() == taRestart) {
                    const auto restart = env.restart ? env.restart : RestartProgram;
                    if (!restart(env.commandLine, env.startDirectory))
                        Warn(eeNone, address, "[Restart] the program could not be started again");
                }
                section = "19";
                if (env.terminate) {
                    env.terminate();
                } else {
                    // Flushes all C streams, then _exit(1) ends the process without atexit
                    // handlers or destructors.
                    std::fflush(nullptr);
                    ::_exit(1);
                }
            }
        }
        out.result = false;
    } catch (const tv::EAbort&) {
        out.result = true;
    } catch (const std::exception& e) {
        // `section` names the step that was running, for example "15" for saving.
        InternalError(env, section, ctx.faultAddress, e.what());
        out.result = true;
    } catch (...) {
        InternalError(env, section, ctx.faultAddress, std::string());
        out.result = true;
    }
    return out;
}

// The executable is found through /proc/self/exe, not taken from argv[0]. An empty command line
// runs it with no arguments beyond its own path.
bool RestartProgram(const std::vector<std::string>& commandLine, const std::string& directory) {
    const std::string exe = SelfExe();
    if (exe.empty())
        return false;
    std::vector<std::string> args = commandLine.empty() ? std::vector<std::string>{exe} : commandLine;
    // The argv pointers point into `args`, which outlives the spawn call.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // posix_spawn_file_actions_addchdir_np is a GNU extension. The folder change happens in the
    // child before exec.
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // A process group of its own: the new copy outlives this one's ending.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // An empty signal mask and default actions for all signals keep the child from inheriting
    // blocked or ignored signals from the crashing process.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // True only means the spawn succeeded. The new copy may still fail after it starts.
    return rc == 0;
}

} // namespace tv::crash
