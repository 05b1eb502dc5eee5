/*
 * Brings the crash reporter up and down and routes faults into the single ExceptionHandler.
 * StartFaultlog loads the options and module list, builds the pipeline environment, and points the
 * handler's catching check and process callback at them. It then installs FaultlogExceptionManager
 * and FaultlogFaultHandler as the two entry points, and StopFaultlog undoes this. Both entry
 * points build a HandledException and pass it to ExceptionHandler::Handle, whose outcome is kept
 * for LastPipelineOutcome. All state lives in one function-local Reporter.
 */
#include "crash/handling/faultlog.h"

#include "crash/capture/fault_capture.h"
#include "crash/capture/fault_handoff.h"
#include "crash/capture/freeze_watchdog.h"
#include "crash/capture/handler_call.h"
#include "crash/capture/throw_record.h"
#include "crash/handling/exception_handler.h"
#include "crash/handling/gui_host.h"
#include "crash/options/fault_container.h"
#include "crash/resolve/debug_info.h"
#include "platform/exception.h"
#include "platform/exception_manager.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tv::crash {

namespace {

struct Reporter {
    std::mutex mutex; // start-up, shutdown, the last outcome
    // Start-ups minus shutdowns: only the step from 0 to 1 does the work, and only the step back
    // to 0 undoes it.
    int starts = 0;
    bool active = false;
    // The environment and the handler's callbacks hold raw pointers into these, so StopFaultlog
    // frees them only after those callbacks are cleared.
    std::unique_ptr<TFaultModuleOptionsEx> options;
    std::unique_ptr<ModuleList> modules;
    std::unique_ptr<PipelineEnvironment> env;
    std::mutex lastMutex; // apart: a report ends while start-up or shutdown may hold the other
    PipelineOutcome last;
    // The handler installed before ours, put back on shutdown.
    ExceptionManagerHandler previousManager = nullptr;
    GuiHost* host = nullptr;
    FreezeWatchdog watchdog;
};

Reporter& TheReporter() {
    static Reporter r;
    return r;
}

std::string CurrentDirectory() {
    char buf[PATH_MAX];
    // Empty when the directory cannot be read, for example when its path is longer than PATH_MAX.
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string SelfExe() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; on failure
    // the path is empty.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Rethrows to test the type: EAbort and anything derived from it count as an abort, which both
// entry points let pass without a report.
bool IsAbort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const tv::EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

pid_t ThisThread() {
    return static_cast<pid_t>(::gettid());
}

// Runs the watchdog exactly when catching and freeze detection are both on and a GUI is there
// to watch. Called with the reporter's lock held, on the GUI thread.
void SwitchWatchdogLocked(Reporter& r, bool run) {
    // A watchdog that is already running is left alone, so switching it on again does not restart
    // it.
    if (run && r.host != nullptr && r.options && !r.watchdog.Running()) {
        FreezeWatchdogOptions o;
        // FreezeTimeout is in seconds: 5 becomes 5000 ms; widening to 64 bits first keeps the
        // multiplication out of int range.
        o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(r.options->FreezeTimeout()) * 1000);
        o.codeRanges = r.modules->CodeRanges();
        o.postProbe = r.host->FreezeProbe(r.watchdog);
        try {
            r.watchdog.Start(std::move(o));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", WarningLine(eeNone, 0, std::string("[Freeze] ") + e.what()).c_str());
        }
    } else if (!run) {
        // Switching off needs no host or options, so clearing the host can still stop the
        // watchdog.
        r.watchdog.Stop();
    }
}

// Installed as the options' watchdog switch; it takes the reporter's lock, so it must not be
// called on a thread already holding that lock.
void OnWatchdogSwitch(bool run) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    SwitchWatchdogLocked(r, run);
}

} // namespace

