/*
 * Serialises the handling of every exception under one process-wide lock, and a per-thread flag
 * turns back an exception raised while its thread is already handling one. Handle runs the
 * configured pipeline on a fresh report thread while the calling thread waits in a loop. There it
 * runs calls the pipeline hands over through RunInWaitingThread, and on the GUI thread it keeps
 * pumping events. Calls queued with RunWhenNotHandling wait until the last thread leaves Handle.
 */
#include "crash/handling/exception_handler.h"

#include "crash/handling/gui_host.h"
#include "platform/exception.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace tv::crash {

namespace {

// Set for a thread's whole pass through Handle, so a nested Handle on that thread returns at once
// instead of locking globalLock again.
constinit thread_local bool t_busy = false;

std::string Demangled(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Strips surrounding whitespace and upper-cases the rest, so "  EOleSysError\n" becomes
// "EOLESYSERROR".
std::string UpperTrimmed(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Exceptions of the automation kind are handled where they are raised; the reporter leaves them
// silently handled. Compared by the class name without namespace, as the rule has it.
bool IsSilentlyHandledClass(const std::string& className) {
    // Only the part after the last "::" counts, so "tv::ESafecallException" and
    // "ESafecallException" both match.
    const std::size_t colon = className.rfind("::");
    const std::string bare = UpperTrimmed(colon == std::string::npos ? className : className.substr(colon + 2));
    return bare == "ESAFECALLEXCEPTION" || bare == "EOLESYSERROR";
}

} // namespace

struct ExceptionHandler::State {
    std::atomic<bool> active{false};
    std::function<bool()> catching;
    ProcessFn process;
    std::atomic<GuiHost*> host{nullptr};
    std::mutex globalLock;

    // The pending synchronised call and the thread that waits for the current report.
    std::mutex syncMutex;
    std::condition_variable syncChanged;
    std::function<void()> pending;
    // Hand-over of a pending call: RunInWaitingThread bumps pendingSerial, and the waiting thread
    // sets doneSerial equal to it once the call has run.
    std::uint64_t pendingSerial = 0, doneSerial = 0;
    bool reportRunning = false;
    std::thread::id waitingThread;
    int handling = 0; // threads inside Handle past the busy check
    // wakeups counts WakeWaitingThread calls. The GUI loop compares it with wakeupsSeen, taken
    // before pumping, to decide whether to skip its wait.
    std::uint64_t wakeups = 0, wakeupsSeen = 0;
    std::vector<std::function<void()>> afterHandling;
};

ExceptionHandler& ExceptionHandler::Instance() {
    static ExceptionHandler handler;
    return handler;
}

ExceptionHandler::State& ExceptionHandler::S() const {
    static State state;
    return state;
}

void ExceptionHandler::SetActive(bool active) { S().active.store(active); }
bool ExceptionHandler::Active() const { return S().active.load(); }
void ExceptionHandler::SetCatchingCheck(std::function<bool()> catching) { S().catching = std::move(catching); }
void ExceptionHandler::SetProcess(ProcessFn process) { S().process = std::move(process); }
void ExceptionHandler::SetGuiHost(GuiHost* host) { S().host.store(host); }
GuiHost* ExceptionHandler::Host() const { return S().host.load(); }
bool ExceptionHandler::Busy() { return t_busy; }

// True when inactive, already busy, declined by the catching check, or when anything here throws.
// False for the silently handled classes. Otherwise the result is whatever the pipeline returned.
bool ExceptionHandler::Handle(HandledException& fault) {
    State& s = S();
    if (!s.active.load())
        return true;
    // An exception inside the reporter's own handling goes back to the caller's handling.
    if (t_busy)
        return true;
    t_busy = true;
    {
        std::lock_guard lock(s.syncMutex);
        // Counted before the global lock is taken, so RunWhenNotHandling already defers work while
        // this thread is still waiting for the lock.
        ++s.handling;
    }
    GuiHost* host = s.host.load();
    const bool onGui = host != nullptr && host->IsGuiThread();
    // The GUI thread keeps the windows painted and serves the reporter while another thread's
    // report holds the lock (that report may need the GUI thread for its boxes).
    if (onGui) {
        // Polls instead of blocking, so the GUI thread keeps pumping while another thread's report
        // holds the lock.
        while (!s.globalLock.try_lock()) {
            host->PumpWhileWaiting();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        s.globalLock.lock();
    }

    bool result = true;
    try {
        if (IsSilentlyHandledClass(fault.context.exceptionClass)) {
            result = false;
        } else if (s.catching && !s.catching()) {
            result = true;
        } else if (s.process) {
            if (onGui && (fault.kind == 1 || fault.kind == 0))
                host->BringToFront();
            {
                std::lock_guard lock(s.syncMutex);
                s.waitingThread = std::this_thread::get_id();
                s.reportRunning = true;
            }
            bool threadResult = true;
            // Captures locals by reference, which stay valid because the thread is joined below.
            std::thread report([&] {
                try {
                    threadResult = s.process(fault);
                } catch (...) {
                    threadResult = true;
                }
                std::lock_guard lock(s.syncMutex);
                s.reportRunning = false;
                s.syncChanged.notify_all();
            });
            std::unique_lock lock(s.syncMutex);
            // Ends only once the report has finished and no call is outstanding, so a call queued
            // just before the report ends still runs.
            while (s.reportRunning || s.doneSerial != s.pendingSerial) {
                if (s.doneSerial != s.pendingSerial) {
                    // Runs with syncMutex released. doneSerial moves only afterwards, which is
                    // what releases the caller.
                    std::function<void()> call = std::move(s.pending);
                    s.pending = nullptr;
                    lock.unlock();
                    try {
                        call();
                    } catch (...) {
                    }
                    lock.lock();
                    s.doneSerial = s.pendingSerial;
                    s.syncChanged.notify_all();
                    continue;
                }
                if (onGui) {
                    s.wakeupsSeen = s.wakeups;
                    lock.unlock();
                    host->PumpWhileWaiting();
                    lock.lock();
                    // If the report ended, a call arrived or a wakeup came during the pump, the
                    // loop goes round again without waiting.
                    if (!s.reportRunning || s.doneSerial != s.pendingSerial || s.wakeups != s.wakeupsSeen)
                        continue;
                }
                s.syncChanged.wait_for(lock, std::chrono::milliseconds(10));
            }
            s.waitingThread = std::thread::id();
            lock.unlock();
            report.join();
            result = threadResult;
        }
    } catch (...) {
        result = true;
    }
    s.globalLock.unlock();
    // Only the last thread out of Handle takes the deferred calls, and they run after t_busy is
    // cleared, outside every lock.
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(s.syncMutex);
        if (--s.handling == 0)
            after.swap(s.afterHandling);
    }
    t_busy = false;
    for (auto& fn : after) {
        // A non-GUI thread posts them to the GUI thread when there is a host.
        if (onGui || host == nullptr) {
            try {
                fn();
            } catch (...) {
            }
        } else {
            host->PostToGuiThread(std::move(fn));
        }
    }
    return result;
}

void ExceptionHandler::WakeWaitingThread() {
    State& s = S();
    std::lock_guard lock(s.syncMutex);
    s.wakeups++;
    s.syncChanged.notify_all();
}

void ExceptionHandler::RunWhenNotHandling(std::function<void()> fn) {
    State& s = S();
    {
        std::lock_guard lock(s.syncMutex);
        if (s.handling > 0) {
            s.afterHandling.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void ExceptionHandler::RunInWaitingThread(const std::function<void()>& fn) {
    State& s = S();
    std::unique_lock lock(s.syncMutex);
    // Outside a report, or when called by the waiting thread itself, fn runs directly; queueing it
    // there would wait forever.
    if (!s.reportRunning || s.waitingThread == std::this_thread::get_id()) {
        lock.unlock();
        try {
            fn();
        } catch (...) {
        }
        return;
    }
    // One call at a time: the report thread is the only caller.
    s.pending = fn;
    const std::uint64_t serial = ++s.pendingSerial;
    s.syncChanged.notify_all();
    s.syncChanged.wait(lock, [&] { return s.doneSerial >= serial; });
}

void DescribeException(const std::exception_ptr& e, std::string& className, std::string& message,
                       std::string& reason) {
    className.clear();
    message.clear();
    reason.clear();
    if (!e)
        return;
    try {
        std::rethrow_exception(e);
    } catch (const tv::Exception& x) {
        message = x.what();
        reason = x.Reason();
    } catch (const std::exception& x) {
        message = x.what();
    } catch (...) {
    }
    // Inside this catch the runtime's current exception type gives the class name, whatever type
    // was thrown.
    try {
        std::rethrow_exception(e);
    } catch (...) {
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            className = Demangled(type->name());
    }
}

} // namespace tv::crash
