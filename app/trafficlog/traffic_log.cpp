/*
 * Builds the log's file name from the locale's formats, turns errno values into runtime-style I/O
 * codes and texts, and writes Windows-1251 lines through a raw descriptor opened for appending.
 * Open resets the failure state before it tries, Append converts the text and writes until every
 * byte is out, and Close drops the descriptor before closing it.
 */
#include "app/trafficlog/traffic_log.h"

#include "platform/cp1251.h"
#include "platform/exception.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tv::app {

namespace {

constexpr int kFileNotOpen = 103;

// The format without its time-zone field ("t", "tt", ...) and the blank before it.
QString WithoutTimeZone(const QString& format) {
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == u'\'') {
            quoted = !quoted;
        } else if (!quoted && c == u't') {
            while (!out.isEmpty() && out.back() == u' ')
                out.chop(1);
            continue;
        }
        out += c;
    }
    // A zone field at the start leaves a leading blank: "t HH:mm" becomes " HH:mm", trimmed to
    // "HH:mm".
    return out.trimmed();
}

[[noreturn]] void RaiseInOutError(int code) { throw EInOutError(InOutErrorText(code), code); }

} // namespace

QString TrafficLogFileName(const QDateTime& moment, const QLocale& locale) {
    const QString date = locale.toString(moment.date(), locale.dateFormat(QLocale::ShortFormat));
    const QString time = locale.toString(moment.time(), WithoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
    QString name = QStringLiteral("Vexa_") + date + u'_' + time;
    // A time text "12:05:09" becomes "12_05_09".
    for (QChar& c : name)
        if (c == u'.' || c == u':' || c == u'/' || c.isNull())
            c = u'_';
    // The extension is added after the replacement, so its dot survives.
    return name + QStringLiteral(".log");
}

std::string InOutErrorText(int code) {
    switch (code) {
    case 2:
        return "File not found";
    case 3:
        return "Invalid filename";
    case 4:
        return "Too many open files";
    case 5:
        return "File access denied";
    case 100:
        return "Read beyond end of file";
    case 101:
        return "Disk full";
    case 106:
        return "Invalid numeric input";
    default:
        return "I/O error " + std::to_string(code);
    }
}

// ENOSPC maps to 101 and reads "Disk full"; EIO maps to 29, for which InOutErrorText has no case,
// so it reads "I/O error 29".
int InOutErrorCode(int errnoValue) {
    switch (errnoValue) {
    case ENOENT:
        return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return 5;
    case EBADF:
        return 6;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return 101;
    case EIO:
        return 29; // write fault
    default:
        return 31; // device not functioning
    }
}

TrafficLog::~TrafficLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TrafficLog::Open(const QString& fileName) {
    // If closing the earlier file throws, the name and state set below are left as they were.
    Close();
    fileName_ = fileName;
    failed_ = false;
    dropped_ = 0;
    openError_.clear();
    const QByteArray path = QFile::encodeName(fileName);
    // An empty path is never passed to open() and is reported at 310 as ENOENT.
    const int fd = path.isEmpty() ? -1 : ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fd_ = fd;
        return true;
    }
    const int error = path.isEmpty() ? ENOENT : errno;
    failed_ = true;
    openError_ = "Unable to open log file " + fileName.toStdString() + ": " + std::strerror(error);
    if (errorHandler_)
        errorHandler_(openError_);
    return false;
}

void TrafficLog::Append(std::string_view text, bool endLine) {
    if (failed_) {
        // Only whole lines are counted: Write adds 0, WriteLine adds 1.
        dropped_ += endLine;
        return;
    }
    if (fd_ < 0)
        RaiseInOutError(kFileNotOpen);
    std::string bytes = platform::Utf8ToCp1251(text);
    if (endLine)
        bytes += "\r\n";
    std::size_t done = 0;
    // A partial write resumes from done; EINTR repeats the same call, and a write of zero bytes is
    // raised as code 101.
    while (done < bytes.size()) {
        const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseInOutError(InOutErrorCode(errno));
        if (n == 0)
            RaiseInOutError(101);
        done += static_cast<std::size_t>(n);
    }
}

void TrafficLog::WriteLine(std::string_view text) { Append(text, true); }

void TrafficLog::Write(std::string_view text) { Append(text, false); }

void TrafficLog::Close() {
    // Cleared first, so Close turns a failed log back into a closed one even with no descriptor.
    failed_ = false;
    if (fd_ < 0)
        return;
    const int fd = fd_;
    // Reset before close(), so a close that raises still leaves the log closed and the destructor
    // does not close it again.
    fd_ = -1;
    // No retry on EINTR: the descriptor is released either way on Linux.
    if (::close(fd) != 0 && errno != EINTR)
        RaiseInOutError(InOutErrorCode(errno));
}

} // namespace tv::app
