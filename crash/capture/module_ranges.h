#pragma once
// The address ranges of the loaded ELF objects, taken before any fault: where each object lies and
// which of its ranges hold executable code. This is all the signal-safe stack scan knows of modules;
// naming the objects and their addresses is done above, in resolve/.
//
// LoadedObjects allocates (dl_iterate_phdr under the loader's lock): call it at start-up or on the
// report thread, and hand the frozen copy of the code ranges to the scanner.

#include <cstdint>
#include <string>
#include <vector>

namespace tv::crash {

// A half-open address range [start, end) of executable code.
struct CodeRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// One loaded object as the loader reports it.
struct LoadedObject {
    std::uintptr_t handle = 0;   // lowest mapped address (page-aligned)
    std::uintptr_t size = 0;     // bytes from handle to the end of its highest segment
    std::uintptr_t loadBias = 0; // added to the file's virtual addresses
    std::string loaderName;      // the loader's name for it: a path, "" for the main program, or the vDSO's name
    std::vector<CodeRange> code; // its executable segments
};

// Every loaded object, in the loader's order (the main program first).
std::vector<LoadedObject> LoadedObjects();

// The executable ranges of the given objects, sorted by start.
std::vector<CodeRange> SortedCodeRanges(const std::vector<LoadedObject>& objects);

} // namespace tv::crash
