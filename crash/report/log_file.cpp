/*
 * Keeps the crash log as a list of report texts. Open reads the whole file and SplitLogText cuts
 * it at runs of four CR LF pairs. Add trims the new report and drops the oldest entries, Text
 * joins the entries back, and Write replaces the file through a temporary file and a rename.
 * ExtractDuplicateKeys takes header fields 2.2 to 2.5 from a report, turning the address into a
 * module offset with the report's module table, and FindDuplicate compares these keys with every
 * stored entry. SaveReportToLog runs one open-add-write pass between the caller's events and
 * repeats it while the failure event asks.
 */
#include "crash/report/log_file.h"

#include "platform/exception.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tv::crash {

namespace {

constexpr std::string_view kPair = "\r\n";
constexpr std::string_view kKeptPairs = "\r\n\r\n\r\n";

// Returns the first position at or after `pos` that does not start a CR LF pair: for "\r\n\r\nX"
// and pos 0 it returns 4.
std::size_t SkipPairs(std::string_view text, std::size_t pos) {
    while (text.substr(pos, 2) == kPair)
        pos += 2;
    return pos;
}

std::string_view TrimTrailingPairs(std::string_view text) {
    // Only whole CR LF pairs at the very end are removed; a lone CR or LF there stops the loop.
    while (text.size() >= 2 && text.substr(text.size() - 2) == kPair)
        text.remove_suffix(2);
    return text;
}

// Runs of four or more CR LF pairs become three, so the text cannot split into two entries.
std::string ShortenSeparators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.substr(pos, 2) == kPair) {
            const std::size_t end = SkipPairs(text, pos);
            // Five pairs in a row give end - pos = 10, so three pairs are written; one or two
            // pairs pass unchanged.
            const std::size_t pairs = std::min<std::size_t>((end - pos) / 2, 3);
            for (std::size_t i = 0; i < pairs; ++i)
                out += kPair;
            pos = end;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err) {
    // The message holds `what`, the quoted path and the system text for `err`, and the error
    // number goes along with the exception.
    throw tv::EInOutError(what + " \"" + path + "\": " + std::strerror(err), err);
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may store fewer bytes than asked, so the loop goes on until all are written; an
        // interrupted call is retried, and any other error returns false with errno left for the
        // caller.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the folder for the temporary file: "." for a bare name, "/" for a file in the root.
std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the path names: a symbolic link is replaced through its target, not turned into a file.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Only a link is resolved; an ordinary or missing path, or a link that realpath cannot
        // resolve, is returned as given.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string out(real);
            std::free(real);
            return out;
        }
    }
    return path;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // best effort: the rename itself already happened
        ::close(fd);
    }
}

void RewriteInPlace(const std::string& target, const std::string& text) {
    // Without O_TRUNC the old bytes stay until the new text is written; ftruncate then cuts off
    // the rest, so a 1000-byte log rewritten with 800 bytes ends at 800.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowIo("Cannot write the log file", target, errno);
    if (!WriteAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0) {
        // errno is saved before close, which could change it.
        const int err = errno;
        ::close(fd);
        ThrowIo("Cannot write the log file", target, err);
    }
    ::close(fd);
}

} // namespace

std::vector<std::string> SplitLogText(std::string_view text) {
    std::vector<std::string> reports;
    // Leading CR LF pairs are skipped, so an empty file or one holding only line breaks gives no
    // reports.
    std::size_t pos = SkipPairs(text, 0);
    while (pos < text.size()) {
        const std::size_t end = text.find(kReportSeparator, pos);
        if (end == std::string_view::npos) {
            // Cut short: keep what is there, ended the way a whole entry is.
            const std::string_view rest = TrimTrailingPairs(text.substr(pos));
            if (!rest.empty())
                reports.push_back(std::string(rest) + std::string(kKeptPairs));
            break;
        }
        // Each entry gets three pairs back and Text adds the fourth. "A", six pairs, "B" gives "A"
        // and "B" with three pairs each: the two pairs beyond A's separator are skipped by
        // SkipPairs.
        reports.push_back(std::string(text.substr(pos, end - pos)) + std::string(kKeptPairs));
        pos = SkipPairs(text, end + kReportSeparator.size());
    }
    return reports;
}

