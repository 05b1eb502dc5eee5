// The report's layout against fixed inputs: exact text, numbering with fields switched off,
// alignment, removed sections, table widths and the processor section.

#include "crash/report/report_text.h"
#include "crash/report/text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::crash {
namespace {

// Joins lines with "\r\n" after each one, the last included, so every expected text below also
// ends in "\r\n" and a missing or extra final line shows up as a mismatch.
std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// 2023-11-14 22:13:20 UTC, shown three hours ahead.
constexpr std::int64_t kStart = 1700000000;

// Builds one fixed set of inputs so the whole report can be compared character for character. Each
// test gets its own copy through the fixture and changes only what it checks.
ReportInputs FixedInputs() {
    ReportInputs in;
    // The second value is the shift in seconds: 3 * 3600 is the "+0300" in the expected dates.
    in.startTime = {kStart, 3 * 3600};
    in.appName = "tazlin_veda";
    in.appVersion = "1.2.3.4";
    in.parameters = {"-x", "a b"};
    // 100 seconds after the start: 01:13:20 + 100 s gives the 01:15:00 shown at 2.1.
    in.exceptionTime = {kStart + 100, 3 * 3600};
    in.exceptionAddress = 0x401000;
    in.exceptionModule = "tazlin_veda";
    in.exceptionType = "tv::EConvertError";
    in.exceptionMessage = "'abc' is not a valid integer value";
    in.guiProgram = true;
    in.formClass = "TForm1";
    in.formText = "Конфигуратор метки";
    in.controlClass = "QLineEdit";
    // The "\r\n" comes out as two spaces ("abc  def"), since each control character becomes one
    // space.
    in.controlText = "abc\r\ndef";
    in.system.computerName = "bench";
    in.system.userName = "tech";
    in.system.totalMemory = 8589934592ull;
    // 1610612736 = 1536 * 1048576, printed as "1536 Mb". The total, 8589934592, is 8192 Mb.
    in.system.freeMemory = 1610612736ull;
    in.system.totalDisk = 107374182400ull;
    // 13254025052 / 1073741824 is about 12.344, printed with two decimals as "12.34 Gb". The
    // total, 107374182400, is exactly 100 Gb and prints with no decimals.
    in.system.freeDisk = 13254025052ull;
    in.system.osType = "Debian GNU/Linux 12 (bookworm)";
    in.system.osBuild = "6.1.0-18-amd64";
    in.system.osUpdate = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)";
    in.system.osLanguage = "Russian (Russia)";

    // Only the DebugInfo and Symbol entries show up in the expected call stack table. The Hidden
    // copy and the ModuleOnly entry are left out. The Symbol entry fills just the address, module
    // and procedure cells.
    CallStackEntry named{EntryKind::DebugInfo, 0x401000, 0x400000, "tazlin_veda", "unit1.cpp", "TForm1",
                         "ButtonOPClick", 42};
    CallStackEntry hidden = named;
    hidden.kind = EntryKind::Hidden;
    CallStackEntry bare{EntryKind::ModuleOnly, 0x401234, 0x400000, "tazlin_veda", "", "", "", 0};
    CallStackEntry libc{EntryKind::Symbol, 0x7F1234567890, 0x7F1234500000, "libc.so.6", "", "", "abort", 0};
    in.callStack = {named, hidden, bare, libc};

    // The path column shows only the folder part: "/opt/tv/tazlin_veda" prints as "/opt/tv".
    in.modules = {
        {0x400000, 4096, 0, "tazlin_veda", "1.2.3.4", "Tag configurator", "/opt/tv/tazlin_veda"},
        {0x7F1234500000, 2000000, 0, "libc.so.6", "2.36", "", "/lib/x86_64-linux-gnu/libc.so.6"},
    };

