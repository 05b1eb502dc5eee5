/*
 * Arms and disarms the capture sources under one lock and keeps a copy of the code ranges the
 * scanners use. Arming registers the main thread, sets the thread-hook ranges, installs the throw
 * hooks and then the fatal signals. If that last step fails, everything armed so far is undone
 * before the exception leaves. Range updates reach all three scanners only while armed.
 */
#include "crash/capture/fault_capture.h"

#include "crash/capture/fatal_signals.h"
#include "crash/capture/thread_hook.h"
#include "crash/capture/thread_table.h"
#include "crash/capture/throw_record.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace tv::crash {
namespace {
std::mutex g_armLock;
std::vector<CodeRange> g_ranges;
std::atomic<bool> g_armed{false};

// Tears down in the reverse of the arming order; the caller holds g_armLock.
void DisarmLocked() {
    UninstallFatalSignals();
    UninstallThrowHooks();
    SetThreadHookCodeRanges({});
    UnregisterMainThread();
    g_armed.store(false);
}
} // namespace

void ArmFaultCapture(const FaultCaptureSetup& setup) {
    std::lock_guard lock(g_armLock);
    if (g_armed.load())
        DisarmLocked();
    g_ranges = setup.codeRanges;
    RegisterMainThread();
    SetThreadHookCodeRanges(g_ranges);
    InstallThrowHooks(g_ranges);
    std::string error;
    if (!InstallFatalSignals(g_ranges, static_cast<std::int64_t>(setup.handlingDeadline.count()), error)) {
        DisarmLocked();
        throw std::runtime_error("Crash capture: " + error);
    }
    g_armed.store(true);
}

void DisarmFaultCapture() {
    std::lock_guard lock(g_armLock);
    if (g_armed.load())
        DisarmLocked();
}

bool FaultCaptureArmed() noexcept {
    return g_armed.load();
}

void UpdateCaptureCodeRanges(const std::vector<CodeRange>& codeRanges) {
    std::lock_guard lock(g_armLock);
    // Stored even when disarmed, so CaptureCodeRanges reports it, but the next arm replaces it
    // with the setup's ranges.
    g_ranges = codeRanges;
    if (!g_armed.load())
        return;
    SetThreadHookCodeRanges(codeRanges);
    SetThrowScanCodeRanges(codeRanges);
    SetFatalSignalCodeRanges(codeRanges);
}

std::vector<CodeRange> CaptureCodeRanges() {
    std::lock_guard lock(g_armLock);
    return g_ranges;
}

std::span<const std::uintptr_t> CreatorStackOf(std::int32_t tid) noexcept {
    const RegisteredThread* thread = FindRegisteredThread(tid);
    return thread != nullptr ? thread->CreatorStack() : std::span<const std::uintptr_t>{};
}

} // namespace tv::crash
