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

// Runs a program to its end (at most `limit`), with QT_QPA_PLATFORM=offscreen.
Ended RunToEnd(const QString& program, const QStringList& args, std::chrono::milliseconds limit = 60s) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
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
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.source;
}

class CrashTestProgram : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CrashTestProgram, OneFaultOneCompleteReport) {
    const SourceCase& c = GetParam();
    QTemporaryDir dir;
    const std::string log = dir.filePath("crash.elf").toStdString();
    const Ended e = RunToEnd(CRASH_TEST_PROGRAM, {"report", c.source, QString::fromStdString(log)});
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
        SourceCase{"qt", true, 0, 1, "tv::EConvertError", "'12x' is not a valid integer value", "ThrowFromHandler", true},
        SourceCase{"uncaught", true, 1, 1, "std::runtime_error", "nobody catches this", "ThrowUncaught", false},
        SourceCase{"thread-uncaught", true, 0, 1, "tv::EInOutError", "I/O error 103", "ThrowInThread", true},
        SourceCase{"segv", false, SIGSEGV, 1, "SIGSEGV", "segmentation fault", "ReadNull", false},
        SourceCase{"fpe", false, SIGFPE, 1, "SIGFPE", "", "DivideByZero", false},
        SourceCase{"abort", false, SIGABRT, 1, "SIGABRT", "", "CallAbort", false, "libc.so.6"},
        SourceCase{"overflow", false, SIGSEGV, 1, "SIGSEGV", "", "Recurse", false},
        SourceCase{"thread-overflow", false, SIGSEGV, 1, "SIGSEGV", "", "Recurse", false},
        SourceCase{"freeze", true, 0, 1, "EFrozenApplication", "frozen", "FreezeGui", true},
        SourceCase{"two-threads", false, SIGSEGV, 2, "SIGSEGV", "", "ReadNullTogether", false}),
    [](const ::testing::TestParamInfo<SourceCase>& param) {
        std::string name = param.param.source;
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
