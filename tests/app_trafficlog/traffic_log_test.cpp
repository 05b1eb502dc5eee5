// The traffic log file against real files in a temporary folder.
#include "app/trafficlog/traffic_log.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using tv::app::TrafficLog;
using tv::app::TrafficLogFileName;

namespace {

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place to make a new folder with a unique name.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tv_log_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(path_, ec);
    }
    // Gives a QString path for TrafficLog; dir / "" yields the folder itself.
    QString operator/(const std::string& name) const { return QString::fromStdString((path_ / name).string()); }

private:
    fs::path path_;
};

std::string ReadBytes(const QString& path) {
    // Binary mode keeps CR LF and the code-page bytes exactly as they were written.
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(TrafficLogName, FollowsTheRegionalFormatsAndStaysAFileName) {
    const QDateTime moment(QDate(2026, 12, 8), QTime(14, 5, 9));
    const struct {
        const char* locale;
        const char* name;
    } cases[] = {
        {"ru_RU", "Vexa_08_12_2026_14_05_09.log"},
        {"de_DE", "Vexa_08_12_26_14_05_09.log"},
        {"en_GB", "Vexa_08_12_2026_14_05_09.log"},         // "/" replaced as well
        {"en_US", "Vexa_12_8_26_2_05_09 PM.log"},          // "/" replaced, the blank kept
        {"fr_CA", "Vexa_2026-12-08_14 h 05 min 09 s.log"}, // only "." ":" "/" change
    };
    // Each locale's short date and time format builds the name, with only the characters noted
    // above replaced.
    for (const auto& c : cases)
        EXPECT_EQ(TrafficLogFileName(moment, QLocale(QString::fromLatin1(c.locale))).toStdString(), c.name)
            << c.locale;
}

TEST(TrafficLogName, NameWithSlashDateFormatOpensInTheCurrentFolder) {
    TempDir dir;
    const auto previous = fs::current_path();
    // The working folder moves into the temporary folder, so the relative name is created there;
    // it is restored at the end.
    fs::current_path((dir / "").toStdString());
    const QString name = TrafficLogFileName(QDateTime::currentDateTime(), QLocale(QStringLiteral("en_US")));
    TrafficLog log;
    EXPECT_TRUE(log.Open(name)) << log.OpenError();
    log.Close();
    // The en_US slashes were replaced, so the name is a single file in the working folder, not a
    // path into subfolders.
    EXPECT_TRUE(fs::exists((dir / name.toStdString()).toStdString()));
    fs::current_path(previous);
}

TEST(TrafficLog, LinesReachTheFileAtOnceInWindows1251WithCrLf) {
    TempDir dir;
    const QString path = dir / "a.log";
    TrafficLog log;
    ASSERT_TRUE(log.Open(path));
    EXPECT_TRUE(log.IsOpen());
    // A tag event: the first text as a part line, the second completes it.
    log.Write("Сработала метка ID 1 (00000001)");
    log.WriteLine("    Время 14:05:09");
    // Write adds no line end, WriteLine adds CR LF, and the text is stored in a one-byte code
    // page.
    EXPECT_EQ(ReadBytes(path), "\xD1\xF0\xE0\xE1\xEE\xF2\xE0\xEB\xE0 \xEC\xE5\xF2\xEA\xE0 ID 1 (00000001)"
                               "    \xC2\xF0\xE5\xEC\xFF 14:05:09\r\n");
    // The last 27 bytes are these two lines, 19 + 2 and 4 + 2, read while the log is still open.
    log.WriteLine("Найдены метки с ID:");
    log.WriteLine(" НЕТ");
    // Before the close: nothing waits in a buffer.
    EXPECT_EQ(ReadBytes(path).substr(ReadBytes(path).size() - 27),
              "\xCD\xE0\xE9\xE4\xE5\xED\xFB \xEC\xE5\xF2\xEA\xE8 \xF1 ID:\r\n \xCD\xC5\xD2\r\n");
    log.Close();
    EXPECT_FALSE(log.IsOpen());
}

TEST(TrafficLog, SwitchingOnAndOffWithoutTrafficLeavesAnEmptyFile) {
    TempDir dir;
    TrafficLog log;
    ASSERT_TRUE(log.Open(dir / "empty.log"));
    log.Close();
    EXPECT_TRUE(fs::exists((dir / "empty.log").toStdString()));
    // Opening creates the file even when nothing is written.
    EXPECT_EQ(ReadBytes(dir / "empty.log"), "");
}

TEST(TrafficLog, ReopeningTheSameNameKeepsTheEarlierLines) {
    TempDir dir;
    TrafficLog log;
    ASSERT_TRUE(log.Open(dir / "same.log"));
    log.WriteLine("first");
    log.Close();
    ASSERT_TRUE(log.Open(dir / "same.log"));
    log.WriteLine("second");
    log.Close();
    // Opening an existing name appends rather than truncating.
    EXPECT_EQ(ReadBytes(dir / "same.log"), "first\r\nsecond\r\n");
}

TEST(TrafficLog, FailedOpeningIsReportedKeepsEarlierFilesAndLaterWritesReturn) {
    TempDir dir;
    std::vector<std::string> reports;
    TrafficLog log;
    log.SetErrorHandler([&](const std::string& message) { reports.push_back(message); });
    ASSERT_TRUE(log.Open(dir / "good.log"));
    log.WriteLine("kept");
    log.Close();

    const QString bad = dir / "missing/folder.log";
    // A missing folder and an empty name both fail, and each failed Open produces one report.
    for (const QString& name : {bad, QString()}) {
        EXPECT_FALSE(log.Open(name));
        EXPECT_TRUE(log.HasFailed());
        EXPECT_FALSE(log.IsOpen());
        EXPECT_NO_THROW(log.Write("part"));
        EXPECT_NO_THROW(log.WriteLine("line 1"));
        EXPECT_NO_THROW(log.WriteLine("line 2"));
        // Only WriteLine counts as a dropped line; the Write of "part" adds nothing, so the count
        // is 2.
        EXPECT_EQ(log.DroppedLines(), 2u);
        EXPECT_NO_THROW(log.Close());
        // Close clears the failed flag, so each loop pass starts fresh.
        EXPECT_FALSE(log.HasFailed());
    }
    ASSERT_EQ(reports.size(), 2u);
    // The report joins the path with the system's error text.
    EXPECT_EQ(reports[0], "Unable to open log file " + bad.toStdString() + ": No such file or directory");
    EXPECT_EQ(ReadBytes(dir / "good.log"), "kept\r\n");

    // The next switching on works again.
    ASSERT_TRUE(log.Open(dir / "again.log"));
    // A successful open resets the dropped-line count.
    EXPECT_EQ(log.DroppedLines(), 0u);
    log.WriteLine("back");
    log.Close();
    EXPECT_EQ(ReadBytes(dir / "again.log"), "back\r\n");
}

TEST(TrafficLog, FailedWriteRaisesTheRuntimesIoError) {
    TrafficLog log;
    // Writing to a closed log is the runtime's "file not open".
    try {
        // A log that was never opened and has not failed throws instead of dropping the line,
        // unlike a failed open.
        log.WriteLine("x");
        FAIL() << "no exception";
    } catch (const tv::EInOutError& e) {
        EXPECT_EQ(e.Message(), "I/O error 103");
        EXPECT_EQ(e.ErrorCode, 103);
    }
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // /dev/full opens fine, but each write fails with ENOSPC, which maps to code 101.
    ASSERT_TRUE(log.Open(QStringLiteral("/dev/full")));
    try {
        log.WriteLine("x");
        FAIL() << "no exception";
    } catch (const tv::EInOutError& e) {
        EXPECT_EQ(e.Message(), "Disk full");
        EXPECT_EQ(e.ErrorCode, 101);
    }
    // The file stays open: the next write meets the same error rather than silence.
    EXPECT_TRUE(log.IsOpen());
    EXPECT_THROW(log.Write("y"), tv::EInOutError);
    EXPECT_NO_THROW(log.Close());
}

TEST(TrafficLog, IoErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{2, "File not found"},   {3, "Invalid filename"}, {4, "Too many open files"},
                 {5, "File access denied"}, {100, "Read beyond end of file"}, {101, "Disk full"},
                 {106, "Invalid numeric input"}, {103, "I/O error 103"}, {32, "I/O error 32"}};
    for (const auto& c : cases)
        EXPECT_EQ(tv::app::InOutErrorText(c.code), c.text);
    // System errno values map onto the same codes the texts use.
    EXPECT_EQ(tv::app::InOutErrorCode(ENOSPC), 101);
    EXPECT_EQ(tv::app::InOutErrorCode(EACCES), 5);
}
