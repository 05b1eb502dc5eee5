#pragma once
// Just enough of the ELF file format to keep a block of data in a section of its own: checking
// that a file is a whole program, finding a section by name, and writing a section into a linked
// program. 64-bit little-endian files only (the builds this system makes).
//
// A section that is not loaded (no SHF_ALLOC) does not touch the program's image: the loader never
// reads it, and strip keeps it unless it looks like debug information.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv::crash {

inline constexpr std::uint32_t kElfSectionProgbits = 1;
inline constexpr std::uint32_t kElfSectionNote = 7;

// Where a section's bytes lie in its file.
struct ElfSectionPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
};

// Empty when `file` is a whole 64-bit little-endian ELF executable or shared library: its headers,
// program headers, section headers and every segment's and section's bytes lie inside the file.
// Otherwise why not, as a short phrase ("not an ELF file", "cut short: ...").
std::string ElfFileProblem(std::span<const std::uint8_t> file);

// Reads `size` bytes at `offset`; false when they cannot all be read.
using ElfReadAt = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// The same for a file of `fileSize` bytes read through `read` (only its tables are read).
std::string ElfFileProblem(const ElfReadAt& read, std::uint64_t fileSize);

// The first section with contents named `name` (and of `type`, unless 0) of an ELF file of
// `fileSize` bytes, read through `read`; nullopt when the file is no ELF file of ours, has no such
// section, or its tables do not fit the file.
std::optional<ElfSectionPlace> FindElfSection(const ElfReadAt& read, std::uint64_t fileSize, std::string_view name,
                                              std::uint32_t type = 0);
std::optional<ElfSectionPlace> FindElfSection(std::span<const std::uint8_t> file, std::string_view name,
                                              std::uint32_t type = 0);

// `file` with section `name` holding `contents` (not loaded, of `type`, aligned to `align`), in
// place of the section of that name and type it has. Everything the program is made of keeps its bytes and
// offsets; the new section, a copy of the section-name table and the section header table go at
// the end. Bytes after the program that no header describes are kept unless they are all zero.
// `file` must pass ElfFileProblem; otherwise this throws tv::Exception.
std::vector<std::uint8_t> WithElfSection(std::span<const std::uint8_t> file, std::string_view name,
                                         std::uint32_t type, std::uint64_t align,
                                         std::span<const std::uint8_t> contents);

} // namespace tv::crash
