// The codegram template's INI storage against real files in a temporary folder.
#include "app/codegram/codegram_storage.h"
#include "platform/private_profile.h"

#include "ini_test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using tv::app::CodegramText;
using tv::app::LoadCodegram;
using tv::app::StoreCodegram;
using tv::link::CodegramTemplate;

namespace {

using tv::test::ReadBytes;
using tv::test::TempDir;
using tv::test::WriteBytes;

// Copies only the first Size bytes of Data, so bytes past Size never affect a comparison; ints
// make gtest print failures as numbers rather than characters.
std::vector<int> Bytes(const CodegramTemplate& t) {
    return std::vector<int>(t.Data.begin(), t.Data.begin() + t.Size);
}

// The 18 bytes LoadCodegram gives whenever the file has no Data key; the table cases below expect
// them too when only Size or IDpos comes from the file.
const std::vector<int> kDefaultBytes = {0x13, 0x61, 0x88, 0xFF, 0x07, 0x20, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

} // namespace

// A missing file yields Size 18 and IDpos 11 without being created; the first store then writes
// the section with CRLF line ends and the keys in the order Data, Size, IDpos.
TEST(CodegramStorage, NoFileGivesTheDefaultsAndStoreCreatesTheKeysInOrder) {
    TempDir dir;
    const auto path = (dir / "tazlin_veda.ini").string();
    const auto t = LoadCodegram(path);
    EXPECT_EQ(t.Size, 18);
    EXPECT_EQ(t.IDpos, 11);
    EXPECT_EQ(Bytes(t), kDefaultBytes);
    EXPECT_FALSE(fs::exists(path)) << "loading writes nothing";

    StoreCodegram(t, path);
    // Data holds two upper-case hex digits per byte, so 18 bytes become 36 characters.
    EXPECT_EQ(ReadBytes(path), "[KDGcfg]\r\nData=136188FF0720FFFFFFFF0100000000000000\r\nSize=18\r\nIDpos=11\r\n");
}

TEST(CodegramStorage, LoadsTheIniValuesByTheIntegerAndHexPairRules) {
    // Each digit of a pair is read on its own and only 0-9 and A-F count. So "ab1fAB1F" gives 00,
    // 10, AB and 1F, and a digit beyond the text counts as 0. Size and IDpos keep their low 8
    // bits, and Size is then clipped to 60: 300 & 0xFF = 44, which stays, while 100 becomes 60.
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
    // A fresh folder per case keeps one case's file from being read by the next.
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "p.ini";
        // An earlier section with its own Size=7 and a lower-case section header check that only
        // the codegram section is read, matched without regard to case.
        WriteBytes(path, std::string("[Other]\r\nSize=7\r\n[kdgcfg]\r\n") + c.section + "\r\n");
        const auto t = LoadCodegram(path.string());
        EXPECT_EQ(t.Size, c.size) << c.name;
        EXPECT_EQ(t.IDpos, c.idPos) << c.name;
        EXPECT_EQ(Bytes(t), c.bytes) << c.name;
    }
}

// The three keys are rewritten in their existing lines. Data shrinks to the 2 bytes that Size
// keeps, while the Note key, the blank line and the other sections stay as they were.
TEST(CodegramStorage, StoreRewritesOnlyItsKeysAndDropsSurplusData) {
    TempDir dir;
    const auto path = dir / "p.ini";
    WriteBytes(path, "[Before]\r\nA=1\r\n\r\n[KDGcfg]\r\nIDpos=3\r\nSize=2\r\nData=1361889900\r\nNote=kept\r\n\r\n"
                     "[After]\r\nB=2\r\n");
    // IDpos 3 and Size 2 come from the file, and the surplus "889900" is ignored, so the template
    // holds 13 61.
    auto t = LoadCodegram(path.string());
    StoreCodegram(t, path.string());
    EXPECT_EQ(ReadBytes(path), "[Before]\r\nA=1\r\n\r\n[KDGcfg]\r\nIDpos=3\r\nSize=2\r\nData=1361\r\nNote=kept\r\n\r\n"
                               "[After]\r\nB=2\r\n");

    // Size 0 stores an empty Data; the bytes stay in the template.
    t.Size = 0;
    // With Size 0 the Data key is still written, with an empty value.
    StoreCodegram(t, path.string());
    // Read back through PrivateProfile: the key exists with an empty value, not absent.
    EXPECT_EQ(tv::platform::PrivateProfile(path.string()).ReadValue("KDGcfg", "Data"), "");
    // Storing does not clear the bytes past Size in the template itself.
    EXPECT_EQ(t.Data[0], 0x13);
}

