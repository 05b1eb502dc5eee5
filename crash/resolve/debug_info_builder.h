#pragma once
// Build-time extraction of debug information (libdw) from an ELF file with DWARF, for the
// build step that stores it into the executable's options container. Not linked into the program.

#include <cstdint>
#include <string>
#include <vector>

namespace tv::crash {

// Reads the DWARF of the ELF file at elfPath and returns the serialized table of
// symbols::DebugInfo. Throws tv::Exception when the file cannot be opened, is not ELF or carries no
// DWARF line information.
std::vector<std::uint8_t> BuildDebugInfo(const std::string& elfPath);

} // namespace tv::crash
