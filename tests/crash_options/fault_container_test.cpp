// The container a module file carries: round trips, malformed containers read as none, writing
// it into a program's section and reading the appended form of earlier builds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "crash/options/elf_sections.h"
#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "crash/options/fault_stream.h"

namespace tv::crash {
namespace {

namespace fs = std::filesystem;

// Opens at the end so tellg gives the size for the buffer, then rewinds and reads everything. If
// the file cannot be opened the size is 0 and an empty vector comes back.
std::vector<std::uint8_t> ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Truncates first, so a shorter write leaves none of the old content behind.
void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives each test a fresh directory under the system temp path and deletes it with everything in
// it on destruction, so file names can repeat between tests.
class TempDir {
public:
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "tv_crash_options_XXXXXX").string();
        // mkdtemp rewrites the trailing X characters in place, which is why the template lives in
        // a mutable std::string whose buffer is passed.
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The debug blob holds both 0 and 255, so bytes at both ends of the range must survive compression
// and parsing unchanged.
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
    // Only the four leading magic bytes look like ELF. The 3000 filler bytes come from i * 7
    // wrapped to a byte by the cast, so the data is not a run of one value.
    std::vector<std::uint8_t> image = {0x7F, 'E', 'L', 'F'};
    for (int i = 0; i < 3000; ++i) image.push_back(static_cast<std::uint8_t>(i * 7));
    return image;
}

// Puts the serialized container after the image, the layout ParseFaultContainer finds by reading
// back from the end of the data.
std::vector<std::uint8_t> WithContainer(const TFaultContainer& c, bool compress)
{
    auto file = Image();
    const auto tail = BuildFaultContainer(c, compress);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

// A container appended in the form of earlier builds ends the file.
bool ParseAppended(const std::vector<std::uint8_t>& file)
{
    // Tests only whether the last four bytes equal the fixed trailer pattern, with at least 8
    // bytes so a length word could precede them. It never reads or checks the block itself.
    return file.size() >= 8 && file[file.size() - 4] == 0x10 && file[file.size() - 3] == 0xAB &&
           file[file.size() - 2] == 0x0F && file[file.size() - 1] == 0x00;
}

// An ASSERT failure here returns from this helper only, so the field comparisons are skipped but
// the calling test keeps running.
void ExpectSame(const std::optional<TFaultContainer>& got, const TFaultContainer& want)
{
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Version, want.Version);
    EXPECT_EQ(got->Options, want.Options);
    EXPECT_EQ(got->DebugInfo, want.DebugInfo);
}

// Covers the compressed and the plain form, and a container whose debug blob is empty.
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
    // The stream is written by hand in the older field order, since the current writer would
    // produce the newer layout.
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
    // A version-440 stream holds only the texts that predate 450, so the indices in this list are
    // skipped. The loader must then leave those at their defaults: index 8 reads "Modules" and 53
    // "SMTP.", while 7 reads the stored "old".
    for (int i = 0; i < kCustomTextCount; ++i) {
        const bool since450 = (i >= 8 && i <= 11) || (i >= 16 && i <= 18) || i == 23 || i == 37 || i == 45 ||
                              i == 47 || i == 48 || i > 52;
        if (!since450) w.WriteString("old");
    }
    TFaultContainer c;
    c.Version = 440;
    c.Options = w.Take();
    c.DebugInfo = {9, 9};

