// Every source of faults, end to end, each in a process of its own: the crash test program and
// tazlin_veda run under the whole reporter, and the crash log file they leave is read back.
#include "crash/report/log_file.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Reports(const std::string& log) {
    return tv::crash::SplitLogText(ReadFile(log));
}

// The value of a numbered header field ("2.4 Type   : x" gives "x").
std::string Field(const std::string& report, const std::string& number) {
    const std::size_t at = report.find("  " + number + " ");
    if (at == std::string::npos)
        return {};
    const std::size_t colon = report.find(": ", at);
    const std::size_t end = report.find("\r\n", colon);
    return report.substr(colon + 2, end - colon - 2);
}

// True when a call-stack line names `procedure` in `unit` with a line number.
bool NamesFunction(const std::string& report, const std::string& procedure, const std::string& unit) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 2 || line[0] != '|')
            continue;
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
            std::string cell = line.substr(from, bar - from);
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (cells.size() >= 6 && cells[4] == procedure && cells[2] == unit && !cells[5].empty() &&
            cells[5].find_first_not_of("0123456789") == std::string::npos)
            return true;
    }
    return false;
}

struct Ended {
    bool exited = false;
    int code = -1;   // exit code, or the signal that ended it
    bool timedOut = false;
    std::string out;
};

// Runs a program to its end (at most `limit`), with QT_QPA_PLATFORM=offscreen, the variables of
// `extra` and, when given, the start-up folder `folder`.
Ended RunToEnd(const QString& program, const QStringList& args, std::chrono::milliseconds limit = 60s,
               const QStringList& extra = {}, const QString& folder = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const QString& variable : extra)
        env.insert(variable.section('=', 0, 0), variable.section('=', 1));
    p.setProcessEnvironment(env);
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Ended e;
    if (!p.waitForFinished(static_cast<int>(limit.count()))) {
        e.timedOut = true;
        p.kill();
        p.waitForFinished();
    }
    e.out = p.readAll().toStdString();
    e.exited = p.exitStatus() == QProcess::NormalExit;
    e.code = p.exitCode();
    return e;
}

struct SourceCase {
    const char* source;
    bool exits;        // ends with an exit code (else by a signal)
    int code;          // the exit code or the signal
    std::size_t reports;
    const char* type;
    const char* message; // a part of the message
    const char* function;
    bool goesOn;
    const char* module = "crash_test_program"; // where the fault address lies
    const char* extra = "";                    // more arguments, blank-separated
    const char* name = "";                     // the case's name when the source has several
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << (*c.name != 0 ? c.name : c.source);
}

