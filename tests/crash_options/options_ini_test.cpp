// The options file's text form: what --show prints reads back to the same options; a partial file
// keeps defaults; bad files are rejected whole.

#include <gtest/gtest.h>

#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

namespace tv::crash {
namespace {

// The values sit at limits or need quoting or escaping in text form: port 65535, timeout -1, the
// top bit of ReportFields, leading and trailing blanks, CR LF, backslash, tab, both quote kinds,
// Cyrillic text, an empty text, and a filter message holding "=".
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
    // Equal saved streams show that every stored option survives format then apply, and the
    // streamed bytes are printed on failure.
    EXPECT_EQ(b.SaveToBytes(), a.SaveToBytes()) << text;
    EXPECT_EQ(b.EmailMessage(), a.EmailMessage());
    // This filter message keeps its padding blanks, so the formatter must quote values that start
    // or end with a blank.
    EXPECT_EQ(b.ExceptionFilterMessages()[1], " padded ");
    // Formatting the read-back options gives the same text, so formatting is stable.
    EXPECT_EQ(FormatOptionsIni(b), text);
}

TEST(OptionsIni, PartialFileKeepsDefaultsAndFilterSectionReplacesTheFilter)
{
    TFaultModuleOptions o("/x/prog", 0);
    o.ExceptionFilterNames().Add("EOld");
    o.ExceptionFilterMessages().Add("old");
    // Section and key names match regardless of case ("[options]", "smtphost"), and the blank
    // around a value is dropped; options the file leaves out keep their current values, as text 13
    // and the port show.
    ApplyOptionsIni(o, "; comment\r\n[options]\r\nsmtphost = mail.example.org \r\nSendMode=2\r\n"
                       "[Texts]\r\n12=&Fine\r\n");
    EXPECT_EQ(o.SmtpHost(), "mail.example.org");
    EXPECT_EQ(o.SendMode(), smSmtpServer);
    EXPECT_EQ(o.Text(12), "&Fine");
    EXPECT_EQ(o.Text(13), "&Terminate");
    EXPECT_EQ(o.SmtpPort(), 25);
    EXPECT_EQ(o.ExceptionFilterNames().Count(), 1) << "no [Filter] section: the filter stays";

    // A [Filter] section replaces the whole filter, names and messages together.
    ApplyOptionsIni(o, "[Filter]\nEAbort=Quiet.\nESerialPort=Port trouble.\n");
    EXPECT_EQ(o.ExceptionFilterNames().Items(), (std::vector<std::string>{"EAbort", "ESerialPort"}));
    EXPECT_EQ(o.ExceptionFilterMessages().Items(), (std::vector<std::string>{"Quiet.", "Port trouble."}));
    // An empty [Filter] section clears the filter.
    ApplyOptionsIni(o, "[Filter]\n");
    EXPECT_EQ(o.ExceptionFilterNames().Count(), 0);
    ApplyOptionsIni(o, "[Options]\nMaxLogEntries=0\nReportFields=255\n");
    // A zero MaxLogEntries is raised to 1 rather than rejected; an empty value, by contrast, is
    // rejected in the next test.
    EXPECT_EQ(o.MaxLogEntries(), 1);
    EXPECT_EQ(o.ReportFields(), 255u);
}

TEST(OptionsIni, BadFilesAreRejectedWhole)
{
    // Each case pairs a bad file with text its error must contain: an unknown section or key, an
    // out-of-range or non-numeric value, port and timeout overflow, an empty value, trailing
    // characters, a text index out of range, negative or not a number; every file first sets
    // SmtpHost validly.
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
        // The unchanged save shows that rejection undoes the whole file, including the SmtpHost
        // line that came before the bad one.
        EXPECT_EQ(o.SaveToBytes(), before) << text;
    }
}

