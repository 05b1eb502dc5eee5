#include "crash/resolve/call_stack.h"

namespace tv::crash {

std::vector<CallStackEntry> NameCallStack(std::span<const std::uintptr_t> addresses, const ModuleList& modules) {
    std::vector<CallStackEntry> entries;
    entries.reserve(addresses.size());
    std::vector<ModuleList::Name> names;
    for (std::uintptr_t address : addresses) {
        CallStackEntry e;
        e.address = address;
        int index = modules.FindModule(address);
        if (index < 0 || !modules.NameAddress(index, address, names)) {
            if (index >= 0) {
                const ModuleEntry& m = modules.Modules()[static_cast<std::size_t>(index)];
                e.moduleHandle = m.handle;
                e.module = m.name;
                e.kind = EntryKind::ModuleOnly;
            }
            entries.push_back(std::move(e));
            continue;
        }
        const ModuleEntry& m = modules.Modules()[static_cast<std::size_t>(index)];
        for (std::size_t i = 0; i < names.size(); ++i) {
            CallStackEntry n;
            n.address = address;
            n.moduleHandle = m.handle;
            n.module = m.name;
            n.kind = static_cast<EntryKind>(names[i].kind);
            n.unit = std::move(names[i].unit);
            n.className = std::move(names[i].className);
            n.procedure = std::move(names[i].procedure);
            n.line = names[i].line;
            n.inlined = i + 1 < names.size();
            entries.push_back(std::move(n));
        }
    }
    // Clean-up, from the second-to-last entry back to the first: a printable entry whose address
    // the next or the one after next printable entry of the same module repeats is hidden. Stale
    // copies of one return address lie next to each other on the stack. An inlined function's
    // entries go with the entry of the function they were inlined into.
    auto counts = [&entries](std::size_t j) { return entries[j].Printable() && !entries[j].inlined; };
    if (entries.size() >= 2) {
        for (std::size_t i = entries.size() - 1; i-- > 0;) {
            if (!counts(i))
                continue;
            int looked = 0;
            for (std::size_t j = i + 1; j < entries.size() && looked < 2; ++j) {
                if (!counts(j))
                    continue;
                ++looked;
                if (entries[j].moduleHandle == entries[i].moduleHandle && entries[j].address == entries[i].address) {
                    entries[i].kind = EntryKind::Hidden;
                    for (std::size_t k = i; k > 0 && entries[k - 1].inlined && entries[k - 1].address == entries[i].address; --k)
                        entries[k - 1].kind = EntryKind::Hidden;
                    break;
                }
            }
        }
    }
    return entries;
}

} // namespace tv::crash
