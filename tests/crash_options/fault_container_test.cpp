// The container at the end of a module file: round trips, malformed containers read as none,
// and replacing a container in a file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "crash/options/fault_stream.h"

namespace tv::crash {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir {
public:
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "tv_crash_options_XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

TFaultContainer Sample()
{
    TFaultModuleOptions o("/x/prog", 0);
    o.SetSmtpHost("smtp.example.org");
    o.SetText(12, "&Fine");
    return MakeFaultContainer(o, {1, 2, 3, 4, 5, 0, 255});
}

// A module image in front of the container.
std::vector<std::uint8_t> Image()
{
    std::vector<std::uint8_t> image = {0x7F, 'E', 'L', 'F'};
    for (int i = 0; i < 3000; ++i) image.push_back(static_cast<std::uint8_t>(i * 7));
    return image;
}

std::vector<std::uint8_t> WithContainer(const TFaultContainer& c, bool compress)
{
    auto file = Image();
    const auto tail = BuildFaultContainer(c, compress);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

void ExpectSame(const std::optional<TFaultContainer>& got, const TFaultContainer& want)
{
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Version, want.Version);
    EXPECT_EQ(got->Options, want.Options);
    EXPECT_EQ(got->DebugInfo, want.DebugInfo);
}

TEST(FaultContainer, RoundTripCompressedAndPlain)
{
    const auto c = Sample();
    for (const bool compress : {true, false}) {
        ExpectSame(ParseFaultContainer(WithContainer(c, compress)), c);
    }
    TFaultContainer empty = Sample();
    empty.DebugInfo.clear();
    ExpectSame(ParseFaultContainer(WithContainer(empty, true)), empty);
}

TEST(FaultContainer, OlderVersionsLoadByTheirRules)
{
    // A version-440 stream: ShowDialog stored inverted, SendMode 1 with an SMTP host becomes 2.
    TFaultModuleOptions current("/x/prog", 0);
    TStreamWriter w;
    for (const int b : {1, 1, 0, 0, 0, 1, 0, 1}) w.WriteU8(static_cast<std::uint8_t>(b)); // .. OwnDrawnDialog
    w.WriteU8(0);               // FreezeDetection
    w.WriteI32(30);             // FreezeTimeout
    w.WriteString("frozen");
    w.WriteString("smtp.example.org");
    w.WriteString("");          // SmtpUser
    w.WriteString("");          // SmtpPassword
    w.WriteU8(1);               // TerminateAction
    w.WriteU8(1);               // ShowTerminateButton
    w.WriteI32(0);              // MaxLogEntries
    w.WriteI32(3);
    w.WriteString("");
    w.WriteString("");
    w.WriteU8(1);               // SendMode
    w.WriteU32(0xFFFFFFFF);
    w.WriteU8(0);               // the wider set's extra byte
    w.WriteString("");
    w.WriteI32(0);
    w.WriteString("");
    for (int i = 0; i < kCustomTextCount; ++i) {
        const bool since450 = (i >= 8 && i <= 11) || (i >= 16 && i <= 18) || i == 23 || i == 37 || i == 45 ||
                              i == 47 || i == 48 || i > 52;
        if (!since450) w.WriteString("old");
    }
    TFaultContainer c;
    c.Version = 440;
    c.Options = w.Take();
    c.DebugInfo = {9, 9};

    TempDir dir;
    for (const bool compress : {true, false}) {
        const auto file = dir.Path() / (compress ? "z" : "plain");
        WriteAll(file, WithContainer(c, compress));
        TFaultModuleOptions o(file.string(), 0);
        const auto read = LoadModuleOptions(o, file.string());
        ExpectSame(read, c);
        EXPECT_TRUE(o.ShowDialog());
        EXPECT_EQ(o.SendMode(), smSmtpServer);
        EXPECT_EQ(o.MaxLogEntries(), 1) << "a stored 0 loads as 1";
        EXPECT_EQ(o.Text(8), "Modules");
        EXPECT_EQ(o.Text(53), "SMTP.");
        EXPECT_EQ(o.Text(7), "old");
    }
}

TEST(FaultContainer, MalformedContainersReadAsNone)
{
    const auto good = WithContainer(Sample(), true);
    const auto plain = WithContainer(Sample(), false);
    const std::size_t n = good.size();
    const auto setU32 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    const auto blockLength = [](const std::vector<std::uint8_t>& b) {
        const std::size_t at = b.size() - 8;
        return static_cast<std::size_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
    };
    const std::size_t blockStart = n - 8 - blockLength(good);
    const std::size_t plainStart = plain.size() - 8 - blockLength(plain);

    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases;
    cases.emplace_back("empty file", std::vector<std::uint8_t>{});
    cases.emplace_back("shorter than a trailer", std::vector<std::uint8_t>{0x10, 0xAB, 0x0F});
    cases.emplace_back("no container", Image());
    cases.emplace_back("wrong magic", setU32(good, n - 4, 0x000FAB11));
    cases.emplace_back("length past the file's start", setU32(good, n - 8, static_cast<std::uint32_t>(n)));
    cases.emplace_back("length 0xFFFFFFFF", setU32(good, n - 8, 0xFFFFFFFFu));
    cases.emplace_back("length below a block header", setU32(good, n - 8, 9));
    cases.emplace_back("inflated size mismatch", setU32(good, blockStart + 6, static_cast<std::uint32_t>(Sample().Options.size())));
    cases.emplace_back("inflated size too large", setU32(good, blockStart + 6, 0xFFFFFFF0u));
    {
        auto b = good;
        b[blockStart + 10 + 20] ^= 0x55; // inside the deflate data
        cases.emplace_back("corrupt zlib data", b);
    }
    {
        // Cut the file inside the compressed data and put a trailer for the shorter block.
        std::vector<std::uint8_t> b(good.begin(), good.end() - 8 - 10);
        TStreamWriter t;
        t.WriteU32(static_cast<std::uint32_t>(blockLength(good) - 10));
        t.WriteU32(kFaultContainerMagic);
        b.insert(b.end(), t.Bytes().begin(), t.Bytes().end());
        cases.emplace_back("truncated zlib stream", b);
    }
    {
        // A plain container whose options stream ends early: the debug length no longer fits.
        auto b = plain;
        b = setU32(b, plainStart + 10 + 16, 0x7FFFFFFF); // FreezeMessage's length
        cases.emplace_back("options stream length past its end", b);
    }
    {
        auto b = plain;
        const std::size_t debugLengthAt = plain.size() - 8 - Sample().DebugInfo.size() - 4;
        b = setU32(b, debugLengthAt, static_cast<std::uint32_t>(Sample().DebugInfo.size() + 1));
        cases.emplace_back("debug length past the end", b);
    }
    for (const auto& [what, bytes] : cases) {
        EXPECT_FALSE(ParseFaultContainer(bytes).has_value()) << what;
    }

    TempDir dir;
    for (const auto& [what, bytes] : cases) {
        const auto file = dir.Path() / "m";
        WriteAll(file, bytes);
        TFaultModuleOptions o("m", 0);
        EXPECT_FALSE(LoadModuleOptions(o, file.string()).has_value()) << what;
        EXPECT_EQ(o.SmtpHost(), "") << what << ": the defaults stay";
    }
    EXPECT_FALSE(ReadFaultContainer((dir.Path() / "missing").string()).has_value());
    EXPECT_FALSE(ReadFaultContainer(dir.Path().string()).has_value()) << "a folder";
}

TEST(FaultContainer, WriteAppendsAndReplacesKeepingTheImageAndMode)
{
    TempDir dir;
    const auto image = Image();
    const auto file = dir.Path() / "prog";
    WriteAll(file, image);
    fs::permissions(file, fs::perms(0750));

    auto first = Sample();
    WriteFaultContainer(file.string(), first);
    const auto once = ReadAll(file);
    ExpectSame(ReadFaultContainer(file.string()), first);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), once.begin()));

    auto second = first;
    second.DebugInfo = {42};
    WriteFaultContainer(file.string(), second);
    WriteFaultContainer(file.string(), second);
    const auto twice = ReadAll(file);
    ExpectSame(ReadFaultContainer(file.string()), second);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), twice.begin()));
    EXPECT_EQ(twice.size(), image.size() + BuildFaultContainer(second).size()) << "the old container is gone";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "no temporary left";

    // Through a symbolic link the program changes and the link stays.
    const auto link = dir.Path() / "link";
    fs::create_symlink(file, link);
    WriteFaultContainer(link.string(), first);
    EXPECT_TRUE(fs::is_symlink(link));
    ExpectSame(ReadFaultContainer(file.string()), first);

    // Bytes that only look like a trailer are part of the image and stay.
    auto lookalike = image;
    for (const std::uint8_t b : {0x04, 0x00, 0x00, 0x00, 0x10, 0xAB, 0x0F, 0x00}) lookalike.push_back(b);
    WriteAll(file, lookalike);
    WriteFaultContainer(file.string(), first);
    const auto kept = ReadAll(file);
    EXPECT_TRUE(std::equal(lookalike.begin(), lookalike.end(), kept.begin()));
    ExpectSame(ReadFaultContainer(file.string()), first);
}

TEST(FaultContainer, WriteFailuresRaiseAndLeaveTheFile)
{
    TempDir dir;
    try {
        WriteFaultContainer((dir.Path() / "missing").string(), Sample());
        FAIL() << "no exception";
    } catch (const tv::EInOutError& e) {
        EXPECT_NE(e.Message().find("missing"), std::string::npos) << e.Message();
    }
    if (::geteuid() != 0) {
        const auto sub = dir.Path() / "ro";
        fs::create_directory(sub);
        const auto file = sub / "prog";
        WriteAll(file, Image());
        fs::permissions(sub, fs::perms(0500));
        EXPECT_THROW(WriteFaultContainer(file.string(), Sample()), tv::EInOutError);
        fs::permissions(sub, fs::perms(0700));
        EXPECT_EQ(ReadAll(file), Image());
    }
}

} // namespace
} // namespace tv::crash