    // Eight registers are set, printed as four rows of two in the order RAX/RDI, RBX/RSI, RCX/RSP,
    // RDX/RIP.
    in.cpu.hasRegisters = true;
    in.cpu.registers.rax = 0x1;
    in.cpu.registers.rdi = 0x2;
    in.cpu.registers.rbx = 0x3;
    in.cpu.registers.rsi = 0x4;
    in.cpu.registers.rcx = 0x5;
    in.cpu.registers.rsp = 0x7FFC00001000;
    in.cpu.registers.rdx = 0x6;
    in.cpu.registers.rip = 0x401000;
    in.cpu.stackPointer = 0x7FFC00001000;
    in.cpu.address = 0x401000;
    return in;
}

// gtest builds a new fixture for each test, so SetText, SetReportFields and input changes never
// carry into the next test.
class ReportTextTest : public ::testing::Test {
protected:
    TFaultModuleOptionsEx options{"/opt/tv/tazlin_veda", 0};
    ReportInputs in = FixedInputs();
};

TEST_F(ReportTextTest, WholeReportWithDefaultOptions) {
    const std::string expected =
        "Faultlog 4.6.5\r\n"
        "\r\n"
        "Application:\r\n"
        "-------------------------------------------------------\r\n"
        "  1.1 Start Date      : Wed, 15 Nov 2023 01:13:20 +0300\r\n"
        "  1.2 Name/Description: tazlin_veda\r\n"
        "  1.3 Version Number  : 1.2.3.4\r\n"
        "  1.4 Parameters      : \"-x\" \"a b\"\r\n"
        "\r\n"
        "Exception:\r\n"
        "--------------------------------------------------\r\n"
        "  2.1 Date   : Wed, 15 Nov 2023 01:15:00 +0300\r\n"
        "  2.2 Address: 0000000000401000\r\n"
        "  2.3 Module : tazlin_veda\r\n"
        "  2.4 Type   : tv::EConvertError\r\n"
        "  2.5 Message: 'abc' is not a valid integer value.\r\n"
        "\r\n"
        "Active Controls:\r\n"
        "---------------------------------------\r\n"
        "  3.1 Form Class   : TForm1\r\n"
        "  3.2 Form Text    : Конфигуратор метки\r\n"
        "  3.3 Control Class: QLineEdit\r\n"
        "  3.4 Control Text : abc  def\r\n"
        "\r\n"
        "Computer:\r\n"
        "----------------------------\r\n"
        "  4.1 Name        : bench\r\n"
        "  4.2 User        : tech\r\n"
        "  4.3 Total Memory: 8192 Mb\r\n"
        "  4.4 Free Memory : 1536 Mb\r\n"
        "  4.5 Total Disk  : 100 Gb\r\n"
        "  4.6 Free Disk   : 12.34 Gb\r\n"
        "\r\n"
        "Operating System:\r\n"
        "-------------------------------------------------------------------\r\n"
        "  5.1 Type    : Debian GNU/Linux 12 (bookworm)\r\n"
        "  5.2 Build # : 6.1.0-18-amd64\r\n"
        "  5.3 Update  : #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\r\n"
        "  5.4 Language: Russian (Russia)\r\n"
        "\r\n"
        "Call Stack Information:\r\n"
        "---------------------------------------------------------------------\r\n"
        "|Address         |Module     |Unit     |Class |Procedure/Method|Line|\r\n"
        "---------------------------------------------------------------------\r\n"
        "|0000000000401000|tazlin_veda|unit1.cpp|TForm1|ButtonOPClick   |42  |\r\n"
        "|00007F1234567890|libc.so.6  |         |      |abort           |    |\r\n"
        "---------------------------------------------------------------------\r\n"
        "\r\n"
        "Modules Information:\r\n"
        "-------------------------------------------------------------------------------------\r\n"
        "|Handle          |Name       |Description     |Version|Size   |Path                 |\r\n"
        "-------------------------------------------------------------------------------------\r\n"
        "|0000000000400000|tazlin_veda|Tag configurator|1.2.3.4|4096   |/opt/tv              |\r\n"
        "|00007F1234500000|libc.so.6  |                |2.36   |2000000|/lib/x86_64-linux-gnu|\r\n"
        "-------------------------------------------------------------------------------------\r\n"
        "\r\n"
        "Registers:\r\n"
        "---------------------------------------------\r\n"
        "RAX: 0000000000000001   RDI: 0000000000000002\r\n"
        "RBX: 0000000000000003   RSI: 0000000000000004\r\n"
        "RCX: 0000000000000005   RSP: 00007FFC00001000\r\n"
        "RDX: 0000000000000006   RIP: 0000000000401000\r\n"
        "\r\n"
        "Stack:                               Memory Dump:\r\n"
        "----------------------------------   "
        "-----------------------------------------------------------------------------------";
    EXPECT_EQ(BuildReport(options, in), expected);
}

