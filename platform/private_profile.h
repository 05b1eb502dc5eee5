#pragma once
// Private-profile (INI) files with the semantics programs written against the Windows profile calls
// rely on: section and key names match without regard to ASCII letter case, a write changes only
// its own line and keeps every other section, key, comment and line end in place, the keys of a new
// section stand in the order they were written, every write reaches the file at once, and integers
// follow the profile reader's rule (ParseProfileInt).
//
// IniDocument works on a text in memory and is encoding-agnostic; PrivateProfile reads and writes a
// file whose bytes are Windows-1251 and takes and returns UTF-8. Neither is thread-safe: use one
// object from one thread at a time.

#include "platform/exception.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::platform {

// The INI writer's error: "Unable to write to <path>" for a write that did not reach the file, or a
// description of a name or value that an INI line cannot hold.
class EIniFileException : public tv::Exception {
public:
    using Exception::Exception;
};

// The profile reader's integer rule: surrounding blanks are ignored; a value that begins with "0x"
// or "0X" and is longer than two characters is hexadecimal (at most 32 bits, read as signed);
// otherwise an optional sign and decimal digits (from -2147483648 to 4294967295, the upper half
// wrapping to negative as the 32-bit result does). Anything else, an empty value included, is not an
// integer and gives nothing.
std::optional<std::int32_t> ParseProfileInt(std::string_view value);

// INI files are small; a larger "file" is a mistake (a link to a device, a log), not settings.
inline constexpr std::size_t kMaxProfileFileSize = 1024 * 1024;

// What a profile file is to a reader. Only a regular file within kMaxProfileFileSize is read;
// anything else reads as empty and is never written (a FIFO, a device, a link to one, a folder).
enum class ProfileFileState { missing, regular, notRegular, tooLarge, unreadable };

// Looks at path without blocking on it; error receives errno for missing and unreadable.
ProfileFileState CheckProfileFile(const std::string& path, int* error = nullptr);

class IniDocument {
public:
    IniDocument() = default;
    // Lines end with LF or CR LF; a UTF-8 byte-order mark at the start is dropped. New lines take the
    // line end of the text's first line (CR LF for a text without one).
    explicit IniDocument(std::string_view text);

    // The value of key in section, blanks around it removed and one pair of matching quotes
    // stripped; nothing when the section or the key is missing. The first matching section and key
    // win.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

    // Replaces the key's value in place (the key keeps its spelling in the file); a missing key is
    // added after the section's last entry, a missing section at the end of the text.
    // Throws EIniFileException for a section name with "]" or a key with "=" or for any line break.
    void SetValue(std::string_view section, std::string_view key, std::string_view value);

    // Removes the key's line; false when there was none.
    bool DeleteKey(std::string_view section, std::string_view key);
    // Removes the section's header and every line up to the next section; false when there was none.
    bool EraseSection(std::string_view section);

    // Section names in file order (duplicates once), and the keys of one section in file order.
    std::vector<std::string> Sections() const;
    std::vector<std::string> Keys(std::string_view section) const;

    std::string Text() const;

private:
    struct Line {
        std::string text;
        std::string ending;
    };
    struct Range {
        std::size_t header;
        std::size_t end; // one past the section's last line
    };
    std::optional<Range> FindSection(std::string_view section) const;
    std::optional<std::size_t> FindKey(const Range& range, std::string_view key) const;

    std::vector<Line> lines_;
    std::string newline_ = "\r\n";
};

// One INI file on disk. Every read opens the file afresh, so changes by others are seen; every
// write reads the file, changes one line and writes the whole file back before it returns (through
// a temporary file and a rename where the folder allows it, so a crash leaves the old or the new
// file, never half of one). A missing or unreadable file reads as empty, and so does one that is not
// a regular file of a sane size (CheckProfileFile); writing to such a file fails.
class PrivateProfile {
public:
    explicit PrivateProfile(std::string path);
    const std::string& Path() const { return path_; }

    std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // The key's value under ParseProfileInt; defaultValue when the key is missing or not an integer.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadKeys(std::string_view section) const;

    // Throw EIniFileException "Unable to write to <path>" when the file cannot be written; the file
    // is then unchanged.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

private:
    IniDocument Load() const;
    void Save(const IniDocument& document) const;

    std::string path_;
};

} // namespace tv::platform
