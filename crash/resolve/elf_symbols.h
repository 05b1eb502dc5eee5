#pragma once
// Function symbols of one ELF file (.symtab where the file still has it, and .dynsym), for naming
// addresses that no debug information covers, and the C++ name helpers shared with the debug
// information.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tv::crash::symbols {

struct ElfSymbol {
    std::uint64_t address = 0; // file virtual address
    std::uint64_t size = 0;    // 0 when the symbol gives none
    std::string name;          // raw (mangled) name
};

class ElfSymbolTable {
public:
    // Reads the function symbols of the ELF file at path. Throws tv::Exception when the file cannot
    // be read or is not a 64-bit ELF file.
    static ElfSymbolTable FromFile(const std::string& path);
    // The same from an ELF image in memory (the vDSO, which has no file).
    static ElfSymbolTable FromImage(std::span<const std::uint8_t> image);

    // The symbol that covers address: its range, or, for symbols without a size, the nearest one
    // below within the same executable section. nullptr when none.
    const ElfSymbol* Find(std::uint64_t address) const;

    std::size_t Size() const { return symbols_.size(); }
    const std::vector<ElfSymbol>& Symbols() const { return symbols_; }

private:
    struct Section {
        std::uint64_t start = 0, end = 0;
    };
    std::vector<ElfSymbol> symbols_; // sorted by address
    std::vector<Section> exec_;      // executable sections, sorted
};

// abi::__cxa_demangle of a mangled name; the name itself when it is not a mangled C++ name.
std::string Demangle(const std::string& name);

// Splits a demangled (or plain) name into class and procedure: parameters, qualifiers and a
// leading return type are dropped, the last top-level "::" separates class from procedure.
// "tv::Foo::bar(int) const" gives {"tv::Foo", "bar"}; "main" gives {"", "main"}.
struct SplitName {
    std::string className;
    std::string procedure;
};
SplitName SplitQualifiedName(const std::string& demangled);

// The demangled name without its parameter list and qualifiers ("tv::Foo::bar").
std::string StripParameters(const std::string& demangled);

} // namespace tv::crash::symbols
