/*
 * Reads and writes an INI file whose text is Windows-1251. IniDocument splits the text into lines
 * that keep their own endings, finds sections and keys by ASCII case-folded name, and edits that
 * line list in place, so untouched lines (comments, blank lines, key spelling) come back unchanged
 * from Text. PrivateProfile holds only a path: every read loads the whole file afresh, and every
 * write loads it, changes one entry and saves it. Names and values arrive as UTF-8 and are
 * converted to Windows-1251 before matching, and results are converted back. Saving replaces an
 * existing regular file through a temporary file and a rename.
 */
#include "platform/private_profile.h"
#include "platform/str_to_int.h"

#include "platform/cp1251.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trailing carriage returns go as well, such as a stray one left before a line ending.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Only ASCII letters fold, so Cyrillic bytes must match exactly: "Порт" and "ПОРТ" are different
// names.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

// The name of a section header line, or nothing for another line.
std::optional<std::string_view> SectionName(std::string_view line) {
    // A header without a closing bracket still counts, and text after the bracket is ignored:
    // "[Port" and "[ Port ] ; note" both give "Port".
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    const auto close = line.find(']');
    return Trim(close == std::string_view::npos ? line : line.substr(0, close));
}

struct Entry {
    std::string_view key;
    std::string_view value;
};

// The key and value of an entry line, or nothing for a blank line, a comment or a line without "=".
std::optional<Entry> EntryOf(std::string_view line) {
    // A line starting with '[' never counts as an entry, even when it holds '=', so a header
    // cannot pass for a key.
    const auto trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[')
        return std::nullopt;
    // The split is at the first '=', so a value may itself hold '=': "  Cmd = a=b " gives key
    // "Cmd" and value "a=b".
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return Entry{Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1))};
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

[[noreturn]] void ThrowUnableToWrite(const std::string& path) {
    throw EIniFileException("Unable to write to " + path);
}

// Partial writes are continued and EINTR is retried; a write that returns 0 counts as failure, so
// the loop cannot spin forever.
bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class ReadResult { ok, missing, failed };

// Opens path for reading without blocking (a FIFO would wait for a writer) and takes it only when
// it is a regular file within the size bound.
ProfileFileState OpenProfileFile(const std::string& path, int& fd, int& error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. Only ENOENT means missing; any other errno
    // is unreadable and is left in error.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return errno == ENOENT ? ProfileFileState::missing : ProfileFileState::unreadable;
    }
    struct stat info {};
    ProfileFileState state = ProfileFileState::regular;
    if (::fstat(fd, &info) != 0) {
        error = errno;
        state = ProfileFileState::unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        state = ProfileFileState::notRegular;
    } else if (info.st_size > static_cast<off_t>(kMaxProfileFileSize)) {
        state = ProfileFileState::tooLarge;
    }
    // The descriptor stays open only for the regular state, and the caller then owns it and must
    // close it.
    if (state != ProfileFileState::regular) {
        ::close(fd);
        fd = -1;
    }
    return state;
}

ReadResult ReadFile(const std::string& path, std::string& bytes) {
    int fd = -1;
    int error = 0;
    // Missing is kept apart from every other failure, so that a write can create an absent file
    // but never overwrites one it could not read.
    switch (OpenProfileFile(path, fd, error)) {
    case ProfileFileState::missing:
        return ReadResult::missing;
    case ProfileFileState::regular:
        break;
    default:
        return ReadResult::failed;
    }
    char buffer[8192];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The size bound is checked again while reading, because the file may have grown after
        // fstat.
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxProfileFileSize) {
            ::close(fd); // unreadable, or grown past the bound since the check
            return ReadResult::failed;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::ok;
}

} // namespace

