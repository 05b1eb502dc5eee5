/*
 * Reads a file's DWARF with libdw and turns it into the serialized form of symbols::DebugInfo.
 * BuildDebugInfo visits each compile and partial unit: Builder::AddLines gathers line-table rows,
 * and Builder::Walk finds the subprograms in the die tree, with file and function names interned
 * into index lists. The rows are then sorted by address and thinned to one row per address, with
 * runs of the same file and line collapsed to their first row. DebugInfo then takes the lists and
 * serializes them.
 */
#include "crash/symbols/debug_info_builder.h"

#include "crash/symbols/debug_info.h"
#include "crash/symbols/elf_symbols.h"
#include "platform/exception.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace tv::crash {
namespace {

using symbols::DebugProcedure;
using symbols::DebugRow;

// Gives each distinct string an index in first-seen order: Add of "a", "b", "a" returns 0, 1, 0,
// and Take hands over the list those indices point into.
class Interner {
public:
    std::uint32_t Add(const std::string& s) {
        auto [it, inserted] = index_.emplace(s, static_cast<std::uint32_t>(list_.size()));
        if (inserted)
            list_.push_back(s);
        return it->second;
    }
    std::vector<std::string> Take() { return std::move(list_); }

private:
    std::unordered_map<std::string, std::uint32_t> index_;
    std::vector<std::string> list_;
};

// Keeps only the part after the last slash; a path without a slash comes back whole.
std::string BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// dwarf_attr_integrate also follows abstract origins and specifications, so an out-of-line
// definition finds the name given on its declaration. A missing or non-string attribute gives an
// empty string.
std::string StringAttr(Dwarf_Die* die, unsigned int name) {
    Dwarf_Attribute attr;
    if (dwarf_attr_integrate(die, name, &attr) == nullptr)
        return {};
    const char* s = dwarf_formstring(&attr);
    return s != nullptr ? s : std::string();
}

struct Builder {
    Interner files, names;
    std::vector<DebugProcedure> procedures;
    std::vector<DebugRow> rows;

    void AddSubprogram(Dwarf_Die* die) {
        // A linkage name, once demangled and stripped of its parameters, gives the qualified name;
        // without one, DW_AT_name gives only the bare name.
        std::string name = StringAttr(die, DW_AT_linkage_name);
        if (name.empty())
            name = StringAttr(die, DW_AT_MIPS_linkage_name);
        if (!name.empty())
            name = symbols::StripParameters(symbols::Demangle(name));
        else
            name = StringAttr(die, DW_AT_name);
        if (name.empty())
            return;
        Dwarf_Addr base = 0, start = 0, end = 0;
        std::uint32_t nameIndex = 0;
        bool named = false;
        // Every range of the function, its ".cold" part included.
        for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &start, &end)) > 0;) {
            // Empty ranges and ranges starting at address 0 are skipped. The name is interned only
            // once a range is kept, so a function without code adds nothing to names.
            if (end <= start || start == 0)
                continue;
            if (!named) {
                nameIndex = names.Add(name);
                named = true;
            }
            // Each range becomes its own procedure entry, and all of them share one name index.
            procedures.push_back({start, end - start, nameIndex});
        }
    }

    void Walk(Dwarf_Die* parent) {
        Dwarf_Die child;
        // dwarf_child returns nonzero for a die without children, which ends the recursion.
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            int tag = dwarf_tag(&child);
            if (tag == DW_TAG_subprogram)
                AddSubprogram(&child);
            // Inlined copies are part of their caller's range; everything else may hold
            // definitions (namespaces, classes, lambdas' closure types inside functions).
            if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_formal_parameter && tag != DW_TAG_variable)
                Walk(&child);
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    void AddLines(Dwarf_Die* cudie) {
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_getsrclines(cudie, &lines, &count) != 0)
            return;
        for (std::size_t i = 0; i < count; ++i) {
            Dwarf_Line* line = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int lineNo = 0;
            bool endSeq = false;
            if (line == nullptr || dwarf_lineaddr(line, &addr) != 0 || dwarf_lineno(line, &lineNo) != 0)
                continue;
            dwarf_lineendsequence(line, &endSeq);
            const char* src = dwarf_linesrc(line, nullptr, nullptr);
            std::uint32_t file = files.Add(src != nullptr ? BaseName(src) : std::string("?"));
            rows.push_back({addr, file, endSeq || lineNo < 0 ? 0u : static_cast<std::uint32_t>(lineNo)});
        }
    }
};

} // namespace

std::vector<std::uint8_t> BuildDebugInfo(const std::string& elfPath) {
    int fd = ::open(elfPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw tv::Exception("Cannot open " + elfPath + ": " + std::strerror(errno));
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    // The descriptor is closed on both paths: before throwing when libdw finds no DWARF, and after
    // dwarf_end otherwise.
    if (dwarf == nullptr) {
        ::close(fd);
        throw tv::Exception("No debug information in " + elfPath + ": " + dwarf_errmsg(-1));
    }
    Builder b;
    Dwarf_CU* cu = nullptr;
    Dwarf_Half version = 0;
    std::uint8_t unitType = 0;
    Dwarf_Die cudie, subdie;
    while (dwarf_get_units(dwarf, cu, &cu, &version, &unitType, &cudie, &subdie) == 0) {
        int tag = dwarf_tag(&cudie);
        // Only compile and partial units are read; other unit kinds are skipped.
        if (tag != DW_TAG_compile_unit && tag != DW_TAG_partial_unit)
            continue;
        b.AddLines(&cudie);
        b.Walk(&cudie);
    }
    dwarf_end(dwarf);
    ::close(fd);
    // A file with no rows or no functions gives nothing to look up, so it is refused rather than
    // serialized empty.
    if (b.rows.empty() || b.procedures.empty())
        throw tv::Exception("No debug line information in " + elfPath);

    // Several rows may share an address (zero-length rows, a sequence ending where the next
    // begins): the last row with a line describes the address.
    std::stable_sort(b.rows.begin(), b.rows.end(),
                     [](const DebugRow& x, const DebugRow& y) { return x.address < y.address; });
    std::vector<DebugRow> rows;
    rows.reserve(b.rows.size());
    for (const auto& r : b.rows) {
        if (!rows.empty() && rows.back().address == r.address) {
            if (r.line != 0 || rows.back().line == 0)
                rows.back() = r;
            continue;
        }
        if (!rows.empty() && rows.back().line == r.line && rows.back().file == r.file)
            continue; // same line continues: the row adds nothing
        rows.push_back(r);
    }
    // Take moves the interned lists out with their order unchanged, so the rows' file indices and
    // the procedures' name indices still point at the right strings.
    symbols::DebugInfo info(b.files.Take(), b.names.Take(), std::move(b.procedures), std::move(rows));
    return info.Serialize();
}

} // namespace tv::crash
