/*
 * Drives ProcessReport, the report pipeline, through a PipelineEnvironment built for each test.
 * The environment holds options that write to a temporary log, module information carrying debug
 * data built from the test program itself, a Qt GUI host, and terminate and restart callbacks that
 * only record their calls. Faults are made at FaultSite, which captures the current stack so that
 * reports can be checked for function and file names. The tests cover the saved text, exception
 * filters, notification handlers that cancel or refuse, console output, duplicate skipping, failed
 * saves, dialog buttons pressed by AnswerBox timers, and how a failing step differs from a failing
 * pipeline. A final plain test checks the text helpers.
 */
#include "crash/handling/exception_handler.h"
#include "crash/handling/fault_events.h"
#include "crash/handling/qt_gui_host.h"
#include "crash/handling/report_pipeline.h"
#include "crash/report/log_file.h"
#include "crash/report/report_text.h"
#include "crash/resolve/debug_info.h"
#include "crash/resolve/debug_info_builder.h"
#include "tests/crash_handling/handling_support.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>


namespace tv::crash {
namespace {

// Where the test's faults happen: named in the call stack with file and line.
__attribute__((noinline)) HandledException FaultSite(const std::string& className, const std::string& message) {
    // noinline keeps FaultSite a real frame, so the captured stack names it with this file and
    // line.
    HandledException f;
    f.context.exceptionClass = className;
    f.context.message = message;
    // A fixed reason; the saved message line joins it to the message with " - ".
    f.reason = "permission denied: add the user to the dialout group";
    // Captured from inside FaultSite, so FaultSite is the first frame of the test's code in the
    // report.
    CaptureCurrentThread(f.context);
    return f;
}

__attribute__((noinline)) std::uintptr_t ReturnAddress() {
    // The caller's return address; since the callers are noinline, it lies inside their body.
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

// Stands for the code that started a thread: an address inside it, as the creator stack holds.
__attribute__((noinline)) std::uintptr_t ThreadCreator() {
    // Yields an address inside ThreadCreator, which the report resolves to "|ThreadCreator".
    return ReturnAddress();
}

// Presses a button of the reporter's box (by object name) once it shows.
void AnswerBox(const char* boxName, const char* buttonName) {
    // Polls the top-level widgets every 10 ms on the GUI thread, so it fires while the pipeline's
    // box is shown. It clicks the named button; when there is no such button (an empty name), it
    // accepts the QMessageBox. Then it retires after answering once.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, boxName, buttonName] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == boxName && w->isVisible()) {
                if (auto* b = w->findChild<QPushButton*>(buttonName))
                    b->click();
                else if (auto* box = qobject_cast<QMessageBox*>(w))
                    box->accept();
                // deleteLater frees the timer once control is back in the event loop; stop makes
                // sure no second tick answers a later box.
                timer->deleteLater();
                timer->stop();
                return;
            }
        }
    });
    timer->start();
}

class PipelineTest : public ::testing::Test {
protected:
    // Removed with every log in it when the fixture ends, so no test sees another's reports.
    QTemporaryDir dir;
    std::string logPath;
    ModuleList modules;
    // Created in SetUp because its path depends on the temporary directory.
    std::unique_ptr<TFaultModuleOptionsEx> options;
    PipelineEnvironment env;
    QtGuiHost host;
    // The terminate and restart callbacks record here instead of ending or restarting the process.
    int terminated = 0;
    std::vector<std::vector<std::string>> restarts;
    // Handler registrations made by a test, removed in TearDown so none stays active for the next
    // test.
    std::vector<int> eventIds;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath("test.elf").toStdString();
        // Built once for the whole run from the running executable and reused by each test, since
        // the executable does not change in between.
        static const std::vector<std::uint8_t> debug = BuildDebugInfo("/proc/self/exe");
        modules.Refresh();
        // Attaching the parsed debug data lets stack addresses resolve to function, file and line.
        ASSERT_TRUE(modules.SetDebugInfo("/proc/self/exe", symbols::DebugInfo::Parse(debug)));
        options = std::make_unique<TFaultModuleOptionsEx>(dir.filePath("test").toStdString(), 0);
        options->SetOutputPath(logPath);
        // The quietest baseline: no dialog, no sending and no dialog options; each test turns on
        // only what it checks.
        options->SetShowDialog(false);
        options->SetSendMode(smNone);
        options->SetDialogOptions(0);
        env.options = options.get();
        env.modules = &modules;
        env.host = &host;
        env.startTime = ReportTimeNow();
        env.commandLine = {"tazlin_veda", "--port", "COM3"};
        env.startDirectory = "/start/dir";
        env.terminate = [this] { ++terminated; };
        // Records the command line followed by the directory, so a restart is seen as the original
        // arguments plus "/start/dir".
        env.restart = [this](const std::vector<std::string>& cmd, const std::string& d) {
            auto r = cmd;
            r.push_back(d);
            restarts.push_back(r);
            return true;
        };
    }
    void TearDown() override {
        for (int id : eventIds)
            RemoveFaultEventHandlers(id);
    }
    // Each call faults from the same FaultSite with the same stack, which the duplicate test
    // relies on.
    PipelineOutcome Run(const std::string& className = "tv::EConvertError",
                        const std::string& message = "'x' is not a valid integer value") {
        HandledException f = FaultSite(className, message);
        return ProcessReport(env, f);
    }
    // Reopens the log file and returns its stored reports, so the tests can compare counts after
    // each run.
    std::vector<std::string> Logged() {
        LogFile log(logPath);
        log.Open();
        return log.Reports();
    }
};

