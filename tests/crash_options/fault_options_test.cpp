// The options object: defaults, setters, assign, change notification, the current options and
// the log file's name.

#include <gtest/gtest.h>

#include "crash/options/fault_options.h"
#include "crash/options/fault_stream.h"

namespace tv::crash {
namespace {

// Options of the module that runs the reporter, counting the change notifications that reach it.
class CountingOptions : public TFaultModuleOptions {
public:
    // ReporterModuleHandle() makes this the reporter's own module, the only case in which Changed
    // is called.
    CountingOptions() : TFaultModuleOptions("/opt/tv/bin/tazlin_veda", ReporterModuleHandle()) {}
    int changes = 0;

protected:
    // Counts calls instead of acting on them.
    void Changed() override { ++changes; }
};

// Gives each option a value that differs from the defaults checked in DefaultsAndReset, so reset
// and assign have something to restore or copy.
void SetNonDefaults(TFaultModuleOptions& o)
{
    o.SetReservedFlag1(false);
    o.SetUseExceptionFilter(false);
    o.SetDialogOptions(doSkipDuplicates | doAskReproduction);
    o.SetShowDialog(false);
    o.SetLogInMessageBody(true);
    o.SetSendWholeLog(true);
    o.SetAttachScreenshot(true);
    o.SetShowSendProgress(false);
    o.SetSaveLogFile(false);
    o.SetInitialDetailsTab(dtCpu);
    o.SetOwnDrawnDialog(false);
    o.SetFreezeDetection(true);
    o.SetFreezeTimeout(15);
    o.SetFreezeMessage("Frozen!");
    o.SetSenderAddress("me@example.org");
    o.SetSmtpHost("smtp.example.org");
    o.SetSmtpPort(587);
    o.SetSmtpUser("user");
    o.SetSmtpPassword("secret");
    o.SetTerminateAction(taTerminate);
    o.SetShowTerminateButton(false);
    o.SetMaxLogEntries(5);
    o.SetTerminateButtonErrorCount(9);
    o.SetEmailAddresses("a@example.org;b@example.org");
    o.SetEmailSubject("Crash");
    o.SetSendMode(smSmtpDirect);
    o.SetReportFields(0x00000123);
    o.SetOutputPath("/var/log/tv");
    o.SetEmailMessage("Hello");
    // Also switched off, though as a run-time switch ResetToDefaults does not restore it.
    o.SetCatchExceptions(false);
    o.ExceptionFilterNames().Add("EAbort");
    o.ExceptionFilterMessages().Add("quiet");
    for (int i = 0; i < kCustomTextCount; ++i) {
        o.SetText(i, "text #" + std::to_string(i));
    }
}

TEST(FaultOptions, DefaultsAndReset)
{
    TFaultModuleOptions o("/x/prog", 0);
    // The same checks run on a new object and after ResetToDefaults, so reset must restore what
    // the constructor sets.
    const auto check = [](const TFaultModuleOptions& d) {
        EXPECT_TRUE(d.ReservedFlag1());
        EXPECT_TRUE(d.UseExceptionFilter());
        EXPECT_EQ(d.DialogOptions(), 0);
        EXPECT_TRUE(d.ShowDialog());
        EXPECT_FALSE(d.LogInMessageBody());
        EXPECT_FALSE(d.SendWholeLog());
        EXPECT_FALSE(d.AttachScreenshot());
        EXPECT_TRUE(d.ShowSendProgress());
        EXPECT_TRUE(d.SaveLogFile());
        EXPECT_EQ(d.InitialDetailsTab(), 0);
        EXPECT_TRUE(d.OwnDrawnDialog());
        EXPECT_FALSE(d.FreezeDetection());
        EXPECT_EQ(d.FreezeTimeout(), 60);
        EXPECT_EQ(d.FreezeMessage(), "The application seems to be frozen.");
        // The sender address is checked only for shape: an '@' not at the start and a '.'
        // somewhere after it.
        const auto at = d.SenderAddress().find('@');
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, 0u);
        EXPECT_NE(d.SenderAddress().find('.', at), std::string::npos);
        EXPECT_EQ(d.SmtpHost(), "");
        EXPECT_EQ(d.SmtpPort(), 25);
        EXPECT_EQ(d.TerminateAction(), 1);
        EXPECT_TRUE(d.ShowTerminateButton());
        EXPECT_EQ(d.MaxLogEntries(), 32);
        EXPECT_EQ(d.TerminateButtonErrorCount(), 3);
        EXPECT_EQ(d.SendMode(), 0);
        EXPECT_EQ(d.ReportFields(), 0xFFFFFFFFu);
        EXPECT_EQ(d.OutputPath(), "");
        EXPECT_EQ(d.EmailMessage(), "");
        EXPECT_EQ(d.ExceptionFilterNames().Count(), 0);
        EXPECT_EQ(d.ExceptionFilterMessages().Count(), 0);
        EXPECT_EQ(d.Text(0), "Information.");
        EXPECT_EQ(d.Text(3), "An error has occurred during program execution.\r\n"
                             "Please read the following information for further details.");
        EXPECT_EQ(d.Text(14), "&Restart");
        EXPECT_EQ(d.Text(51), "Procedure/Method");
        EXPECT_EQ(d.Text(60), "Please describe the steps to reproduce the error:");
        EXPECT_EQ(d.Text(70), "Memory Dump");
        // Index 71 throws, so valid text indices end at 70.
        EXPECT_THROW(d.Text(71), std::out_of_range);
    };
    check(o);
    SetNonDefaults(o);
    o.ResetToDefaults();
    check(o);
    // Still false because SetNonDefaults turned it off and reset leaves it alone.
    EXPECT_FALSE(o.CatchExceptions()) << "the run-time switch is not an option default";
    EXPECT_STREQ(ReportFieldKeys()[0], "Application|Start Date");
    EXPECT_STREQ(ReportFieldKeys()[rfOsLanguage], "Operating System|Language");
}

TEST(FaultOptions, MaxLogEntriesBelowOneStoresOne)
{
    TFaultModuleOptions o("/x/prog", 0);
    // Values below one are stored as one, so 0 and -5 both read back as 1, while 7 is kept.
    for (const auto& [set, stored] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {7, 7}}) {
        o.SetMaxLogEntries(set);
        EXPECT_EQ(o.MaxLogEntries(), stored) << "set " << set;
    }
}