namespace {

std::string_view TrimCell(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s, int base) {
    s = TrimCell(s);
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars takes no sign or "0x" prefix and fails on values beyond 64 bits; an empty cell or
    // characters after the digits also reject it.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // `<=` adds a final empty line when the text ends with CR LF or is empty, so "a\r\n" gives "a"
    // and "".
    while (pos <= text.size()) {
        std::size_t end = text.find(kPair, pos);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + kPair.size();
    }
    return lines;
}

bool IsTableRow(std::string_view line) {
    return !line.empty() && line.front() == '|';
}

// The row of the report's module table (the second table: after the call stack's caption row,
// its dash line and its rows) that names `module` and holds `address`: its handle.
// Tables are located by their shape, not their captions, which the options may change.
std::optional<std::uint64_t> ModuleBaseFromTable(std::string_view report, std::string_view module,
                                                 std::uint64_t address) {
    const auto lines = SplitLines(report);
    std::size_t i = 0;
    const auto nextRow = [&] {
        while (i < lines.size() && !IsTableRow(lines[i]))
            ++i;
        return i < lines.size();
    };
    if (!nextRow())
        return std::nullopt; // no call-stack caption row
    // The caption row and the dash line below it are skipped without being checked.
    i += 2;                  // caption row, dash line
    while (i < lines.size() && IsTableRow(lines[i]))
        ++i; // call-stack rows
    if (!nextRow())
        return std::nullopt; // no module table
    for (i += 2; i < lines.size() && IsTableRow(lines[i]); ++i) {
        // |handle|name|description|version|size|path|; a row with more bars is not ours to guess.
        std::vector<std::string_view> cells;
        // The leading bar is dropped and each later bar ends a cell: "|a|b|c|d|e|f|" gives six
        // cells and leaves `rest` empty.
        std::string_view rest = lines[i].substr(1);
        for (std::size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1))
            cells.push_back(rest.substr(0, bar));
        if (cells.size() != 6 || !rest.empty() || TrimCell(cells[1]) != module)
            continue;
        const auto handle = ParseNumber(cells[0], 16);
        const auto size = ParseNumber(cells[4], 10);
        // Subtracting instead of adding handle and size means no sum can wrap; an address equal to
        // handle + size lies outside.
        if (handle && size && address >= *handle && address - *handle < *size)
            return handle;
    }
    return std::nullopt;
}

} // namespace

DuplicateKeys ExtractDuplicateKeys(std::string_view report) {
    // The prefixes ReportHeader builds for fields 2.2 to 2.5, with the line break before them; the
    // first match in the report is taken.
    static constexpr std::string_view kKeys[] = {"\r\n  2.2 ", "\r\n  2.3 ", "\r\n  2.4 ", "\r\n  2.5 "};
    DuplicateKeys keys;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t start = report.find(kKeys[i]);
        if (start == std::string_view::npos)
            continue;
        const std::size_t lineStart = start + 2;
        std::size_t lineEnd = report.find(kPair, lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = report.size();
        const std::string_view line = report.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(": ");
        // A field line without ": " gives an empty string, which still counts as present.
        keys.values[i] = colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 2));
    }
    // The program and its libraries load at another address each run: the site of the fault is
    // its offset in its module, when the report's module table places it.
    if (keys.values[0] && keys.values[1]) {
        // The address is parsed as hex; if it does not parse or the module table does not place
        // it, the printed text stays.
        const auto address = ParseNumber(*keys.values[0], 16);
        const auto base = address ? ModuleBaseFromTable(report, *keys.values[1], *address) : std::nullopt;
        if (base) {
            std::string offset;
            // The loop runs at least once, so offset 0 gives "+0". Address 0x7F0000001234 at base
            // 0x7F0000000000 gives "+1234": upper-case digits, no leading zeros.
            for (std::uint64_t v = *address - *base; offset.empty() || v != 0; v >>= 4)
                offset.insert(offset.begin(), "0123456789ABCDEF"[v & 0xF]);
            keys.values[0] = "+" + offset;
        }
    }
    return keys;
}

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