// A 60-byte template must load back byte for byte, and its text must use only upper-case hex.
TEST(CodegramStorage, RoundTripsEveryByteValueInUpperCase) {
    TempDir dir;
    CodegramTemplate t;
    t.Size = 60;
    t.IDpos = 56;
    // The cast wraps i * 17 + 3 modulo 256; i = 0 to 3 give 0x03, 0x14, 0x25 and 0x36, which is
    // the "03142536" checked below.
    for (int i = 0; i < 60; ++i)
        t.Data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 17 + 3);
    StoreCodegram(t, (dir / "p.ini").string());
    const auto back = LoadCodegram((dir / "p.ini").string());
    EXPECT_EQ(Bytes(back), Bytes(t));
    EXPECT_EQ(back.IDpos, 56);
    EXPECT_EQ(CodegramText(back).substr(0, 8), "03142536");
    EXPECT_EQ(CodegramText(back).find_first_of("abcdef"), std::string::npos);
}

// A folder at the file's path makes every write fail; the exception message is "Unable to write to
// " followed by the path.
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

// Where the template is read and stored, with the write permission decided by the test.
TEST(CodegramStorage, ReadsTheUsersCopyOrTheOneBesideTheProgramAndStoresWhereTheUserMayWrite) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    const auto program = (dir / "bin" / "tazlin_veda").string();
    const auto beside = program + ".ini";
    const auto own = (dir / "own" / "tazlin_veda.ini").string();
    // Rule shown by the cases: once the user's copy exists it is both read and stored. Otherwise
    // the file beside the program is read, whether or not it exists, and stores go beside it only
    // when the callback allows writing there, else to the user's copy.
    const struct {
        const char* name;
        bool besideThere, ownThere, mayWrite;
        std::string read, store;
    } cases[] = {
        {"nothing yet, a writable folder", false, false, true, beside, beside},
        {"nothing yet, a read-only folder", false, false, false, beside, own},
        {"a writable file beside the program", true, false, true, beside, beside},
        {"a read-only file beside the program is still read", true, false, false, beside, own},
        {"the user's copy wins once it exists", true, true, true, own, own},
        {"the user's copy without a file beside", false, true, false, own, own},
    };
    // Each case starts from nothing: the user's folder and the file beside the program are removed
    // before the case sets up its own files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "own");
        fs::remove(beside);
        if (c.besideThere)
            WriteBytes(beside, "");
        if (c.ownThere) {
            fs::create_directory(dir / "own");
            WriteBytes(own, "");
        }
        std::vector<std::pair<std::string, bool>> asked;
        // The callback receives a path and whether it exists, and answers whether the user may
        // write there; the test records each call.
        const auto files = tv::app::ResolveCodegramFiles(program, (dir / "own").string(),
                                                         [&](const std::string& path, bool exists) {
                                                             asked.emplace_back(path, exists);
                                                             return c.mayWrite;
                                                         });
        EXPECT_EQ(files.Read, c.read);
        EXPECT_EQ(files.Store, c.store);
        // Without a user's copy, exactly one question is asked, about the file beside the program
        // and its existence; with a copy the calls are not checked.
        if (!c.ownThere) {
            EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{beside, c.besideThere}}));
        }
    }
}