TEST(FaultOptions, AssignCopiesEverythingAsOneUpdate)
{
    TFaultModuleOptions source("/x/other", 0);
    SetNonDefaults(source);
    // The extra name makes the two filter lists unequal in length before the assign.
    source.ExceptionFilterNames().Add("EOnlyName"); // lists of unequal length are copied as they are

    CountingOptions target;
    // Assign copies everything but notifies once, not once per field.
    target.Assign(&source);
    EXPECT_EQ(target.changes, 1);
    // Comparing the serialized forms covers every persisted field at once. The filter lists,
    // CatchExceptions and the module name are checked separately.
    EXPECT_EQ(target.SaveToBytes(), source.SaveToBytes());
    EXPECT_FALSE(target.CatchExceptions());
    EXPECT_EQ(target.ExceptionFilterNames().Items(), source.ExceptionFilterNames().Items());
    EXPECT_EQ(target.ExceptionFilterMessages().Items(), source.ExceptionFilterMessages().Items());
    EXPECT_EQ(target.ModuleName(), "/opt/tv/bin/tazlin_veda") << "identity is not assigned";

    target.changes = 0;
    // Assigning an object to itself does nothing and sends no notification.
    target.Assign(&target);
    EXPECT_EQ(target.changes, 0);

    try {
        // A null source throws EConvertError with exactly this message.
        target.Assign(nullptr);
        FAIL() << "no exception";
    } catch (const tv::EConvertError& e) {
        EXPECT_EQ(e.Message(), "Impossible to assign nil as TFaultModuleOptions.");
    }
}

