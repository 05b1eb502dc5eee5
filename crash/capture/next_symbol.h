#pragma once
// The definition an interposed function stands in front of (dlsym RTLD_NEXT), looked up once and
// kept. Call it once before any fault (at arming), so that a signal handler only reads the cache.

#include <dlfcn.h>

#include <atomic>

namespace tv::crash {

template <typename Fn>
Fn NextSymbol(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

} // namespace tv::crash
