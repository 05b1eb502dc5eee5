#pragma once
// The crash log file: every saved report, oldest first, each followed by four CR LF pairs. The
// file holds the reports' bytes as built (UTF-8); reading never interprets them beyond the
// separators, so a file cut short or holding garbage still reads.
//
// A LogFile object is used by one thread at a time (the report thread); it keeps no handle open.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::crash {

// What separates two reports in the file.
inline constexpr std::string_view kReportSeparator = "\r\n\r\n\r\n\r\n";

// Splits a log file's text into its reports. Each report keeps three of the CR LF pairs that end
// it. CR LF pairs beyond the four of a separator are dropped, and a last report that the file cuts
// short is kept (with its three pairs), so that nothing of a damaged file is lost on rewrite.
std::vector<std::string> SplitLogText(std::string_view text);

// The values of header fields 2.2 Address, 2.3 Module, 2.4 Type and 2.5 Message as a report shows
// them: the text after the first ": " of the field's line up to the line end. A field that the
// report does not show is nullopt. The address is taken relative to its module ("+1234", hex)
// when the report's module table lists that module at a range holding it, so that the same fault
// matches from run to run under address-space randomisation; otherwise it stays as printed.
struct DuplicateKeys {
    std::array<std::optional<std::string>, 4> values;
    bool operator==(const DuplicateKeys&) const = default;
};

// Reads the keys from a report's text. Apply it to the current report too, so that both sides are
// compared in the same form whatever the captions and switched-off fields are.
DuplicateKeys ExtractDuplicateKeys(std::string_view report);

class LogFile {
public:
    explicit LogFile(std::string path);

    const std::string& Path() const { return path_; }

    // Reads and splits the file when it exists; a missing file is an empty log.
    // Throws tv::EInOutError when an existing file cannot be read.
    void Open();

    // Appends a report, first deleting the oldest so that at most `limit` remain afterwards
    // (a limit below 1 counts as 1). Runs of four or more CR LF pairs inside the report (a typed
    // reproduction text, a parameter) are shortened to three and CR LF pairs at its ends dropped,
    // so the report reads back as the same one entry.
    void Add(std::string_view report, int limit);

    // The file's content: every stored report followed by one more CR LF.
    std::string Text() const;

    // Writes Text() to a new file beside the old one and renames it over the old one, so that a
    // failure or a kill in the middle leaves the previous file whole. Falls back to rewriting in
    // place only when the folder refuses new files but the log file itself is writable.
    // Throws tv::EInOutError on failure.
    void Write();

    // The first stored report whose keys equal `current`, or -1.
    int FindDuplicate(const DuplicateKeys& current) const;

    const std::vector<std::string>& Reports() const { return reports_; }

private:
    std::string path_;
    std::vector<std::string> reports_;
};

// True when the log at `path` holds a report with the same keys as `report`. A log that is missing
// or cannot be read holds no duplicate.
bool IsDuplicateInLog(const std::string& path, std::string_view report);

// The save step around one report: the pipeline's events are passed in.
struct LogSaveEvents {
    // Before saving (action notify 2): returns the go-on flag; false saves nothing to disk.
    std::function<bool()> beforeSave;
    // A failure: gets the warning text ("[Log] <message>") and returns true to repeat the step.
    std::function<bool(const std::string& warning)> onFailure;
    // After saving (action notify 3).
    std::function<void()> afterSave;
};

struct LogSaveResult {
    bool written = false;   // the file was written
    std::string textToSend; // the report, or the whole log when sendWholeLog
};

// Opens the log at `path`, adds `report` (limit `maxEntries`) and writes it, unless `duplicate`.
// With sendWholeLog the text to send is the whole file's text after the add. Never throws.
LogSaveResult SaveReportToLog(const std::string& path, const std::string& report, int maxEntries,
                              bool sendWholeLog, bool duplicate, const LogSaveEvents& events);

} // namespace tv::crash
