#pragma once
// The codegram template's INI storage: section "KDGcfg" with "Size", "IDpos" and "Data" (two hex
// digits per byte) in a Windows-1251 INI file. Loaded once when the main window is created, stored
// once when it closes. GUI thread only, like the template itself.

#include "link/exchange_data.h"
#include "platform/exception.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv::app {

inline constexpr const char* kCodegramSection = "KDGcfg";

// A codegram template the program will not use as it stands (its INI file, or a tag write it
// cannot carry). The message says what is wrong and what the program does instead.
class ECodegramError : public tv::Exception {
public:
    using Exception::Exception;
};

// Throws ECodegramError when the four ID bytes do not fit inside the template's Size bytes: a tag
// write with such a template would go out without its new ID.
void CheckCodegramHoldsId(const link::CodegramTemplate& codegram);

// The byte made of the characters 2 * index and 2 * index + 1 of text: "0" to "9" and upper-case
// "A" to "F" count, any other character and a position past the end give 0 for that half.
std::uint8_t HexPair(std::string_view text, std::size_t index);

// Data[i] = HexPair(text, i) for each of the template's Size bytes (at most kMaxCodegram).
void FillCodegramBytes(link::CodegramTemplate& codegram, std::string_view text);

// The first Size bytes as upper-case hex pairs, no separators ("" for Size 0).
std::string CodegramText(const link::CodegramTemplate& codegram);

// Reads the template; a missing file, section or key, or a value that is not an integer, gives the
// default (18, 11, the factory bytes). Only the low 8 bits of Size and IDpos count; a Size above
// kMaxCodegram is clipped to it. Writes nothing.
link::CodegramTemplate LoadCodegram(const std::string& iniPath);

// Writes "Data", "Size" and "IDpos", in that order, each reaching the file at once, and leaves every
// other line of the file as it is. Throws platform::EIniFileException "Unable to write to <path>";
// the keys before the failed one are then already written.
void StoreCodegram(const link::CodegramTemplate& codegram, const std::string& iniPath);

// "<program file>.ini" beside the program file when that folder takes the file (or the file
// exists and is writable), else "<configDir>/<program file name>.ini".
std::string CodegramIniPath(const std::string& programFile, const std::string& configDir);

// CodegramIniPath for the running program (its file from /proc/self/exe) and the user's
// configuration folder (XDG), which is created when it is the one chosen and is missing.
std::string DefaultCodegramIniPath();

} // namespace tv::app
