// faultlog-embed on real executables: the build step's container, a round trip through --show, and
// the program still running and reading its options afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "crash/options/elf_sections.h"
#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

namespace tv::crash {
namespace {

namespace fs = std::filesystem;

// exitCode is -1 when the shell did not exit normally.
struct Result {
    int exitCode;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test works in a fresh directory of its own, created with mkdtemp and removed with all its
// contents in TearDown.
class EmbedTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "tv_faultlog_embed_XXXXXX").string();
        // mkdtemp replaces the trailing X's in t's own buffer and returns that buffer.
        dir_ = ::mkdtemp(t.data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the command through the shell with its standard output and error redirected to two
    // files in dir_, then reads both back. Those two files are why the refusal test allows
    // "stdout" and "stderr" in the directory.
    Result Run(const std::string& command) const
    {
        const auto out = dir_ / "stdout";
        const auto err = dir_ / "stderr";
        // Target paths are single-quoted for the shell, as Q does for the command's arguments.
        const int status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    }
    static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }
    // A copy, so the tool never changes the probe built by the build step; copy_file fails if the
    // name already exists, so each name is used once.
    fs::path CopyOfProbe(const char* name) const
    {
        const auto p = dir_ / name;
        fs::copy_file(TV_PROBE_EXE, p);
        return p;
    }
    fs::path Write(const char* name, const std::string& text) const
    {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

TEST_F(EmbedTool, BuildStepWroteTheOptionsFileIntoTheProgram)
{
    // Run with no arguments, the probe prints the options it reads from its own container in INI
    // form.
    const auto r = Run(Q(TV_PROBE_EXE));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Applying the build step's INI file to the defaults, then formatting the result, gives the
    // text the probe must print.
    TFaultModuleOptions expected("probe", 0);
    ApplyOptionsIni(expected, ReadText(TV_PROBE_INI));
    EXPECT_NE(r.out.find(FormatOptionsIni(expected)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MaxLogEntries=7\n"), std::string::npos);
    EXPECT_NE(r.out.find("EmailMessage=\"  leading blanks kept\\r\\nsecond line\"\n"), std::string::npos);
#ifdef TV_HAVE_DEBUGINFO_BUILD
    // Debug information is checked only in builds that produce it.
    const auto c = ReadFaultContainer(TV_PROBE_EXE);
    ASSERT_TRUE(c.has_value());
    EXPECT_GT(c->DebugInfo.size(), 0u) << "the build step stores the debug information too";
#endif
}

TEST_F(EmbedTool, ShowOutputFedBackGivesTheSameContainerAndTheProgramStillRuns)
{
    const auto a = CopyOfProbe("a");
    const auto ini = Write("a.ini", "[Options]\nSmtpHost=relay.example.org\nSendMode=2\nFreezeDetection=1\n"
                                    "[Texts]\n3=Something broke.\\r\\nDetails follow.\n"
                                    "[Filter]\nEAbort=\nESerialPort=Check the cable.\n");
    // Embeds the options and debug information into the copy; run twice to show a second embedding
    // replaces the first.
    auto r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto sizeOnce = fs::file_size(a);
    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The same size after the second run shows the old container was replaced, not added to.
    EXPECT_EQ(fs::file_size(a), sizeOnce) << "the earlier container is replaced, not stacked";

    r = Run(Q(a));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("SmtpHost=relay.example.org\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3=Something broke.\\r\\nDetails follow.\n"), std::string::npos);
    // Keys the INI file leaves out keep their defaults: 32 here, against 7 in the build step's
    // file.
    EXPECT_NE(r.out.find("MaxLogEntries=32\n"), std::string::npos) << "left out: default";
    EXPECT_NE(r.out.find("[Filter]\nEAbort=\nESerialPort=Check the cable.\n"), std::string::npos);

    // --show prints the embedded options, which are written to a file and embedded into a second
    // copy.
    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --show");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto shown = Write("shown.ini", r.out);
    const auto b = CopyOfProbe("b");
    r = Run(Q(TV_EMBED_EXE) + " " + Q(b) + " --options " + Q(shown));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both containers must match field by field: version, options and debug information.
    const auto ca = ReadFaultContainer(a.string());
    const auto cb = ReadFaultContainer(b.string());
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->Version, cb->Version);
    EXPECT_EQ(ca->Options, cb->Options);
    EXPECT_EQ(ca->DebugInfo, cb->DebugInfo);
    EXPECT_EQ(Run(Q(b)).exitCode, 0);

    // --no-debug-info embeds the options alone, leaving the debug information empty.
    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini) + " --no-debug-info");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFaultContainer(a.string())->DebugInfo.empty());
}