TEST_F(PipelineTest, OneReportSavedWithTypeMessageReasonModuleAndTheFaultingFunction) {
    HandledException f = FaultSite("tv::serial::ESerialPort", "Unable to open com port (win error code: 13)");
    // A single address standing for the code that started the faulting thread.
    f.creatorStack = {ThreadCreator()};
    const PipelineOutcome out = ProcessReport(env, f);
    // result false means the pipeline handled the fault and it does not go back to the caller.
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(out.saved);
    const auto reports = Logged();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& r = reports[0];
    EXPECT_NE(r.find("Type   : tv::serial::ESerialPort"), std::string::npos) << r;
    EXPECT_NE(r.find("Message: Unable to open com port (win error code: 13) - permission denied: add the user to "
                     "the dialout group"),
              std::string::npos);
    EXPECT_NE(r.find("Module : test_crash_handling"), std::string::npos);
    // Takes the text from the start of the "|FaultSite" frame's line up to the function name,
    // which must hold this file's name.
    const std::size_t site = r.find("|FaultSite");
    ASSERT_NE(site, std::string::npos) << r;
    const std::size_t lineStart = r.rfind('\n', site);
    EXPECT_NE(r.substr(lineStart, site - lineStart).find("pipeline_test.cpp"), std::string::npos);
    const std::size_t creator = r.find("|ThreadCreator");
    EXPECT_NE(creator, std::string::npos) << "the thread's creation follows its own stack\n" << r;
    // The creator's stack is printed after the faulting thread's own stack.
    EXPECT_GT(creator, site);
}

// A listed name matches the thrown class with or without its namespace. A listed message shows a
// box with that text before the fault is dropped. Another class, or only a part of the name, is
// not filtered.
TEST_F(PipelineTest, FilteredClassesWithAndWithoutNamespace) {
    struct Case {
        const char* listed;
        const char* message;
        const char* thrown;
        bool filtered;
    };
    const Case cases[] = {
        {"EConvertError", "", "tv::EConvertError", true},
        {"tv::EConvertError", "", "tv::EConvertError", true},
        {"EConvertError", "Please type digits only.", "tv::EConvertError", true},
        {"EConvertError", "", "tv::EInOutError", false},
        {"Error", "", "tv::EConvertError", false},
    };
    for (const Case& c : cases) {
        options->SetUseExceptionFilter(true);
        options->ExceptionFilterNames().Assign({c.listed});
        options->ExceptionFilterMessages().Assign({c.message});
        // Deleted per row so each row's log count starts from zero.
        std::remove(logPath.c_str());
        bool boxShown = false;
        // With a message, the filter box appears and has to be answered; an empty button name
        // makes AnswerBox accept it.
        if (*c.message != 0)
            AnswerBox("FaultlogFilterBox", "");
        // Checks every millisecond whether the filter box is showing with this row's message. It
        // is deleted right after Run, so it never fires after the references it holds to c and
        // boxShown have gone.
        auto* watcher = new QTimer;
        QObject::connect(watcher, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "FaultlogFilterBox" && w->isVisible())
                    boxShown = qobject_cast<QMessageBox*>(w)->text() == c.message;
        });
        watcher->start(1);
        const PipelineOutcome out = Run(c.thrown);
        delete watcher;
        EXPECT_EQ(out.filtered, c.filtered) << c.listed << " / " << c.thrown;
        EXPECT_FALSE(out.result);
        // A filtered fault leaves nothing in the log.
        EXPECT_EQ(Logged().size(), c.filtered ? 0u : 1u) << c.listed << " / " << c.thrown;
        EXPECT_EQ(boxShown, *c.message != 0) << c.listed << " / " << c.thrown;
    }
}