TEST_F(ReportTextTest, SwitchedOffFieldsKeepTheirNumbersAndRealign) {
    // Address off: 2.1, 2.3, 2.4, 2.5 without renumbering. Message and Address off: "Module" is the
    // widest caption left, so the colons move left.
    options.SetReportFields(0xFFFFFFFFu & ~(1u << rfExcAddress) & ~(1u << rfExcMessage));
    // The dash line shrinks to 45: "  2.1 Date  : " (14) plus the 31-character date.
    const auto lines = ReportHeaderLines(options, in);
    const std::string all = Lines(lines);
    EXPECT_NE(all.find("Exception:\r\n"
                       "---------------------------------------------\r\n"
                       "  2.1 Date  : Wed, 15 Nov 2023 01:15:00 +0300\r\n"
                       "  2.3 Module: tazlin_veda\r\n"
                       "  2.4 Type  : tv::EConvertError\r\n"
                       "\r\n"),
              std::string::npos)
        << all;
    // The switched-off numbers must not appear anywhere, not only in the Exception section.
    EXPECT_EQ(all.find("2.2"), std::string::npos);
    EXPECT_EQ(all.find("2.5"), std::string::npos);
}

TEST_F(ReportTextTest, EmptySectionsDisappearWithTheirTitles) {
    struct Case {
        const char* name;
        std::uint32_t fields;
        bool gui;
        std::vector<std::string> titles; // sections expected, in order
    };
    const std::uint32_t all = 0xFFFFFFFFu;
    // 0x3F clears six bits in a row starting at rfComputerName, one for each field 4.1 to 4.6.
    const std::uint32_t noComputer = all & ~(0x3Fu << rfComputerName);
    const Case cases[] = {
        {"all on", all, true, {"Application:", "Exception:", "Active Controls:", "Computer:", "Operating System:"}},
        {"console program", all, false, {"Application:", "Exception:", "Computer:", "Operating System:"}},
        {"computer fields off", noComputer, true,
         {"Application:", "Exception:", "Active Controls:", "Operating System:"}},
        {"only 5.4", 1u << rfOsLanguage, true, {"Operating System:"}},
        {"nothing", 0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.SetReportFields(c.fields);
        // A non-GUI program drops the whole Active Controls section, as the "console program" case
        // expects.
        in.guiProgram = c.gui;
        std::vector<std::string> titles;
        const auto lines = ReportHeaderLines(options, in);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A title is taken to be any non-empty line ending in ':'. Field lines end in their
            // value, so none of the fixed values are counted.
            if (!lines[i].empty() && lines[i].back() == ':')
                titles.push_back(lines[i]);
            // exactly one empty line between sections, none at the ends
            if (lines[i].empty()) {
                // An empty line is allowed only with a line before it and a non-empty line after
                // it. This rules out leading or trailing blanks and two blanks in a row.
                EXPECT_TRUE(i > 0 && i + 1 < lines.size() && !lines[i + 1].empty());
            }
        }
        EXPECT_EQ(titles, c.titles);
    }
    options.SetReportFields(1u << rfOsLanguage);
    // The single remaining field sets the dash width: "  5.4 Language: Russian (Russia)" is 32
    // characters.
    EXPECT_EQ(Lines(ReportHeaderLines(options, in)), "Operating System:\r\n"
                                                     "--------------------------------\r\n"
                                                     "  5.4 Language: Russian (Russia)\r\n");
}

