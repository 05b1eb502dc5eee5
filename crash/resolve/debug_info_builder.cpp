/*
 * Turns an ELF file's DWARF, read through libdw, into the serialized DebugInfo table.
 * BuildDebugInfo visits each compile and partial unit. AddLines copies the unit's line-table rows.
 * AddUnit first walks the DIE tree, recording every subprogram's qualifying scope and queuing
 * those with code. It then names each queued subprogram and cuts its inlined calls into segments
 * with interned chains. All units share one Builder, so file indices, name indices and chain
 * numbers span the whole module. Afterwards, rows are folded, overlapping segments are dropped,
 * and DebugInfo sorts, checks and encodes the result.
 */
#include "crash/resolve/debug_info_builder.h"

#include "crash/resolve/debug_info.h"
#include "crash/resolve/elf_symbols.h"
#include "platform/exception.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

namespace tv::crash {
namespace {

using symbols::DebugProcedure;
using symbols::DebugRow;

class Interner {
public:
    // Returns the existing index for a string seen before, and otherwise the next index in
    // insertion order, so list_[Add(s)] == s.
    std::uint32_t Add(const std::string& s) {
        auto [it, inserted] = index_.emplace(s, static_cast<std::uint32_t>(list_.size()));
        if (inserted)
            list_.push_back(s);
        return it->second;
    }
    // BuildDebugInfo calls this once per interner, after all Adds.
    std::vector<std::string> Take() { return std::move(list_); }

private:
    std::unordered_map<std::string, std::uint32_t> index_;
    std::vector<std::string> list_;
};

// "/usr/src/a.cpp" gives "a.cpp"; a path without '/' is returned whole.
std::string BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string StringAttr(Dwarf_Die* die, unsigned int name) {
    Dwarf_Attribute attr;
    // dwarf_attr_integrate also looks through abstract-origin and specification links, so an
    // inlined copy or an out-of-class definition yields its declaration's name. A missing
    // attribute or a non-string form gives an empty string.
    if (dwarf_attr_integrate(die, name, &attr) == nullptr)
        return {};
    const char* s = dwarf_formstring(&attr);
    return s != nullptr ? s : std::string();
}

// Follows the abstract-origin and declaration links of a DIE to the declaration a definition belongs
// to; its lexical scope qualifies the name.
Dwarf_Off DeclarationOffset(Dwarf_Die* die) {
    Dwarf_Die current = *die;
    // At most eight hops, so a chain of links that loops back cannot spin forever. The result is
    // the offset of the last DIE reached; Walk has stored that offset in scopes when the DIE is a
    // subprogram.
    for (int hops = 0; hops < 8; ++hops) {
        Dwarf_Attribute attr;
        Dwarf_Die next;
        if ((dwarf_attr(&current, DW_AT_specification, &attr) == nullptr &&
             dwarf_attr(&current, DW_AT_abstract_origin, &attr) == nullptr) ||
            dwarf_formref_die(&attr, &next) == nullptr)
            break;
        current = next;
    }
    return dwarf_dieoffset(&current);
}

struct Builder {
    Interner files, names;
    std::vector<DebugProcedure> procedures;
    std::vector<DebugRow> rows;
    // Qualifying scope ("ns::Class::") of every subprogram DIE seen, by DIE offset.
    std::unordered_map<Dwarf_Off, std::string> scopes;
    // A subprogram with code, kept until the whole unit has been walked. This lets QualifiedName
    // look up the scopes of declarations that appear later in the unit.
    struct Pending {
        Dwarf_Die die;
        std::string scope;
    };
    std::vector<Pending> pending;
    // Inline chains, interned, and the segments that use them.
    std::map<std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>, std::uint32_t> chainIndex;
    std::vector<std::vector<symbols::DebugInlined>> chains;
    std::vector<symbols::DebugInlineSegment> segments;
    // The current unit's file table, for call sites.
    Dwarf_Files* unitFiles = nullptr;
    std::size_t unitFileCount = 0;

    static bool HasCode(Dwarf_Die* die) {
        Dwarf_Addr base = 0, start = 0, end = 0;
        // Asking for the first range (offset 0) is enough: a positive result means there is at
        // least one address range.
        return dwarf_ranges(die, 0, &base, &start, &end) > 0;
    }

