#include "crash/capture/call_stack.h"

namespace tv::crash {

std::vector<CallStackEntry> NameCallStack(std::span<const std::uintptr_t> addresses, const ModuleList& modules) {
    std::vector<CallStackEntry> entries;
    entries.reserve(addresses.size());
    for (std::uintptr_t address : addresses) {
        CallStackEntry e;
        e.address = address;
        int index = modules.FindModule(address);
        if (index >= 0) {
            const ModuleEntry& m = modules.Modules()[static_cast<std::size_t>(index)];
            e.moduleHandle = m.handle;
            e.module = m.name;
            e.kind = EntryKind::ModuleOnly;
            ModuleList::Name name;
            if (modules.NameAddress(index, address, name)) {
                e.kind = static_cast<EntryKind>(name.kind);
                e.unit = std::move(name.unit);
                e.className = std::move(name.className);
                e.procedure = std::move(name.procedure);
                e.line = name.line;
            }
        }
        entries.push_back(std::move(e));
    }
    // Clean-up, from the second-to-last entry back to the first: a printable entry whose address
    // the next or the one after next printable entry of the same module repeats is hidden. Stale
    // copies of one return address lie next to each other on the stack.
    if (entries.size() >= 2) {
        for (std::size_t i = entries.size() - 1; i-- > 0;) {
            if (!entries[i].Printable())
                continue;
            int looked = 0;
            for (std::size_t j = i + 1; j < entries.size() && looked < 2; ++j) {
                if (!entries[j].Printable())
                    continue;
                ++looked;
                if (entries[j].moduleHandle == entries[i].moduleHandle && entries[j].address == entries[i].address) {
                    entries[i].kind = EntryKind::Hidden;
                    break;
                }
            }
        }
    }
    return entries;
}

} // namespace tv::crash