TEST_F(ReportTextTest, AlignmentCountsCharactersNotBytes) {
    // SetText 42, 43 and 44 replace the section title and the two captions, so alignment is tested
    // with Cyrillic text that takes two bytes per character.
    options.SetText(42, "Система");
    options.SetText(43, "Тип");
    options.SetText(44, "Сборка");
    options.SetReportFields((1u << rfOsType) | (1u << rfOsBuild));
    in.system.osType = "Д";
    // "Тип" is padded by three characters to the width of "Сборка". The dash line is 28
    // characters, even though the line takes more bytes.
    EXPECT_EQ(Lines(ReportHeaderLines(options, in)), "Система:\r\n"
                                                     "----------------------------\r\n"
                                                     "  5.1 Тип   : Д\r\n"
                                                     "  5.2 Сборка: 6.1.0-18-amd64\r\n");
}

TEST_F(ReportTextTest, ValuesOfTheHeader) {
    // the dash line is as long as the longest line, a long title included
    options.SetText(35, "A computer section title that is long");
    options.SetReportFields(1u << rfComputerUser);
    // The title line with its colon is 38 characters and longer than the only field line, so the
    // dashes follow the title.
    EXPECT_EQ(Lines(ReportHeaderLines(options, in)), "A computer section title that is long:\r\n"
                                                     "--------------------------------------\r\n"
                                                     "  4.2 User: tech\r\n");

    // Empty type and message texts are replaced by fixed defaults.
    EXPECT_EQ(ExceptionTypeText(""), "Unknown exception type.");
    EXPECT_EQ(ExceptionMessageText(""), "Unknown error message.");
    // A period is added only when the message does not already end in one.
    EXPECT_EQ(ExceptionMessageText("Done."), "Done.");
    EXPECT_EQ(ExceptionMessageText("line one\r\nline\ttwo"), "line one  line two.");
    // The trailing break becomes a space before the added period.
    EXPECT_EQ(ExceptionMessageText("ends in a break\n"), "ends in a break .");

    EXPECT_EQ(MemoryText(0), "0 Mb");
    EXPECT_EQ(MemoryText(1048576 + 524287), "1 Mb");
    // 1048576 + 524288 is exactly 1.5 Mb and rounds up; one byte less rounds down to 1 Mb.
    EXPECT_EQ(MemoryText(1048576 + 524288), "2 Mb");
    // A disk size that could not be read prints as an empty value.
    EXPECT_EQ(DiskText(std::nullopt), "");
    EXPECT_EQ(DiskText(0), "0 Gb");
    EXPECT_EQ(DiskText(1073741824ull / 2), "0.5 Gb");
    EXPECT_EQ(DiskText(1073741824ull * 3 + 10737418), "3.01 Gb");

    // a zero address and an all-zero version print nothing; a long window title is cut at 256
    in.exceptionAddress = 0;
    in.appVersion = "0.0.0.0";
    // 300 characters, so the check below can see that the text is cut to 256.
    in.formText = std::string(300, 'x');
    options.SetReportFields(0xFFFFFFFFu);
    const std::string header = Lines(ReportHeaderLines(options, in));
    EXPECT_NE(header.find("  2.2 Address: \r\n"), std::string::npos);
    EXPECT_NE(header.find("  1.3 Version Number  : \r\n"), std::string::npos);
    EXPECT_NE(header.find(": " + std::string(256, 'x') + "\r\n"), std::string::npos);
    EXPECT_EQ(header.find(std::string(257, 'x')), std::string::npos);
}