TEST_F(PipelineTest, ExceptionNotifyThatCancelsEndsTheProcessingAndLeavesTheExceptionToTheCaller) {
    std::vector<int> actions;
    FaultEventHandlers h;
    // goOn false for EConvertError only, which stops the pipeline before any action notification,
    // output or save.
    h.exceptionNotify = [](const TExceptNotifyParams& p, bool& goOn) { goOn = p.exceptionClass != "tv::EConvertError"; };
    h.actionNotify = [&](const TExceptNotifyParams&, int action, bool&) { actions.push_back(action); };
    eventIds.push_back(AddFaultEventHandlers(h));
    options->SetShowDialog(true);
    // Not a GUI program, so the dialog step prints to standard output instead (see the console
    // test).
    env.guiProgram = false;
    testing::internal::CaptureStdout();
    const PipelineOutcome out = Run();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.result);
    EXPECT_TRUE(Logged().empty());
    EXPECT_TRUE(actions.empty());
    // Nothing was printed, so the cancel came before the console step.
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(env.errorCount.load(), 0);

    // Another class goes all the way, with the actions around the console output and the save.
    const PipelineOutcome other = Run("tv::EInOutError", "I/O error 103");
    EXPECT_FALSE(other.result);
    // Each of the dialog and save steps is bracketed by a before and an after action, in this
    // order.
    EXPECT_EQ(actions, (std::vector<int>{faBeforeDialog, faAfterDialog, faBeforeSave, faAfterSave}));
    EXPECT_EQ(Logged().size(), 1u);
}

TEST_F(PipelineTest, ConsoleProgramPrintsTheMessageHeadAndTheReport) {
    options->SetShowDialog(true);
    env.guiProgram = false;
    testing::internal::CaptureStdout();
    const PipelineOutcome out = Run();
    const std::string printed = testing::internal::GetCapturedStdout();
    // The console output is the ConsoleText of the report followed by one newline.
    EXPECT_EQ(printed, ConsoleText(*options, out.report) + "\n");
    // The printed text begins with option text 3.
    EXPECT_EQ(printed.rfind(options->Text(3), 0), 0u);
}

// With doSkipDuplicates, the second identical fault, from the same site and class, is flagged as a
// duplicate and not logged. Clearing the option logs the third one, giving 2.
TEST_F(PipelineTest, TheSameFaultAgainIsADuplicateAndIsNotLoggedTwice) {
    options->SetDialogOptions(doSkipDuplicates);
    const PipelineOutcome first = Run();
    const PipelineOutcome second = Run();
    EXPECT_FALSE(first.duplicate);
    EXPECT_TRUE(second.duplicate);
    EXPECT_EQ(Logged().size(), 1u);
    options->SetDialogOptions(0);
    Run();
    EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(PipelineTest, FailedSaveWarnsOnStandardErrorAndAsksForRetry) {
    // The folder does not exist, so the save step fails.
    options->SetOutputPath(dir.filePath("no/such/folder/test.elf").toStdString());
    int asked = 0;
    FaultEventHandlers h;
    h.actionError = [&](const TExceptNotifyParams&, int action, bool& retry) {
        EXPECT_EQ(action, faAfterSave);
        // Asks for a retry the first time only, so the handler is consulted twice and the save is
        // tried twice.
        retry = ++asked < 2;
    };
    eventIds.push_back(AddFaultEventHandlers(h));
    testing::internal::CaptureStderr();
    const PipelineOutcome out = Run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.saved);
    EXPECT_FALSE(out.result) << "a failed step is a warning, not the pipeline's failure";
    EXPECT_EQ(asked, 2);
    // The warning names the code eeLogError and the fault address; the message is prefixed with
    // "[Log]".
    EXPECT_NE(err.find("[WARNING] - Code: eeLogError - Address: "), std::string::npos) << err;
    EXPECT_NE(err.find("Message: \"[Log] "), std::string::npos) << err;
}