// Opens and closes the file only to classify it. The error code is the errno of a failed open or
// fstat and stays 0 for notRegular and tooLarge.
ProfileFileState CheckProfileFile(const std::string& path, int* error) {
    int fd = -1;
    int code = 0;
    const ProfileFileState state = OpenProfileFile(path, fd, code);
    if (fd >= 0)
        ::close(fd);
    if (error)
        *error = code;
    return state;
}

std::optional<std::int32_t> ParseProfileInt(std::string_view value) {
    value = Trim(value);
    // Hex takes the full 32-bit range as raw bits: "0xFFFFFFFF" gives -1.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        const auto v = ParseDigits(value.substr(2), 16, 0xFFFFFFFFull);
        if (!v)
            return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    bool negative = false;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        negative = value[0] == '-';
        value.remove_prefix(1);
    }
    // The negative bound admits "-2147483648". Positive decimal text also goes up to 4294967295,
    // which wraps to -1.
    const auto v = ParseDigits(value, 10, negative ? 0x80000000ull : 0xFFFFFFFFull);
    if (!v)
        return std::nullopt;
    // Two's-complement negation: "-5" gives v = 5, ~5 + 1 truncates to 0xFFFFFFFB, and that reads
    // as -5.
    const auto bits = static_cast<std::uint32_t>(negative ? (~*v + 1) : *v);
    return static_cast<std::int32_t>(bits);
}

IniDocument::IniDocument(std::string_view text) {
    // A UTF-8 byte order mark is dropped.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty()) {
        const auto lf = text.find('\n');
        Line line;
        // A last line with no newline gets an empty ending, so Text reproduces the file byte for
        // byte.
        if (lf == std::string_view::npos) {
            line.text = std::string(text);
            text = {};
        } else {
            const bool cr = lf > 0 && text[lf - 1] == '\r';
            line.text = std::string(text.substr(0, cr ? lf - 1 : lf));
            line.ending = cr ? "\r\n" : "\n";
            text.remove_prefix(lf + 1);
        }
        lines_.push_back(std::move(line));
    }
    // New lines use the ending of the file's first line, so a CRLF file stays CRLF.
    if (!lines_.empty() && !lines_.front().ending.empty())
        newline_ = lines_.front().ending;
}

// Only the first case-insensitive match is found. Its range runs from the header up to the next
// header or the end of the file.
std::optional<IniDocument::Range> IniDocument::FindSection(std::string_view section) const {
    const auto trimmed = Trim(section);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const auto name = SectionName(lines_[i].text);
        if (!name || !SameName(*name, trimmed))
            continue;
        std::size_t end = i + 1;
        while (end < lines_.size() && !SectionName(lines_[end].text))
            ++end;
        return Range{i, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> IniDocument::FindKey(const Range& range, std::string_view key) const {
    const auto trimmed = Trim(key);
    // Only lines inside the section are scanned. The first matching key wins, and comment lines
    // are skipped.
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        const auto entry = EntryOf(lines_[i].text);
        if (entry && SameName(entry->key, trimmed))
            return i;
    }
    return std::nullopt;
}

std::optional<std::string> IniDocument::Value(std::string_view section, std::string_view key) const {
    const auto range = FindSection(section);
    if (!range)
        return std::nullopt;
    const auto index = FindKey(*range, key);
    if (!index)
        return std::nullopt;
    auto value = EntryOf(lines_[*index].text)->value;
    // One pair of matching quotes is stripped: "\"a b\"" gives a b, while "\"ab'" is kept as
    // written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    // A ']' would end the header early. A key with '=' would split at the wrong place, and a
    // leading ';' or '[' would turn the line into a comment or a header.
    if (HasLineBreak(section) || section.find(']') != std::string_view::npos)
        throw EIniFileException("An INI section name cannot hold \"]\" or a line break: " + std::string(section));
    if (HasLineBreak(key) || key.find('=') != std::string_view::npos || key.empty() || key.front() == ';' ||
        key.front() == '[')
        throw EIniFileException("Not a valid INI key name: " + std::string(key));
    if (HasLineBreak(value))
        throw EIniFileException("An INI value cannot hold a line break");

    const auto range = FindSection(section);
    if (range) {
        if (const auto index = FindKey(*range, key)) {
            // Keep the key as the file spells it, so that other readers of the file see no change.
            auto& line = lines_[*index];
            const auto eq = line.text.find('=');
            // The spacing is rewritten and the value is stored raw: "Baud = 1200" becomes
            // "Baud=9600".
            line.text = std::string(Trim(std::string_view(line.text).substr(0, eq))) + "=" + std::string(value);
            return;
        }
        // After the section's last non-blank line, so that a blank line before the next section stays.
        std::size_t at = range->end;
        while (at > range->header + 1 && Trim(lines_[at - 1].text).empty())
            --at;
        // When the previous line was the file's last one with no ending, it gets one, so the new
        // entry starts on its own line.
        if (lines_[at - 1].ending.empty())
            lines_[at - 1].ending = newline_;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                      Line{std::string(key) + "=" + std::string(value), newline_});
        return;
    }
    // A new section goes at the end of the file, with the same care for a last line that has no
    // ending.
    if (!lines_.empty() && lines_.back().ending.empty())
        lines_.back().ending = newline_;
    lines_.push_back(Line{"[" + std::string(section) + "]", newline_});
    lines_.push_back(Line{std::string(key) + "=" + std::string(value), newline_});
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
    const auto range = FindSection(section);
    if (!range)
        return false;
    const auto index = FindKey(*range, key);
    if (!index)
        return false;
    // Only the first occurrence is removed; a repeated key under the same section stays.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*index));
    return true;
}

