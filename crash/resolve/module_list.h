#pragma once
// The loaded ELF objects of this process (dl_iterate_phdr) with what the report shows of them and
// what naming an address needs: executable ranges, symbol tables and build-time debug information.
//
// Build and refresh the list before any fault (at start-up and on the report thread): Refresh
// allocates, reads files and must not run in a signal handler. The executable ranges it exposes are
// what the signal-safe stack scan reads (a frozen copy of them, see capture/module_ranges.h).

#include "crash/capture/module_ranges.h"
#include "crash/resolve/debug_info.h"
#include "crash/resolve/elf_symbols.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tv::crash {

// One loaded module as the report shows it.
struct ModuleEntry {
    std::uintptr_t handle = 0;   // lowest mapped address of the object
    std::uintptr_t size = 0;     // bytes from handle to the end of its highest segment
    std::uintptr_t loadBias = 0; // dlpi_addr: added to the file's virtual addresses
    std::string name;            // file name without folder ("libc.so.6", "tazlin_veda")
    std::string version;         // from the real file name ("6.4.2" of libQt6Core.so.6.4.2) or the build
    std::string description;     // from the build where one is given, else empty
    std::string path;            // full path of the file as loaded; empty for the vDSO
};

class ModuleList {
public:
    ModuleList();
    ~ModuleList();
    ModuleList(const ModuleList&) = delete;
    ModuleList& operator=(const ModuleList&) = delete;

    // Drops modules no longer loaded, adds new ones (reading their symbol tables), sorts by handle.
    void Refresh();

    // Version and description given by the build for the module whose path or name is `file`
    // (the main executable's name, for example); applied now and on later refreshes.
    void SetModuleInfo(const std::string& file, const std::string& version, const std::string& description);

    // Attaches build-time debug information to the module whose path or name is `file`. The
    // addresses in it are the file's virtual addresses. Returns false when no such module is loaded.
    bool SetDebugInfo(const std::string& file, symbols::DebugInfo info);

    const std::vector<ModuleEntry>& Modules() const { return modules_; }

    // Executable ranges of all modules, sorted by start; the stack scan's candidate filter.
    const std::vector<CodeRange>& CodeRanges() const { return codeRanges_; }

    // Index into Modules() of the module that holds address, or -1.
    int FindModule(std::uintptr_t address) const;

    // Names address from the module's debug information, else from its ELF symbols. With debug
    // information, out lists the functions inlined at the address first (innermost first) and the
    // function the code belongs to last; a symbol gives one name. Returns false (out empty) when
    // nothing names it.
    struct Name {
        int kind = 1; // 2 plain symbol, 3 C++ symbol split into class and procedure, 4 debug info
        std::string unit, className, procedure;
        std::uint32_t line = 0;
    };
    bool NameAddress(int moduleIndex, std::uintptr_t address, std::vector<Name>& out) const;

private:
    struct Extra;
    std::vector<ModuleEntry> modules_;
    std::vector<std::unique_ptr<Extra>> extras_; // parallel to modules_
    std::vector<CodeRange> codeRanges_;
    struct Override {
        std::string file, version, description;
    };
    std::vector<Override> overrides_;
    void ApplyOverrides(std::size_t index);
};

} // namespace tv::crash