TEST(FaultOptions, ChangeNotificationOnlyOutsideUpdatesAndForTheReporterModule)
{
    CountingOptions o;
    o.SetSmtpPort(26);
    o.ExceptionFilterNames().Add("EAbort");
    // Outside an update every change notifies: the setter and the list Add count one each.
    EXPECT_EQ(o.changes, 2);

    o.changes = 0;
    // Updates nest. Only the outermost EndUpdate fires, and it sends one notification for
    // everything changed inside.
    o.BeginUpdate();
    o.BeginUpdate();
    o.SetSmtpHost("a");
    o.SetText(5, "b");
    o.EndUpdate();
    EXPECT_EQ(o.changes, 0);
    o.EndUpdate();
    EXPECT_EQ(o.changes, 1);

    o.changes = 0;
    o.ResetToDefaults();
    EXPECT_EQ(o.changes, 1);

    // Options of another module are plain data.
    class Other : public TFaultModuleOptions {
    public:
        // A handle away from the reporter's makes this another module, whose changes never reach
        // Changed.
        Other() : TFaultModuleOptions("/x/libother.so", ReporterModuleHandle() + 0x1000) {}
        int changes = 0;

    protected:
        void Changed() override { ++changes; }
    } other;
    other.SetSmtpPort(1);
    EXPECT_EQ(other.changes, 0);
}

// Globals, because the hook lambdas capture nothing and so record into these.
std::vector<bool> gWatchdogCalls;
int gPublished = 0;

TEST(FaultOptions, CurrentOptionsDriveTheWatchdogAndPublishChanges)
{
    TFaultModuleOptionsEx current("/x/prog", ReporterModuleHandle());
    TFaultModuleOptionsEx other("/x/lib.so", 0);
    TFaultModuleOptionsEx::SetWatchdogSwitch([](bool run) { gWatchdogCalls.push_back(run); });
    TFaultModuleOptionsEx::SetChangedHook([](const TFaultModuleOptionsEx&) { ++gPublished; });

    // Clearing first keeps the result independent of earlier tests.
    SetCurrentFaultlogOptions(nullptr);
    EXPECT_FALSE(FaultlogActive());
    try {
        // Without current options this throws EAssertionFailed. rfind(..., 0) == 0 checks that the
        // message starts with the given text.
        CurrentFaultlogOptions();
        FAIL() << "no assertion";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message().rfind("Cannot use 'CurrentFaultlogOptions' function without Faultlog activate.", 0), 0u)
            << e.Message();
    }

    // Options that are not current do not drive the watchdog, even for FreezeDetection.
    current.SetFreezeDetection(true);
    EXPECT_TRUE(gWatchdogCalls.empty()) << "not the current options yet";

    SetCurrentFaultlogOptions(&current);
    EXPECT_EQ(&CurrentFaultlogOptions(), &current);
    other.SetFreezeDetection(true);
    EXPECT_TRUE(gWatchdogCalls.empty());
    // On the current options, changes of CatchExceptions and FreezeDetection call the switch,
    // recording false, true, false for these three calls.
    current.SetCatchExceptions(false);
    current.SetCatchExceptions(true);
    current.SetFreezeDetection(false);
    EXPECT_EQ(gWatchdogCalls, (std::vector<bool>{false, true, false}));

    gPublished = 0;
    // Only the current options' change reaches the changed hook; the other object's change does
    // not.
    current.SetEmailSubject("x");
    other.SetEmailSubject("x");
    EXPECT_EQ(gPublished, 1);

    // Clears the current options and both hooks so later tests start without them.
    SetCurrentFaultlogOptions(nullptr);
    TFaultModuleOptionsEx::SetWatchdogSwitch(nullptr);
    TFaultModuleOptionsEx::SetChangedHook(nullptr);
}

