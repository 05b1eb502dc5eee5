#include "crash/handling/faultlog.h"

#include "crash/handling/exception_handler.h"
#include "crash/handling/gui_host.h"
#include "crash/options/fault_container.h"
#include "crash/resolve/debug_info.h"
#include "platform/exception.h"
#include "platform/exception_manager.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tv::crash {

namespace {

struct Reporter {
    std::mutex mutex; // start-up, shutdown, the last outcome
    int starts = 0;
    bool active = false;
    std::unique_ptr<TFaultModuleOptionsEx> options;
    std::unique_ptr<TFaultModuleOptions> mainOptions;
    std::unique_ptr<ModuleList> modules;
    std::unique_ptr<PipelineEnvironment> env;
    PipelineOutcome last;
    ExceptionManagerHandler previousManager = nullptr;
};

Reporter& TheReporter() {
    static Reporter r;
    return r;
}

std::string CurrentDirectory() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string SelfExe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool IsAbort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const tv::EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool StartFaultlog(const FaultlogSetup& setup) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    if (r.starts++ > 0)
        return r.active;
    try {
        const std::string exe = SelfExe();
        const std::string path = setup.optionsModule.empty() ? exe : setup.optionsModule;
        auto modules = std::make_unique<ModuleList>();
        modules->Refresh();
        auto options = std::make_unique<TFaultModuleOptionsEx>(path, ReporterModuleHandle());
        const auto container = LoadModuleOptions(*options, path);
        if (!container)
            return false; // a program without options runs without the reporter
        if (!container->DebugInfo.empty())
            modules->SetDebugInfo(exe, symbols::DebugInfo::Parse(container->DebugInfo));
        auto mainOptions = std::make_unique<TFaultModuleOptions>(path, 0);
        mainOptions->Assign(options.get());

        auto env = std::make_unique<PipelineEnvironment>();
        env->options = options.get();
        env->mainOptions = mainOptions.get();
        env->modules = modules.get();
        env->guiProgram = setup.guiProgram;
        env->startTime = ReportTimeNow();
        env->startDirectory = CurrentDirectory();
        env->commandLine = setup.commandLine;

        r.options = std::move(options);
        r.mainOptions = std::move(mainOptions);
        r.modules = std::move(modules);
        r.env = std::move(env);
        SetCurrentFaultlogOptions(r.options.get());

        ExceptionHandler& handler = ExceptionHandler::Instance();
        TFaultModuleOptionsEx* current = r.options.get();
        handler.SetCatchingCheck([current] { return current->CatchExceptions(); });
        PipelineEnvironment* envp = r.env.get();
        handler.SetProcess([envp](HandledException& fault) {
            PipelineOutcome outcome = ProcessReport(*envp, fault);
            const bool result = outcome.result;
            Reporter& rr = TheReporter();
            std::lock_guard l(rr.mutex);
            rr.last = std::move(outcome);
            return result;
        });
        handler.SetActive(true);
        r.previousManager = SetExceptionManagerHandler(&FaultlogExceptionManager);
        r.active = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", WarningLine(eeNone, 0, std::string("[Start-up] ") + e.what()).c_str());
        r.active = false;
    }
    return r.active;
}

void StopFaultlog() {
    Reporter& r = TheReporter();
    std::unique_lock lock(r.mutex);
    if (r.starts == 0 || --r.starts > 0)
        return;
    if (!r.active)
        return;
    ExceptionHandler& handler = ExceptionHandler::Instance();
    handler.SetActive(false);
    SetExceptionManagerHandler(r.previousManager);
    SetCurrentFaultlogOptions(nullptr);
    handler.SetProcess(nullptr);
    handler.SetCatchingCheck(nullptr);
    r.env.reset();
    r.modules.reset();
    r.mainOptions.reset();
    r.options.reset();
    r.active = false;
}

void SetFaultlogGuiHost(GuiHost* host) {
    ExceptionHandler::Instance().SetGuiHost(host);
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    if (r.env)
        r.env->host = host;
}

PipelineEnvironment* FaultlogEnvironment() {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    return r.active ? r.env.get() : nullptr;
}

PipelineOutcome LastPipelineOutcome() {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    return r.last;
}

bool FaultlogExceptionManager(std::exception_ptr exception, std::uintptr_t address, int kind) {
    ExceptionHandler& handler = ExceptionHandler::Instance();
    if (!handler.Active() || !exception || IsAbort(exception))
        return true;
    if (ExceptionHandler::Busy())
        return true;
    HandledException fault;
    fault.exception = exception;
    fault.kind = kind;
    DescribeException(exception, fault.context.exceptionClass, fault.context.message, fault.reason);
    CaptureCurrentThread(fault.context);
    if (address != 0)
        fault.context.faultAddress = address;
    return handler.Handle(fault);
}

} // namespace tv::crash