TEST_F(ReportTextTest, TableWidthsFollowCaptionsAndValues) {
    // A caption wider than an address widens the handle column, and the handle fills it with zeros.
    options.SetText(62, "Module handle (hex)");
    options.SetText(67, "P");
    // The path "/x" has only the root as its folder and prints as "/". The caption replaced by
    // SetText(67) becomes "P", so that column is one character wide.
    in.modules = {{0xABC, 1, 0, "x", "", "", "/x"}};
    EXPECT_EQ(Lines(ModuleTableLines(options, in.modules)),
              "Modules Information:\r\n"
              "-----------------------------------------------------\r\n"
              "|Module handle (hex)|Name|Description|Version|Size|P|\r\n"
              "-----------------------------------------------------\r\n"
              "|0000000000000000ABC|x   |           |       |1   |/|\r\n"
              "-----------------------------------------------------\r\n");

    // No entries: captions only; a line of 0 prints an empty cell.
    EXPECT_EQ(Lines(CallStackTableLines(options, {})),
              "Call Stack Information:\r\n"
              "--------------------------------------------------\r\n"
              "|Address |Module|Unit|Class|Procedure/Method|Line|\r\n"
              "--------------------------------------------------\r\n"
              "--------------------------------------------------\r\n");
}

TEST_F(ReportTextTest, ProcessorSectionAndDump) {
    // Each byte holds its own index, so every dump cell can be checked against its position.
    in.cpu.stackBytes.resize(kDumpStackBytes);
    for (std::size_t i = 0; i < kDumpStackBytes; ++i)
        in.cpu.stackBytes[i] = static_cast<std::uint8_t>(i);
    in.cpu.memoryBytes.resize(kDumpMemoryBytes);
    for (std::size_t i = 0; i < kDumpMemoryBytes; ++i)
        in.cpu.memoryBytes[i] = static_cast<std::uint8_t>(i);

    const auto lines = CpuSectionLines(options, in.cpu);
    // Nine lines come before the dump: title, dashes, four register rows, a blank line, the
    // Stack/Memory Dump title and its dashes.
    ASSERT_EQ(lines.size(), 9u + kDumpLines);
    const std::size_t dump = 9;
    // A stack row reads 8 bytes as one little-endian 64-bit value (bytes 00..07 give
    // "0706050403020100"). A memory row shows 16 bytes in hex and then as characters.
    EXPECT_EQ(lines[dump + 0], "00007FFC00001000: 0706050403020100   0000000000401000: "
                               "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................");
    // Row 2 starts 0x10 further on the stack (8 bytes a row) and 0x20 further in memory (16 bytes
    // a row).
    EXPECT_EQ(lines[dump + 2], "00007FFC00001010: 1716151413121110   0000000000401020: "
                               "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F   !\"#$%&'()*+,-./");
    // 0x7F and everything above 126 print as "."
    EXPECT_EQ(lines[dump + 7], "00007FFC00001038: 3F3E3D3C3B3A3938   0000000000401070: "
                               "70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F  pqrstuvwxyz{|}~.");
    // Row 15: stack 0x1000 + 15 * 8 = 0x1078, memory 0x401000 + 15 * 16 = 0x4010F0. The prefix is
    // 16 + 2 + 16 + 3 + 16 + 2 = 55 characters.
    EXPECT_EQ(lines[dump + 15].substr(0, 55), "00007FFC00001078: 7F7E7D7C7B7A7978   00000000004010F0: ");
    // Bytes 0xF0 to 0xFF are all above 126, so the character column is all dots.
    EXPECT_EQ(lines[dump + 15].substr(lines[dump + 15].size() - 16), "................");
    for (std::size_t i = dump; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), lines[dump - 1].size()) << i; // as wide as the dash line

    // The dump needs both areas whole; no context prints question marks in the same layout.
    in.cpu.memoryBytes.resize(kDumpMemoryBytes - 1);
    in.cpu.hasRegisters = false;
    const auto bare = CpuSectionLines(options, in.cpu);
    ASSERT_EQ(bare.size(), 9u);
    EXPECT_EQ(bare[2], "RAX: ????               RDI: ????            ");
    EXPECT_EQ(bare[2].size(), bare[1].size());
}