bool StartFaultlog(const FaultlogSetup& setup) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    // Later start-ups only count and return the first one's result; a failed first start is not
    // retried, yet still needs its matching stop.
    if (r.starts++ > 0)
        return r.active;
    try {
        const std::string exe = SelfExe();
        // Options come from the named module when one is given, else from the running executable.
        const std::string path = setup.optionsModule.empty() ? exe : setup.optionsModule;
        auto modules = std::make_unique<ModuleList>();
        modules->Refresh();
        auto options = std::make_unique<TFaultModuleOptionsEx>(path, ReporterModuleHandle());
        const auto container = LoadModuleOptions(*options, path);
        if (!container)
            return false; // a program without options runs without the reporter
        if (options->OutputPath().empty() && !setup.defaultLogFolder.empty()) {
            std::error_code ec;
            // A folder that cannot be made only warns; the output path is set to it regardless.
            std::filesystem::create_directories(setup.defaultLogFolder, ec);
            if (ec)
                std::fprintf(stderr, "[WARNING] crash log folder %s: %s\n", setup.defaultLogFolder.c_str(),
                             ec.message().c_str());
            options->SetOutputPath(setup.defaultLogFolder);
        }
        // The debug information is attached to the executable even when the options came from
        // another module.
        if (!container->DebugInfo.empty())
            modules->SetDebugInfo(exe, symbols::DebugInfo::Parse(container->DebugInfo));

        auto env = std::make_unique<PipelineEnvironment>();
        env->options = options.get();
        env->modules = modules.get();
        env->guiProgram = setup.guiProgram;
        env->startTime = ReportTimeNow();
        env->startDirectory = CurrentDirectory();
        env->commandLine = setup.commandLine;

        // Ownership moves into the Reporter only after the steps above succeeded; a throw before
        // this point frees the new objects.
        r.options = std::move(options);
        r.modules = std::move(modules);
        r.env = std::move(env);
        SetCurrentFaultlogOptions(r.options.get());

        ExceptionHandler& handler = ExceptionHandler::Instance();
        TFaultModuleOptionsEx* current = r.options.get();
        // Captures the raw options pointer, so the check reads them without taking the reporter's
        // lock.
        handler.SetCatchingCheck([current] { return current->CatchExceptions(); });
        PipelineEnvironment* envp = r.env.get();
        // Stores the whole outcome for LastPipelineOutcome, then hands only its result back to
        // Handle.
        handler.SetProcess([envp](HandledException& fault) {
            PipelineOutcome outcome = ProcessReport(*envp, fault);
            const bool result = outcome.result;
            Reporter& rr = TheReporter();
            std::lock_guard l(rr.lastMutex);
            rr.last = std::move(outcome);
            return result;
        });
        handler.SetActive(true);
        r.previousManager = SetExceptionManagerHandler(&FaultlogExceptionManager);
        // Every source of the capture wing, armed before any fault, hands its faults over here.
        SetFaultHandler(&FaultlogFaultHandler);
        FaultCaptureSetup capture;
        capture.codeRanges = r.modules->CodeRanges();
        capture.handlingDeadline = std::chrono::milliseconds(
            setup.handlingDeadlineMs > 0 ? setup.handlingDeadlineMs : kFatalHandlingDeadlineMs);
        try {
            // Failing to arm capture only warns; the handler stays active for exceptions coming
            // through ExceptionManager.
            ArmFaultCapture(capture);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", WarningLine(eeNone, 0, std::string("[Start-up] ") + e.what()).c_str());
        }
        TFaultModuleOptionsEx::SetWatchdogSwitch(&OnWatchdogSwitch);
        r.active = true;
    } catch (const std::exception& e) {
        // The start counter stays raised even here, so StopFaultlog must still be called to
        // balance it.
        std::fprintf(stderr, "%s\n", WarningLine(eeNone, 0, std::string("[Start-up] ") + e.what()).c_str());
        r.active = false;
    }
    return r.active;
}

void StopFaultlog() {
    Reporter& r = TheReporter();
    std::unique_lock lock(r.mutex);
    // A stop without a start does nothing, and stops of nested starts only count down.
    if (r.starts == 0 || --r.starts > 0)
        return;
    if (!r.active)
        return;
    ExceptionHandler& handler = ExceptionHandler::Instance();
    // The switch is cleared before the watchdog stops, so nothing can start it again; capture and
    // the callbacks go before the options, modules and environment they point at are freed.
    TFaultModuleOptionsEx::SetWatchdogSwitch(nullptr);
    r.watchdog.Stop();
    DisarmFaultCapture();
    SetFaultHandler(nullptr);
    handler.SetActive(false);
    SetExceptionManagerHandler(r.previousManager);
    SetCurrentFaultlogOptions(nullptr);
    handler.SetProcess(nullptr);
    handler.SetCatchingCheck(nullptr);
    r.env.reset();
    r.modules.reset();
    r.options.reset();
    r.active = false;
}

void SetFaultlogGuiHost(GuiHost* host) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    // With a null host the watchdog stops before the old host is dropped, since its probe came
    // from that host.
    if (host == nullptr)
        SwitchWatchdogLocked(r, false);
    ExceptionHandler::Instance().SetGuiHost(host);
    r.host = host;
    if (r.env)
        r.env->host = host;
    // A new host makes the watchdog run when catching and freeze detection are both on and stop
    // otherwise; before start-up nothing is switched.
    if (host != nullptr && r.active)
        SwitchWatchdogLocked(r, r.options->CatchExceptions() && r.options->FreezeDetection());
}

