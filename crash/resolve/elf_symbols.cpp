/*
 * Reads function symbols and executable-section ranges from a 64-bit ELF image, given either as
 * bytes or mapped from a file, and maps an address to the symbol covering it. It also demangles
 * C++ names and trims them to a bare qualified name. FromImage fills exec_ and symbols_, sorted by
 * address, and Find searches them. StripParameters and SplitQualifiedName share a bracket-aware
 * scan, ForEachTopLevel with OperatorLength. This keeps "::", spaces and parentheses inside
 * template arguments or operator names from being taken for separators.
 */
#include "crash/resolve/elf_symbols.h"

#include "platform/exception.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tv::crash::symbols {
namespace {

template <typename T>
bool ReadAt(std::span<const std::uint8_t> image, std::uint64_t offset, T& out) {
    // The check is written as sizeof(T) > size - offset, after ensuring offset <= size, so a huge
    // offset cannot wrap the sum and pass.
    if (offset > image.size() || sizeof(T) > image.size() - offset)
        return false;
    std::memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

} // namespace

ElfSymbolTable ElfSymbolTable::FromImage(std::span<const std::uint8_t> image) {
    Elf64_Ehdr eh;
    if (!ReadAt(image, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        throw tv::Exception("Not a 64-bit ELF image");
    ElfSymbolTable table;
    // Section headers with an unexpected entry size are treated like no headers at all, giving an
    // empty table rather than an error.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr))
        return table; // no section headers: nothing to name from
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (!ReadAt(image, eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i]))
            throw tv::Exception("ELF section headers lie outside the file");

    // Executable sections are kept only to give unsized symbols an end in Find.
    for (const auto& sh : sections)
        if ((sh.sh_flags & SHF_EXECINSTR) != 0 && sh.sh_size != 0)
            table.exec_.push_back({sh.sh_addr, sh.sh_addr + sh.sh_size});
    std::sort(table.exec_.begin(), table.exec_.end(),
              [](const Section& a, const Section& b) { return a.start < b.start; });

    for (const auto& sh : sections) {
        if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM)
            continue;
        // A symbol table must link to an existing section and use the standard entry size, and the
        // linked string table must lie inside the image. Otherwise the table is skipped.
        if (sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym))
            continue;
        const auto& strSec = sections[sh.sh_link];
        if (strSec.sh_offset > image.size() || strSec.sh_size > image.size() - strSec.sh_offset)
            continue;
        const char* strings = reinterpret_cast<const char*>(image.data() + strSec.sh_offset);
        std::size_t count = sh.sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 0; i < count; ++i) {
            Elf64_Sym sym;
            if (!ReadAt(image, sh.sh_offset + i * sizeof(Elf64_Sym), sym))
                break;
            int type = ELF64_ST_TYPE(sym.st_info);
            // Only defined functions, GNU indirect functions included, at a nonzero address are
            // kept.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0)
                continue;
            if (sym.st_name >= strSec.sh_size)
                continue;
            std::size_t maxLen = strSec.sh_size - sym.st_name;
            std::size_t len = strnlen(strings + sym.st_name, maxLen);
            // len == maxLen means there is no NUL before the end of the string table; such names
            // are skipped, as are empty ones. Each kept name is copied into a std::string, so the
            // table holds no pointers into the image.
            if (len == 0 || len == maxLen)
                continue;
            table.symbols_.push_back({sym.st_value, sym.st_size, std::string(strings + sym.st_name, len)});
        }
    }
    // Aliases share an address: keep one, preferring a sized symbol (symtab and dynsym both list
    // exported functions).
    std::stable_sort(table.symbols_.begin(), table.symbols_.end(), [](const ElfSymbol& a, const ElfSymbol& b) {
        if (a.address != b.address)
            return a.address < b.address;
        return a.size > b.size;
    });
    // unique keeps the first of each run of equal addresses, which after the sort is the largest
    // size. So aliases at 0x400 with sizes 0 and 32 leave the sized one.
    table.symbols_.erase(std::unique(table.symbols_.begin(), table.symbols_.end(),
                                     [](const ElfSymbol& a, const ElfSymbol& b) { return a.address == b.address; }),
                         table.symbols_.end());
    return table;
}

ElfSymbolTable ElfSymbolTable::FromFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw tv::Exception("Cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        throw tv::Exception("Cannot read " + path);
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        throw tv::Exception("Cannot map " + path + ": " + std::strerror(errno));
    struct Unmap {
        void* p;
        std::size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{map, static_cast<std::size_t>(st.st_size)};
    return FromImage({static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(st.st_size)});
}

const ElfSymbol* ElfSymbolTable::Find(std::uint64_t address) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](std::uint64_t a, const ElfSymbol& s) { return a < s.address; });
    if (it == symbols_.begin())
        return nullptr;
    --it;
    // upper_bound leaves the last symbol starting at or before address. A sized symbol covers
    // [address, address + size).
    if (it->size != 0)
        return address < it->address + it->size ? &*it : nullptr;
    // No size: accept it when both lie in the same executable section and no later symbol
    // (there is none, by the search) starts in between.
    for (const auto& sec : exec_)
        if (it->address >= sec.start && it->address < sec.end)
            return address < sec.end ? &*it : nullptr;
    return nullptr;
}