TEST(FaultOptions, LogFileName)
{
    struct Case {
        const char* module;
        const char* outputPath;
        const char* expected;
    };
    const Case cases[] = {
        {"/opt/tv/tazlin_veda", "", "/opt/tv/tazlin_veda.elf"},
        {"/opt/tv/libcrash.so", "", "/opt/tv/libcrash.elf"},
        {"/opt/tv/tazlin_veda", "/var/log", "/var/log/tazlin_veda.elf"},
        {"/opt/tv/tazlin_veda", "/var/log/", "/var/log/tazlin_veda.elf"},
        {"/opt/tv/tazlin_veda", "/var/log/Crashes.ELF", "/var/log/Crashes.ELF"},
        {"/opt/v1.2/tazlin_veda", "", "/opt/v1.2/tazlin_veda.elf"},
        {"/opt/tv/tazlin_veda", "/var/log.d/x", "/var/log.d/x/tazlin_veda.elf"},
    };
    // With no output path the log sits beside the module with its extension replaced by .elf. A
    // directory, with or without a trailing slash, gets the module name plus .elf. A path ending
    // in .ELF is used as the file itself, and dots in directory names are not taken as extensions.
    for (const auto& c : cases) {
        TFaultModuleOptions o(c.module, 0);
        o.SetOutputPath(c.outputPath);
        EXPECT_EQ(o.LogFileName(), c.expected) << c.module << " + " << c.outputPath;
    }
}

TEST(FaultOptions, ExceptionFilterNamesMatchQualifiedOrUnqualifiedClassNames)
{
    struct Case {
        const char* filterName;
        const char* className;
        bool matches;
    };
    const Case cases[] = {
        {"EConvertError", "tv::EConvertError", true},      // the options files name classes bare
        {"tv::EConvertError", "tv::EConvertError", true},  // or qualified, as the report shows them
        {"EConvertError", "EConvertError", true},
        {"econverterror", "tv::EConvertError", true},      // case does not count
        {"TV::ECONVERTERROR", "tv::EConvertError", true},
        {"  EConvertError\t", " tv::EConvertError ", true}, // blanks around either name do not count
        {"EConvert", "tv::EConvertError", false},          // no partial names
        {"ConvertError", "tv::EConvertError", false},
        {"Error", "tv::EConvertError", false},
        {"serial::EConvertError", "tv::EConvertError", false}, // a different qualification is a different class
        {"tv::", "tv::EConvertError", false},
        {"", "tv::EConvertError", false},                  // an empty entry filters nothing
        {"   ", "", false},
        {"EInOutError", "tv::EConvertError", false},
        {"ESerialPort", "tv::serial::ESerialPort", true},  // nested namespaces
        {"Holder<ns::X>", "tv::Holder<ns::X>", true},      // "::" inside template arguments does not split
        {"X>", "tv::Holder<ns::X>", false},
        {"std::runtime_error", "std::runtime_error", true},
        {"runtime_error", "std::runtime_error", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExceptionFilterMatches(c.filterName, c.className), c.matches)
            << "'" << c.filterName << "' for '" << c.className << "'";
    }

    // The first matching entry wins; its message is the one at the same index, empty when missing.
    TFaultModuleOptions o("/opt/tv/tazlin_veda", 0);
    // Names and messages are parallel lists matched by index; this message list is one shorter.
    o.ExceptionFilterNames().Assign({"EInOutError", "EConvertError", "tv::EConvertError", "ESerialPort"});
    o.ExceptionFilterMessages().Assign({"disk", "number", "qualified"});
    // Entries 1 and 2 both match, and the lower index wins.
    EXPECT_EQ(o.FindExceptionFilter("tv::EConvertError"), 1);
    EXPECT_EQ(o.ExceptionFilterMessage(1), "number");
    EXPECT_EQ(o.FindExceptionFilter("tv::serial::ESerialPort"), 3);
    // Entry 3 has no message, so it reads as empty, as does index -1 for no match.
    EXPECT_EQ(o.ExceptionFilterMessage(3), "");
    EXPECT_EQ(o.FindExceptionFilter("tv::EAbort"), -1);
    EXPECT_EQ(o.ExceptionFilterMessage(-1), "");
}

} // namespace
} // namespace tv::crash
