// The crash log file on real files: the entry limit, splitting (damaged files included), the
// duplicate test and the rewrite that never loses the old file.

#include "crash/report/log_file.h"

#include "crash/report/report_text.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace tv::crash {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tv_crash_log_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "tazlin_veda.elf";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Files in the folder other than the log: a rewrite leaves no temporary behind.
    std::size_t OtherFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            n += e.path() != path_ ? 1 : 0;
        return n;
    }

    fs::path dir_;
    fs::path path_;
};

std::string Report(int n) {
    return "Faultlog 4.6.5\r\n\r\nApplication:\r\n-----\r\n  1.1 Start Date: " + std::to_string(n) +
           "\r\n\r\nRegisters:\r\n---";
}

TEST_F(LogFileTest, KeepsTheNewestReportsUpToTheLimit) {
    // 33 reports, each saved the way the reporter saves: open, add, write.
    for (int i = 1; i <= 33; ++i) {
        LogFile log(path_.string());
        log.Open();
        log.Add(Report(i), 32);
        log.Write();
    }
    LogFile log(path_.string());
    log.Open();
    ASSERT_EQ(log.Reports().size(), 32u);
    EXPECT_EQ(log.Reports().front(), Report(2) + "\r\n\r\n\r\n");
    EXPECT_EQ(log.Reports().back(), Report(33) + "\r\n\r\n\r\n");

    // The file is every report followed by four CR LF pairs, nothing else.
    std::string expected;
    for (int i = 2; i <= 33; ++i)
        expected += Report(i) + "\r\n\r\n\r\n\r\n";
    EXPECT_EQ(ReadFile(path_), expected);
    EXPECT_EQ(OtherFiles(), 0u);
}

TEST_F(LogFileTest, LimitsBelowOneKeepTheNewestReport) {
    for (const int limit : {1, 0, -5}) {
        SCOPED_TRACE(limit);
        LogFile log(path_.string());
        log.Add(Report(1), 32);
        log.Add(Report(2), 32);
        log.Add(Report(3), limit);
        ASSERT_EQ(log.Reports().size(), 1u);
        EXPECT_EQ(log.Reports()[0], Report(3) + "\r\n\r\n\r\n");
    }
    // Lowering the limit drops as many of the oldest as needed at once.
    LogFile log(path_.string());
    for (int i = 1; i <= 10; ++i)
        log.Add(Report(i), 32);
    log.Add(Report(11), 4);
    ASSERT_EQ(log.Reports().size(), 4u);
    EXPECT_EQ(log.Reports()[0], Report(8) + "\r\n\r\n\r\n");
}

TEST(SplitLogTextTest, SplitsAtRunsOfFourPairs) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> reports;
    };
    const std::string sep = "\r\n\r\n\r\n\r\n";
    const std::string kept = "\r\n\r\n\r\n";
    const Case cases[] = {
        {"empty", "", {}},
        {"only line breaks", "\r\n\r\n\r\n\r\n\r\n", {}},
        {"two reports", "A" + sep + "B" + sep, {"A" + kept, "B" + kept}},
        {"three pairs do not split", "A\r\n\r\n\r\nB" + sep, {"A\r\n\r\n\r\nB" + kept}},
        // an older writer left a fifth pair after a new report: it must not open the next one
        {"five pairs", "A" + sep + "\r\n" + "B" + sep + "\r\n", {"A" + kept, "B" + kept}},
        {"cut inside the separator", "A" + sep + "B\r\n\r\n", {"A" + kept, "B" + kept}},
        {"cut inside a report", "A" + sep + "Faultlog 4.6", {"A" + kept, "Faultlog 4.6" + kept}},
        {"lone CR and LF are text", "A\r\r\n\n\r\n\r\n\r\nB", {"A\r\r\n\n\r\n\r\n\r\nB" + kept}},
        {"NUL bytes are text", std::string("A\0B", 3) + sep, {std::string("A\0B", 3) + kept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitLogText(c.text), c.reports);
    }
}