bool IniDocument::EraseSection(std::string_view section) {
    const auto range = FindSection(section);
    if (!range)
        return false;
    // The header and all its lines up to the next header go. A second section with the same name
    // stays.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range->header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(range->end));
    return true;
}

// Names come in file order, without case-insensitive duplicates; the first spelling is kept.
std::vector<std::string> IniDocument::Sections() const {
    std::vector<std::string> names;
    for (const auto& line : lines_) {
        const auto name = SectionName(line.text);
        if (!name)
            continue;
        bool seen = false;
        for (const auto& known : names)
            seen = seen || SameName(known, *name);
        if (!seen)
            names.emplace_back(*name);
    }
    return names;
}

// Every entry line counts, so a repeated key appears as often as it is written.
std::vector<std::string> IniDocument::Keys(std::string_view section) const {
    std::vector<std::string> keys;
    const auto range = FindSection(section);
    if (!range)
        return keys;
    for (std::size_t i = range->header + 1; i < range->end; ++i)
        if (const auto entry = EntryOf(lines_[i].text))
            keys.emplace_back(entry->key);
    return keys;
}

std::string IniDocument::Text() const {
    std::string text;
    for (const auto& line : lines_)
        text += line.text + line.ending;
    return text;
}

PrivateProfile::PrivateProfile(std::string path) : path_(std::move(path)) {}

IniDocument PrivateProfile::Load() const {
    std::string bytes;
    // A missing, unreadable or oversized file reads as an empty document, so every read falls back
    // to its default.
    if (ReadFile(path_, bytes) != ReadResult::ok)
        return IniDocument();
    return IniDocument(bytes);
}

