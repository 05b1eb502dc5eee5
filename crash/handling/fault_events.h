#pragma once
// The program's hold on the reporter: handlers for the exception notify, action notify and action
// error events. Each event is offered to the registered handler sets from the last registered to
// the first, then to the global slot. The pipeline runs them in the thread that raised the
// exception; an exception inside a handler is swallowed.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <sys/types.h>

namespace tv::crash {

struct TExceptNotifyParams {
    std::exception_ptr exception; // null for a signal or a freeze
    std::uintptr_t address = 0;   // the exception address
    pid_t threadId = 0;           // the thread the report names
    std::string exceptionClass;   // as the report shows it
    std::string message;          // the message, without the reason
};

// The actions around which action notify runs.
enum TFaultAction : int {
    faBeforeDialog = 0,
    faAfterDialog = 1,
    faBeforeSave = 2,
    faAfterSave = 3,
    faBeforeSend = 4,
    faAfterSend = 5,
    faTerminate = 6, // the user asks to terminate or restart; clearing the flag refuses
};

struct FaultEventHandlers {
    // Once per exception; clearing goOn ends the processing (the caller's own handling runs).
    std::function<void(const TExceptNotifyParams&, bool& goOn)> exceptionNotify;
    std::function<void(const TExceptNotifyParams&, int action, bool& goOn)> actionNotify;
    // After a failed save (faAfterSave) or send (faAfterSend); setting retry repeats the action.
    std::function<void(const TExceptNotifyParams&, int action, bool& retry)> actionError;
};

// Registers a handler set (a component) and returns its id for removal. Any thread.
int AddFaultEventHandlers(FaultEventHandlers handlers);
void RemoveFaultEventHandlers(int id);
// The three global slots (an empty function clears one).
void SetGlobalFaultEventHandlers(FaultEventHandlers handlers);

// Offering an event to every handler, last registered first, then the global slot. The flag goes
// from one handler to the next as it is left. Exceptions inside handlers are swallowed.
bool RaiseExceptionNotify(const TExceptNotifyParams& params);          // returns goOn
bool RaiseActionNotify(const TExceptNotifyParams& params, int action); // returns goOn
bool RaiseActionError(const TExceptNotifyParams& params, int action);  // returns retry

} // namespace tv::crash
