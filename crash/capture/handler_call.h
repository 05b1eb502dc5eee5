#pragma once
// How every source of the capture wing calls the registered handler: marked as "in handling" on the
// calling thread, so that a fault met inside the handler is not offered to it again (the signal
// path ends the process instead, the exception paths fall back to what they would do without the
// reporter), and guarded, so that an exception escaping the handler ends nothing but is noted on
// standard error.

#include "crash/capture/fault_handoff.h"

namespace tv::crash {

// True while the calling thread runs the fault handler. Async-signal-safe.
bool InFaultHandling() noexcept;

// Marks the calling thread as handling a fault for as long as it lives. CallFaultHandler sets it;
// a source that calls its handler directly (the Qt event dispatch's) wraps the call in one, so
// that a fatal signal met there ends the process at once, noted, instead of waiting for a second
// handling that needs what the first one holds.
class FaultHandlingScope {
public:
    FaultHandlingScope() noexcept;
    ~FaultHandlingScope();
    FaultHandlingScope(const FaultHandlingScope&) = delete;
    FaultHandlingScope& operator=(const FaultHandlingScope&) = delete;
};

// Calls handler (null: returns true). An exception that escapes it counts as "not handled" (true)
// and is noted on standard error.
bool CallFaultHandler(FaultHandler handler, const InterceptedFault& fault) noexcept;

} // namespace tv::crash
