#include "crash/capture/thread_hook.h"

#include "crash/capture/fault_handoff.h"
#include "crash/capture/handler_call.h"
#include "crash/capture/next_symbol.h"
#include "crash/capture/thread_table.h"
#include "crash/capture/throw_record.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

namespace tv::crash {
namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<CreateFn> g_realCreate{nullptr};

CreateFn RealCreate() { return NextSymbol(g_realCreate, "pthread_create"); }

// The creator scans share one scanner; thread creation is rare enough for one lock.
// Not destroyed with the program's statics: threads may still start while they are torn down.
std::mutex g_creatorLock;
StackScanner* g_creatorScanner = nullptr;

RegisteredThread* g_mainSlot = nullptr;

struct StartPack {
    void* (*routine)(void*) = nullptr;
    void* arg = nullptr;
    std::size_t creatorCount = 0;
    std::uintptr_t creatorStack[kCreatorFrames] = {};
};

// What a started thread holds until it ends, released on every way out (return, exception,
// pthread_exit and cancellation, which unwind through here).
struct ThreadScope {
    RegisteredThread* slot = nullptr;
    AltSignalStack alt;
    ~ThreadScope() {
        UnregisterThread(slot);
        RemoveAltSignalStack(alt);
    }
};

void* StartThroughHook(void* raw) {
    std::unique_ptr<StartPack> pack(static_cast<StartPack*>(raw));
    ThreadScope scope;
    InstallAltSignalStack(scope.alt);
    scope.slot = RegisterCurrentThread(CurrentThreadStack(), pack->routine, {pack->creatorStack, pack->creatorCount});
    try {
        return pack->routine(pack->arg);
    } catch (abi::__forced_unwind&) {
        throw; // pthread_exit or cancellation: not a fault
    } catch (...) {
        std::exception_ptr exception = std::current_exception();
        ThrowCapture capture;
        CaptureException(exception, capture);
        InterceptedFault fault;
        fault.source = FaultSource::ThreadException;
        fault.exception = exception;
        fault.context = &capture.context;
        fault.scannedStack = capture.scannedStack;
        fault.creatorStack = {pack->creatorStack, pack->creatorCount};
        fault.inMainThread = false;
        FaultHandler handler = CurrentFaultHandler();
        if (handler != nullptr && !InFaultHandling() && !CallFaultHandler(handler, fault))
            return nullptr; // handled: this thread alone ends
        // Not handled: what happens without the reporter (std::terminate), without offering the
        // same exception again from the terminate hook.
        MarkExceptionOffered(exception);
        throw;
    }
}

} // namespace

void SetThreadHookCodeRanges(const std::vector<CodeRange>& codeRanges) {
    std::lock_guard lock(g_creatorLock);
    if (codeRanges.empty()) {
        delete g_creatorScanner;
        g_creatorScanner = nullptr;
    } else if (g_creatorScanner != nullptr) {
        g_creatorScanner->SetCodeRanges(codeRanges);
    } else {
        g_creatorScanner = new StackScanner(codeRanges);
    }
}

void RegisterMainThread() {
    if (g_mainSlot == nullptr)
        g_mainSlot = RegisterCurrentThread(CurrentThreadStack(), nullptr, {});
}

void UnregisterMainThread() {
    UnregisterThread(g_mainSlot);
    g_mainSlot = nullptr;
}

} // namespace tv::crash

// The interposed entry: the executable's definition is found before the C library's (and a
// sanitizer's, which the real one found by RTLD_NEXT then is).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*routine)(void*), void* arg) {
    using namespace tv::crash;
    CreateFn real = RealCreate();
    if (real == nullptr)
        return EAGAIN;
    auto* pack = new (std::nothrow) StartPack;
    if (pack == nullptr)
        return real(thread, attr, routine, arg);
    pack->routine = routine;
    pack->arg = arg;
    {
        std::lock_guard lock(g_creatorLock);
        if (g_creatorScanner != nullptr) {
            // From this frame up: the call of pthread_create and everything that led to it.
            auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            const RegisteredThread* creator = FindRegisteredThread(static_cast<std::int32_t>(::gettid()));
            auto found = g_creatorScanner->Scan(0, sp, creator != nullptr ? creator->stack.top : 0);
            pack->creatorCount = std::min(found.size(), kCreatorFrames);
            std::copy_n(found.begin(), pack->creatorCount, pack->creatorStack);
        }
    }
    int rc = real(thread, attr, StartThroughHook, pack);
    if (rc != 0)
        delete pack;
    return rc;
}
