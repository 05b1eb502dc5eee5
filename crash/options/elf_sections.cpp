/*
 * Reads, checks and rewrites 64-bit little-endian ELF programs and shared libraries. Every read
 * goes through an ElfReadAt callback that fills a buffer from an offset and reports success, and
 * SpanReader adapts an in-memory file to it. ReadLayout must succeed before any table is used. It
 * checks the header, program headers and section headers and keeps them in a Layout, which
 * FindByName and WithElfSection then trust for bounds. WithElfSection copies the program's content
 * and appends the section's bytes, a rebuilt section-name table and a new section header table,
 * then patches the header copy to point at them.
 */
#include "crash/options/elf_sections.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/exception.h"

namespace tv::crash {

// The headers are copied byte for byte into the host's structures.
static_assert(std::endian::native == std::endian::little, "ELF headers are read in the host's byte order");

namespace {

// A section-name table larger than this is not one a linker writes.
constexpr std::uint64_t kMaxNameTable = 16u * 1024u * 1024u;

// a + b <= limit without overflow.
bool Fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit)
{
    // Checking a <= limit first keeps limit - a from wrapping. With a = 2^64-8 and b = 16, a + b
    // would wrap to 8, but here the test fails as it should.
    return a <= limit && b <= limit - a;
}

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t align)
{
    // 13 aligned to 8 gives (13+7)/8*8 = 16. An alignment of 0 or 1 leaves the value unchanged.
    return align <= 1 ? v : (v + align - 1) / align * align;
}

// Null and NOBITS sections take no bytes in the file, so their offsets and sizes are not
// bounds-checked or copied.
bool HasContents(const Elf64_Shdr& s)
{
    return s.sh_type != SHT_NULL && s.sh_type != SHT_NOBITS;
}

