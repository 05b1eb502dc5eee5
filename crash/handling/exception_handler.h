#pragma once
// The handler every exception of the program ends in (ExceptionManager's and the capture wing's):
// one global lock serialises all handling; a per-thread busy flag passes an exception raised
// inside the reporter's own handling back to the caller; the report itself is made on a report
// thread while the faulting thread waits. A waiting GUI thread keeps the windows painted, drops
// keyboard and mouse input with a beep and runs the reporter's calls; any waiting thread runs the
// pending synchronised call (the events of the pipeline run in the thread that raised).

#include "crash/capture/fault_context.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace tv::crash {

class GuiHost;

// One exception to handle, whatever its source.
struct HandledException {
    std::exception_ptr exception; // null for signals and freezes
    FaultContext context;         // class, message, address, registers, stack; texts filled
    std::string reason;           // what the exception says beside its message (may be empty)
    // Return addresses already scanned (the stack may be gone since); empty: scan context now.
    std::vector<std::uintptr_t> scannedStack;
    // The raw call stack of the faulting thread's creation, appended to the call stack.
    std::vector<std::uintptr_t> creatorStack;
    int kind = 0;               // ExceptionKind of the caller
    bool fromWatchdog = false;  // the report names the main thread, frozen
    // The GUI thread cannot serve while this is handled: it is the faulting thread, stopped in a
    // signal handler, frozen, or ending.
    bool guiHeld = false;
};

// The pipeline the handler runs on the report thread; returns the handler's result.
using ProcessFn = std::function<bool(HandledException&)>;

// The process-wide handler state. Set up by the reporter's start-up.
class ExceptionHandler {
public:
    static ExceptionHandler& Instance();

    void SetActive(bool active);
    bool Active() const;
    // Whether the current options catch at all (checked after the busy flag).
    void SetCatchingCheck(std::function<bool()> catching);
    void SetProcess(ProcessFn process);
    void SetGuiHost(GuiHost* host);
    GuiHost* Host() const;

    // Handles one exception: returns true when the caller goes on with its own handling.
    bool Handle(HandledException& fault);

    // For the pipeline on the report thread: runs fn in the thread that waits for this report
    // (the faulting thread, or the thread the capture wing handed the fault to) and waits for it.
    // Outside a report it runs fn directly. Exceptions inside fn are swallowed.
    void RunInWaitingThread(const std::function<void()>& fn);

    // Runs fn now when no exception is being handled, else once the handling ends (on the GUI
    // thread when there is a GUI host). For requests that must not cut into a report: closing
    // the program on a shutdown signal saves the report first.
    void RunWhenNotHandling(std::function<void()> fn);

    // Wakes a thread in the waiting loop now rather than at its next round (a call was queued
    // for it through another way than RunInWaitingThread).
    void WakeWaitingThread();

    // True while the calling thread is inside Handle (its busy flag).
    static bool Busy();

private:
    ExceptionHandler() = default;
    struct State;
    State& S() const;
};

// The demangled class name and message of an exception in flight ("tv::EConvertError"), and the
// reason a tv::Exception carries. Unknown objects give an empty class and message.
void DescribeException(const std::exception_ptr& e, std::string& className, std::string& message,
                       std::string& reason);

} // namespace tv::crash