TEST_F(LogFileTest, DamagedFilesReadAndRewriteWithoutLoss) {
    // A file cut short in its last report keeps that report's text.
    WriteFile(path_, Report(1) + "\r\n\r\n\r\n\r\n" + Report(2).substr(0, 20));
    {
        LogFile log(path_.string());
        log.Open();
        ASSERT_EQ(log.Reports().size(), 2u);
        log.Add(Report(3), 32);
        log.Write();
    }
    EXPECT_EQ(ReadFile(path_), Report(1) + "\r\n\r\n\r\n\r\n" + Report(2).substr(0, 20) + "\r\n\r\n\r\n\r\n" +
                                   Report(3) + "\r\n\r\n\r\n\r\n");

    // Garbage of every byte value reads without a crash and is kept byte for byte.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::string junk(static_cast<std::size_t>(rng() % 4096), '\0');
        for (char& ch : junk) {
            const auto r = rng() % 8;
            ch = r < 3 ? "\r\n"[r % 2] : static_cast<char>(rng());
        }
        WriteFile(path_, junk);
        LogFile log(path_.string());
        log.Open();
        std::string joined;
        for (const auto& r : log.Reports())
            joined += r;
        // nothing but line-break pairs is ever dropped
        std::string a, b;
        for (std::size_t i = 0; i < junk.size(); ++i) {
            if (junk.compare(i, 2, "\r\n") == 0) {
                ++i;
                continue;
            }
            a += junk[i];
        }
        for (std::size_t i = 0; i < joined.size(); ++i) {
            if (joined.compare(i, 2, "\r\n") == 0) {
                ++i;
                continue;
            }
            b += joined[i];
        }
        EXPECT_EQ(a, b) << round;
    }

    // A folder in place of the file is a clear error, not a crash.
    fs::remove(path_);
    fs::create_directory(path_);
    LogFile log(path_.string());
    EXPECT_THROW(log.Open(), tv::EInOutError);
}

TEST_F(LogFileTest, ReportWithManyBlankLinesStaysOneEntry) {
    TFaultModuleOptionsEx options("/opt/tv/tazlin_veda", 0);
    // A typed reproduction text with blank lines, ending in line breaks.
    const std::string full = ReproductionText(options, Report(1), "step 1\n\n\n\n\n\nstep 2\n\n");
    LogFile log(path_.string());
    log.Add(full, 32);
    log.Add(Report(2), 32);
    log.Write();
    LogFile again(path_.string());
    again.Open();
    ASSERT_EQ(again.Reports().size(), 2u);
    EXPECT_NE(again.Reports()[0].find("step 1\r\n\r\n\r\nstep 2"), std::string::npos);
    EXPECT_EQ(again.Reports()[1], Report(2) + "\r\n\r\n\r\n");
}

TEST_F(LogFileTest, FailedWriteLeavesTheOldFileWhole) {
    LogFile log(path_.string());
    for (int i = 1; i <= 3; ++i)
        log.Add(Report(i), 32);
    log.Write();
    const std::string before = ReadFile(path_);

    // The next write runs out of space half-way (a file size limit makes write() fail).
    log.Add(std::string(200000, 'x'), 32);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(log.Write(), tv::EInOutError);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_EQ(OtherFiles(), 0u);

    // A folder that does not exist: an error, nothing created.
    LogFile nowhere((dir_ / "missing" / "x.elf").string());
    nowhere.Add(Report(1), 32);
    EXPECT_THROW(nowhere.Write(), tv::EInOutError);
}

TEST_F(LogFileTest, RewriteKeepsPermissionsAndSymbolicLinks) {
    WriteFile(path_, Report(1) + "\r\n\r\n\r\n\r\n");
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    const fs::path link = dir_ / "link.elf";
    fs::create_symlink(path_, link);

    LogFile log(link.string());
    log.Open();
    log.Add(Report(2), 32);
    log.Write();

    EXPECT_TRUE(fs::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(path_), Report(1) + "\r\n\r\n\r\n\r\n" + Report(2) + "\r\n\r\n\r\n\r\n");
}

