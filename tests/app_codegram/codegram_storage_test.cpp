// The codegram template's INI storage against real files in a temporary folder.
#include "app/codegram/codegram_storage.h"
#include "platform/private_profile.h"

#include "ini_test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using tv::app::CodegramIniPath;
using tv::app::CodegramText;
using tv::app::LoadCodegram;
using tv::app::StoreCodegram;
using tv::link::CodegramTemplate;

namespace {

using tv::test::ReadBytes;
using tv::test::TempDir;
using tv::test::WriteBytes;

std::vector<int> Bytes(const CodegramTemplate& t) {
    return std::vector<int>(t.Data.begin(), t.Data.begin() + t.Size);
}

const std::vector<int> kDefaultBytes = {0x13, 0x61, 0x88, 0xFF, 0x07, 0x20, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

} // namespace

TEST(CodegramStorage, NoFileGivesTheDefaultsAndStoreCreatesTheKeysInOrder) {
    TempDir dir;
    const auto path = (dir / "tazlin_veda.ini").string();
    const auto t = LoadCodegram(path);
    EXPECT_EQ(t.Size, 18);
    EXPECT_EQ(t.IDpos, 11);
    EXPECT_EQ(Bytes(t), kDefaultBytes);
    EXPECT_FALSE(fs::exists(path)) << "loading writes nothing";

    StoreCodegram(t, path);
    EXPECT_EQ(ReadBytes(path), "[KDGcfg]\r\nData=136188FF0720FFFFFFFF0100000000000000\r\nSize=18\r\nIDpos=11\r\n");
}

TEST(CodegramStorage, LoadsTheIniValuesByTheIntegerAndHexPairRules) {
    const struct {
        const char* name;
        const char* section;
        int size;
        int idPos;
        std::vector<int> bytes;
    } cases[] = {
        {"lower-case hex halves read as 0", "Size=4\r\nIDpos=0\r\nData=ab1fAB1F", 4, 0, {0x00, 0x10, 0xAB, 0x1F}},
        {"short Data: missing bytes are 00", "Size=4\r\nData=136", 4, 11, {0x13, 0x60, 0x00, 0x00}},
        {"long Data: the surplus is ignored", "Size=2\r\nData=13618899", 2, 11, {0x13, 0x61}},
        {"blank and other characters give 0", "Size=3\r\nData=1 G2ZZ", 3, 11, {0x10, 0x02, 0x00}},
        {"present but empty Data is not the default", "Size=2\r\nData=", 2, 11, {0x00, 0x00}},
        {"Size 0x12 reads as 18", "Size=0x12", 18, 11, kDefaultBytes},
        {"Size abc reads as the default", "Size=abc", 18, 11, kDefaultBytes},
        {"empty Size reads as the default", "Size=", 18, 11, kDefaultBytes},
        {"Size 300 keeps its low 8 bits, 44", "Size=300\r\nData=", 44, 11, std::vector<int>(44, 0)},
        {"Size above 60 is clipped to 60", "Size=100\r\nData=", 60, 11, std::vector<int>(60, 0)},
        {"IDpos -1 keeps its low 8 bits, 255", "IDpos=-1", 18, 255, kDefaultBytes},
        {"IDpos 0X0C is hexadecimal", "IDpos=0X0C", 18, 12, kDefaultBytes},
        {"names match without regard to case", "SIZE=1\r\nidpos=2\r\ndata=7F", 1, 2, {0x7F}},
        // The file's characters are single Windows-1251 bytes: a letter above 127 is one position.
        {"a Cyrillic letter is one character", "Size=3\r\nData=\xC6" "F1234", 3, 11, {0x0F, 0x12, 0x34}},
        {"an undefined byte is one character", "Size=2\r\nData=\x98" "1\xFF" "2", 2, 11, {0x01, 0x02}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "p.ini";
        WriteBytes(path, std::string("[Other]\r\nSize=7\r\n[kdgcfg]\r\n") + c.section + "\r\n");
        const auto t = LoadCodegram(path.string());
        EXPECT_EQ(t.Size, c.size) << c.name;
        EXPECT_EQ(t.IDpos, c.idPos) << c.name;
        EXPECT_EQ(Bytes(t), c.bytes) << c.name;
    }
}

TEST(CodegramStorage, StoreRewritesOnlyItsKeysAndDropsSurplusData) {
    TempDir dir;
    const auto path = dir / "p.ini";
    WriteBytes(path, "[Before]\r\nA=1\r\n\r\n[KDGcfg]\r\nIDpos=3\r\nSize=2\r\nData=1361889900\r\nNote=kept\r\n\r\n"
                     "[After]\r\nB=2\r\n");
    auto t = LoadCodegram(path.string());
    StoreCodegram(t, path.string());
    EXPECT_EQ(ReadBytes(path), "[Before]\r\nA=1\r\n\r\n[KDGcfg]\r\nIDpos=3\r\nSize=2\r\nData=1361\r\nNote=kept\r\n\r\n"
                               "[After]\r\nB=2\r\n");

    // Size 0 stores an empty Data; the bytes stay in the template.
    t.Size = 0;
    StoreCodegram(t, path.string());
    EXPECT_EQ(tv::platform::PrivateProfile(path.string()).ReadValue("KDGcfg", "Data"), "");
    EXPECT_EQ(t.Data[0], 0x13);
}

TEST(CodegramStorage, RoundTripsEveryByteValueInUpperCase) {
    TempDir dir;
    CodegramTemplate t;
    t.Size = 60;
    t.IDpos = 56;
    for (int i = 0; i < 60; ++i)
        t.Data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 17 + 3);
    StoreCodegram(t, (dir / "p.ini").string());
    const auto back = LoadCodegram((dir / "p.ini").string());
    EXPECT_EQ(Bytes(back), Bytes(t));
    EXPECT_EQ(back.IDpos, 56);
    EXPECT_EQ(CodegramText(back).substr(0, 8), "03142536");
    EXPECT_EQ(CodegramText(back).find_first_of("abcdef"), std::string::npos);
}

TEST(CodegramStorage, FailedStoreRaisesUnableToWrite) {
    TempDir dir;
    fs::create_directory(dir / "p.ini");
    try {
        StoreCodegram(tv::link::DefaultCodegramTemplate(), (dir / "p.ini").string());
        FAIL() << "no exception";
    } catch (const tv::platform::EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + (dir / "p.ini").string());
    }
}

TEST(CodegramStorage, IniPathLiesBesideTheProgramOrInTheConfigFolder) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "config");
    const auto program = (dir / "bin" / "tazlin_veda").string();
    const auto config = (dir / "config").string();
    EXPECT_EQ(CodegramIniPath(program, config), program + ".ini");

    // A folder that does not exist takes no file: the user's configuration folder instead.
    const auto missing = (dir / "gone" / "tazlin_veda").string();
    EXPECT_EQ(CodegramIniPath(missing, config), (dir / "config" / "tazlin_veda.ini").string());

    // A read-only folder (only where the mode binds: root bypasses it).
    fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    if (::access((dir / "bin").c_str(), W_OK) != 0) {
        EXPECT_EQ(CodegramIniPath(program, config), (dir / "config" / "tazlin_veda.ini").string());
        // An existing writable INI file in it is still used.
        fs::permissions(dir / "bin", fs::perms::owner_all);
        WriteBytes(program + ".ini", "");
        fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(CodegramIniPath(program, config), program + ".ini");
    }
    fs::permissions(dir / "bin", fs::perms::owner_all);
}
