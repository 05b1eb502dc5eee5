// The options stream: what each stored version holds, the CR LF trimming rule, scrambling, and
// streams cut short.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crash/options/fault_options.h"
#include "crash/options/fault_stream.h"

namespace tv::crash {
namespace {

// Writes a stream the way a program of stream version `v` wrote it, independently of the loader.
class OldStream {
public:
    // Build never clears bytes_, so a second call on the same object returns two streams joined
    // together; the tests build once per OldStream object.
    explicit OldStream(std::uint16_t v) : v_(v) {}

    // Fields are written in the loader's order, and each version gate marks the first version that
    // stored that group; the two parameters let tests vary the stored send mode and host.
    std::vector<std::uint8_t> Build(std::uint8_t storedSendMode = 1, const std::string& smtpHost = "H") const
    {
        // since(n) means "from n on", while the bare v_ > n checks below mark groups that start
        // after n; for example, v 402 writes SaveLogFile and InitialDetailsTab but not
        // OwnDrawnDialog.
        const auto since = [&](std::uint16_t first) { return v_ >= first; };
        U8(0);                       // ReservedFlag1
        U8(0);                       // UseExceptionFilter
        U8(3);                       // DialogOptions
        // Stored as 0, this loads as ShowDialog true for versions before 450, which the test
        // checks.
        U8(0);                       // ShowDialog as stored
        U8(1);                       // LogInMessageBody
        if (since(450)) { U8(1); U8(1); U8(0); } // SendWholeLog, AttachScreenshot, ShowSendProgress
        if (v_ > 400) { U8(0); U8(2); }           // SaveLogFile, InitialDetailsTab
        if (v_ > 402) U8(0);                      // OwnDrawnDialog
        if (since(420)) {
            U8(1);                                // FreezeDetection
            // Before 422 the timeout was stored in milliseconds, so 45000 and 45 must both load as
            // 45 seconds.
            U32(v_ < 422 ? 45000 : 45);           // FreezeTimeout
            Str("F");
            if (since(450)) Str("S@x.org");
            Str(smtpHost);
        }
        // Port 2525 is written as two bytes, low byte first.
        if (since(450)) { U8(2525 & 0xFF); U8(2525 >> 8); }
        if (v_ > 420) { Str("U"); Str("P"); U8(0); }
        U8(0);                                    // ShowTerminateButton
        U32(9);                                   // MaxLogEntries
        U32(4);                                   // TerminateButtonErrorCount
        Str("A");
        Str("J");
        U8(storedSendMode);
        U32(0x1234);                              // ReportFields
        if (!since(450)) U8(0xEE);                // the wider set's extra byte
        Str("/o");
        U32(1);
        Str("E1");
        Str("M1");
        Str("B");
        // Only the texts this version stored are written, so the loader must leave every other
        // text as it was.
        for (int i = 0; i < kCustomTextCount; ++i) {
            if (Stored(i)) Str("v" + std::to_string(i));
        }
        return bytes_;
    }

