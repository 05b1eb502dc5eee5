#include "platform/exception_manager.h"

#include <atomic>
#include <cstdio>

namespace tv {
namespace {
std::atomic<ExceptionManagerHandler> g_handler{nullptr};
} // namespace

ExceptionManagerHandler SetExceptionManagerHandler(ExceptionManagerHandler handler) noexcept {
    return g_handler.exchange(handler, std::memory_order_acq_rel);
}

bool ExceptionManager(std::exception_ptr exception, std::uintptr_t address, int kind) noexcept {
    if (!exception)
        return true;
    const ExceptionManagerHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler == nullptr)
        return true;
    try {
        return handler(std::move(exception), address, kind);
    } catch (...) {
        // The handling never lets its own failures out; should one slip through, the caller's
        // own handling still sees the exception.
        std::fputs("[WARNING] - the exception handling failed; the caller handles the exception\n", stderr);
        return true;
    }
}

} // namespace tv
