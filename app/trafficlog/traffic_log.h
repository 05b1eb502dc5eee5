#pragma once
// The traffic log file: while "Записывать LOG" is checked, the lines of the text pane also go to a
// file "Vexa_<short date>_<long time>.log" in the current folder, Windows-1251 with CR LF.
//
// Every write reaches the file before it returns (one write() each; no fsync), so a crash or a
// power cut loses no line already written. Opening appends to an existing file of the same name
// (logging switched off and on within one second) instead of emptying it.
//
// States: closed (start), open, failed (the last opening failed: the check box stays checked, no
// file is open). In the failed state writes return without raising, so the exchange goes on, and
// are counted as DroppedLines; the failure itself is handed to the error handler when it happens,
// so it is never silent. A failed write or close of an open file raises EInOutError.
//
// Owned by the main window; GUI thread only.

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tv::app {

// "Vexa_" + date in the locale's short date format + "_" + time in its long time format + ".log";
// in the part before ".log" every "." and ":", and every character a file name cannot hold ("/"
// and NUL), becomes "_". The locale's time-zone field is left out: a Windows long time has none.
QString TrafficLogFileName(const QDateTime& moment, const QLocale& locale = QLocale::system());

// The runtime's text for an I/O error code: "File not found" (2), "Invalid filename" (3), "Too many
// open files" (4), "File access denied" (5), "Read beyond end of file" (100), "Disk full" (101),
// "Invalid numeric input" (106), "I/O error <code>" for any other code.
std::string InOutErrorText(int code);
// The I/O error code of an errno value (Windows-style codes: 2, 3, 4, 5, 6, 101, 29, 31, ...).
int InOutErrorCode(int errnoValue);

class TrafficLog {
public:
    using ErrorHandler = std::function<void(const std::string& message)>;

    TrafficLog() = default;
    // Closes an open file; an error then is not raised (destructors do not throw).
    ~TrafficLog();
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // Called, on the calling thread, when an opening fails, with "Unable to open log file
    // <name>: <reason>". The main window shows it; without a handler the failure is only kept in
    // OpenError.
    void SetErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

    // Opens (creates, or appends to) fileName. Any earlier file is closed first (its close error
    // raises). On failure: returns false, never raises, and the log is in the failed state.
    bool Open(const QString& fileName);

    // Appends text (UTF-8) with, or without, CR LF. Raises EInOutError for a failed write, and
    // "I/O error 103" (file not open) when the log is closed; does nothing but count in the failed
    // state.
    void WriteLine(std::string_view text);
    void Write(std::string_view text);

    // Closes the file; raises EInOutError when the close fails (the log is closed all the same).
    // In the failed state or when already closed it only returns the log to closed.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    bool HasFailed() const { return failed_; }
    QString FileName() const { return fileName_; }
    const std::string& OpenError() const { return openError_; }
    // Lines written in the failed state since the last opening.
    std::uint64_t DroppedLines() const { return dropped_; }

private:
    void Append(std::string_view text, bool endLine);

    int fd_ = -1;
    bool failed_ = false;
    QString fileName_;
    std::string openError_;
    std::uint64_t dropped_ = 0;
    ErrorHandler errorHandler_;
};

} // namespace tv::app
