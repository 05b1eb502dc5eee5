// faultlog-embed: writes the crash reporter's options (and the program's debug information for
// naming call-stack frames) into an executable, or shows the options an executable carries.
//
//   faultlog-embed EXE --options FILE [--no-debug-info]
//   faultlog-embed EXE --show
//
// Errors are one line on standard error and a non-zero exit status.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

#ifdef TV_HAVE_DEBUGINFO_BUILD
#include "crash/resolve/debug_info_builder.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: faultlog-embed EXE --options FILE [--no-debug-info]\n"
    "       faultlog-embed EXE --show\n";

int Fail(const std::string& message)
{
    std::fprintf(stderr, "faultlog-embed: %s\n", message.c_str());
    return 1;
}

int Show(const std::string& exe)
{
    tv::crash::TFaultModuleOptions options(exe, 0);
    const auto container = tv::crash::LoadModuleOptions(options, exe);
    if (!container) {
        return Fail(exe + " carries no crash reporter options");
    }
    std::printf("; %s: stream version %u, %zu bytes of debug information\n", exe.c_str(),
                static_cast<unsigned>(container->Version), container->DebugInfo.size());
    std::fputs(tv::crash::FormatOptionsIni(options).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : Fail("cannot write to standard output");
}

int Embed(const std::string& exe, const std::string& optionsFile, bool withDebugInfo)
{
    std::ifstream in(optionsFile, std::ios::binary);
    if (!in) {
        return Fail("cannot read options file " + optionsFile);
    }
    std::stringstream text;
    text << in.rdbuf();

    // Check the program first, so that a wrong path is one clear error, not a debug-info warning too.
    if (::access(exe.c_str(), R_OK | W_OK) != 0) {
        return Fail("cannot open " + exe + ": " + std::strerror(errno));
    }

    tv::crash::TFaultModuleOptions options(exe, 0);
    try {
        tv::crash::ApplyOptionsIni(options, text.str());
    } catch (const tv::crash::EOptionsFileError& e) {
        return Fail(optionsFile + ": " + e.Message());
    }

    std::vector<std::uint8_t> debugInfo;
    if (withDebugInfo) {
#ifdef TV_HAVE_DEBUGINFO_BUILD
        try {
            debugInfo = tv::crash::BuildDebugInfo(exe);
        } catch (const tv::Exception& e) {
            // Frames are still named from the dynamic symbols; the options matter more.
            std::fprintf(stderr, "faultlog-embed: warning: %s: no debug information embedded: %s\n",
                         exe.c_str(), e.Message().c_str());
        }
#endif
    }

    try {
        tv::crash::WriteFaultContainer(exe, tv::crash::MakeFaultContainer(options, std::move(debugInfo)));
    } catch (const tv::Exception& e) {
        return Fail(e.Message());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[1] == "--show") {
        return Show(args[0]);
    }
    if ((args.size() == 3 || args.size() == 4) && args[1] == "--options") {
        bool withDebugInfo = true;
        if (args.size() == 4) {
            if (args[3] != "--no-debug-info") {
                std::fputs(kUsage, stderr);
                return 2;
            }
            withDebugInfo = false;
        }
        return Embed(args[0], args[2], withDebugInfo);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
