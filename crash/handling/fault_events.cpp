/*
 * Keeps a process-wide registry of handler sets, each under its own id, plus one global set, all
 * behind one mutex. Each Raise function takes a snapshot in offer order and calls the matching
 * handler of each set while the lock is not held. One flag passes through all of them, so a later
 * handler sees what an earlier one left and may overturn it.
 */
#include "crash/handling/fault_events.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tv::crash {
namespace {

struct Registry {
    std::mutex mutex;
    // Ids start at 1 and only grow, so removing an id that is already gone erases nothing.
    int nextId = 1;
    std::vector<std::pair<int, FaultEventHandlers>> sets;
    FaultEventHandlers global;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

// A copy, last registered first, then the global slot: handlers may register or remove others.
std::vector<FaultEventHandlers> InOfferOrder() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<FaultEventHandlers> out;
    for (auto it = r.sets.rbegin(); it != r.sets.rend(); ++it)
        out.push_back(it->second);
    out.push_back(r.global);
    return out;
}

template <typename F>
void Swallowing(F&& f) {
    try {
        f();
    } catch (...) {
        // An event handler's failure must not stop the reporter.
    }
}

} // namespace

int AddFaultEventHandlers(FaultEventHandlers handlers) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    const int id = r.nextId++;
    r.sets.emplace_back(id, std::move(handlers));
    return id;
}

void RemoveFaultEventHandlers(int id) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.sets, [id](const auto& s) { return s.first == id; });
}

void SetGlobalFaultEventHandlers(FaultEventHandlers handlers) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.global = std::move(handlers);
}

bool RaiseExceptionNotify(const TExceptNotifyParams& params) {
    bool goOn = true;
    // The loop runs over a snapshot, so handlers that register or remove sets do not change which
    // handlers this event reaches.
    for (const auto& h : InOfferOrder())
        if (h.exceptionNotify)
            Swallowing([&] { h.exceptionNotify(params, goOn); });
    return goOn;
}

bool RaiseActionNotify(const TExceptNotifyParams& params, int action) {
    bool goOn = true;
    for (const auto& h : InOfferOrder())
        if (h.actionNotify)
            Swallowing([&] { h.actionNotify(params, action, goOn); });
    return goOn;
}

bool RaiseActionError(const TExceptNotifyParams& params, int action) {
    // Retry starts false, unlike goOn: with no set holding an actionError handler, a failed action
    // is not repeated.
    bool retry = false;
    for (const auto& h : InOfferOrder())
        if (h.actionError)
            Swallowing([&] { h.actionError(params, action, retry); });
    return retry;
}

} // namespace tv::crash