// The package manager's folders are never written, whoever runs the program; a build tree or a
// portable copy is.
TEST(CodegramStorage, InstalledProgramsAreToldFromBuildTreesAndPortableCopies) {
    // Only a program directly in /usr/bin or /usr/local/bin counts as installed, judged after ".."
    // is taken out of the path. A deeper folder under /usr/bin, other folders and a bare name do
    // not count.
    const struct {
        const char* program;
        bool installed;
    } cases[] = {
        {"/usr/bin/tazlin_veda", true},
        {"/usr/local/bin/tazlin_veda", true},
        {"/usr/bin/../bin/tazlin_veda", true},
        {"/home/tech/build/app/program/tazlin_veda", false},
        {"/opt/tools/tazlin_veda", false},
        {"/usr/bin/tools/tazlin_veda", false},
        {"tazlin_veda", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(tv::app::InInstalledProgramFolder(c.program), c.installed);
    }
}

namespace {

// Runs fn in a child process as the user "nobody" when this process is root (as an ordinary user
// it runs as that user) and returns what fn wrote to its descriptor; "" when the child failed.
std::string RunAsOrdinaryUser(const std::function<std::string()>& fn) {
    // The pipe carries fn's result from the child back to this process.
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Only root drops its rights. Supplementary groups are cleared and the group is set before
        // the user, because once setuid succeeds the process can no longer change its groups; any
        // failure ends the child with status 2.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            // Fixed ids are used when the system has no "nobody" entry.
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
        }
        std::string out;
        // An exception becomes text in the result, so the parent's comparison shows it instead of
        // the child dying.
        try {
            out = fn();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        // A short write ends with status 3. _exit skips the atexit handlers and stream flushes the
        // child inherited from the test process.
        const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    // The loop ends at end of file, which comes only when the child's write end closes; that is
    // why the parent closed its own copy first.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any nonzero exit, or death by a signal, gives "".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

} // namespace

// The same with real permissions: a read-only INI file in a read-only folder beside the program,
// as an ordinary user. Its template is used, and the changed one goes to the user's own copy.
TEST(CodegramStorage, ReadOnlyIniBesideTheProgramIsReadByAnOrdinaryUser) {
    TempDir dir;
    const auto perms = [](const fs::path& p, int mode) { fs::permissions(p, static_cast<fs::perms>(mode)); };
    // mkdtemp creates the folder with mode 0700, which would stop "nobody" from even reaching the
    // files inside.
    perms(dir.Path(), 0755);
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "home");
    const auto program = (dir / "bin" / "tazlin_veda").string();
    WriteBytes(program + ".ini", "[KDGcfg]\r\nSize=6\r\nIDpos=1\r\nData=AB00000000CD\r\n");
    // The INI file and its folder become read-only, while the home folder is open to all, so the
    // ordinary user can create its own folder there.
    perms(program + ".ini", 0444);
    perms(dir / "bin", 0555);
    perms(dir / "home", 0777);

    const std::string result = RunAsOrdinaryUser([&] {
        // The two-argument form takes write permission from the process's real rights, not from a
        // callback. The user's folder does not exist yet and is created only after resolving,
        // before the store.
        const auto files = tv::app::ResolveCodegramFiles(program, (dir / "home" / "tazlin_veda").string());
        auto t = LoadCodegram(files.Read);
        const std::string loaded = CodegramText(t);
        fs::create_directory(dir / "home" / "tazlin_veda");
        // Byte 5 changes from CD to EE, so the stored copy can be told apart from the original.
        t.Data[5] = 0xEE;
        StoreCodegram(t, files.Store);
        return files.Read + "\n" + files.Store + "\n" + loaded;
    });
    // Write permission on bin is restored so that TempDir can remove the file inside it; its
    // destructor only restores the top folder's mode.
    perms(dir / "bin", 0755);
    const auto own = (dir / "home" / "tazlin_veda" / "tazlin_veda.ini").string();
    EXPECT_EQ(result, program + ".ini\n" + own + "\nAB00000000CD");
    EXPECT_EQ(ReadBytes(program + ".ini"), "[KDGcfg]\r\nSize=6\r\nIDpos=1\r\nData=AB00000000CD\r\n");
    // The user's copy is new, so its keys are in store order: Data, Size, IDpos.
    EXPECT_EQ(ReadBytes(own), "[KDGcfg]\r\nData=AB00000000EE\r\nSize=6\r\nIDpos=1\r\n");
    // The next start reads the user's copy.
    EXPECT_EQ(tv::app::ResolveCodegramFiles(program, (dir / "home" / "tazlin_veda").string()).Read, own);
}

// What is not a regular file of a sane size is neither read (no hang on a FIFO, no endless read
// of a device) nor overwritten, and the message names it.
TEST(CodegramStorage, FilesThatAreNotRegularOrTooLargeAreRefused) {
    TempDir dir;
    const auto fifo = dir / "fifo.ini";
    // A FIFO would block a plain open or read until a writer appears.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // /dev/zero reached through a link never ends when read.
    fs::create_symlink("/dev/zero", dir / "zero.ini");
    fs::create_symlink(fifo, dir / "fifo-link.ini");
    fs::create_directory(dir / "folder.ini");
    // The comma operator writes the small header first and then yields the path; resize_file pads
    // the file with zeros to one byte past the bound.
    fs::resize_file((WriteBytes(dir / "big.ini", "[KDGcfg]\r\nSize=1\r\n"), dir / "big.ini"),
                    tv::platform::kMaxProfileFileSize + 1);
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"fifo.ini", "это не обычный файл"},
        {"zero.ini", "это не обычный файл"},
        {"fifo-link.ini", "это не обычный файл"},
        {"folder.ini", "это не обычный файл"},
        {"big.ini", "файл больше 1024 КБ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (dir / c.name).string();
        // symlink_status looks at the entry itself, so a link that a store replaced would show up
        // as a change of type.
        const auto before = fs::symlink_status(path).type();
        EXPECT_EQ(tv::app::CodegramFileProblem(path),
                  "Файл кодограммы " + path + " не прочитан (" + c.reason +
                      "). Используется заводская кодограмма; файл не будет перезаписан.");
        // Loading any refused file still gives the default template and does not block.
        const auto t = LoadCodegram(path);
        EXPECT_EQ(Bytes(t), kDefaultBytes);
        // A store must throw rather than replace or write into the refused entry.
        EXPECT_THROW(StoreCodegram(t, path), tv::platform::EIniFileException);
        EXPECT_EQ(fs::symlink_status(path).type(), before);
    }
    // The oversized file is not truncated or rewritten.
    EXPECT_EQ(fs::file_size(dir / "big.ini"), tv::platform::kMaxProfileFileSize + 1);

    // Up to the bound a file is read; a missing one is no problem at all.
    fs::resize_file(dir / "big.ini", tv::platform::kMaxProfileFileSize);
    EXPECT_EQ(tv::app::CodegramFileProblem((dir / "big.ini").string()), std::nullopt);
    EXPECT_EQ(LoadCodegram((dir / "big.ini").string()).Size, 1);
    EXPECT_EQ(tv::app::CodegramFileProblem((dir / "none.ini").string()), std::nullopt);
}