// taTerminate ends the program; taRestart starts the recorded command again and then ends the
// program. An action handler that clears goOn at faTerminate prevents both, and the "ok" button
// does neither. The report is saved in every case.
TEST_F(PipelineTest, TheUsersTerminateOrRestartAndTheCopyToClipboard) {
    struct Case {
        const char* name;
        const char* button;
        int action;
        bool refuse;
        int terminated;
        std::size_t restarts;
    };
    const Case cases[] = {
        {"terminate", "terminate", taTerminate, false, 1, 0},
        {"restart", "terminate", taRestart, false, 1, 1},
        {"refused by action notify", "terminate", taRestart, true, 0, 0},
        {"ok", "ok", taRestart, false, 0, 0},
    };
    options->SetShowDialog(true);
    options->SetShowTerminateButton(true);
    options->SetTerminateButtonErrorCount(0);
    for (const Case& c : cases) {
        terminated = 0;
        restarts.clear();
        options->SetTerminateAction(static_cast<std::uint8_t>(c.action));
        FaultEventHandlers h;
        const bool refuse = c.refuse;
        h.actionNotify = [refuse](const TExceptNotifyParams&, int action, bool& goOn) {
            if (action == faTerminate && refuse)
                goOn = false;
        };
        // Registered and removed for each row, so the refusing handler of one row does not affect
        // the next.
        const int id = AddFaultEventHandlers(h);
        AnswerBox("FaultlogReportBox", c.button);
        const PipelineOutcome out = Run();
        RemoveFaultEventHandlers(id);
        EXPECT_TRUE(out.saved) << c.name << ": the report is saved before the program ends";
        EXPECT_EQ(terminated, c.terminated) << c.name;
        ASSERT_EQ(restarts.size(), c.restarts) << c.name;
        if (c.restarts == 1) {
            EXPECT_EQ(restarts[0], (std::vector<std::string>{"tazlin_veda", "--port", "COM3", "/start/dir"}));
        }
    }

    // Cleared first so the text compared below can only come from this run's copy button.
    QGuiApplication::clipboard()->clear();
    AnswerBox("FaultlogReportBox", "copy");
    const PipelineOutcome out = Run();
    // The copy button puts exactly the report text on the clipboard, and the program is not ended.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), out.report);
    EXPECT_EQ(terminated, 0);
}

// A dialog that throws is a step failure: it gives an eeShowError warning prefixed with "[GUI]",
// and the save still happens. A send that throws fails the pipeline itself: an ERROR line with
// section 16 goes to standard error, a note goes to the internal error file, and the exception
// goes back to the caller.
TEST_F(PipelineTest, AFailingStepIsAWarningAndAFailingPipelineAnInternalError) {
    options->SetShowDialog(true);
    options->SetSendMode(smMailClient);
    env.dialog = [](const std::string&, const std::string&, bool) -> DialogChoice {
        throw std::runtime_error("no display");
    };
    // Sending is a later step's; one that throws instead of answering fails the pipeline itself.
    env.send = [](const std::string&) -> bool { throw std::runtime_error("mail client vanished"); };
    env.internalErrorFile = dir.filePath("internal.log").toStdString();
    testing::internal::CaptureStderr();
    const PipelineOutcome out = Run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARNING] - Code: eeShowError - Address: "), std::string::npos) << err;
    EXPECT_NE(err.find("Message: \"[GUI] no display\""), std::string::npos) << err;
    EXPECT_TRUE(out.saved) << "the dialog's failure did not stop the save";
    EXPECT_NE(err.find("[ERROR] - Section: 16 - Address: "), std::string::npos) << err;
    EXPECT_NE(err.find("Message: \"mail client vanished\""), std::string::npos) << err;
    EXPECT_TRUE(out.result) << "a failed handling leaves the exception to the caller";
    // Read in binary so the CRLF line ends written to the note are kept for the checks below.
    std::ifstream note(env.internalErrorFile, std::ios::binary);
    std::stringstream text;
    text << note.rdbuf();
    EXPECT_NE(text.str().find("Section: 16\r\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Message: mail client vanished\r\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Version: 4.6.5\r\n"), std::string::npos) << text.str();
}

TEST(PipelineTexts, ShortMessageWarningAndErrorLines) {
    struct Case {
        const char* message;
        const char* reason;
        const char* expected;
    };
    // An empty message becomes "Unknown error message." and a period is added unless one is
    // already there. A tab becomes a space, and a reason goes on its own CRLF line after the
    // period.
    const Case cases[] = {
        {"", "", "Unknown error message."},
        {"I/O error 103", "", "I/O error 103."},
        {"Done.", "", "Done."},
        {"tab\there\r\nnext", "", "tab here\r\nnext."},
        {"Unable to open com port (win error code: 5)", "permission denied: add the user to the dialout group",
         "Unable to open com port (win error code: 5).\r\npermission denied: add the user to the dialout group"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortMessage(c.message, c.reason), c.expected) << c.message;
    // Addresses are printed as 16 zero-padded upper-case hex digits.
    EXPECT_EQ(WarningLine(eeLogError, 0x1234, "[Log] disk full"),
              "[WARNING] - Code: eeLogError - Address: 0000000000001234 - Message: \"[Log] disk full\"");
    EXPECT_EQ(InternalErrorLine("702", 0xABC, "General internal error."),
              "[ERROR] - Section: 702 - Address: 0000000000000ABC - Message: \"General internal error.\"");
}

} // namespace
} // namespace tv::crash
