// The INI reader/writer against real files in a temporary folder.
#include "platform/cp1251.h"
#include "platform/private_profile.h"

#include "ini_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tv::platform::EIniFileException;
using tv::platform::IniDocument;
using tv::platform::ParseProfileInt;
using tv::platform::PrivateProfile;

using tv::test::ReadBytes;
using tv::test::TempDir;
using tv::test::WriteBytes;

// Decimal and 0x or 0X hex with blanks around them are accepted; a 32-bit unsigned value wraps
// into int32, so 4294967295 gives -1 and 2147483648 gives INT32_MIN. Anything empty, partly
// numeric, split by a blank, a lone sign, or beyond 32 bits gives nullopt.
TEST(ProfileInt, FollowsTheReadersIntegerRule) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"18", 18},         {"  18 ", 18},           {"0x12", 18},          {"0X1f", 31},
        {"300", 300},       {"-1", -1},              {"+7", 7},             {"0xFFFFFFFF", -1},
        {"4294967295", -1}, {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN},
        {"0", 0},           {"", std::nullopt},      {"abc", std::nullopt}, {"12abc", std::nullopt},
        {"0x", std::nullopt}, {"0xG1", std::nullopt}, {"1 2", std::nullopt}, {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt}, {"-2147483649", std::nullopt}, {"-", std::nullopt}, {"$12", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseProfileInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(IniDocument, LooksUpSectionsAndKeysWithoutRegardToCase) {
    // Section names, keys and values are trimmed and the quotes around a value are removed. The
    // later duplicate [KDGcfg] is not consulted, so Size reads 0x12, not 99.
    const IniDocument doc("; comment\r\n[Other]\r\nSize=5\r\n[ kdgCFG ]\r\n  size =  0x12  \r\nData=\"ab\"\r\n"
                          "Empty=\r\n[KDGcfg]\r\nSize=99\r\n");
    EXPECT_EQ(doc.Value("KDGcfg", "SIZE"), "0x12");
    EXPECT_EQ(doc.Value("kdgcfg", "data"), "ab");
    EXPECT_EQ(doc.Value("KDGcfg", "Empty"), "");
    EXPECT_EQ(doc.Value("KDGcfg", "IDpos"), std::nullopt);
    EXPECT_EQ(doc.Value("Missing", "Size"), std::nullopt);
    EXPECT_EQ(doc.Value("Other", "Size"), "5");
    // Each section is listed once, with the spelling of its first occurrence.
    EXPECT_EQ(doc.Sections(), (std::vector<std::string>{"Other", "kdgCFG"}));
    // Keys keep their spelling from the file, and the duplicate section's Size is not added as a
    // fourth key.
    EXPECT_EQ(doc.Keys("KDGCFG"), (std::vector<std::string>{"size", "Data", "Empty"}));
}

TEST(IniDocument, ChangesOnlyTheWrittenLine) {
    // LF line ends, a comment, a blank line between sections and a last line without an end.
    IniDocument doc("top=1\n[A]\nx=1\n; note\ny = 2\n\n[B]\nz=3");
    // The existing "y = 2" line becomes "y=20", keeping the key's own spelling "y".
    doc.SetValue("a", "Y", "20");
    // A new key goes after the section's last key line and before the blank line; a new section
    // goes at the end with its keys in call order.
    doc.SetValue("A", "w", "new");
    doc.SetValue("C", "k2", "v2");
    doc.SetValue("C", "k1", "v1");
    // LF line ends are kept, and the unterminated last line gains one.
    EXPECT_EQ(doc.Text(), "top=1\n[A]\nx=1\n; note\ny=20\nw=new\n\n[B]\nz=3\n[C]\nk2=v2\nk1=v1\n");
    // DeleteKey ignores case and reports false once the key is gone.
    EXPECT_TRUE(doc.DeleteKey("A", "X"));
    EXPECT_FALSE(doc.DeleteKey("A", "x"));
    // Erasing B removes its header and key; the blank line before it stays with section A.
    EXPECT_TRUE(doc.EraseSection("b"));
    EXPECT_FALSE(doc.EraseSection("B"));
    EXPECT_EQ(doc.Text(), "top=1\n[A]\n; note\ny=20\nw=new\n\n[C]\nk2=v2\nk1=v1\n");
}

// A newline in a value, "=" in a key, "]" in a section name and an empty key are refused, and a
// refused call leaves nothing behind, not even its section.
TEST(IniDocument, RefusesNamesAndValuesThatWouldBreakTheFile) {
    IniDocument doc;
    EXPECT_THROW(doc.SetValue("S", "k", "a\nb"), EIniFileException);
    EXPECT_THROW(doc.SetValue("S", "a=b", "v"), EIniFileException);
    EXPECT_THROW(doc.SetValue("S]", "k", "v"), EIniFileException);
    EXPECT_THROW(doc.SetValue("S", "", "v"), EIniFileException);
    EXPECT_EQ(doc.Text(), "");
}

// Reads of a missing file give the caller's defaults and create nothing.
TEST(PrivateProfile, MissingFileReadsDefaultsAndFirstWriteCreatesIt) {
    TempDir dir;
    PrivateProfile ini((dir / "prog.ini").string());
    EXPECT_EQ(ini.ReadString("KDGcfg", "Data", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("KDGcfg", "Size", 18), 18);
    EXPECT_FALSE(fs::exists(dir / "prog.ini"));

    // The first write creates the file with CRLF line ends.
    ini.WriteString("KDGcfg", "Data", "1361");
    // Each write is on disk before the call returns.
    EXPECT_EQ(ReadBytes(dir / "prog.ini"), "[KDGcfg]\r\nData=1361\r\n");
    ini.WriteInteger("KDGcfg", "Size", 2);
    ini.WriteInteger("KDGcfg", "IDpos", 11);
    EXPECT_EQ(ReadBytes(dir / "prog.ini"), "[KDGcfg]\r\nData=1361\r\nSize=2\r\nIDpos=11\r\n");
}

TEST(PrivateProfile, KeepsOtherSectionsKeysAndCommentsInPlace) {
    TempDir dir;
    const auto path = dir / "prog.ini";
    // Hand-written spellings, a comment and unknown keys must survive the writes below.
    WriteBytes(path, "[Window]\r\nLeft=10\r\n\r\n[kdgcfg]\r\n; edited by hand\r\nIDPOS=3\r\nExtra=x\r\n\r\n[Tail]\r\nA=1\r\n");
    PrivateProfile ini(path.string());
    ini.WriteString("KDGcfg", "Data", "00");
    ini.WriteInteger("KDGcfg", "Size", 1);
    ini.WriteInteger("KDGcfg", "IDpos", 0);
    // IDPOS is rewritten in place with its own spelling, and the new keys follow Extra, before the
    // blank line.
    EXPECT_EQ(ReadBytes(path), "[Window]\r\nLeft=10\r\n\r\n[kdgcfg]\r\n; edited by hand\r\nIDPOS=0\r\nExtra=x\r\n"
                               "Data=00\r\nSize=1\r\n\r\n[Tail]\r\nA=1\r\n");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Window", "kdgcfg", "Tail"}));
}

TEST(PrivateProfile, StoresWindows1251OnDisk) {
    TempDir dir;
    const auto path = dir / "prog.ini";
    PrivateProfile ini(path.string());
    // Strings are UTF-8 in memory and Windows-1251 on disk, and a read converts them back.
    ini.WriteString("Раздел", "Ключ", "Значение ёЁ");
    EXPECT_EQ(ReadBytes(path), tv::platform::Utf8ToCp1251("[Раздел]\r\nКлюч=Значение ёЁ\r\n"));
    EXPECT_EQ(ini.ReadString("Раздел", "Ключ", ""), "Значение ёЁ");
}

TEST(PrivateProfile, FailedWriteRaisesUnableToWriteAndKeepsTheFile) {
    TempDir dir;
    // A folder where the file should be: neither a rename nor an in-place write can succeed.
    fs::create_directory(dir / "taken.ini");
    PrivateProfile blocked((dir / "taken.ini").string());
    try {
        blocked.WriteString("S", "k", "v");
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + (dir / "taken.ini").string());
    }
    // A missing folder.
    PrivateProfile nowhere((dir / "no" / "such.ini").string());
    EXPECT_THROW(nowhere.WriteInteger("S", "k", 1), EIniFileException);
    EXPECT_THROW(nowhere.WriteInteger("S", "k", 1), tv::Exception);

    // A read-only file keeps its content even though its folder would take a rename (root
    // bypasses the mode, so only check what the mode allows).
    const auto path = dir / "ro.ini";
    WriteBytes(path, "[S]\r\nk=old\r\n");
    // Only the owner's read bit remains.
    fs::permissions(path, fs::perms::owner_read);
    PrivateProfile readOnly(path.string());
    // Root can write whatever the mode says, so the expected outcome follows what access()
    // reports.
    if (::access(path.c_str(), W_OK) != 0) {
        EXPECT_THROW(readOnly.WriteString("S", "k", "new"), EIniFileException);
        EXPECT_EQ(ReadBytes(path), "[S]\r\nk=old\r\n");
    } else {
        readOnly.WriteString("S", "k", "new");
        EXPECT_EQ(ReadBytes(path), "[S]\r\nk=new\r\n");
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mode must be restored after a rewrite, whichever way the file is rewritten.
        EXPECT_EQ(info.st_mode & 0777, 0400u) << "the rewrite keeps the file's mode";
    }
}

TEST(PrivateProfile, WritesThroughALinkAndKeepsItALink) {
    TempDir dir;
    WriteBytes(dir / "real.ini", "[S]\nk=1\n");
    fs::create_symlink(dir / "real.ini", dir / "link.ini");
    // Writing through the link changes the target's content, keeps its LF line ends, and leaves
    // the link a link.
    PrivateProfile ini((dir / "link.ini").string());
    ini.WriteInteger("S", "k", 2);
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
    EXPECT_EQ(ReadBytes(dir / "real.ini"), "[S]\nk=2\n");
}

// Each pair is checked in both directions: Cyrillic letters, Ё and ё, №, the euro sign,
// punctuation, the no-break space and ASCII.
TEST(Cp1251, ConvertsBothWaysWithTheExactTable) {
    const struct {
        const char* utf8;
        const char* cp1251;
    } cases[] = {
        {"ABC xyz 09", "ABC xyz 09"},
        {"АЯая", "\xC0\xDF\xE0\xFF"},
        {"Ёё№€‚…", "\xA8\xB8\xB9\x88\x82\x85"},
        {"Ђђ\u00A0§«»", "\x80\x90\xA0\xA7\xAB\xBB"},
        {"дБм", "\xE4\xC1\xEC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tv::platform::Utf8ToCp1251(c.utf8), c.cp1251) << c.utf8;
        EXPECT_EQ(tv::platform::Cp1251ToUtf8(c.cp1251), c.utf8) << c.utf8;
    }
    // Every byte survives the round trip.
    std::string all;
    // All 256 byte values, NUL and control bytes included, must come back unchanged after going to
    // UTF-8 and back.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(tv::platform::Utf8ToCp1251(tv::platform::Cp1251ToUtf8(all)), all);
}

// Characters the code page lacks, and malformed UTF-8, become "?". An overlong form or a surrogate
// gives one "?" for the whole sequence, while each stray or never-valid byte gives its own.
TEST(Cp1251, UnmappableAndMalformedBecomeQuestionMarks) {
    const struct {
        std::string utf8;
        std::string cp1251;
    } cases[] = {
        {"é", "?"},                       // Latin letter outside the code page
        {"日本", "??"},                   // three-byte characters
        {"a\xF0\x9F\x98\x80z", "a?z"},    // four-byte character
        {"a\xC3", "a?"},                  // truncated at the end
        {"\xC3(", "?("},                  // truncated before ASCII
        {"\xC0\xAF", "?"},                // overlong "/"
        {"\xED\xA0\x80", "?"},            // surrogate
        {"\xFF\xFE", "??"},               // never valid
        {"\x80", "?"},                    // stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(tv::platform::Utf8ToCp1251(c.utf8), c.cp1251);
}