class CrashTestProgram : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CrashTestProgram, OneFaultOneCompleteReport) {
    const SourceCase& c = GetParam();
    QTemporaryDir dir;
    const std::string log = dir.filePath("crash.elf").toStdString();
    QStringList args{"report", c.source, QString::fromStdString(log)};
    if (*c.extra != 0)
        args += QString(c.extra).split(' ');
    const Ended e = RunToEnd(CRASH_TEST_PROGRAM, args);
    ASSERT_FALSE(e.timedOut) << e.out;
    // QProcess reports a crash as CrashExit with exit code = the signal.
    EXPECT_EQ(e.exited, c.exits) << e.out;
    EXPECT_EQ(e.code, c.code) << e.out;
    EXPECT_EQ(e.out.find("WENT ON") != std::string::npos, c.goesOn) << e.out;
    const auto reports = Reports(log);
    ASSERT_EQ(reports.size(), c.reports) << e.out;
    for (const std::string& r : reports) {
        EXPECT_EQ(Field(r, "2.4"), c.type) << r;
        EXPECT_NE(Field(r, "2.5").find(c.message), std::string::npos) << Field(r, "2.5");
        EXPECT_EQ(Field(r, "2.3"), c.module) << r;
        EXPECT_FALSE(Field(r, "2.2").empty());
        EXPECT_TRUE(NamesFunction(r, c.function, "crash_report_sources.cpp")) << c.function << "\n" << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachSource, CrashTestProgram,
    ::testing::Values(
        SourceCase{"qt", true, 0, 1, "tv::EConvertError", "'12x' is not a valid integer value",
                   "ThrowFromHandler", true},
        SourceCase{"uncaught", true, 1, 1, "std::runtime_error", "nobody catches this", "ThrowUncaught",
                   false},
        SourceCase{"thread-uncaught", true, 0, 1, "tv::EInOutError", "I/O error 103", "ThrowInThread", true},
        SourceCase{"segv", false, SIGSEGV, 1, "SIGSEGV", "segmentation fault", "ReadNull", false},
        SourceCase{"fpe", false, SIGFPE, 1, "SIGFPE", "", "DivideByZero", false},
        SourceCase{"abort", false, SIGABRT, 1, "SIGABRT", "", "CallAbort", false, "libc.so.6"},
        SourceCase{"overflow", false, SIGSEGV, 1, "SIGSEGV", "", "Recurse", false},
        SourceCase{"thread-overflow", false, SIGSEGV, 1, "SIGSEGV", "", "Recurse", false},
        SourceCase{"freeze", true, 0, 1, "EFrozenApplication", "frozen", "FreezeGui", true},
        // Three freezes longer together than FreezeTimeout (1 s), each well shorter: the answers
        // between them start the silence anew.
        SourceCase{"freeze", true, 0, 0, "", "", "", true, "crash_test_program",
                   "--freeze-ms 500 --freezes 3", "freeze_answered_in_time"},
        SourceCase{"two-threads", false, SIGSEGV, 2, "SIGSEGV", "", "ReadNullTogether", false}),
    [](const ::testing::TestParamInfo<SourceCase>& param) {
        std::string name = *param.param.name != 0 ? param.param.name : param.param.source;
        for (char& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

TEST(CrashTestProgramRuns, TheSameFaultInTwoRunsIsFoundAsADuplicate) {
    QTemporaryDir dir;
    const std::string log = dir.filePath("crash.elf").toStdString();
    for (int run = 0; run < 2; ++run) {
        const Ended e = RunToEnd(CRASH_TEST_PROGRAM, {"report", "segv", QString::fromStdString(log)});
        ASSERT_FALSE(e.timedOut);
    }
    EXPECT_EQ(Reports(log).size(), 1u) << "the second run's report matched the first one's";
}

// What the user meets when the program's own filter or events take an exception over, and the
// report box of another thread's exception: each program answers its boxes as a user would and
// prints what it saw.
TEST(CrashTestProgramRuns, FilterBoxCancellingNotifyAndTheReportBoxOfAThreadsException) {
    struct Case {
        const char* source;
        const char* box;    // the box line expected; null: no box at all
        bool callerHandles; // the application's own handling of an event exception runs
        std::size_t reports;
        const char* type;
    };
    const Case cases[] = {
        {"filter-box", "BOX FaultlogFilterBox gui=1 text=Please type digits only.\n", false, 0, ""},
        {"filter-silent", nullptr, false, 0, ""},
        {"notify-cancel", nullptr, true, 0, ""},
        {"thread-box", "BOX FaultlogReportBox gui=1 text=I/O error 103.", false, 1, "tv::EInOutError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        QTemporaryDir dir;
        const std::string log = dir.filePath("crash.elf").toStdString();
        const Ended e = RunToEnd(CRASH_TEST_PROGRAM, {"report", c.source, QString::fromStdString(log)}, 30s);
        ASSERT_FALSE(e.timedOut) << e.out;
        EXPECT_TRUE(e.exited && e.code == 0) << e.out;
        EXPECT_NE(e.out.find("WENT ON"), std::string::npos) << e.out;
        if (c.box != nullptr) {
            EXPECT_NE(e.out.find(c.box), std::string::npos) << e.out;
            EXPECT_EQ(e.out.find("BOX "), e.out.rfind("BOX ")) << "one box\n" << e.out;
        } else {
            EXPECT_EQ(e.out.find("BOX "), std::string::npos) << e.out;
        }
        EXPECT_EQ(e.out.find("tv::EConvertError: '12x' is not a valid integer value") != std::string::npos,
                  c.callerHandles)
            << e.out;
        const auto reports = Reports(log);
        ASSERT_EQ(reports.size(), c.reports) << e.out;
        for (const std::string& r : reports) {
            EXPECT_EQ(Field(r, "2.4"), c.type);
            EXPECT_TRUE(NamesFunction(r, "ThrowInThread", "crash_report_sources.cpp")) << r;
        }
    }
}

TEST(CrashTestProgramRuns, RestartStartsTheProgramAgainWithItsCommandLineAndStartUpFolder) {
    QTemporaryDir dir;
    const QString log = dir.filePath("crash.elf");
    const std::string marker = dir.filePath("marker.txt").toStdString();
    // The program leaves its start-up folder before the fault; the copy must start in it again.
    const Ended e =
        RunToEnd(CRASH_TEST_PROGRAM, {"report", "restart", log, "--marker", QString::fromStdString(marker)},
                 30s, {}, dir.path());
    ASSERT_FALSE(e.timedOut) << e.out;
    EXPECT_TRUE(e.exited) << e.out;
    EXPECT_EQ(e.code, 1) << e.out;
    EXPECT_EQ(e.out.find("WENT ON"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("BOX FaultlogReportBox gui=1"), std::string::npos) << e.out;
    EXPECT_EQ(Reports(log.toStdString()).size(), 1u) << "saved before the program ends";

    // The copy runs on its own; wait for its line.
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream in(ReadFile(marker));
        lines.clear();
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= 2)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(lines.size(), 2u) << ReadFile(marker);
    const std::string first = lines[0].substr(lines[0].find('\t'));
    EXPECT_EQ(lines[0].rfind("FIRST\t", 0), 0u);
    EXPECT_EQ(lines[1], "RESTARTED" + first) << "the same folder and command line";
    EXPECT_NE(first.find("\t" + QDir(dir.path()).canonicalPath().toStdString() + "\t"), std::string::npos)
        << first;
}

TEST(CrashTestProgramRuns, AFaultWhileAnotherThreadHoldsTheAllocatorsLockEndsAtTheDeadlineSayingWhy) {
    QTemporaryDir dir;
    const std::string log = dir.filePath("crash.elf").toStdString();
    const auto started = std::chrono::steady_clock::now();
    // Without the allocator's per-thread caches and extra arenas every allocation needs that lock.
    const Ended e =
        RunToEnd(CRASH_TEST_PROGRAM,
                 {"report", "allocator-locked", QString::fromStdString(log), "--deadline-ms", "1500"}, 30s,
                 {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(e.timedOut) << e.out;
    if (e.out.find("ALLOCATOR NOT HELD") != std::string::npos)
        GTEST_SKIP() << "this build's allocator is not the C library's (sanitizer build)";
    ASSERT_NE(e.out.find("ALLOCATOR HELD"), std::string::npos) << e.out;
    EXPECT_FALSE(e.exited) << e.out;
    EXPECT_EQ(e.code, SIGSEGV) << "ends by the signal, as without the reporter\n" << e.out;
    EXPECT_LT(took, 10s) << "the deadline, not the time-out of the test, ended it";
    // The report could not be made with the allocator taken: the note says why there is none.
    if (Reports(log).empty()) {
        EXPECT_NE(e.out.find("did not finish within the handling deadline of 1500 ms (SIGSEGV)"),
                  std::string::npos)
            << e.out;
    }
}

// tazlin_veda as shipped, but with the dialog off and the log file in a folder of the test.
class TazlinVeda : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString program;
    std::string log;

    void SetUp() override {
        program = dir.filePath("tazlin_veda");
        log = dir.filePath("tazlin_veda.elf").toStdString();
        ASSERT_TRUE(QFile::copy(TAZLIN_VEDA, program));
        Embed(false);
    }

    void Embed(bool showDialog) {
        const QString ini = dir.filePath("options.ini");
        std::ofstream(ini.toStdString()) << "[Options]\nShowDialog=" << (showDialog ? 1 : 0)
                                         << "\nSaveLogFile=1\nDialogOptions=0\nSendMode=0\n"
                                            "FreezeDetection=0\nOutputPath="
                                         << log << "\n";
        const Ended e = RunToEnd(FAULTLOG_EMBED, {program, "--options", ini});
        ASSERT_TRUE(e.exited && e.code == 0) << e.out;
    }

    // Starts the program, waits until `ready` holds, sends `signal`, and waits for the end.
    Ended RunAndSignal(const QStringList& args, int signal, const std::function<bool()>& ready) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        EXPECT_TRUE(p.waitForStarted());
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!ready() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ::kill(static_cast<pid_t>(p.processId()), signal);
        Ended e;
        if (!p.waitForFinished(20000)) {
            e.timedOut = true;
            p.kill();
            p.waitForFinished();
        }
        e.out = p.readAll().toStdString();
        e.exited = p.exitStatus() == QProcess::NormalExit;
        e.code = p.exitCode();
        return e;
    }
};

TEST_F(TazlinVeda, PortThatCannotBeOpenedGivesOneReportAndTheWindowStillAnswers) {
    const QString port = dir.filePath("no-such-tty");
    // Once the report is saved, a close request must still be served: the window answers.
    const Ended e = RunAndSignal({"--port", port, "--open"}, SIGTERM, [&] { return !Reports(log).empty(); });
    ASSERT_FALSE(e.timedOut) << e.out;
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << "closed as a window close would";
    const auto reports = Reports(log);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Field(reports[0], "2.4"), "tv::serial::ESerialPort");
    // The numbered message with the reason the user can act on.
    EXPECT_EQ(Field(reports[0], "2.5"), "Unable to open com port (win error code: 2): no such device.");
}

TEST_F(TazlinVeda, ShutdownSignalWhileTheReportBoxIsUpSavesTheReportAndClosesAsAWindowClose) {
    Embed(true);
    const QString port = dir.filePath("no-such-tty");
    const auto started = std::chrono::steady_clock::now();
    bool savedBefore = true;
    const Ended e = RunAndSignal({"--port", port, "--open"}, SIGTERM, [&] {
        savedBefore = !Reports(log).empty();
        return std::chrono::steady_clock::now() - started > 2500ms;
    });
    ASSERT_FALSE(e.timedOut) << e.out;
    EXPECT_FALSE(savedBefore) << "the box holds the report until it is answered";
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    const auto reports = Reports(log);
    ASSERT_EQ(reports.size(), 1u) << e.out;
    EXPECT_EQ(Field(reports[0], "2.4"), "tv::serial::ESerialPort");
}

TEST_F(TazlinVeda, SegmentationFaultIsReportedNamedToItsOwnFunctionsAlsoWhenStripped) {
    for (const bool stripped : {false, true}) {
        if (stripped) {
            const Ended s = RunToEnd("strip", {"--strip-all", program});
            ASSERT_TRUE(s.exited && s.code == 0) << s.out;
        }
        QFile::remove(QString::fromStdString(log));
        // The window is up when its event loop runs: give it a moment after start.
        const auto started = std::chrono::steady_clock::now();
        const Ended e = RunAndSignal({}, SIGSEGV, [&] { return std::chrono::steady_clock::now() - started > 1500ms; });
        ASSERT_FALSE(e.timedOut) << e.out;
        EXPECT_FALSE(e.exited) << "ends by the signal, as without the reporter";
        EXPECT_EQ(e.code, SIGSEGV);
        const auto reports = Reports(log);
        ASSERT_EQ(reports.size(), 1u) << (stripped ? "stripped" : "as built") << "\n" << e.out;
        EXPECT_EQ(Field(reports[0], "2.4"), "SIGSEGV");
        EXPECT_TRUE(NamesFunction(reports[0], "main", "main.cpp")) << reports[0];
    }
}

} // namespace
