#pragma once
// The freeze watchdog: a thread that probes the watched (GUI) thread's event loop every probe
// interval and counts how long it stays silent. Qt-free: the probe is a callback, run on the
// watchdog thread, that asks the watched thread's event loop to call Answer() (a queued call, say);
// it must not block. When the silence reaches the timeout, the watchdog takes the watched thread's
// context through a signal (its handler captures the machine state and a raw stack scan, then
// waits), calls the fault handler with FaultSource::Freeze, and lets the thread go on. One report
// per freeze: the next needs an answer first. An answer before the timeout resets the silence.
// The captured context and scan stay valid until the handler returns, also after the watched
// thread was let go at the hold limit.

#include "crash/capture/stack_scan.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::crash {

struct FreezeWatchdogOptions {
    std::chrono::milliseconds timeout{60000};
    std::chrono::milliseconds probeInterval{50};
    // Asks the watched thread to call Answer(); runs on the watchdog thread.
    std::function<void()> postProbe;
    // The scan's candidate filter (see fault_capture.h).
    std::vector<CodeRange> codeRanges;
    // How long the watched thread may take to enter its capture handler; a thread that does not
    // (signals blocked) is reported nothing this time.
    std::chrono::milliseconds captureWait{2000};
    // How long the watched thread is held in its capture handler at most. The handler keeps the
    // captured context and scan either way; a handler that waits for something the frozen thread
    // holds (a lock) gets it once the thread is let go and thaws, instead of waiting forever.
    std::chrono::milliseconds holdLimit{5000};
};

class FreezeWatchdog {
public:
    FreezeWatchdog() = default;
    ~FreezeWatchdog();
    FreezeWatchdog(const FreezeWatchdog&) = delete;
    FreezeWatchdog& operator=(const FreezeWatchdog&) = delete;

    // Watches the calling thread. Throws std::logic_error when a watchdog already runs in the
    // process (the capture signal has one receiver), std::runtime_error when the thread cannot start.
    void Start(FreezeWatchdogOptions options);
    // Stops watching; lets a captured thread go. Idempotent.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // The watched thread's answer to a probe. Any thread may call it, at any time.
    void Answer();

    // Freezes reported since Start.
    std::size_t Reports() const;

    // The real-time signal that takes the watched thread's context.
    static int CaptureSignal() noexcept;

private:
    void Run();
    void Report();

    FreezeWatchdogOptions options_;
    pthread_t watched_{};
    std::int32_t watchedTid_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool answered_ = false;
    std::size_t reports_ = 0;
};

} // namespace tv::crash
