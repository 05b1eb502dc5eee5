/*
 * Keeps the registered fault handler and calls it for every source. CallFaultHandler marks the
 * calling thread as handling for the length of the call and runs the handler. Any exception the
 * handler throws becomes a written line and a true result, so the caller falls back to what it
 * would have done without the handler.
 */
#include "crash/capture/fault_handoff.h"

#include "crash/capture/handler_call.h"
#include "crash/capture/signal_safe.h"

#include <atomic>
#include <exception>

namespace tv::crash {
namespace {
// Read from every source, also from the signal path's hand-over thread: an atomic pointer, no lock.
std::atomic<FaultHandler> g_faultHandler{nullptr};
// Static TLS of the executable: read without a call, so the signal path may read it too.
constinit thread_local int t_handlingDepth = 0;

const char* SourceName(FaultSource source) {
    switch (source) {
    case FaultSource::QtEventHandler: return "an exception from an event handler";
    case FaultSource::UncaughtException: return "an uncaught exception";
    case FaultSource::ThreadException: return "an exception that ended a thread";
    case FaultSource::FatalSignal: return "a fatal signal";
    case FaultSource::Freeze: return "a frozen GUI thread";
    }
    // Reached only for a value outside the enumerators.
    return "a fault";
}
} // namespace

void SetFaultHandler(FaultHandler handler) noexcept {
    g_faultHandler.store(handler, std::memory_order_release);
}

FaultHandler CurrentFaultHandler() noexcept {
    return g_faultHandler.load(std::memory_order_acquire);
}

bool InFaultHandling() noexcept {
    // A depth rather than a flag, so nested scopes on one thread stay marked until the outermost
    // one ends.
    return t_handlingDepth > 0;
}

FaultHandlingScope::FaultHandlingScope() noexcept {
    ++t_handlingDepth;
}

FaultHandlingScope::~FaultHandlingScope() {
    --t_handlingDepth;
}

bool CallFaultHandler(FaultHandler handler, const InterceptedFault& fault) noexcept {
    // No handler registered counts as declined: the caller goes on as it would without the
    // reporter.
    if (handler == nullptr)
        return true;
    FaultHandlingScope handling;
    bool result = true;
    try {
        result = handler(fault);
    } catch (const std::exception& e) {
        const char* parts[] = {"Crash capture: the fault handler threw while handling ", SourceName(fault.source),
                               ": ", e.what(), nullptr};
        signal_safe::WriteLine(parts);
        result = true;
    } catch (...) {
        const char* parts[] = {"Crash capture: the fault handler threw while handling ", SourceName(fault.source),
                               ": an exception of unknown type", nullptr};
        signal_safe::WriteLine(parts);
        result = true;
    }
    return result;
}

} // namespace tv::crash