    // LoadModuleOptions takes a path, so each form is written to a real file first.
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

// Every variant must parse as no container. Loaded from a file, it must also leave the options at
// their defaults.
TEST(FaultContainer, MalformedContainersReadAsNone)
{
    const auto good = WithContainer(Sample(), true);
    const auto plain = WithContainer(Sample(), false);
    const std::size_t n = good.size();
    // Takes the vector by value, so each call returns a changed copy and good stays intact for
    // later cases. v is stored little-endian at the given offset.
    const auto setU32 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    // Reads the little-endian word at size - 8, the length field just before the four-byte magic
    // that ends the file.
    const auto blockLength = [](const std::vector<std::uint8_t>& b) {
        const std::size_t at = b.size() - 8;
        return static_cast<std::size_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
    };
    // The block starts at the total size minus the 8-byte trailer minus the block length. Later
    // cases treat block offset 6 as the stored inflated size and offset 10 as the start of the
    // payload.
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
    // Writes a size the test expects to disagree with the actual inflated length; a parser that
    // trusted the field instead of checking it would accept this.
    cases.emplace_back("inflated size mismatch", setU32(good, blockStart + 6, static_cast<std::uint32_t>(Sample().Options.size())));
    cases.emplace_back("inflated size too large", setU32(good, blockStart + 6, 0xFFFFFFF0u));
    {
        auto b = good;
        // Flips bits in a byte 20 bytes into the compressed payload.
        b[blockStart + 10 + 20] ^= 0x55; // inside the deflate data
        cases.emplace_back("corrupt zlib data", b);
    }
    {
        // Cut the file inside the compressed data and put a trailer for the shorter block.
        std::vector<std::uint8_t> b(good.begin(), good.end() - 8 - 10);
        // Drops the old 8-byte trailer and the last 10 block bytes, then writes a trailer whose
        // length is 10 smaller. The outer framing stays consistent and only the zlib stream ends
        // too soon.
        TStreamWriter t;
        t.WriteU32(static_cast<std::uint32_t>(blockLength(good) - 10));
        t.WriteU32(kFaultContainerMagic);
        b.insert(b.end(), t.Bytes().begin(), t.Bytes().end());
        cases.emplace_back("truncated zlib stream", b);
    }
    {
        // A plain container whose options stream ends early: the debug length no longer fits.
        auto b = plain;
        // Offset 16 into the plain payload is FreezeMessage's length word. 0x7FFFFFFF makes that
        // string read run far past the options stream.
        b = setU32(b, plainStart + 10 + 16, 0x7FFFFFFF); // FreezeMessage's length
        cases.emplace_back("options stream length past its end", b);
    }
    {
        auto b = plain;
        // The debug bytes end right before the 8-byte trailer, and their length word sits just in
        // front of them. Raising it by one makes the debug data reach into the trailer.
        const std::size_t debugLengthAt = plain.size() - 8 - Sample().DebugInfo.size() - 4;
        b = setU32(b, debugLengthAt, static_cast<std::uint32_t>(Sample().DebugInfo.size() + 1));
        cases.emplace_back("debug length past the end", b);
    }
    for (const auto& [what, bytes] : cases) {
        EXPECT_FALSE(ParseFaultContainer(bytes).has_value()) << what;
    }

    TempDir dir;
    // Every case reuses the path "m"; WriteAll truncates, so no bytes carry over from the previous
    // case.
    for (const auto& [what, bytes] : cases) {
        const auto file = dir.Path() / "m";
        WriteAll(file, bytes);
        TFaultModuleOptions o("m", 0);
        EXPECT_FALSE(LoadModuleOptions(o, file.string()).has_value()) << what;
        EXPECT_EQ(o.SmtpHost(), "") << what << ": the defaults stay";
    }
    // A missing path and a directory both read as no container rather than throwing.
    EXPECT_FALSE(ReadFaultContainer((dir.Path() / "missing").string()).has_value());
    EXPECT_FALSE(ReadFaultContainer(dir.Path().string()).has_value()) << "a folder";
}

// A linked program to write into: this test's own executable, which carries no container.
std::vector<std::uint8_t> Program()
{
    // /proc/self/exe is Linux procfs, so these tests need a Linux host and an ELF test binary.
    return ReadAll("/proc/self/exe");
}

// Builds the value from the highest byte down, so b[at] ends up as the low byte, which is
// little-endian order.
std::uint64_t U64At(const std::vector<std::uint8_t>& b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

TEST(FaultContainer, WriteGoesIntoASectionKeepingTheProgramAndMode)
{
    TempDir dir;
    const auto image = Program();
    // An empty string from ElfFileProblem means the image is accepted as a program.
    ASSERT_EQ(ElfFileProblem(image), "");
    ASSERT_FALSE(ParseFaultContainer(image).has_value());
    const auto file = dir.Path() / "prog";
    WriteAll(file, image);
    // A distinct mode, 0750, so the test can later confirm the rewrite keeps it.
    fs::permissions(file, fs::perms(0750));

    auto first = Sample();
    WriteFaultContainer(file.string(), first);
    const auto once = ReadAll(file);
    ExpectSame(ReadFaultContainer(file.string()), first);
    ExpectSame(ParseFaultContainer(once), first);
    const auto place = FindElfSection(once, kFaultSectionName);
    ASSERT_TRUE(place.has_value());
    // The container must land in a section of note type found by kFaultSectionName, not after the
    // program.
    EXPECT_EQ(place->type, kElfSectionNote);
    EXPECT_EQ(ElfFileProblem(once), "");
    // Everything before the section-name table, which goes to the end with the section header
    // table, keeps its bytes (the header only gets the table's new place and count), and nothing
    // is appended after the new table.
    const std::size_t oldTable = static_cast<std::size_t>(U64At(image, 0x28));
    // 0x28 is e_shoff, the section header table's offset. 0x3E is e_shstrndx, a 16-bit
    // little-endian index to the section-name table.
    const std::size_t namesIndex = image[0x3E] | (image[0x3F] << 8);
    // Section headers are 64 bytes each. Offset 0x18 within one is sh_offset, so this is the old
    // name table's file offset.
    const std::size_t oldNames = static_cast<std::size_t>(U64At(image, oldTable + namesIndex * 64 + 0x18));
    ASSERT_LT(oldNames, oldTable);
    // From the end of the 64-byte ELF header up to the old name table, every byte must be
    // unchanged.
    EXPECT_TRUE(std::equal(image.begin() + 0x40, image.begin() + static_cast<std::ptrdiff_t>(oldNames), once.begin() + 0x40));
    // The header's first 0x28 bytes, everything before e_shoff, must be unchanged too.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x28, once.begin()));
    EXPECT_FALSE(ParseAppended(once));

    auto second = first;
    second.DebugInfo = {42};
    WriteFaultContainer(file.string(), second);
    const auto replaced = ReadAll(file);
    // A second identical write must leave the file byte for byte as it was.
    WriteFaultContainer(file.string(), second);
    EXPECT_EQ(ReadAll(file), replaced) << "writing the same container again changes nothing";
    ExpectSame(ReadFaultContainer(file.string()), second);
    EXPECT_LT(replaced.size(), once.size() + 64) << "the old container is gone, not kept beside the new one";
    // Masking with perms::all compares only the permission bits.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0750));
    // Exactly one entry, the program itself, must remain, so any temporary used during the write
    // is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "no temporary left";

    // Through a symbolic link the program changes and the link stays.
    const auto link = dir.Path() / "link";
    // The write must follow the link to its target rather than replace the link with a regular
    // file.
    fs::create_symlink(file, link);
    WriteFaultContainer(link.string(), first);
    EXPECT_TRUE(fs::is_symlink(link));
    ExpectSame(ReadFaultContainer(file.string()), first);
}

// A program whose section-name table is empty (every section unnamed) still gets a section that
// reads back, and unnamed sections do not take its name.
TEST(FaultContainer, ProgramWithAnEmptySectionNameTable)
{
    auto image = Program();
    const std::size_t table = static_cast<std::size_t>(U64At(image, 0x28));
    const std::size_t namesIndex = image[0x3E] | (image[0x3F] << 8);
    // Offset 0x20 in a section header is sh_size. Zeroing it for the name table leaves the table
    // empty.
    for (std::size_t i = 0; i < 8; ++i) image[table + namesIndex * 64 + 0x20 + i] = 0; // sh_size
    // 0x3C is e_shnum, the section count, read as a 16-bit little-endian value.
    const std::size_t count = image[0x3C] | (image[0x3D] << 8);
    for (std::size_t section = 0; section < count; ++section) {
        // sh_name is the first 4 bytes of each header. Zero points every section at offset 0 of
        // the now-empty name table.
        for (std::size_t i = 0; i < 4; ++i) image[table + section * 64 + i] = 0; // sh_name
    }
    ASSERT_EQ(ElfFileProblem(image), "");
    TempDir dir;
    const auto file = dir.Path() / "prog";
    WriteAll(file, image);
    WriteFaultContainer(file.string(), Sample());
    ExpectSame(ReadFaultContainer(file.string()), Sample());
    const auto written = ReadAll(file);
    EXPECT_EQ(ElfFileProblem(written), "");
}

TEST(FaultContainer, ProgramsOfEarlierBuildsWithAnAppendedContainer)
{
    TempDir dir;
    const auto file = dir.Path() / "prog";
    auto old = Program();
    // Makes a program of the earlier layout: the container is appended after the ELF bytes instead
    // of living in a section.
    const auto tail = BuildFaultContainer(Sample(), true);
    old.insert(old.end(), tail.begin(), tail.end());
    WriteAll(file, old);
    ExpectSame(ReadFaultContainer(file.string()), Sample());

    // Rewritten, the appended container gives way to the section.
    auto second = Sample();
    second.DebugInfo = {7, 7};
    WriteFaultContainer(file.string(), second);
    const auto now = ReadAll(file);
    ExpectSame(ReadFaultContainer(file.string()), second);
    EXPECT_FALSE(ParseAppended(now));
    // The rewritten file must equal a fresh program given the same container, which shows the
    // appended tail was removed entirely.
    WriteAll(dir.Path() / "fresh", Program());
    WriteFaultContainer((dir.Path() / "fresh").string(), second);
    EXPECT_EQ(now, ReadAll(dir.Path() / "fresh"));

    // Bytes after the program that only look like a trailer are someone else's and stay.
    auto lookalike = Program();
    // Ends in the trailer pattern, but its length of 4 frames no valid container, so the writer
    // must treat these bytes as foreign data.
    const std::vector<std::uint8_t> foreign = {0x04, 0x00, 0x00, 0x00, 0x10, 0xAB, 0x0F, 0x00};
    lookalike.insert(lookalike.end(), foreign.begin(), foreign.end());
    WriteAll(file, lookalike);
    WriteFaultContainer(file.string(), second);
    const auto kept = ReadAll(file);
    // Compares from 0x40 on, past the ELF header that the write updates, to the end of the
    // lookalike, so the foreign tail must still be in place.
    EXPECT_TRUE(std::equal(lookalike.begin() + 0x40, lookalike.end(), kept.begin() + 0x40));
    ExpectSame(ReadFaultContainer(file.string()), second);
}

TEST(FaultContainer, OnlyWholeRegularProgramsAreWritten)
{
    TempDir dir;
    const auto program = Program();
    const auto put = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
        WriteAll(dir.Path() / name, bytes);
        return dir.Path() / name;
    };
    auto noSections = program;
    // Zeroes e_shnum and e_shstrndx, leaving no section headers to use.
    for (std::size_t i = 0x3C; i < 0x40; ++i) noSections[i] = 0; // e_shnum, e_shstrndx
    auto object = program;
    // Offset 0x10 is e_type; 1 marks a relocatable object, not an executable.
    object[0x10] = 1; // ET_REL
    auto bigEndian = program;
    // Offset 5 is EI_DATA; 2 selects big-endian byte order.
    bigEndian[5] = 2;
    // Each case pairs a path with a fragment that the ENotAProgram message must contain.
    const struct {
        const char* what;
        fs::path path;
        const char* mention;
    } cases[] = {
        {"text file", put("text", {'h', 'e', 'l', 'l', 'o', '\n'}), "not an ELF file"},
        {"empty file", put("empty", {}), "not an ELF file"},
        {"ELF magic and junk", put("fake", Image()), "ELF"},
        {"cut in its header", put("head", std::vector<std::uint8_t>(program.begin(), program.begin() + 40)), "not an ELF file"},
        {"cut short", put("half", std::vector<std::uint8_t>(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(program.size() / 2))), "cut short"},
        {"one byte short", put("short", std::vector<std::uint8_t>(program.begin(), program.end() - 1)), "cut short"},
        {"no section headers", put("nosect", noSections), "without section headers"},
        {"object file", put("object", object), "not a program"},
        {"big-endian", put("big", bigEndian), "64-bit little-endian"},
        {"directory", dir.Path(), "a directory"},
        {"character device", "/dev/null", "a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // stat before and after must match in mode and device id, and regular files must keep
        // their bytes, so a refused write touches nothing.
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        const auto bytes = fs::is_regular_file(c.path) ? ReadAll(c.path) : std::vector<std::uint8_t>{};
        try {
            WriteFaultContainer(c.path.string(), Sample());
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "written";
        } catch (const ENotAProgram& e) {
            EXPECT_NE(e.Message().find(c.mention), std::string::npos) << e.Message();
        }
        // CheckProgramFile must refuse the same inputs that WriteFaultContainer refuses.
        EXPECT_THROW(CheckProgramFile(c.path.string()), ENotAProgram);
        EXPECT_FALSE(ReadFaultContainer(c.path.string()).has_value());
        struct stat after {};
        ASSERT_EQ(::stat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        if (fs::is_regular_file(c.path)) {
            EXPECT_EQ(ReadAll(c.path), bytes);
        }
    }
    // A FIFO is refused without waiting for a writer.
    const auto fifo = dir.Path() / "fifo";
    // Opening a FIFO to write blocks until a reader appears. The test expects a refusal without
    // that wait and the FIFO left in place.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(WriteFaultContainer(fifo.string(), Sample()), ENotAProgram);
    EXPECT_FALSE(ReadFaultContainer(fifo.string()).has_value());
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_NO_THROW(CheckProgramFile("/proc/self/exe"));
}

TEST(FaultContainer, WriteFailuresRaiseAndLeaveTheFile)
{
    TempDir dir;
    try {
        // A missing file raises EInOutError rather than ENotAProgram, and the message names the
        // path.
        WriteFaultContainer((dir.Path() / "missing").string(), Sample());
        FAIL() << "no exception";
    } catch (const tv::EInOutError& e) {
        EXPECT_NE(e.Message().find("missing"), std::string::npos) << e.Message();
    }
    // Root ignores directory write permission, so the read-only case runs only for other users.
    if (::geteuid() != 0) {
        const auto sub = dir.Path() / "ro";
        fs::create_directory(sub);
        const auto file = sub / "prog";
        WriteAll(file, Program());
        // 0500 removes write permission on the directory, so nothing new can be created beside the
        // program. The write must fail and leave the original bytes.
        fs::permissions(sub, fs::perms(0500));
        EXPECT_THROW(WriteFaultContainer(file.string(), Sample()), tv::EInOutError);
        // Restored so TempDir can delete the directory.
        fs::permissions(sub, fs::perms(0700));
        EXPECT_EQ(ReadAll(file), Program());
    }
}

} // namespace
} // namespace tv::crash
