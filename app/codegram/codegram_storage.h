#pragma once
// The codegram template's INI storage: section "KDGcfg" with "Size", "IDpos" and "Data" (two hex
// digits per byte) in a Windows-1251 INI file. Loaded once when the main window is created, stored
// once when it closes. GUI thread only, like the template itself.

#include "link/exchange_data.h"
#include "platform/exception.h"

#include <cstdint>
#include <functional>
#include <optional>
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

// Checks the codegram INI file before it is read. Nothing when it is missing or a regular file of
// a sane size; otherwise the message for the user: the file named, what is wrong with it, that the
// factory template is used and that the file will not be overwritten.
std::optional<std::string> CodegramFileProblem(const std::string& iniPath);

// Where the codegram is read from and stored to.
struct CodegramFiles {
    std::string Read;
    std::string Store;
};

// Whether the user may write path: an existing file itself, else a new file in its folder.
using MayWriteCheck = std::function<bool(const std::string& path, bool exists)>;
bool MayWrite(const std::string& path, bool exists);

// The INI file is "<program file>.ini". The user's own copy, userDir/"<program name>.ini", is read
// when it exists and then also stored to. Otherwise the file beside the program is read (a
// shipped default that may be read-only) and stored to when the user may write it (a build tree,
// a portable copy), else the user's copy is created at the close. A readable file is never passed
// over for the factory template.
CodegramFiles ResolveCodegramFiles(const std::string& programFile, const std::string& userDir,
                                   const MayWriteCheck& mayWrite = MayWrite);

// Whether programFile lies in a folder of installed programs (/usr/bin, /usr/local/bin, the build's
// install folder): such a folder belongs to the package manager, and nothing is stored there, not
// even by root.
bool InInstalledProgramFolder(const std::string& programFile);

// ResolveCodegramFiles for the running program (its file from /proc/self/exe) and the user's
// folder of this program in the XDG configuration folder (~/.config/<program name>), which is
// created when the store goes there. An installed program stores only to the user's copy.
CodegramFiles DefaultCodegramFiles();

} // namespace tv::app
