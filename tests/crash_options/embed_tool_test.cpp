// faultlog-embed on real executables: the build step's container, a round trip through --show, and
// the program still running and reading its options afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

namespace tv::crash {
namespace {

namespace fs = std::filesystem;

struct Result {
    int exitCode;
    std::string out;
    std::string err;
};

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EmbedTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "tv_faultlog_embed_XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result Run(const std::string& command) const
    {
        const auto out = dir_ / "stdout";
        const auto err = dir_ / "stderr";
        const int status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    }
    static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }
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
    const auto r = Run(Q(TV_PROBE_EXE));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    TFaultModuleOptions expected("probe", 0);
    ApplyOptionsIni(expected, ReadText(TV_PROBE_INI));
    EXPECT_NE(r.out.find(FormatOptionsIni(expected)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MaxLogEntries=7\n"), std::string::npos);
    EXPECT_NE(r.out.find("EmailMessage=\"  leading blanks kept\\r\\nsecond line\"\n"), std::string::npos);
#ifdef TV_HAVE_DEBUGINFO_BUILD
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
    auto r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto sizeOnce = fs::file_size(a);
    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(a), sizeOnce) << "the earlier container is replaced, not stacked";

    r = Run(Q(a));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("SmtpHost=relay.example.org\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3=Something broke.\\r\\nDetails follow.\n"), std::string::npos);
    EXPECT_NE(r.out.find("MaxLogEntries=32\n"), std::string::npos) << "left out: default";
    EXPECT_NE(r.out.find("[Filter]\nEAbort=\nESerialPort=Check the cable.\n"), std::string::npos);

    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --show");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto shown = Write("shown.ini", r.out);
    const auto b = CopyOfProbe("b");
    r = Run(Q(TV_EMBED_EXE) + " " + Q(b) + " --options " + Q(shown));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto ca = ReadFaultContainer(a.string());
    const auto cb = ReadFaultContainer(b.string());
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->Version, cb->Version);
    EXPECT_EQ(ca->Options, cb->Options);
    EXPECT_EQ(ca->DebugInfo, cb->DebugInfo);
    EXPECT_EQ(Run(Q(b)).exitCode, 0);

    r = Run(Q(TV_EMBED_EXE) + " " + Q(a) + " --options " + Q(ini) + " --no-debug-info");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFaultContainer(a.string())->DebugInfo.empty());
}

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
        if (c.exitCode == 1) {
            EXPECT_EQ(r.err.rfind("faultlog-embed: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    EXPECT_EQ(ReadText(a), before);
}

} // namespace
} // namespace tv::crash