// The ELF header's own checks; empty when fine.
std::string HeaderProblem(const Elf64_Ehdr& e, std::uint64_t fileSize)
{
    if (std::memcmp(e.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
    if (e.e_ident[EI_CLASS] != ELFCLASS64 || e.e_ident[EI_DATA] != ELFDATA2LSB) {
        return "not a 64-bit little-endian ELF file";
    }
    if (e.e_ident[EI_VERSION] != EV_CURRENT || e.e_version != EV_CURRENT) return "unknown ELF version";
    if (e.e_type != ET_EXEC && e.e_type != ET_DYN) return "an ELF file that is not a program or shared library";
    // Program headers are optional. When present, their entry size must equal the struct's,
    // because the table is copied straight into Elf64_Phdr values.
    if (e.e_phnum != 0 && (e.e_phentsize != sizeof(Elf64_Phdr) ||
                           !Fits(e.e_phoff, std::uint64_t{e.e_phnum} * sizeof(Elf64_Phdr), fileSize))) {
        return "cut short: the program headers lie past the end of the file";
    }
    // Without section headers there is nothing to find and no table to extend.
    if (e.e_shoff == 0 || e.e_shnum == 0) return "an ELF file without section headers";
    if (e.e_shentsize != sizeof(Elf64_Shdr) || e.e_shstrndx == SHN_UNDEF || e.e_shstrndx >= e.e_shnum) {
        return "damaged ELF section headers";
    }
    if (!Fits(e.e_shoff, std::uint64_t{e.e_shnum} * sizeof(Elf64_Shdr), fileSize)) {
        return "cut short: the section headers lie past the end of the file";
    }
    return std::string();
}

struct Layout {
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;
};

// Reads and checks the tables through `read`; the problem, or empty when the layout is whole.
std::string ReadLayout(const ElfReadAt& read, std::uint64_t fileSize, Layout& l)
{
    // A file too short for a header gets a fuller message only when it is long enough to hold the
    // magic bytes.
    if (fileSize < sizeof(Elf64_Ehdr) || !read(0, &l.header, sizeof l.header)) {
        return fileSize >= SELFMAG ? "not an ELF file (or cut short in its header)" : "not an ELF file";
    }
    const std::string problem = HeaderProblem(l.header, fileSize);
    if (!problem.empty()) return problem;
    l.segments.resize(l.header.e_phnum);
    l.sections.resize(l.header.e_shnum);
    // The section table is always read, because e_shnum was checked to be non-zero.
    if ((!l.segments.empty() &&
         !read(l.header.e_phoff, l.segments.data(), l.segments.size() * sizeof(Elf64_Phdr))) ||
        !read(l.header.e_shoff, l.sections.data(), l.sections.size() * sizeof(Elf64_Shdr))) {
        return "the ELF tables cannot be read";
    }
    // Every segment and every section with contents must end inside the file. This keeps the
    // offset + size sums in WithElfSection from overflowing, and the copies in bounds.
    for (std::size_t i = 0; i < l.segments.size(); ++i) {
        if (!Fits(l.segments[i].p_offset, l.segments[i].p_filesz, fileSize)) {
            return "cut short: segment " + std::to_string(i) + " ends past the end of the file";
        }
    }
    for (std::size_t i = 0; i < l.sections.size(); ++i) {
        if (HasContents(l.sections[i]) && !Fits(l.sections[i].sh_offset, l.sections[i].sh_size, fileSize)) {
            return "cut short: section " + std::to_string(i) + " ends past the end of the file";
        }
    }
    // e_shstrndx was checked to be below e_shnum, so the index is valid. The 16 MiB cap bounds the
    // buffer FindByName allocates.
    const auto& names = l.sections[l.header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxNameTable) return "damaged ELF section-name table";
    return std::string();
}

ElfReadAt SpanReader(std::span<const std::uint8_t> file)
{
    // The span is copied but does not own the bytes, so the file data must outlive the returned
    // reader.
    return [file](std::uint64_t offset, void* buffer, std::size_t size) {
        if (!Fits(offset, size, file.size())) return false;
        std::memcpy(buffer, file.data() + offset, size);
        return true;
    };
}

// The index of the first section with contents named `name` (and of `type`, unless 0), or -1.
// The name table itself never counts: it is rewritten on its own.
int FindByName(const ElfReadAt& read, const Layout& l, std::string_view name, std::uint32_t type,
               std::vector<char>& names)
{
    const auto& table = l.sections[l.header.e_shstrndx];
    // The whole name table is read into `names`, which WithElfSection then extends with a new
    // name.
    names.resize(table.sh_size);
    if (!names.empty() && !read(table.sh_offset, names.data(), names.size())) return -1;
    // Index 0 is the reserved null section, so the search starts at 1.
    for (std::size_t i = 1; i < l.sections.size(); ++i) {
        if (!HasContents(l.sections[i]) || i == l.header.e_shstrndx || (type != 0 && l.sections[i].sh_type != type)) {
            continue;
        }
        const std::uint64_t at = l.sections[i].sh_name;
        if (at >= names.size()) continue;
        const std::size_t room = names.size() - at;
        // strnlen stops at the table's end. A name with no terminator inside the table never
        // matches.
        const std::size_t length = strnlen(names.data() + at, room);
        if (length < room && std::string_view(names.data() + at, length) == name) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

std::string ElfFileProblem(std::span<const std::uint8_t> file)
{
    return ElfFileProblem(SpanReader(file), file.size());
}

std::string ElfFileProblem(const ElfReadAt& read, std::uint64_t fileSize)
{
    Layout l;
    return ReadLayout(read, fileSize, l);
}

std::optional<ElfSectionPlace> FindElfSection(const ElfReadAt& read, std::uint64_t fileSize, std::string_view name,
                                              std::uint32_t type)
{
    Layout l;
    // A damaged file yields nullopt here, while WithElfSection throws for the same problem.
    if (!ReadLayout(read, fileSize, l).empty()) return std::nullopt;
    std::vector<char> names;
    const int index = FindByName(read, l, name, type, names);
    if (index < 0) return std::nullopt;
    const auto& s = l.sections[static_cast<std::size_t>(index)];
    return ElfSectionPlace{s.sh_offset, s.sh_size, s.sh_type};
}

std::optional<ElfSectionPlace> FindElfSection(std::span<const std::uint8_t> file, std::string_view name,
                                              std::uint32_t type)
{
    return FindElfSection(SpanReader(file), file.size(), name, type);
}

std::vector<std::uint8_t> WithElfSection(std::span<const std::uint8_t> file, std::string_view name,
                                         std::uint32_t type, std::uint64_t align,
                                         std::span<const std::uint8_t> contents)
{
    const ElfReadAt read = SpanReader(file);
    Layout l;
    const std::string problem = ReadLayout(read, file.size(), l);
    if (!problem.empty()) throw tv::Exception("Cannot add a section: " + problem);
    std::vector<char> names;
    const int found = FindByName(read, l, name, type, names);
    // The name table keeps its index in the rewrite, so e_shstrndx needs no change.
    const std::size_t nameIndex = l.header.e_shstrndx;

    // What the program is made of ends here; our section, the names and the table follow it.
    std::uint64_t contentEnd = std::max<std::uint64_t>(sizeof(Elf64_Ehdr),
                                                       l.header.e_phoff + l.segments.size() * sizeof(Elf64_Phdr));
    for (const auto& p : l.segments) contentEnd = std::max(contentEnd, p.p_offset + p.p_filesz);
    for (std::size_t i = 0; i < l.sections.size(); ++i) {
        if (HasContents(l.sections[i]) && static_cast<int>(i) != found && i != nameIndex) {
            contentEnd = std::max(contentEnd, l.sections[i].sh_offset + l.sections[i].sh_size);
        }
    }
    // The old table, names and section are rewritten below; anything else after the program (a
    // signature, data someone appended) stays, and then the old copies stay unused before it.
    std::vector<bool> ours(file.size() > contentEnd ? file.size() - contentEnd : 0, false);
    // Offsets below contentEnd are clamped, so only bytes past the program's content are marked.
    const auto mark = [&](std::uint64_t offset, std::uint64_t size) {
        for (std::uint64_t i = std::max(offset, contentEnd); i < offset + size && i < file.size(); ++i) {
            ours[i - contentEnd] = true;
        }
    };
    mark(l.header.e_shoff, l.sections.size() * sizeof(Elf64_Shdr));
    mark(l.sections[nameIndex].sh_offset, l.sections[nameIndex].sh_size);
    if (found >= 0) mark(l.sections[static_cast<std::size_t>(found)].sh_offset, l.sections[static_cast<std::size_t>(found)].sh_size);
    bool foreign = false;
    // A non-zero byte past contentEnd that belongs to none of the old tables or the old section
    // counts as foreign. Zero padding does not.
    for (std::uint64_t i = contentEnd; i < file.size() && !foreign; ++i) {
        foreign = !ours[i - contentEnd] && file[i] != 0;
    }
    // Without foreign bytes the file is cut at contentEnd and the old copies are dropped.
    // Otherwise everything is kept and the new parts are appended.
    const std::uint64_t base = foreign ? file.size() : contentEnd;

    std::vector<Elf64_Shdr> sections = l.sections;
    if (found < 0) {
        // e_shnum is 16 bits, and indexes from SHN_LORESERVE on are reserved, so the section count
        // must stay below it.
        if (sections.size() >= SHN_LORESERVE) throw tv::Exception("Cannot add a section: too many sections");
        // Offset 0 of a name table is the empty name, which unnamed sections point at.
        if (names.empty()) names.push_back('\0');
        Elf64_Shdr s{};
        // The name goes at the table's current end: a 0x120-byte table and ".x" give sh_name
        // 0x120, and the table grows by 3 bytes.
        s.sh_name = static_cast<Elf64_Word>(names.size());
        names.insert(names.end(), name.begin(), name.end());
        names.push_back('\0');
        sections.push_back(s);
    }
    // A new section is appended last, so every existing index, and every sh_link that refers to
    // one, stays valid.
    Elf64_Shdr& section = sections[found < 0 ? sections.size() - 1 : static_cast<std::size_t>(found)];

    std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(base));
    out.resize(AlignUp(out.size(), std::max<std::uint64_t>(align, 1)), 0);
    // No flags and address 0: the section is not loaded into memory, only stored in the file.
    section.sh_type = type;
    section.sh_flags = 0;
    section.sh_addr = 0;
    section.sh_offset = out.size();
    section.sh_size = contents.size();
    section.sh_link = 0;
    section.sh_info = 0;
    section.sh_addralign = std::max<std::uint64_t>(align, 1);
    section.sh_entsize = 0;
    out.insert(out.end(), contents.begin(), contents.end());

    // The name table follows the contents directly, because it holds bytes and needs no alignment.
    sections[nameIndex].sh_offset = out.size();
    sections[nameIndex].sh_size = names.size();
    out.insert(out.end(), names.begin(), names.end());

    // The header table is aligned to 8, as its 64-bit fields expect.
    out.resize(AlignUp(out.size(), 8), 0);
    Elf64_Ehdr header = l.header;
    header.e_shoff = out.size();
    header.e_shnum = static_cast<Elf64_Half>(sections.size());
    const auto* table = reinterpret_cast<const std::uint8_t*>(sections.data());
    out.insert(out.end(), table, table + sections.size() * sizeof(Elf64_Shdr));
    // The header copy overwrites the first bytes of the output. Only e_shoff and e_shnum differ
    // from the original.
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

} // namespace tv::crash