    std::string QualifiedName(Dwarf_Die* die, const std::string& lexicalScope) {
        std::string name = StringAttr(die, DW_AT_linkage_name);
        if (name.empty())
            name = StringAttr(die, DW_AT_MIPS_linkage_name);
        // A linkage name wins because demangling it gives the fully qualified name;
        // StripParameters then drops the parameter list and qualifiers.
        if (!name.empty())
            return symbols::StripParameters(symbols::Demangle(name));
        // No linkage name (internal linkage, extern "C"): the declaration's scope and the name.
        name = StringAttr(die, DW_AT_name);
        if (name.empty())
            return name;
        auto scope = scopes.find(DeclarationOffset(die));
        // If Walk recorded the DIE's declaration, that scope is used, e.g. "ns::Class::" +
        // "method". Otherwise the scope the DIE was found in is used.
        return (scope != scopes.end() ? scope->second : lexicalScope) + name;
    }

    struct InlineRange {
        Dwarf_Addr start, end;
        // depth is 1 for calls inlined straight into the subprogram and one more per level of
        // nesting; lexical blocks add none. AddInlineSegments uses it to order chains innermost
        // first.
        int depth;
        std::uint32_t name, callFile, callLine;
    };

    void CollectInlines(Dwarf_Die* parent, const std::string& scope, int depth, std::vector<InlineRange>& out) {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            int tag = dwarf_tag(&child);
            if (tag == DW_TAG_inlined_subroutine) {
                std::string name = QualifiedName(&child, scope);
                Dwarf_Attribute attr;
                Dwarf_Word fileIdx = 0, lineNo = 0;
                if (dwarf_attr(&child, DW_AT_call_file, &attr) != nullptr)
                    dwarf_formudata(&attr, &fileIdx);
                if (dwarf_attr(&child, DW_AT_call_line, &attr) != nullptr)
                    dwarf_formudata(&attr, &lineNo);
                // A call-file index beyond this unit's file table, or a missing table, gives the
                // file "?".
                const char* src = fileIdx < unitFileCount ? dwarf_filesrc(unitFiles, fileIdx, nullptr, nullptr) : nullptr;
                std::uint32_t file = files.Add(src != nullptr ? BaseName(src) : std::string("?"));
                // An inlined call without a resolvable name adds no ranges, but its own inlined
                // children are still collected one level deeper.
                if (!name.empty()) {
                    std::uint32_t nameIndex = names.Add(name);
                    Dwarf_Addr base = 0, start = 0, end = 0;
                    for (ptrdiff_t off = 0; (off = dwarf_ranges(&child, off, &base, &start, &end)) > 0;)
                        if (end > start)
                            out.push_back({start, end, depth, nameIndex, file, static_cast<std::uint32_t>(lineNo)});
                }
                CollectInlines(&child, scope, depth + 1, out);
            } else if (tag == DW_TAG_lexical_block) {
                CollectInlines(&child, scope, depth, out);
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // Cuts the subprogram's inline ranges into segments that each have one chain of inlined
    // functions, innermost first.
    void AddInlineSegments(std::vector<InlineRange>& ranges) {
        if (ranges.empty())
            return;
        // Every range start and end is a cut point, so the set of covering ranges cannot change
        // between two adjacent cuts. For example, A at depth 1 [0x10, 0x40) and B at depth 2
        // [0x20, 0x30) give cuts at 0x10, 0x20, 0x30 and 0x40. The resulting pieces have chains
        // {A}, {B, A} and {A}.
        std::vector<Dwarf_Addr> cuts;
        for (const auto& r : ranges) {
            cuts.push_back(r.start);
            cuts.push_back(r.end);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::sort(ranges.begin(), ranges.end(), [](const InlineRange& a, const InlineRange& b) { return a.start < b.start; });
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            Dwarf_Addr from = cuts[i], to = cuts[i + 1];
            std::vector<const InlineRange*> covering;
            for (const auto& r : ranges) {
                // ranges are sorted by start, so once one starts after from, no later one can
                // cover it.
                if (r.start > from)
                    break;
                if (from < r.end)
                    covering.push_back(&r);
            }
            if (covering.empty())
                continue;
            std::sort(covering.begin(), covering.end(),
                      [](const InlineRange* a, const InlineRange* b) { return a->depth > b->depth; });
            std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> key;
            for (const auto* r : covering)
                key.emplace_back(r->name, r->callFile, r->callLine);
            auto [it, inserted] = chainIndex.emplace(key, static_cast<std::uint32_t>(chains.size()));
            if (inserted) {
                std::vector<symbols::DebugInlined> chain;
                for (const auto& [n, f, l] : key)
                    chain.push_back({n, f, l});
                chains.push_back(std::move(chain));
            }
            // A piece that directly follows the last segment and has the same chain extends that
            // segment instead of adding a new one.
            if (!segments.empty() && segments.back().chain == it->second &&
                segments.back().start + segments.back().size == from)
                segments.back().size += to - from;
            else
                segments.push_back({from, to - from, it->second});
        }
    }

    void AddSubprogram(Pending& p) {
        std::string name = QualifiedName(&p.die, p.scope);
        if (name.empty())
            return;
        Dwarf_Addr base = 0, start = 0, end = 0;
        std::uint32_t nameIndex = 0;
        bool named = false;
        // Every range of the function, its ".cold" part included.
        for (ptrdiff_t off = 0; (off = dwarf_ranges(&p.die, off, &base, &start, &end)) > 0;) {
            // Empty ranges and ranges at address 0 are skipped. The name is interned only when at
            // least one range survives, and only then are inlines collected.
            if (end <= start || start == 0)
                continue;
            if (!named) {
                nameIndex = names.Add(name);
                named = true;
            }
            procedures.push_back({start, end - start, nameIndex});
        }
        if (named) {
            std::vector<InlineRange> inlines;
            CollectInlines(&p.die, p.scope, 1, inlines);
            AddInlineSegments(inlines);
        }
    }

    void Walk(Dwarf_Die* parent, const std::string& scope) {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            int tag = dwarf_tag(&child);
            const char* raw = dwarf_diename(&child);
            std::string name = raw != nullptr ? raw : "";
            switch (tag) {
            case DW_TAG_namespace:
                // Unnamed namespaces get "(anonymous namespace)::", the form the demangler prints
                // for them; unnamed classes add nothing to the scope.
                Walk(&child, scope + (name.empty() ? "(anonymous namespace)" : name) + "::");
                break;
            case DW_TAG_class_type:
            case DW_TAG_structure_type:
            case DW_TAG_union_type:
                Walk(&child, name.empty() ? scope : scope + name + "::");
                break;
            case DW_TAG_subprogram:
                // emplace keeps the first scope recorded for an offset. Every subprogram is
                // recorded, declarations included, so QualifiedName can resolve definitions that
                // point back to them; only those with code are queued.
                scopes.emplace(dwarf_dieoffset(&child), scope);
                if (HasCode(&child))
                    pending.push_back({child, scope});
                // Local classes and nested definitions.
                Walk(&child, scope);
                break;
            case DW_TAG_lexical_block:
                Walk(&child, scope);
                break;
            default:
                break; // variables, parameters, types, inlined copies: no definitions of their own
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    void AddUnit(Dwarf_Die* cudie) {
        // pending and the file table belong to one unit. If dwarf_getsrcfiles fails, there is no
        // table, so every call site in this unit gets "?".
        pending.clear();
        unitFiles = nullptr;
        unitFileCount = 0;
        if (dwarf_getsrcfiles(cudie, &unitFiles, &unitFileCount) != 0) {
            unitFiles = nullptr;
            unitFileCount = 0;
        }
        Walk(cudie, "");
        for (auto& p : pending)
            AddSubprogram(p);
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
        // Units whose root DIE is neither a compile unit nor a partial unit are skipped.
        int tag = dwarf_tag(&cudie);
        if (tag != DW_TAG_compile_unit && tag != DW_TAG_partial_unit)
            continue;
        b.AddLines(&cudie);
        b.AddUnit(&cudie);
    }
    // The libdw handle and the descriptor are both released before the check below, so its throw
    // leaves neither open.
    dwarf_end(dwarf);
    ::close(fd);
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
    // Segments of different functions never overlap, but a function listed by two units (an
    // inline function's out-of-line copy kept once by the linker) may repeat its segments: keep
    // the first of overlapping ones.
    std::sort(b.segments.begin(), b.segments.end(),
              [](const symbols::DebugInlineSegment& x, const symbols::DebugInlineSegment& y) { return x.start < y.start; });
    std::vector<symbols::DebugInlineSegment> segments;
    // After the sort, a segment overlaps only if it starts before the end of the last kept one.
    // With [0x100, 0x140) kept, a copy at 0x100 or 0x120 is dropped, while one at 0x140 is kept.
    for (const auto& seg : b.segments)
        if (segments.empty() || seg.start >= segments.back().start + segments.back().size)
            segments.push_back(seg);
    // The constructor sorts again and runs Validate, so a table that breaks an index or segment
    // rule throws here instead of being written.
    symbols::DebugInfo info(b.files.Take(), b.names.Take(), std::move(b.procedures), std::move(rows),
                            std::move(b.chains), std::move(segments));
    return info.Serialize();
}

} // namespace tv::crash