// Runs fn where file permissions apply: as root, in a child that drops to "nobody".
// Returns fn's result, or -1 when the child failed.
int WithoutPrivileges(int (*fn)(const std::string&), const std::string& folder) {
    if (::geteuid() != 0)
        return fn(folder);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(fn(folder));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(LogFileTest, PermissionsOfTheFolderAndTheFile) {
    const std::string original = Report(1) + "\r\n\r\n\r\n\r\n";
    // A read-only log stays untouched even though the folder would allow a new file.
    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    WriteFile(open / "ro.elf", original);
    ASSERT_EQ(::chmod((open / "ro.elf").c_str(), 0444), 0);
    // A writable log in a folder that refuses new files is rewritten in place.
    const fs::path closed = dir_ / "closed";
    fs::create_directory(closed);
    WriteFile(closed / "rw.elf", original);
    ASSERT_EQ(::chmod((closed / "rw.elf").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    const int result = WithoutPrivileges(
        [](const std::string& folder) {
            int bits = 0;
            LogFile ro(folder + "/open/ro.elf");
            ro.Open();
            ro.Add(Report(2), 32);
            try {
                ro.Write();
            } catch (const tv::EInOutError&) {
                bits |= 1;
            }
            LogFile rw(folder + "/closed/rw.elf");
            rw.Open();
            rw.Add(Report(2), 32);
            try {
                rw.Write();
                bits |= 2;
            } catch (const tv::EInOutError&) {
            }
            return bits;
        },
        dir_.string());
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(ReadFile(open / "ro.elf"), original);
    EXPECT_EQ(ReadFile(closed / "rw.elf"), original + Report(2) + "\r\n\r\n\r\n\r\n");
}

// Reports built by the real builder, differing in one key at a time.
class DuplicateTest : public ::testing::Test {
protected:
    TFaultModuleOptionsEx options{"/opt/tv/tazlin_veda", 0};
    ReportInputs Inputs() const {
        ReportInputs in;
        in.exceptionTime = {1700000000, 0};
        in.exceptionAddress = 0x401000;
        in.exceptionModule = "tazlin_veda";
        in.exceptionType = "tv::EConvertError";
        in.exceptionMessage = "'abc' is not a valid integer value";
        return in;
    }
};

TEST_F(DuplicateTest, KeysAddressModuleTypeMessage) {
    LogFile log("/nonexistent/unused.elf");
    log.Add(BuildReport(options, Inputs()), 32);

    struct Case {
        const char* name;
        void (*change)(ReportInputs&);
        bool duplicate;
    };
    const Case cases[] = {
        {"same error later, other stack", [](ReportInputs& in) {
             in.exceptionTime.unixSeconds += 3600;
             in.callStack.push_back({EntryKind::Symbol, 1, 0, "m", "", "", "f", 0});
         }, true},
        {"other address", [](ReportInputs& in) { in.exceptionAddress = 0x401001; }, false},
        {"other module", [](ReportInputs& in) { in.exceptionModule = "libc.so.6"; }, false},
        {"other type", [](ReportInputs& in) { in.exceptionType = "tv::EInOutError"; }, false},
        {"other message", [](ReportInputs& in) { in.exceptionMessage = "'abd' is not a valid integer value"; }, false},
        {"message that only gains the final dot", [](ReportInputs& in) {
             in.exceptionMessage += ".";
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportInputs in = Inputs();
        c.change(in);
        EXPECT_EQ(log.FindDuplicate(ExtractDuplicateKeys(BuildReport(options, in))), c.duplicate ? 0 : -1);
    }
}

TEST_F(DuplicateTest, FirstMatchAmongStoredReportsAndSwitchedOffFields) {
    LogFile log("/nonexistent/unused.elf");
    ReportInputs other = Inputs();
    other.exceptionAddress = 0x500000;
    log.Add(BuildReport(options, other), 32);
    log.Add(BuildReport(options, Inputs()), 32);
    log.Add(BuildReport(options, Inputs()), 32);
    EXPECT_EQ(log.FindDuplicate(ExtractDuplicateKeys(BuildReport(options, Inputs()))), 1);

    // Keys read from the stored text: aligned captions and the stored form compare as printed.
    const auto keys = ExtractDuplicateKeys(log.Reports()[1]);
    EXPECT_EQ(keys.values[0], "0000000000401000");
    EXPECT_EQ(keys.values[1], "tazlin_veda");
    EXPECT_EQ(keys.values[2], "tv::EConvertError");
    EXPECT_EQ(keys.values[3], "'abc' is not a valid integer value.");

    // With the address switched off, reports without the line match each other but not one with it.
    options.SetReportFields(0xFFFFFFFFu & ~(1u << rfExcAddress));
    ReportInputs moved = Inputs();
    moved.exceptionAddress = 0x999999;
    const auto noAddress = ExtractDuplicateKeys(BuildReport(options, moved));
    EXPECT_FALSE(noAddress.values[0].has_value());
    EXPECT_EQ(log.FindDuplicate(noAddress), -1);
    log.Add(BuildReport(options, Inputs()), 32);
    EXPECT_EQ(log.FindDuplicate(noAddress), 3);

    // Against the file: a missing or unreadable log holds no duplicate.
    char tmpl[] = "/tmp/tv_crash_dup_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string report = BuildReport(options, Inputs());
    EXPECT_FALSE(IsDuplicateInLog(folder + "/x.elf", report));
    EXPECT_FALSE(IsDuplicateInLog(folder, report)); // a folder, not a file
    LogFile saved(folder + "/x.elf");
    saved.Add(report, 32);
    saved.Write();
    EXPECT_TRUE(IsDuplicateInLog(folder + "/x.elf", report));
    ReportInputs otherType = Inputs();
    otherType.exceptionType = "tv::EInOutError";
    EXPECT_FALSE(IsDuplicateInLog(folder + "/x.elf", BuildReport(options, otherType)));
    std::filesystem::remove_all(folder);

    // Garbage has no keys and matches nothing real.
    EXPECT_EQ(ExtractDuplicateKeys("\r\n  2.2 no colon"), (DuplicateKeys{{std::string(), {}, {}, {}}}));
    EXPECT_EQ(ExtractDuplicateKeys("\r\n  2.5 Message: at the end").values[3], "at the end");
}

// The same fault in two runs of a position-independent program: another load address each time.
TEST_F(DuplicateTest, SameSiteAtAnotherLoadAddressIsADuplicateAcrossRuns) {
    constexpr std::uintptr_t kSize = 0x40000;
    const auto run = [&](std::uintptr_t programBase, std::uintptr_t offset, std::uintptr_t libcBase) {
        ReportInputs in = Inputs();
        in.exceptionAddress = programBase + offset;
        in.callStack = {{EntryKind::Symbol, programBase + offset, programBase, "tazlin_veda", "", "TForm1",
                         "ButtonOPClick", 0}};
        in.modules = {{programBase, kSize, programBase, "tazlin_veda", "", "", "/opt/tv/tazlin_veda"},
                      {libcBase, 0x1D0000, libcBase, "libc.so.6", "", "2.36", "/lib/x86_64-linux-gnu/libc.so.6"}};
        return BuildReport(options, in);
    };
    char folder[] = "/tmp/tv_crash_runs_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path dir = folder;
    const std::string log = (dir / "tazlin_veda.elf").string();
    LogFile first(log);
    first.Add(run(0x55D4E0A00000, 0x1234, 0x7F0000000000), 32);
    first.Write();

    struct Case {
        const char* name;
        std::string report;
        bool duplicate;
    };
    const Case cases[] = {
        {"same site, other load address", run(0x5612C3400000, 0x1234, 0x7F1111111000), true},
        {"same site, same address", run(0x55D4E0A00000, 0x1234, 0x7F0000000000), true},
        {"other site, other load address", run(0x5612C3400000, 0x1238, 0x7F0000000000), false},
        // the old absolute address, now another place in the moved program
        {"same absolute address, other site", run(0x55D4E0A00000 - 0x1000, 0x1234 + 0x1000, 0x7F0000000000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDuplicateInLog(log, c.report), c.duplicate);
    }

    // The address is read against the module the report names; a module the table lacks, or an
    // address outside its range, keeps the address as printed, as entries without a table have.
    ReportInputs lost = Inputs();
    lost.exceptionAddress = 0x55D4E0A01234;
    lost.modules = {{0x7F0000000000, 0x1000, 0x7F0000000000, "libc.so.6", "", "", "/lib/libc.so.6"}};
    EXPECT_EQ(ExtractDuplicateKeys(BuildReport(options, lost)).values[0], "000055D4E0A01234");
    lost.modules.push_back({0x55D4E0A00000, 0x1234, 0x55D4E0A00000, "tazlin_veda", "", "", "/opt/tv/tazlin_veda"});
    EXPECT_EQ(ExtractDuplicateKeys(BuildReport(options, lost)).values[0], "000055D4E0A01234"); // one past the end
    lost.modules.back().size = 0x1235;
    EXPECT_EQ(ExtractDuplicateKeys(BuildReport(options, lost)).values[0], "+1234");

    // An entry written before offsets were compared reads the same way: its own table places it.
    const std::string stored = ReadFile(log);
    fs::remove_all(dir);
    EXPECT_EQ(ExtractDuplicateKeys(stored).values[0], "+1234");
    // A call-stack row that names the module does not stand in for the module table.
    ReportInputs stackOnly = Inputs();
    stackOnly.exceptionAddress = 0x55D4E0A01234;
    stackOnly.callStack = {{EntryKind::Symbol, 0x55D4E0A01234, 0x55D4E0A00000, "tazlin_veda", "", "", "f", 0}};
    EXPECT_EQ(ExtractDuplicateKeys(BuildReport(options, stackOnly)).values[0], "000055D4E0A01234");
}

TEST_F(LogFileTest, SaveStepWithItsEvents) {
    int failures = 0, after = 0;
    LogSaveEvents events;
    events.beforeSave = [] { return true; };
    events.onFailure = [&](const std::string& warning) {
        EXPECT_EQ(warning.rfind("[Log] ", 0), 0u) << warning;
        return ++failures < 2; // repeat once
    };
    events.afterSave = [&] { ++after; };

    auto r = SaveReportToLog(path_.string(), Report(1), 32, false, false, events);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.textToSend, Report(1));
    r = SaveReportToLog(path_.string(), Report(2), 32, true, false, events);
    EXPECT_EQ(r.textToSend, ReadFile(path_)); // the whole log, the new report included
    EXPECT_EQ(after, 2);

    // A duplicate is not saved; a cleared go-on flag keeps the file as it is but still gives the text.
    const std::string before = ReadFile(path_);
    r = SaveReportToLog(path_.string(), Report(3), 32, false, true, events);
    EXPECT_FALSE(r.written);
    events.beforeSave = [] { return false; };
    r = SaveReportToLog(path_.string(), Report(3), 32, true, false, events);
    EXPECT_FALSE(r.written);
    EXPECT_NE(r.textToSend.find("1.1 Start Date: 3"), std::string::npos);
    EXPECT_EQ(ReadFile(path_), before);

    // A failure is reported, repeated once on request, and the step still ends with its event.
    events.beforeSave = [] { return true; };
    r = SaveReportToLog((dir_ / "missing" / "x.elf").string(), Report(4), 32, false, false, events);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(after, 5);
}

} // namespace
} // namespace tv::crash