PipelineEnvironment* FaultlogEnvironment() {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    // The pointer is valid only until StopFaultlog frees the environment.
    return r.active ? r.env.get() : nullptr;
}

PipelineOutcome LastPipelineOutcome() {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.lastMutex);
    // A copy; default-constructed until the first report finishes.
    return r.last;
}

bool FaultlogExceptionManager(std::exception_ptr exception, std::uintptr_t address, int kind) {
    ExceptionHandler& handler = ExceptionHandler::Instance();
    // Inactive handling, a null exception and an abort are all answered true without a report.
    if (!handler.Active() || !exception || IsAbort(exception))
        return true;
    // While ExceptionHandler reports itself busy, the exception is not handled again.
    if (ExceptionHandler::Busy())
        return true;
    HandledException fault;
    fault.exception = exception;
    fault.kind = kind;
    // Where it was thrown, while this thread's record still holds this exception; else here.
    ThrowCapture thrown;
    CaptureException(exception, thrown);
    fault.context = std::move(thrown.context);
    fault.scannedStack = std::move(thrown.scannedStack);
    DescribeException(exception, fault.context.exceptionClass, fault.context.message, fault.reason);
    // A nonzero address passed by the caller replaces the one captured at the throw.
    if (address != 0)
        fault.context.faultAddress = address;
    // The creator stack is looked up by the kernel id of the current thread.
    const auto creator = CreatorStackOf(ThisThread());
    fault.creatorStack.assign(creator.begin(), creator.end());
    // A fatal signal met inside this handling ends the process at once rather than waiting for a
    // second handling that needs what this one holds.
    const FaultHandlingScope handling;
    const bool result = handler.Handle(fault);
    // Only an exception whose handling returned true is marked as offered.
    if (result)
        MarkExceptionOffered(exception);
    return result;
}

bool FaultlogFaultHandler(const InterceptedFault& intercepted) {
    ExceptionHandler& handler = ExceptionHandler::Instance();
    // Without a captured context there is nothing to report, answered true like the inactive case.
    if (!handler.Active() || intercepted.context == nullptr)
        return true;
    HandledException fault;
    fault.exception = intercepted.exception;
    fault.context = *intercepted.context;
    switch (intercepted.source) {
    case FaultSource::FatalSignal:
        // Signals carry no exception object, so class and message come from the signal number.
        fault.context.exceptionClass = SignalName(fault.context.signalNumber);
        fault.context.message = SignalDescription(fault.context.signalNumber);
        break;
    case FaultSource::Freeze: {
        fault.context.exceptionClass = "EFrozenApplication";
        // Not under the reporter's lock: shutdown holds it while it stops this watchdog. The
        // options live while the handler is active.
        const TFaultModuleOptionsEx* options = TheReporter().options.get();
        fault.context.message = options != nullptr ? options->FreezeMessage() : std::string();
        fault.fromWatchdog = true;
        break;
    }
    default:
        // Class and message already in the context are kept; the exception only fills those left
        // empty.
        if (intercepted.exception) {
            std::string className, message;
            DescribeException(intercepted.exception, className, message, fault.reason);
            if (fault.context.exceptionClass.empty())
                fault.context.exceptionClass = className;
            if (fault.context.message.empty())
                fault.context.message = message;
        }
        break;
    }
    // An abort is let pass for any source, after the description is built but before any stack is
    // copied.
    if (intercepted.exception && IsAbort(intercepted.exception))
        return true;
    fault.scannedStack.assign(intercepted.scannedStack.begin(), intercepted.scannedStack.end());
    fault.creatorStack.assign(intercepted.creatorStack.begin(), intercepted.creatorStack.end());
    // Only faults from a Qt event handler get kind 1, as the application's dispatch uses; every
    // other source is 0.
    fault.kind = intercepted.source == FaultSource::QtEventHandler ? 1 : 0;
    // A fatal signal, an exception nothing caught and a frozen GUI are hard cases: the heap or the
    // GUI thread cannot be trusted, so no window of ours is shown in this process.
    fault.guiHeld = intercepted.source == FaultSource::FatalSignal || intercepted.source == FaultSource::Freeze ||
                    intercepted.source == FaultSource::UncaughtException;
    return handler.Handle(fault);
}

} // namespace tv::crash