void PrivateProfile::Save(const IniDocument& document) const {
    const std::string bytes = document.Text();
    // Write through the link's target, so that a linked INI file stays linked.
    std::string target = path_;
    // realpath fails for a path that does not exist yet, and the given path is used then.
    if (char* resolved = ::realpath(path_.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    // A file the user may not write stays as it is, even where the folder would allow a rename.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        ThrowUnableToWrite(path_);

    // An existing file is replaced through a temporary file and a rename, so that a crash leaves
    // the old or the new file; a new file is simply created (nothing to lose, and the umask applies),
    // and anything but a regular file (a device, say) is never replaced.
    if (exists && S_ISREG(info.st_mode)) {
        std::string temp = target + ".XXXXXX";
        // The temporary file sits beside the target, so the rename stays on one file system. If it
        // cannot be created, control falls through to the write in place.
        const int tempFd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (tempFd >= 0) {
            // Keep the owner where we may (a root session editing a user's file); failing is harmless.
            [[maybe_unused]] const int owned = ::fchown(tempFd, info.st_uid, info.st_gid);
            // The permission bits are copied, and fsync puts the contents on disk before the
            // rename switches names.
            const bool ok = ::fchmod(tempFd, info.st_mode & 07777) == 0 && WriteAll(tempFd, bytes) &&
                            ::fsync(tempFd) == 0;
            if (::close(tempFd) == 0 && ok && ::rename(temp.c_str(), target.c_str()) == 0)
                return;
            ::unlink(temp.c_str());
            ThrowUnableToWrite(path_);
        }
    }
    // A new file, or a writable file in a folder that takes no new file: write in place.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        ThrowUnableToWrite(path_);
    const bool ok = WriteAll(fd, bytes);
    if (::close(fd) != 0 || !ok)
        ThrowUnableToWrite(path_);
}

std::optional<std::string> PrivateProfile::ReadValue(std::string_view section, std::string_view key) const {
    // Names are converted before matching, because the file stores Windows-1251 bytes.
    const auto value = Load().Value(Utf8ToCp1251(section), Utf8ToCp1251(key));
    if (!value)
        return std::nullopt;
    return Cp1251ToUtf8(*value);
}

std::string PrivateProfile::ReadString(std::string_view section, std::string_view key,
                                       std::string_view defaultValue) const {
    auto value = ReadValue(section, key);
    return value ? std::move(*value) : std::string(defaultValue);
}

std::int32_t PrivateProfile::ReadInteger(std::string_view section, std::string_view key,
                                         std::int32_t defaultValue) const {
    const auto value = ReadValue(section, key);
    if (!value)
        return defaultValue;
    // A value that does not parse gives the default, the same as an absent one.
    return ParseProfileInt(*value).value_or(defaultValue);
}

std::vector<std::string> PrivateProfile::ReadSections() const {
    auto names = Load().Sections();
    for (auto& name : names)
        name = Cp1251ToUtf8(name);
    return names;
}

std::vector<std::string> PrivateProfile::ReadKeys(std::string_view section) const {
    auto keys = Load().Keys(Utf8ToCp1251(section));
    for (auto& key : keys)
        key = Cp1251ToUtf8(key);
    return keys;
}

namespace {

// The file's current text for a change; a file that exists but cannot be read is not overwritten.
IniDocument LoadForWrite(const std::string& path) {
    std::string bytes;
    // A missing file gives an empty document, so the first write creates the file.
    if (ReadFile(path, bytes) == ReadResult::failed)
        ThrowUnableToWrite(path);
    return IniDocument(bytes);
}

} // namespace

void PrivateProfile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    auto document = LoadForWrite(path_);
    document.SetValue(Utf8ToCp1251(section), Utf8ToCp1251(key), Utf8ToCp1251(value));
    Save(document);
}

void PrivateProfile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    // Stored as decimal text: -5 becomes "-5".
    WriteString(section, key, std::to_string(value));
}

void PrivateProfile::DeleteKey(std::string_view section, std::string_view key) {
    auto document = LoadForWrite(path_);
    // The file is saved only when something was removed, so a missing key neither rewrites nor
    // creates it.
    if (document.DeleteKey(Utf8ToCp1251(section), Utf8ToCp1251(key)))
        Save(document);
}

void PrivateProfile::EraseSection(std::string_view section) {
    auto document = LoadForWrite(path_);
    // As with DeleteKey, an absent section leaves the file untouched.
    if (document.EraseSection(Utf8ToCp1251(section)))
        Save(document);
}

} // namespace tv::platform