std::string Demangle(const std::string& name) {
    // Only names with the "_Z" prefix are passed to the demangler. Anything else, and any name it
    // fails on, comes back unchanged.
    if (name.size() < 2 || name[0] != '_' || name[1] != 'Z')
        return name;
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free rather than delete.
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (out == nullptr || status != 0) {
        std::free(out);
        return name;
    }
    std::string result(out);
    std::free(out);
    return result;
}

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsIdent(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator token starting at s[i] == "operator", 0 when this is no operator name.
std::size_t OperatorLength(const std::string& s, std::size_t i) {
    // "operator" must start a token, so "my_operator" and "operators" are not operator names.
    if (s.compare(i, 8, "operator") != 0 || (i > 0 && IsIdent(s[i - 1])))
        return 0;
    std::size_t j = i + 8;
    if (j < s.size() && IsIdent(s[j]))
        return 0; // "operatorX" is an ordinary identifier
    // "operator()" is handled first because parentheses are not in the character set below.
    if (s.compare(j, 2, "()") == 0)
        return j + 2 - i;
    if (j < s.size() && s[j] == ' ') {
        // operator new / delete / a conversion: runs to the next top-level "::" or the end.
        std::size_t k = j + 1;
        while (k < s.size() && s.compare(k, 2, "::") != 0)
            ++k;
        return k - i;
    }
    // strchr also matches the string's terminating NUL, so the s[j] != '\0' test keeps an embedded
    // NUL from counting as an operator character. For "ns::operator<<", the token at "operator"
    // has length 10.
    while (j < s.size() && std::strchr("<>=!+-*/%^&|~[],", s[j]) != nullptr && s[j] != '\0')
        ++j;
    return j - i;
}

// Calls visit(i) for each character of s outside brackets, operator names skipped; visit returns
// the index of the last character it consumed (i, or more to step over a token).
template <typename Visit>
void ForEachTopLevel(const std::string& s, Visit visit) {
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skipping the whole operator token keeps its brackets, such as the '<' of "operator<",
        // from changing depth.
        if (std::size_t op = OperatorLength(s, i); op != 0) {
            i += op - 1;
            continue;
        }
        const char c = s[i];
        if (c == '<' || c == '(' || c == '{' || c == '[')
            ++depth;
        else if (c == '>' || c == ')' || c == '}' || c == ']')
            --depth;
        else if (depth == 0)
            i = visit(i);
    }
}

} // namespace

std::string StripParameters(const std::string& demangled) {
    std::string s = demangled;
    // Compiler clones (".cold", ".isra.0", ".constprop.0") name the same source function.
    for (;;) {
        // The loop repeats because suffixes stack: "f(int) [clone .isra.0] [clone .cold]" becomes
        // "f(int)".
        std::size_t clone = s.rfind(" [clone ");
        if (clone == std::string::npos || s.back() != ']')
            break;
        s.erase(clone);
    }
    // Qualifiers are peeled off until none is left, so "f() const &" loses both.
    for (bool changed = true; changed;) {
        changed = false;
        for (const char* q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (EndsWith(s, q)) {
                s.erase(s.size() - std::strlen(q));
                changed = true;
            }
        }
    }
    if (!s.empty() && s.back() == ')') {
        int depth = 0;
        // Walks back from the final ')' to its matching '(' and cuts there, so
        // "ns::f(std::pair<int, int>)" becomes "ns::f". Nested parentheses in parameter types are
        // balanced by depth.
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                // "operator()" keeps its own parentheses.
                if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 2 == s.size())
                    break;
                s.erase(i);
                break;
            }
        }
    }
    // ELF symbols of local clones ("foo.cold") carry the suffix without brackets.
    for (const char* suffix : {".cold", ".part"}) {
        std::size_t pos = s.rfind(suffix);
        // A suffix is removed only when it comes after the last "::", has no '(' after it, and is
        // not at the start. "foo.cold" and "foo.part.0" both become "foo".
        if (pos != std::string::npos && pos > 0 && s.find("::", pos) == std::string::npos &&
            s.find('(', pos) == std::string::npos)
            s.erase(pos);
    }
    // Drop a leading return type (template functions): everything up to the last top-level space.
    std::size_t nameStart = 0;
    // Spaces inside brackets or operator names are ignored. "int ns::f<int, char>" becomes
    // "ns::f<int, char>", while "(anonymous namespace)::g" keeps its space.
    ForEachTopLevel(s, [&](std::size_t i) {
        if (s[i] == ' ')
            nameStart = i + 1;
        return i;
    });
    return s.substr(nameStart);
}

SplitName SplitQualifiedName(const std::string& demangled) {
    std::string s = StripParameters(demangled);
    std::size_t lastSep = std::string::npos;
    ForEachTopLevel(s, [&](std::size_t i) {
        // Returning i + 1 steps over the second ':', so each "::" is seen once and the last
        // top-level one is used for the split. "ns::Class<a::b>::method" gives "ns::Class<a::b>"
        // and "method".
        if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
            lastSep = i;
            return i + 1;
        }
        return i;
    });
    // A name without a top-level "::" is a plain function, with an empty class and the whole name
    // as the procedure.
    if (lastSep == std::string::npos)
        return {"", s};
    return {s.substr(0, lastSep), s.substr(lastSep + 2)};
}

} // namespace tv::crash::symbols