TEST(OptionsIni, TextThatIsNotAnOptionsFileIsRefusedNamingTheLine)
{
    // A fixed seed yields the same 4096 bytes on every run, each taken from the top byte of the
    // generator state.
    std::string randomBytes;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        randomBytes += static_cast<char>(seed >> 24);
    }
    // The message must start with where (empty for errors about the whole file) and must contain
    // mention.
    const struct {
        std::string text;
        const char* where;   // the line the message names
        const char* mention; // and what it says
    } cases[] = {
        {"ShowDialog=0\n", "line 1:", "before any section"},           // the [Options] header forgotten
        {"; options\n\nShowDialog=0\n[Options]\n", "line 3:", "ShowDialog"},
        {"", "", "no [Options], [Texts] or [Filter] section"},
        {"; only a comment\r\n\r\n", "", "not an options file"},
        {"Hello, this is a letter.\nBest regards\n", "line 1:", "neither a [section]"},
        {"[Options]\nSmtpHost=x\nShowDialog\n", "line 3:", "key=value"},
        {"[Options]\n=1\n", "line 2:", "no key"},
        {"[Options\nShowDialog=1\n", "line 1:", "without ']'"},
        {"[Options] ShowDialog=1\n", "line 1:", "after the section header"},
        {"[Options]\nSmtpHost=a\x01" "b\n", "line 2:", "control byte 0x01"},
        {std::string("[Options]\nSmtpHost=a") + '\0' + "b\n", "line 2:", "control byte 0x00"},
        {"[Options]\r\nSmtpHost=\xC6\xE5\xEB\xE0\r\n", "line 2:", "not UTF-8"}, // Windows-1251 text
        {"[Options]\nSmtpHost=\xE2\x82\n", "line 2:", "not UTF-8"},                 // a cut sequence
        {"[Options]\nSmtpHost=\xC0\xAF\n", "line 2:", "not UTF-8"},                 // an overlong form
        {"[Options]\nSmtpHost=\xED\xA0\x80\n", "line 2:", "not UTF-8"},             // a surrogate
        {"[Options]\nShowDialog=1\nshowdialog=0\n", "line 3:", "twice (first on line 2)"},
        {"[Texts]\n5=a\n[Options]\nShowDialog=1\n[Texts]\n5=b\n", "line 6:", "twice (first on line 2)"},
        {"[Filter]\nEAbort=a\nEConvertError=b\neabort=c\n", "line 4:", "twice (first on line 2)"},
        {"[Options]\nSmtpHost=x\n\n[Options]\nShowDialogs=1\n", "line 5:", "ShowDialogs"},
        {"[Options]\nSmtpHost=x\n[Texts]\n71=too far\n", "line 4:", "71"},
        {"[Options]\n" + std::string(200, 'K') + "=1\n", "line 2:", "..."}, // a long key cut short
        {randomBytes, "line 1:", ""},
    };
    for (const auto& c : cases) {
        TFaultModuleOptions o("/x/prog", 0);
        const auto before = o.SaveToBytes();
        try {
            ApplyOptionsIni(o, c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const EOptionsFileError& e) {
            // rfind with position 0 tests for a prefix, so an empty where always passes.
            EXPECT_EQ(e.Message().rfind(c.where, 0), 0u) << e.Message();
            EXPECT_NE(e.Message().find(c.mention), std::string::npos) << e.Message();
            EXPECT_EQ(e.Message().find('\n'), std::string::npos) << "one line";
            // Messages stay short even for the 200-character key, which the message cuts and marks
            // with "...".
            EXPECT_LT(e.Message().size(), 200u) << e.Message();
        }
        EXPECT_EQ(o.SaveToBytes(), before) << c.text;
    }
}

TEST(OptionsIni, WhatAnOptionsFileMayHold)
{
    TFaultModuleOptions o("/x/prog", 0);
    // A byte-order mark, CR LF and LF lines, blanks, comments after headers, a section given twice,
    // UTF-8 captions, quoted values with their blanks and a value holding "=".
    ApplyOptionsIni(o, "\xEF\xBB\xBF; crash reporter\r\n"
                       "  [ options ] ; main\r\n"
                       "\tShowDialog = 0\n"
                       "[Texts]\n"
                       "12=Хорошо\n"
                       "[Filter]\n"
                       "EAbort=\"  a = b  \"\n"
                       "[Options]\n"
                       "SmtpHost='mail'\n"
                       "[Filter]\n"
                       "tv::EConvertError=Число.\n");
    // The spaced header "[ options ]" still opens Options, and the tab-indented key is read.
    EXPECT_FALSE(o.ShowDialog());
    // Surrounding single quotes are removed, just as double quotes keep the blanks inside them.
    EXPECT_EQ(o.SmtpHost(), "mail");
    EXPECT_EQ(o.Text(12), "Хорошо");
    // Two [Filter] sections in one file add up in order, whereas a second ApplyOptionsIni call
    // with a [Filter] section replaces the filter.
    EXPECT_EQ(o.ExceptionFilterNames().Items(), (std::vector<std::string>{"EAbort", "tv::EConvertError"}));
    EXPECT_EQ(o.ExceptionFilterMessages().Items(), (std::vector<std::string>{"  a = b  ", "Число."}));
}

} // namespace
} // namespace tv::crash