TEST_F(ReportTextTest, TextsBuiltFromTheReport) {
    // "\n", "\r\n" and a lone "\r" all become "\r\n". The request follows the report after a
    // "Request:" title and 40 dashes.
    EXPECT_EQ(ReproductionText(options, "R", "step 1\nstep 2\r\nstep 3\rend"),
              "R\r\nRequest:\r\n----------------------------------------\r\nstep 1\r\nstep 2\r\nstep 3\r\nend");
    EXPECT_EQ(MessageHead(options), options.Text(3) + "\r\n\r\n");
    EXPECT_EQ(ConsoleText(options, "R"), options.Text(3) + "\r\n\r\nR");

    options.SetText(2, "Ошибка <1>");
    // The title text goes in as given. In the body a space becomes "&nbsp;" and "\r\n" becomes
    // "<br>", while "<", "&", '"' and a lone "\r" stay unchanged.
    EXPECT_EQ(WebErrorPage(options, "a b\r\n<c>&\"d\"\re"),
              "<html><head><title>Ошибка <1></title></head><body><p><small><font face=\"Lucida Console,Courier\">"
              "a&nbsp;b<br><c>&\"d\"\re</font></small></p></body></html>");
}

TEST(ReportDateTest, FormsOfTheDate) {
    struct Case {
        std::int64_t seconds;
        int offset;
        const char* expected;
    };
    // The day is not zero-padded. The zone is rounded to whole hours, and a half hour rounds away
    // from zero, while the time itself shifts by the exact offset: +5:30 gives 03:43:20 but
    // "+0600".
    const Case cases[] = {
        {0, 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {kStart, 0, "Tue, 14 Nov 2023 22:13:20 +0000"},
        {kStart, 3 * 3600, "Wed, 15 Nov 2023 01:13:20 +0300"},
        {kStart, -5 * 3600, "Tue, 14 Nov 2023 17:13:20 -0500"},
        {kStart, 5 * 3600 + 1800, "Wed, 15 Nov 2023 03:43:20 +0600"},    // half hours round away from zero
        {kStart, -(3 * 3600 + 1800), "Tue, 14 Nov 2023 18:43:20 -0400"}, // Newfoundland
        {kStart, 20 * 60, "Tue, 14 Nov 2023 22:33:20 +0000"},
        {kStart, -20 * 60, "Tue, 14 Nov 2023 21:53:20 +0000"}, // no "-0000"
        {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatReportDate({c.seconds, c.offset}), c.expected) << c.seconds << " " << c.offset;
}

TEST(TextLayoutTest, WidthsAndHex) {
    // Counts every byte that is not a UTF-8 continuation byte (0x80 to 0xBF). So "Тип" is 3, a
    // lone lead byte is 1 and two continuation bytes are 0.
    EXPECT_EQ(TextWidth("abc"), 3u);
    EXPECT_EQ(TextWidth("Тип"), 3u);
    EXPECT_EQ(TextWidth("\xD0"), 1u); // a cut sequence still counts
    EXPECT_EQ(TextWidth("\x80\x80"), 0u);
    EXPECT_EQ(PadRight("Тип", 5), "Тип  ");
    // PadRight never cuts a text longer than the width.
    EXPECT_EQ(PadRight("long", 2), "long");
    EXPECT_EQ(Hex(0, 2), "00");
    // The width is a minimum number of digits; longer values print in full.
    EXPECT_EQ(Hex(0xABCDEF, 2), "ABCDEF");
    EXPECT_EQ(HexAddress(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");
    // Bytes below 0x20, '\0' included, become spaces; 0x7F is kept.
    EXPECT_EQ(Flatten(std::string("a\0b\x1F\x7F", 5)), std::string("a b \x7F", 5));
}

} // namespace
} // namespace tv::crash
