// Each fault source, each in a process of its own (the crash test program for fault sources):
// what reaches the fault handler, and how the process ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum Source { kQtEventHandler = 0, kUncaughtException, kThreadException, kFatalSignal, kFreeze };

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Fault {
    std::map<std::string, std::string> field;
    int Int(const std::string& key) const { return field.count(key) ? std::stoi(field.at(key)) : -99; }
    std::string Text(const std::string& key) const { return field.count(key) ? field.at(key) : ""; }
};

struct ProgramRun {
    int status = -1;
    std::vector<Fault> faults;
    std::string out, err;
    double seconds = 0;
    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool Signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
    bool Printed(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
};

Fault ParseFault(const std::string& line) {
    Fault f;
    // "class=" and "message=" come last and may hold spaces.
    std::string head = line.substr(0, line.find(" class="));
    std::istringstream in(head);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos)
            f.field[word.substr(0, eq)] = word.substr(eq + 1);
    }
    auto c = line.find(" class="), m = line.find(" message=");
    if (c != std::string::npos && m != std::string::npos) {
        f.field["class"] = line.substr(c + 7, m - c - 7);
        f.field["message"] = line.substr(m + 9);
    }
    return f;
}

// sendOnWaiting: a signal sent to the program once it prints "WAITING" (0: none).
ProgramRun RunProgram(const std::vector<std::string>& args, int sendOnWaiting = 0) {
    ProgramRun r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv;
        std::string program = SOURCES_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fd.fd, buf, sizeof buf);
            if (n <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            (fd.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            if (sendOnWaiting != 0 && r.out.find("WAITING\n") != std::string::npos) {
                kill(pid, sendOnWaiting);
                sendOnWaiting = 0;
            }
        }
    }
    waitpid(pid, &r.status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("FAULT ", 0) == 0)
            r.faults.push_back(ParseFault(line));
    return r;
}

std::string Describe(const ProgramRun& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// ---- fatal signals: each reaches the handler once, with its signal, the faulting thread's
// context and a scan that holds the faulting function and the call into it; then the process
// ends by that signal.
struct SignalCase {
    const char* scenario;
    int signal;
    bool mainThread;
    bool callSite;  // the scan must hold the call into the faulting function
    bool nullData;  // si_addr is the null address read
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.scenario;
}

class FatalSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FatalSignalTest, ReachesTheHandlerThenEndsByTheSignal) {
    const SignalCase& c = GetParam();
    ProgramRun r = RunProgram({c.scenario});
    ASSERT_TRUE(r.Signalled(c.signal)) << Describe(r);
    ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
    const Fault& f = r.faults[0];
    EXPECT_EQ(f.Int("source"), kFatalSignal);
    EXPECT_EQ(f.Int("signal"), c.signal);
    EXPECT_EQ(f.Int("main"), c.mainThread ? 1 : 0);
    EXPECT_EQ(f.Int("infn"), 1) << "neither the fault address nor the scan lies in the faulting function\n" << Describe(r);
    if (c.callSite) {
        EXPECT_EQ(f.Int("callsite"), 1) << Describe(r);
    }
    if (c.nullData) {
        EXPECT_EQ(f.Text("data"), "0");
    }
    if (!c.mainThread) {
        EXPECT_EQ(f.Int("creator"), 1) << "the creator's stack does not hold the thread's start\n" << Describe(r);
    }
    EXPECT_FALSE(r.Printed("AFTER " + std::string(c.scenario)));
}

