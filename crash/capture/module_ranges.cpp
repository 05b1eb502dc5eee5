/*
 * Walks the loader's objects once through dl_iterate_phdr, turning each object's PT_LOAD headers
 * into one page-aligned span plus a list of its executable ranges. SortedCodeRanges then merges
 * the ranges of all objects into one list ordered by start.
 */
#include "crash/capture/module_ranges.h"

#include <elf.h>
#include <link.h>

#include <algorithm>

namespace tv::crash {

namespace {

int Collect(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::vector<LoadedObject>*>(data);
    LoadedObject o;
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        std::uintptr_t end = start + ph.p_memsz;
        // Low is rounded down to a 4096-byte page, so a segment starting at 0x401234 gives a
        // handle of 0x401000.
        low = std::min(low, start & ~std::uintptr_t{4095});
        high = std::max(high, end);
        if ((ph.p_flags & PF_X) != 0)
            o.code.push_back({start, end});
    }
    // An object with no PT_LOAD header leaves high at 0 and is skipped. Returning 0 keeps
    // dl_iterate_phdr walking to the next object.
    if (high == 0)
        return 0;
    o.handle = low;
    o.size = high - low;
    o.loadBias = info->dlpi_addr;
    o.loaderName = info->dlpi_name != nullptr ? info->dlpi_name : "";
    out->push_back(std::move(o));
    return 0;
}

} // namespace

std::vector<LoadedObject> LoadedObjects() {
    std::vector<LoadedObject> found;
    ::dl_iterate_phdr(Collect, &found);
    return found;
}

std::vector<CodeRange> SortedCodeRanges(const std::vector<LoadedObject>& objects) {
    std::vector<CodeRange> ranges;
    for (const auto& o : objects)
        ranges.insert(ranges.end(), o.code.begin(), o.code.end());
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
    return ranges;
}

} // namespace tv::crash