    bool Stored(int i) const
    {
        // Indices in this set and every index above 52 first appear in 450; text 15 appears at 420
        // and text 14 only after 420.
        static const std::set<int> since450 = {8, 9, 10, 11, 16, 17, 18, 23, 37, 45, 47, 48};
        if (i == 15) return v_ >= 420;
        if (i == 14) return v_ > 420;
        if (since450.count(i) || i > 52) return v_ >= 450;
        return true;
    }

private:
    void U8(std::uint8_t b) const { bytes_.push_back(b); }
    void U32(std::uint32_t x) const
    {
        // Least significant byte first.
        for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    void Str(const std::string& s) const
    {
        // The length is the plain byte count; only the characters are XORed with kStreamStringKey.
        U32(static_cast<std::uint32_t>(s.size()));
        for (const char c : s) U8(static_cast<std::uint8_t>(c) ^ kStreamStringKey);
    }

    std::uint16_t v_;
    mutable std::vector<std::uint8_t> bytes_;
};

class StreamVersion : public ::testing::TestWithParam<std::uint16_t> {};

// Presetting text 8 and the SMTP host shows whether the loader overwrites fields that the version
// never stored; both must survive when absent.
TEST_P(StreamVersion, LoadsWhatTheVersionStoredAndKeepsTheRest)
{
    const std::uint16_t v = GetParam();
    const OldStream old(v);
    const auto bytes = old.Build();

    TFaultModuleOptions o("/x/prog", 0);
    o.SetText(8, "kept8");
    o.SetSmtpHost("preset.host");
    // A returned size equal to the input size shows that every gated field was read, no more and
    // no fewer.
    EXPECT_EQ(o.LoadFromBytes(bytes, v), bytes.size()) << "the loader must take exactly the stored bytes";

    EXPECT_FALSE(o.ReservedFlag1());
    EXPECT_FALSE(o.UseExceptionFilter());
    EXPECT_EQ(o.DialogOptions(), 3);
    EXPECT_EQ(o.ShowDialog(), v < 450) << "older streams stored the flag inverted";
    EXPECT_TRUE(o.LogInMessageBody());
    EXPECT_EQ(o.SendWholeLog(), v >= 450);
    EXPECT_EQ(o.AttachScreenshot(), v >= 450);
    EXPECT_EQ(o.ShowSendProgress(), v < 450);
    EXPECT_EQ(o.SaveLogFile(), v <= 400);
    EXPECT_EQ(o.InitialDetailsTab(), v > 400 ? 2 : 0);
    EXPECT_EQ(o.OwnDrawnDialog(), v <= 402);
    EXPECT_EQ(o.FreezeDetection(), v >= 420);
    EXPECT_EQ(o.FreezeTimeout(), v >= 420 ? 45 : 60);
    EXPECT_EQ(o.FreezeMessage(), v >= 420 ? "F" : "The application seems to be frozen.");
    EXPECT_EQ(o.SenderAddress() == "S@x.org", v >= 450);
    EXPECT_EQ(o.SmtpHost(), v >= 420 ? "H" : "preset.host");
    EXPECT_EQ(o.SmtpPort(), v >= 450 ? 2525 : 25);
    EXPECT_EQ(o.SmtpUser(), v > 420 ? "U" : "");
    EXPECT_EQ(o.SmtpPassword(), v > 420 ? "P" : "");
    // TerminateAction is only stored after 420, as 0; older streams keep the default of 1.
    EXPECT_EQ(o.TerminateAction(), v > 420 ? 0 : 1);
    EXPECT_FALSE(o.ShowTerminateButton());
    EXPECT_EQ(o.MaxLogEntries(), 9);
    EXPECT_EQ(o.TerminateButtonErrorCount(), 4);
    EXPECT_EQ(o.EmailAddresses(), "A");
    EXPECT_EQ(o.EmailSubject(), "J");
    // Build stores mode 1 with host "H": from 450 on that loads as smMailClient, and before 450
    // the host decides, giving smSmtpServer.
    EXPECT_EQ(o.SendMode(), v >= 450 ? smMailClient : smSmtpServer);
    EXPECT_EQ(o.ReportFields(), 0x1234u);
    EXPECT_EQ(o.OutputPath(), "/o");
    EXPECT_EQ(o.ExceptionFilterNames().Items(), std::vector<std::string>{"E1"});
    EXPECT_EQ(o.ExceptionFilterMessages().Items(), std::vector<std::string>{"M1"});
    EXPECT_EQ(o.EmailMessage(), "B");
    for (int i = 0; i < kCustomTextCount; ++i) {
        // When a text is absent from the stream, text 8 keeps its preset and the others keep their
        // defaults.
        const std::string kept = i == 8 ? "kept8" : DefaultCustomTexts()[static_cast<std::size_t>(i)];
        EXPECT_EQ(o.Text(i), old.Stored(i) ? "v" + std::to_string(i) : kept) << "text " << i;
    }
}

// The versions sit on each side of every gate: 400/402 for the >400 and >402 groups, 420/421/422
// for freeze data and the millisecond timeout, 440/450 for the 450 groups, and the current
// version.
INSTANTIATE_TEST_SUITE_P(Versions, StreamVersion,
                         ::testing::Values(400, 402, 420, 421, 422, 440, 450, kFaultStreamVersion));

TEST(FaultStream, FreezeTimeoutInMillisecondsBefore422)
{
    // Each tuple is version, raw stored timeout and expected seconds: 60000 ms at 421 gives 60,
    // 1500 ms at 420 gives 1 (the fraction is dropped), and 60 at 422 is already in seconds.
    for (const auto& [v, stored, loaded] : {std::tuple{421, 60000, 60}, {422, 60, 60}, {420, 1500, 1}}) {
        auto bytes = OldStream(static_cast<std::uint16_t>(v)).Build();
        // Before 450 the timeout follows nine single bytes.
        for (int i = 0; i < 4; ++i) bytes[9 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(stored >> (8 * i));
        TFaultModuleOptions o("/x/prog", 0);
        o.LoadFromBytes(bytes, static_cast<std::uint16_t>(v));
        EXPECT_EQ(o.FreezeTimeout(), loaded) << "V " << v;
    }
}

TEST(FaultStream, SendModeOfOlderStreamsFollowsTheSmtpHost)
{
    const struct {
        std::uint8_t stored;
        const char* host;
        std::uint8_t loaded;
    } cases[] = {{1, "smtp.example.org", smSmtpServer}, {1, "", smMailClient}, {0, "smtp.example.org", smNone},
                 {3, "", smMailClient}};
    for (const auto& c : cases) {
        TFaultModuleOptions o("/x/prog", 0);
        o.LoadFromBytes(OldStream(440).Build(c.stored, c.host), 440);
        EXPECT_EQ(o.SendMode(), c.loaded) << int{c.stored} << " with host '" << c.host << "'";
    }
}

TEST(FaultStream, SavingTrimsOnlyAFinalFirstCrLf)
{
    // A trailing CR LF is dropped only when it is the text's only CR LF: "abc\r\n" loses it, but
    // "a\r\nb\r\n" and "\r\n\r\n" keep theirs; a lone CR or LF is never touched.
    const std::pair<std::string, std::string> cases[] = {
        {"abc\r\n", "abc"},   {"\r\n", ""},          {"a\r\nb\r\n", "a\r\nb\r\n"}, {"\r\n\r\n", "\r\n\r\n"},
        {"abc", "abc"},       {"", ""},              {"\n", "\n"},                 {"abc\n", "abc\n"},
        {"abc\r", "abc\r"},   {"x\r\ny", "x\r\ny"},
    };
    for (const auto& [text, stored] : cases) {
        EXPECT_EQ(TrimFinalCrLf(text), stored);
        TFaultModuleOptions a("/x/prog", 0);
        a.SetFreezeMessage(text);
        a.SetText(3, text);
        TFaultModuleOptions b("/x/prog", 0);
        // The save and load round trip shows that saving applies the trim to FreezeMessage and to
        // custom texts alike.
        b.LoadFromBytes(a.SaveToBytes(), kFaultStreamVersion);
        EXPECT_EQ(b.FreezeMessage(), stored) << "'" << text << "'";
        EXPECT_EQ(b.Text(3), stored);
    }
}

TEST(FaultStream, RoundTripScramblesTextsAndPadsTheShorterFilterList)
{
    TFaultModuleOptions a("/x/prog", 0);
    a.SetFreezeMessage("PLAINMARKER");
    a.SetMaxLogEntries(3);
    a.SetReportFields(0x7FFFFF);
    a.ExceptionFilterNames().Assign({"EAbort", "ESerialPort"});
    a.ExceptionFilterMessages().Assign({"quiet"});
    const auto bytes = a.SaveToBytes();
    const std::string marker = "PLAINMARKER";
    // Finding no plain copy of the marker in the saved bytes shows that strings are stored
    // scrambled.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end());

    TFaultModuleOptions b("/x/prog", 0);
    EXPECT_EQ(b.LoadFromBytes(bytes, kFaultStreamVersion), bytes.size());
    EXPECT_EQ(b.FreezeMessage(), "PLAINMARKER");
    EXPECT_EQ(b.ExceptionFilterNames().Items(), (std::vector<std::string>{"EAbort", "ESerialPort"}));
    // On load, the shorter messages list is padded with empty strings up to the length of the
    // names list.
    EXPECT_EQ(b.ExceptionFilterMessages().Items(), (std::vector<std::string>{"quiet", ""}));
    // Restoring the one-item list gives b the same options as a, so identical bytes show that a
    // save reproduces a loaded stream exactly.
    b.ExceptionFilterMessages().Assign({"quiet"});
    EXPECT_EQ(b.SaveToBytes(), bytes);
}

TEST(FaultStream, StreamCutShortOrCorruptChangesNothing)
{
    for (const std::uint16_t v : {std::uint16_t{400}, kFaultStreamVersion}) {
        const auto bytes = OldStream(v).Build();
        // Every prefix shorter than the full stream, the empty one included, must throw.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            TFaultModuleOptions o("/x/prog", 0);
            o.SetSmtpHost("before");
            const auto before = o.SaveToBytes();
            EXPECT_THROW(o.LoadFromBytes(std::span(bytes).first(n), v), EReadError) << "V " << v << ", " << n << " bytes";
            // The unchanged save shows that a failed load applies nothing, not even the fields
            // read before the cut.
            EXPECT_EQ(o.SaveToBytes(), before);
        }
    }
    // A negative string length is corrupt, not empty.
    TFaultModuleOptions o("/x/prog", 0);
    auto bytes = o.SaveToBytes();
    auto negativeString = bytes;
    // In a current stream, FreezeMessage's length sits at offset 16: 5 header bytes, 3 bytes of
    // the 450 group, 2 bytes gated on >400, OwnDrawnDialog, FreezeDetection and a 4-byte timeout;
    // four 0xFF bytes read as a negative length.
    std::fill_n(negativeString.begin() + 16, 4, 0xFF); // FreezeMessage's length
    EXPECT_THROW(o.LoadFromBytes(negativeString, kFaultStreamVersion), EReadError);
}

} // namespace
} // namespace tv::crash