INSTANTIATE_TEST_SUITE_P(Sources, FatalSignalTest,
                         ::testing::Values(SignalCase{"segv", SIGSEGV, true, true, true},
                                           SignalCase{"fpe", SIGFPE, true, true, false},
                                           SignalCase{"ill", SIGILL, true, true, false},
                                           SignalCase{"bus", SIGBUS, true, true, false},
                                           SignalCase{"abort", SIGABRT, true, true, false},
                                           // std::terminate with no exception in flight ends in abort()
                                           SignalCase{"terminate", SIGABRT, true, true, false},
                                           SignalCase{"overflow", SIGSEGV, true, false, false},
                                           // after main, with the program's statics torn down
                                           SignalCase{"segv-at-exit", SIGSEGV, true, true, true},
                                           SignalCase{"segv-thread", SIGSEGV, false, true, true},
                                           SignalCase{"overflow-thread", SIGSEGV, false, false, false}),
                         [](const auto& param) {
                             std::string name = param.param.scenario;
                             for (auto& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// A fatal signal sent from outside (kill) is a fault like any other: one report, with no data
// address, then the end the signal means; also when the kernel hands it to the idle hand-over
// thread, which passes it to the main thread.
TEST(FatalSignalFromOutside, IsReportedOnceThenEndsTheProcess) {
    struct Case {
        const char* scenario;
        int send;
    };
    for (const Case& c : {Case{"idle", SIGSEGV}, Case{"idle", SIGBUS}, Case{"kill-handover", 0}}) {
        SCOPED_TRACE(c.scenario);
        ProgramRun r = RunProgram({c.scenario}, c.send);
        const int expected = c.send != 0 ? c.send : SIGSEGV;
        EXPECT_TRUE(r.Signalled(expected)) << Describe(r);
        ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
        EXPECT_EQ(r.faults[0].Int("source"), kFatalSignal);
        EXPECT_EQ(r.faults[0].Int("signal"), expected);
        EXPECT_EQ(r.faults[0].Text("data"), "0");
        EXPECT_EQ(r.err.find("inside the fault handler"), std::string::npos) << Describe(r);
    }
}

// ---- exceptions: where they were thrown reaches the handler from the throw-time record, with
// the exception's class and message.
TEST(ExceptionSources, UncaughtInTheMainThreadIsReportedThenExitCodeOne) {
    ProgramRun r = RunProgram({"uncaught"});
    ASSERT_TRUE(r.Exited(1)) << Describe(r);
    ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
    const Fault& f = r.faults[0];
    EXPECT_EQ(f.Int("source"), kUncaughtException);
    EXPECT_EQ(f.Int("main"), 1);
    EXPECT_EQ(f.Text("class"), "std::runtime_error");
    EXPECT_EQ(f.Text("message"), "thrown on purpose");
    EXPECT_EQ(f.Int("infn"), 1) << "the throw's address is not in the throwing function\n" << Describe(r);
    EXPECT_EQ(f.Int("callsite"), 1) << Describe(r);
}

// Started by pthread_create and by std::thread; thrown by the program and inside the C++ library.
TEST(ExceptionSources, EscapingAThreadEndsThatThreadAloneAfterTheReport) {
    struct Case {
        const char* scenario;
        const char* exceptionClass;
    };
    for (const Case& c : {Case{"throw-thread", "std::runtime_error"}, Case{"throw-std-thread", "std::runtime_error"},
                          Case{"throw-library-thread", "std::out_of_range"}}) {
        const std::string scenario = c.scenario;
        SCOPED_TRACE(scenario);
        ProgramRun r = RunProgram({scenario});
        ASSERT_TRUE(r.Exited(0)) << Describe(r);
        EXPECT_TRUE(r.Printed("AFTER " + scenario)) << "the program did not go on";
        ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
        const Fault& f = r.faults[0];
        EXPECT_EQ(f.Int("source"), kThreadException);
        EXPECT_EQ(f.Int("main"), 0);
        EXPECT_EQ(f.Text("class"), c.exceptionClass);
        EXPECT_EQ(f.Int("infn"), 1) << Describe(r);
        EXPECT_EQ(f.Int("callsite"), 1) << "the stack copied at the throw lost the call into the thrower\n"
                                        << Describe(r);
        EXPECT_EQ(f.Int("creator"), 1) << Describe(r);
    }
}

// A handler that declines (returns true) gets what happens without the reporter: std::terminate's
// own ending, and no second report of the abort that follows.
TEST(ExceptionSources, DeclinedExceptionsEndAsWithoutTheReporterAndAreReportedOnce) {
    for (const char* scenario : {"uncaught", "throw-thread"}) {
        SCOPED_TRACE(scenario);
        ProgramRun r = RunProgram({scenario, "--decline"});
        EXPECT_TRUE(r.Signalled(SIGABRT)) << Describe(r);
        ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
        EXPECT_NE(r.faults[0].Int("source"), kFatalSignal);
        EXPECT_NE(r.err.find("terminate called after throwing"), std::string::npos) << Describe(r);
    }
}

// ---- the handler's own failures and waits.
TEST(HandlerFailures, AFailureInsideTheHandlerIsNotedAndTheProcessEndsWithoutASecondReport) {
    struct Case {
        const char* scenario;
        const char* failure;
        int signal;
        const char* note;
    };
    const Case cases[] = {
        {"segv", "--handler-throws", SIGSEGV, "threw while handling a fatal signal: the test handler failed on purpose"},
        {"uncaught", "--handler-throws", SIGABRT,
         "threw while handling an uncaught exception: the test handler failed on purpose"},
        {"segv", "--handler-faults", SIGSEGV, "a fatal signal inside the fault handler; the process ends without handling it (SIGSEGV)"},
        {"uncaught", "--handler-faults", SIGSEGV, "a fatal signal inside the fault handler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.failure);
        ProgramRun r = RunProgram({c.scenario, c.failure});
        EXPECT_TRUE(r.Signalled(c.signal)) << Describe(r);
        EXPECT_TRUE(r.faults.empty()) << Describe(r);
        EXPECT_NE(r.err.find(c.note), std::string::npos) << Describe(r);
    }
}

TEST(HandlerFailures, AHandlerBlockedOnTheAllocatorsLockMeetsTheDeadline) {
    ProgramRun r = RunProgram({"allocator-locked", "--deadline", "1000"});
    EXPECT_TRUE(r.Signalled(SIGSEGV)) << Describe(r);
    EXPECT_TRUE(r.faults.empty()) << Describe(r);
    EXPECT_NE(r.err.find("did not finish within the handling deadline of 1000 ms (SIGSEGV)"), std::string::npos)
        << Describe(r);
    EXPECT_LT(r.seconds, 15.0);
}

// A handler slower than the deadline is cut off, unless it pushes the deadline on.
TEST(HandlerFailures, AHandlerThatExtendsTheDeadlineFinishes) {
    struct Case {
        bool extend;
        bool reported;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.extend ? "extended" : "not extended");
        std::vector<std::string> args = {"segv", "--handler-slow", "--deadline", "500"};
        if (c.extend)
            args.push_back("--extend-deadline");
        ProgramRun r = RunProgram(args);
        EXPECT_TRUE(r.Signalled(SIGSEGV)) << Describe(r);
        EXPECT_EQ(r.faults.size(), c.reported ? 1u : 0u) << Describe(r);
        EXPECT_EQ(r.err.find("handling deadline") != std::string::npos, !c.reported) << Describe(r);
    }
}

TEST(HandlerFailures, TwoThreadsFaultingAtOnceAreBothHandled) {
    ProgramRun r = RunProgram({"two-at-once"});
    EXPECT_TRUE(r.Signalled(SIGSEGV)) << Describe(r);
    ASSERT_EQ(r.faults.size(), 2u) << Describe(r);
    EXPECT_NE(r.faults[0].Int("tid"), r.faults[1].Int("tid"));
    for (const Fault& f : r.faults) {
        EXPECT_EQ(f.Int("source"), kFatalSignal);
        EXPECT_EQ(f.Int("callsite"), 1) << Describe(r);
    }
}

// ---- the capture path allocates nothing: from the fault to the handler's entry the allocation
// counter of the test program does not move (its malloc counts every call).
TEST(CapturePath, MakesNoAllocationFromTheFaultToTheHandler) {
    if (kSanitized)
        GTEST_SKIP() << "sanitizer builds bring their own allocator, which the test program cannot count";
    for (const char* scenario : {"segv", "segv-thread", "overflow-thread", "abort", "freeze", "freeze-qt"}) {
        SCOPED_TRACE(scenario);
        ProgramRun r = RunProgram({scenario});
        ASSERT_FALSE(r.faults.empty()) << Describe(r);
        EXPECT_EQ(r.faults[0].Int("allocs"), 0) << Describe(r);
    }
}

// ---- the freeze watchdog.
// With a bare event loop and with Qt's (probed through queued calls).
TEST(Freeze, AFrozenGuiThreadIsReportedOnceAndGoesOnWhenItThaws) {
    for (const char* scenario : {"freeze", "freeze-qt"}) {
        SCOPED_TRACE(scenario);
        ProgramRun r = RunProgram({scenario, "--freeze-ms", "600"});
        ASSERT_TRUE(r.Exited(0)) << Describe(r);
        ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
        const Fault& f = r.faults[0];
        EXPECT_EQ(f.Int("source"), kFreeze);
        EXPECT_EQ(f.Int("main"), 1);
        EXPECT_EQ(f.Int("infn"), 1) << Describe(r);
        EXPECT_EQ(f.Int("callsite"), 1) << "the frozen thread's scan lost the call into the frozen function\n"
                                        << Describe(r);
        EXPECT_TRUE(r.Printed("THAWED 0"));
        EXPECT_TRUE(r.Printed("REPORTS 1"));
    }
}

// The handler needs a lock the frozen thread holds: at the hold limit the thread is let go, the
// report waits for it to thaw, and it is made then, with the scan taken at the capture.
TEST(Freeze, AHandlerWaitingForTheFrozenThreadGetsItAfterTheHoldLimit) {
    ProgramRun r = RunProgram({"freeze-holding", "--freeze-ms", "600"});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    ASSERT_EQ(r.faults.size(), 1u) << Describe(r);
    EXPECT_EQ(r.faults[0].Int("source"), kFreeze);
    EXPECT_EQ(r.faults[0].Int("callsite"), 1) << Describe(r);
    EXPECT_TRUE(r.Printed("REPORTS 1"));
}

TEST(Freeze, AnAnswerBeforeTheTimeoutResetsTheSilence) {
    // Two freezes of 0.6 timeouts each, an answer between: more silence in all than the timeout,
    // never that much at once.
    ProgramRun r = RunProgram({"freeze-short", "--freeze-ms", "600"});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_TRUE(r.faults.empty()) << Describe(r);
    EXPECT_TRUE(r.Printed("THAWED 1"));
    EXPECT_TRUE(r.Printed("REPORTS 0"));
}

} // namespace