// An invalid value, a missing options file, a missing program or a file that is not a program exit
// with 1 and a single line that starts with the tool's name. An unknown switch, or no action at
// all, exits with 2. None of these changes the program file.
TEST_F(EmbedTool, ErrorsAreOneLineAndLeaveTheProgramAlone)
{
    const auto a = CopyOfProbe("a");
    const auto before = ReadText(a);
    const auto bad = Write("bad.ini", "[Options]\nSmtpPort=99999\n");
    const auto good = Write("good.ini", "[Options]\nSmtpPort=26\n");
    const auto plain = Write("plain", "not a program");
    const struct {
        std::string command;
        int exitCode;
    } cases[] = {
        {Q(a) + " --options " + Q(bad), 1},
        {Q(a) + " --options " + Q(dir_ / "missing.ini"), 1},
        {Q(dir_ / "missing") + " --options " + Q(good), 1},
        {Q(plain) + " --show", 1},
        {Q(a) + " --frobnicate", 2},
        {Q(a), 2},
    };
    for (const auto& c : cases) {
        const auto r = Run(Q(TV_EMBED_EXE) + " " + c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
        ASSERT_FALSE(r.err.empty()) << c.command;
        // The one-line form is required only for exit code 1; the exit-2 rows only need some text
        // on standard error.
        if (c.exitCode == 1) {
            EXPECT_EQ(r.err.rfind("faultlog-embed: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    // Compared byte for byte after all the failing runs.
    EXPECT_EQ(ReadText(a), before);
}

// Package builds strip programs; the options and the debug information must survive it.
TEST_F(EmbedTool, StrippedCopiesKeepTheOptionsAndTheDebugInformation)
{
    const auto original = ReadFaultContainer(TV_PROBE_EXE);
    ASSERT_TRUE(original.has_value());
#ifdef TV_HAVE_DEBUGINFO_BUILD
    ASSERT_GT(original->DebugInfo.size(), 0u);
#endif
    // The binutils variants used by package builds, plus the elfutils ones when that tool is
    // installed.
    const char* strips[] = {"strip", "strip --strip-all", "strip --strip-debug", "strip --strip-unneeded",
                            "strip --remove-section=.comment --remove-section=.note --strip-unneeded",
                            "eu-strip", "eu-strip --remove-comment"};
    int n = 0;
    for (const char* command : strips) {
        SCOPED_TRACE(command);
        // The tool's name is the command's first word, or the whole command when it has no blank.
        const std::string tool(command, std::string_view(command).find(' ') == std::string_view::npos
                                            ? std::strlen(command)
                                            : std::string_view(command).find(' '));
        if (tool == "eu-strip" && Run("command -v eu-strip").exitCode != 0) {
            continue; // elfutils' strip is optional; binutils' is what package builds use
        }
        // n numbers the copies so each strip works on a fresh file.
        const auto copy = CopyOfProbe(("stripped" + std::to_string(n++)).c_str());
        const auto r = Run(std::string(command) + " " + Q(copy));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto bytes = ReadText(copy);
        // For binutils strips other than the debug-only variant, the missing .symtab proves the
        // strip really removed something.
        if (tool == "strip" && std::string_view(command).find("debug") == std::string_view::npos) {
            // The strip happened: the symbol table is gone.
            const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            EXPECT_FALSE(FindElfSection(view, ".symtab").has_value());
        }
        // The container must survive each strip unchanged, and the stripped program must still run
        // and read its options.
        const auto c = ReadFaultContainer(copy.string());
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->Version, original->Version);
        EXPECT_EQ(c->Options, original->Options);
        EXPECT_EQ(c->DebugInfo, original->DebugInfo);
        const auto run = Run(Q(copy));
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_NE(run.out.find("MaxLogEntries=7\n"), std::string::npos) << run.out;
    }

    // New options for a stripped program keep the debug information embedded before: the
    // program's addresses did not change, and its own debug sections are gone.
    const auto copy = CopyOfProbe("restamped");
    // A program stripped before its options are replaced: the tool keeps the debug information
    // already embedded, because the program's own debug sections are gone.
    ASSERT_EQ(Run("strip " + Q(copy)).exitCode, 0);
    const auto ini = Write("new.ini", "[Options]\nMaxLogEntries=9\n");
    const auto r = Run(Q(TV_EMBED_EXE) + " " + Q(copy) + " --options " + Q(ini));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto c = ReadFaultContainer(copy.string());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->DebugInfo, original->DebugInfo);
    EXPECT_NE(Run(Q(copy)).out.find("MaxLogEntries=9\n"), std::string::npos);
}

// Anything but a regular file holding a whole program is refused with one line and left as it was;
// nothing waits on a FIFO (the commands run under a timeout so that a hang fails instead).
TEST_F(EmbedTool, RefusesWhatIsNotAWholeProgram)
{
    const auto good = Write("good.ini", "[Options]\nSmtpPort=26\n");
    const auto probe = ReadText(TV_PROBE_EXE);
    const auto text = Write("text", "#!/bin/sh\necho hello\n");
    // The first half of a real program, which the tool must report as cut short.
    const auto truncated = Write("truncated", probe.substr(0, probe.size() / 2));
    const auto empty = Write("empty", "");
    const auto folder = dir_ / "folder";
    fs::create_directory(folder);
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zeroLink = dir_ / "zero";
    // A link that leads to a character device.
    fs::create_symlink("/dev/zero", zeroLink);
    // A device node of our own where we may make one; /dev/null itself otherwise (checked untouched).
    fs::path device = dir_ / "null";
    // Making a device node needs privileges; without them, the existing /dev/null is used as the
    // target.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        device = "/dev/null";
    }

    const struct {
        const char* what;
        fs::path target;
        const char* mention;
    } cases[] = {
        {"text file", text, "not an ELF file"},
        {"truncated program", truncated, "cut short"},
        {"empty file", empty, "not an ELF file"},
        {"directory", folder, "a directory"},
        {"FIFO", fifo, "a FIFO"},
        {"link to /dev/zero", zeroLink, "a character device"},
        {"device node", device, "a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before and after the runs to show the target was neither replaced nor changed in
        // type or device.
        struct stat before {};
        ASSERT_EQ(::stat(c.target.c_str(), &before), 0);
        // Only regular files are read, because reading a FIFO would block.
        const std::string content = fs::is_regular_file(c.target) ? ReadText(c.target) : std::string();
        // Each target is refused both when writing options and when showing them.
        for (const std::string& args : {" --options " + Q(good), std::string(" --show")}) {
            // The timeout turns a hang on the FIFO or the device into a failed run instead of a
            // stuck test.
            const auto r = Run("timeout 20 " + Q(TV_EMBED_EXE) + " " + Q(c.target) + args);
            EXPECT_EQ(r.exitCode, 1) << args << ": " << r.err;
            EXPECT_EQ(r.err.rfind("faultlog-embed: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
            EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
            // A refused target prints nothing on standard output, not even for --show.
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        struct stat after {};
        ASSERT_EQ(::stat(c.target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        // The same inode means the tool did not replace the target with a new file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (fs::is_regular_file(c.target)) {
            EXPECT_EQ(ReadText(c.target), content);
        }
    }
    EXPECT_TRUE(fs::is_empty(folder));
    // Only the test's own files, the redirect files and the targets may be left; any temporary
    // file the tool created would show up here.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name == "good.ini" || name == "stdout" || name == "stderr" ||
                    std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) { return c.target == e.path(); }))
            << "left behind: " << name;
    }

    // An options file that is not a regular file is refused the same way, without blocking.
    const auto a = CopyOfProbe("a");
    const auto before = ReadText(a);
    // A FIFO, a link to a character device and a directory given as the options file must each be
    // refused at once.
    for (const fs::path& options : {fs::path(fifo), fs::path(zeroLink), fs::path(folder)}) {
        const auto r = Run("timeout 20 " + Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(options));
        EXPECT_EQ(r.exitCode, 1) << options << ": " << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadText(a), before);
}

// What faultlog-embed says about an options file it refuses names the file and the line.
TEST_F(EmbedTool, RefusedOptionsFileNamesTheLine)
{
    const auto a = CopyOfProbe("a");
    const auto before = ReadText(a);
    const auto ini = Write("keys.ini", "; no header\nShowDialog=0\n");
    const auto r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini));
    EXPECT_EQ(r.exitCode, 1);
    // The message names the options file's path and the line, and lists the three allowed
    // sections.
    EXPECT_EQ(r.err, "faultlog-embed: " + ini.string() +
                         ": line 2: ShowDialog comes before any section ([Options], [Texts] or [Filter])\n");
    EXPECT_EQ(ReadText(a), before);
}

} // namespace
} // namespace tv::crash