void LogFile::Open() {
    // Cleared first, so a missing file leaves an empty log, not earlier contents.
    reports_.clear();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        ThrowIo("Cannot open the log file", path_, errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ThrowIo("Cannot read the log file", path_, err);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    reports_ = SplitLogText(text);
}

void LogFile::Add(std::string_view report, int limit) {
    // `keep` is how many old entries may stay: with limit 3 and five stored, the oldest three go
    // and two remain beside the new one; a limit of 0 or less clears all.
    const std::size_t keep = static_cast<std::size_t>(std::max(limit, 1)) - 1;
    if (reports_.size() > keep)
        reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(reports_.size() - keep));
    // Line breaks at either end would merge into the separators and be lost on the next read.
    const std::string_view body = TrimTrailingPairs(report.substr(SkipPairs(report, 0)));
    reports_.push_back(ShortenSeparators(body) + std::string(kKeptPairs));
}

std::string LogFile::Text() const {
    std::string text;
    for (const auto& r : reports_) {
        text += r;
        // Entries end with three pairs, and this pair makes four, the separator SplitLogText cuts
        // at.
        text += kPair;
    }
    return text;
}

void LogFile::Write() {
    // The write goes to the link's target, so a link stays a link after the rename.
    const std::string target = ResolveTarget(path_);
    const std::string folder = Folder(target);
    const std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    const std::string text = Text();

    // A log the user made read-only stays as it is, as an in-place write would have.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
        ThrowIo("Cannot write the log file", target, errno);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // A hidden name made unique by process id and a counter shared by all LogFile objects; on
    // EEXIST the next name is tried, up to 100 times, and any other error stops the search.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int err = errno;
        // Falls back only when the folder refuses new files while the log itself may still be
        // written.
        if ((err == EACCES || err == EPERM) && ::access(target.c_str(), W_OK) == 0) {
            RewriteInPlace(target, text);
            return;
        }
        ThrowIo("Cannot create a file beside the log file", target, err);
    }

    struct stat old {};
    // A failing fchmod is ignored; for a new log the mode is 0666 less the umask.
    if (::stat(target.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777); // keep the permissions the user gave the log

    // The data reaches the disk before the rename, so the log's name never points at content still
    // unwritten.
    if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        ThrowIo("Cannot write the log file", target, err);
    }
    ::close(fd);
    // rename swaps the file in one step; on failure the temporary file is removed and the old log
    // stays.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        ThrowIo("Cannot replace the log file", target, err);
    }
    // Flushes the folder so that the rename itself survives a crash.
    SyncFolder(folder);
}

int LogFile::FindDuplicate(const DuplicateKeys& current) const {
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        // Stored entries pass through the same extraction as the current report, so both sides
        // compare in one form.
        if (ExtractDuplicateKeys(reports_[i]) == current)
            return static_cast<int>(i);
    }
    return -1;
}

bool IsDuplicateInLog(const std::string& path, std::string_view report) {
    try {
        LogFile log(path);
        log.Open();
        return log.FindDuplicate(ExtractDuplicateKeys(report)) >= 0;
    } catch (const std::exception&) {
        return false; // an unreadable log must not stop the report
    }
}

LogSaveResult SaveReportToLog(const std::string& path, const std::string& report, int maxEntries,
                              bool sendWholeLog, bool duplicate, const LogSaveEvents& events) {
    LogSaveResult result;
    // Stays the report alone when `duplicate` is set, sendWholeLog is off, or opening fails before
    // Text.
    result.textToSend = report;
    for (;;) {
        try {
            // beforeSave runs again on each retry, and an exception from it reaches onFailure like
            // a file error.
            const bool goOn = events.beforeSave ? events.beforeSave() : true;
            if (!duplicate) {
                LogFile log(path);
                log.Open();
                log.Add(report, maxEntries);
                if (sendWholeLog)
                    result.textToSend = log.Text();
                // With the go-on flag false the log is still read and extended, so textToSend can
                // hold the whole log, but nothing is written.
                if (goOn) {
                    log.Write();
                    result.written = true;
                }
            }
            break;
        } catch (const std::exception& e) {
            // The whole step repeats, reopening the file, while onFailure returns true; without a
            // handler a failure ends it.
            const bool retry = events.onFailure ? events.onFailure(std::string("[Log] ") + e.what()) : false;
            if (!retry)
                break;
        } catch (...) {
            const bool retry = events.onFailure ? events.onFailure("General 'Log' error.") : false;
            if (!retry)
                break;
        }
    }
    // afterSave runs once, after success, failure or a duplicate alike.
    if (events.afterSave) {
        try {
            events.afterSave();
        } catch (...) {
            // The program's own handler failing must not stop the report.
        }
    }
    return result;
}

} // namespace tv::crash
