// The options file's text form: what --show prints reads back to the same options; a partial file
// keeps defaults; bad files are rejected whole.

#include <gtest/gtest.h>

#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

namespace tv::crash {
namespace {

TEST(OptionsIni, FormatReadsBackToTheSameOptions)
{
    TFaultModuleOptions a("/x/prog", 0);
    a.SetShowDialog(false);
    a.SetSmtpPort(65535);
    a.SetFreezeTimeout(-1);
    a.SetReportFields(0x80000001u);
    a.SetEmailMessage("  two\r\nlines with \\ and \t tab ");
    a.SetSmtpPassword("\"quoted\"");
    a.SetSmtpUser("'");
    a.SetEmailSubject("\"half");
    a.SetFreezeMessage(" ");
    a.SetSenderAddress("'x'");
    a.SetOutputPath("C:\\logs\\");
    a.SetText(3, "Ошибка.\r\nПодробности ниже.");
    a.SetText(40, "");
    a.ExceptionFilterNames().Assign({"EAbort", "tv::EConvertError"});
    a.ExceptionFilterMessages().Assign({"Silent = yes", " padded "});

    const std::string text = FormatOptionsIni(a);
    TFaultModuleOptions b("/x/prog", 0);
    ApplyOptionsIni(b, text);
    EXPECT_EQ(b.SaveToBytes(), a.SaveToBytes()) << text;
    EXPECT_EQ(b.EmailMessage(), a.EmailMessage());
    EXPECT_EQ(b.ExceptionFilterMessages()[1], " padded ");
    EXPECT_EQ(FormatOptionsIni(b), text);
}

TEST(OptionsIni, PartialFileKeepsDefaultsAndFilterSectionReplacesTheFilter)
{
    TFaultModuleOptions o("/x/prog", 0);
    o.ExceptionFilterNames().Add("EOld");
    o.ExceptionFilterMessages().Add("old");
    ApplyOptionsIni(o, "; comment\r\n[options]\r\nsmtphost = mail.example.org \r\nSendMode=2\r\n"
                       "[Texts]\r\n12=&Fine\r\n");
    EXPECT_EQ(o.SmtpHost(), "mail.example.org");
    EXPECT_EQ(o.SendMode(), smSmtpServer);
    EXPECT_EQ(o.Text(12), "&Fine");
    EXPECT_EQ(o.Text(13), "&Terminate");
    EXPECT_EQ(o.SmtpPort(), 25);
    EXPECT_EQ(o.ExceptionFilterNames().Count(), 1) << "no [Filter] section: the filter stays";

    ApplyOptionsIni(o, "[Filter]\nEAbort=Quiet.\nESerialPort=Port trouble.\n");
    EXPECT_EQ(o.ExceptionFilterNames().Items(), (std::vector<std::string>{"EAbort", "ESerialPort"}));
    EXPECT_EQ(o.ExceptionFilterMessages().Items(), (std::vector<std::string>{"Quiet.", "Port trouble."}));
    ApplyOptionsIni(o, "[Filter]\n");
    EXPECT_EQ(o.ExceptionFilterNames().Count(), 0);
    ApplyOptionsIni(o, "[Options]\nMaxLogEntries=0\nReportFields=255\n");
    EXPECT_EQ(o.MaxLogEntries(), 1);
    EXPECT_EQ(o.ReportFields(), 255u);
}

TEST(OptionsIni, BadFilesAreRejectedWhole)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[Options]\nSmtpHost=x\n[Colours]\nred=1\n", "Colours"},
        {"[Options]\nSmtpHost=x\nShowDialogs=1\n", "ShowDialogs"},
        {"[Options]\nSmtpHost=x\nShowDialog=2\n", "out of range"},
        {"[Options]\nSmtpHost=x\nShowDialog=yes\n", "not a number"},
        {"[Options]\nSmtpHost=x\nSmtpPort=65536\n", "SmtpPort"},
        {"[Options]\nSmtpHost=x\nFreezeTimeout=2147483648\n", "FreezeTimeout"},
        {"[Options]\nSmtpHost=x\nMaxLogEntries=\n", "MaxLogEntries"},
        {"[Options]\nSmtpHost=x\nSendMode=12abc\n", "SendMode"},
        {"[Options]\nSmtpHost=x\n[Texts]\n71=too far\n", "71"},
        {"[Options]\nSmtpHost=x\n[Texts]\n-1=negative\n", "-1"},
        {"[Options]\nSmtpHost=x\n[Texts]\nfirst=named\n", "first"},
    };
    for (const auto& [text, mention] : cases) {
        TFaultModuleOptions o("/x/prog", 0);
        const auto before = o.SaveToBytes();
        try {
            ApplyOptionsIni(o, text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EOptionsFileError& e) {
            EXPECT_NE(e.Message().find(mention), std::string::npos) << e.Message();
            EXPECT_EQ(e.Message().find('\n'), std::string::npos) << "one line";
        }
        EXPECT_EQ(o.SaveToBytes(), before) << text;
    }
}

} // namespace
} // namespace tv::crash
