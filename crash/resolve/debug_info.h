#pragma once
// Build-time debug information of one module: for every address of its code the source file
// (unit), the function (class and procedure) and the line, with the functions the compiler
// inlined there. Written at build time (debug_info_builder.h), stored in the options container,
// parsed here at run time.
//
// Byte layout (all integers unsigned LEB128 unless said otherwise):
//   "TVDI" magic, version byte (1)
//   string table: byte length, then NUL-terminated UTF-8 strings
//   file count, then per file its string offset (source file name without folder)
//   procedure count, then per procedure (sorted by start): start delta from the previous start,
//     size, string offset of the demangled name without parameters ("ns::Class::method")
//   row count, then per row (sorted by address): address delta from the previous row, file index,
//     line as a signed (zigzag) delta from the previous line. A row with line 0 ends a sequence.
//   inline chain count, then per chain its length n and n elements, innermost first: string
//     offset of the inlined function's name, file index and line of its call site in its caller
//   inline segment count, then per segment (sorted, not overlapping): start delta from the
//     previous segment's start, size, chain index: the functions inlined at those addresses
// Addresses are the ELF file's virtual addresses (the load bias is subtracted before a lookup).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tv::crash::symbols {

struct DebugProcedure {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t name = 0; // index into names
};

struct DebugRow {
    std::uint64_t address = 0;
    std::uint32_t file = 0; // index into files
    std::uint32_t line = 0; // 0: no line from here to the next row
};

// One inlined function of a chain and where its caller called it.
struct DebugInlined {
    std::uint32_t name = 0;     // index into names
    std::uint32_t callFile = 0; // index into files
    std::uint32_t callLine = 0;
};

struct DebugInlineSegment {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t chain = 0; // index into chains
};

struct DebugLookup {
    std::string unit;      // source file name
    std::string className; // "ns::Class", empty for plain functions
    std::string procedure; // "method" or the function's name
    std::uint32_t line = 0;
};

class DebugInfo {
public:
    DebugInfo() = default;
    DebugInfo(std::vector<std::string> files, std::vector<std::string> names,
              std::vector<DebugProcedure> procedures, std::vector<DebugRow> rows,
              std::vector<std::vector<DebugInlined>> chains = {}, std::vector<DebugInlineSegment> segments = {});

    // Throws tv::Exception on malformed input (bad magic or version, truncated data, an index or
    // offset out of range, overlapping segments); never reads past the span.
    static DebugInfo Parse(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> Serialize() const;

    // Names a file virtual address: the functions inlined there, innermost first, then the
    // function the code belongs to, each with its line (the inlined callee's call site for its
    // caller). Empty when no procedure covers the address.
    std::vector<DebugLookup> LookupFrames(std::uint64_t address) const;
    // Only the function the code belongs to (the last of LookupFrames); false when none.
    bool Lookup(std::uint64_t address, DebugLookup& out) const;

    bool Empty() const { return procedures_.empty(); }
    std::size_t ProcedureCount() const { return procedures_.size(); }
    std::size_t RowCount() const { return rows_.size(); }
    std::size_t InlineSegmentCount() const { return segments_.size(); }

private:
    void Validate() const;
    std::vector<std::string> files_;
    std::vector<std::string> names_;
    std::vector<DebugProcedure> procedures_;
    std::vector<DebugRow> rows_;
    std::vector<std::vector<DebugInlined>> chains_;
    std::vector<DebugInlineSegment> segments_;
};

} // namespace tv::crash::symbols
