#pragma once
// The call stack of a fault: return addresses found by the raw stack scan, named afterwards.
//
// Naming allocates and reads the module list: run it on the report thread, never in a signal
// handler. The scan itself (stack_scan.h) is the part that may run in the handler.

#include "crash/resolve/module_list.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tv::crash {

enum class EntryKind : std::uint8_t {
    Hidden = 0,        // no module, or removed by the clean-up
    ModuleOnly = 1,    // module known, nothing names the address
    Symbol = 2,        // procedure name from an ELF symbol (plain C name)
    SplitSymbol = 3,   // demangled C++ symbol split into class and procedure
    DebugInfo = 4,     // unit, class, procedure and line from build-time debug information
};

// One entry; only kinds 2 to 4 are printed.
struct CallStackEntry {
    EntryKind kind = EntryKind::Hidden;
    std::uintptr_t address = 0; // call instruction, called routine, or the fault address (first entry)
    std::uintptr_t moduleHandle = 0;
    std::string module;    // module file name without folder; empty when none
    std::string unit;      // source file name; empty without debug information
    std::string className; // "ns::Class" or empty for plain functions
    std::string procedure; // "method", or the function's name
    std::uint32_t line = 0; // 0 when there is none
    // A function the compiler inlined at this address: the next entry (same address) is its
    // caller, and line is where this function's code is.
    bool inlined = false;

    bool Printable() const { return kind >= EntryKind::Symbol; }
};

// Names raw scan results and applies the clean-up (an entry whose address repeats in the next or
// the one after next printable entry of the same module is hidden). An address with inlined
// functions gives one entry per function, innermost first; the clean-up treats them as one.
// Hidden and ModuleOnly entries stay in the result; the report prints only Printable() ones.
std::vector<CallStackEntry> NameCallStack(std::span<const std::uintptr_t> addresses, const ModuleList& modules);

} // namespace tv::crash
