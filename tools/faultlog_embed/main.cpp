// faultlog-embed: writes the crash reporter's options (and the program's debug information for
// naming call-stack frames) into an executable, or shows the options an executable carries.
//
//   faultlog-embed EXE --options FILE [--no-debug-info]
//   faultlog-embed EXE --show
//
// Errors are one line on standard error and a non-zero exit status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The program is checked before anything reads it: a FIFO would block, a device would be read
// for ever, and only a whole ELF program has a place for the options.
bool CheckProgram(const std::string& exe, std::string& error)
{
    try {
        tv::crash::CheckProgramFile(exe);
        return true;
    } catch (const tv::Exception& e) {
        error = e.Message();
        return false;
    }
}

int Show(const std::string& exe)
{
    std::string error;
    if (!CheckProgram(exe, error)) {
        return Fail(error);
    }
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

// An options file this large is not one a person wrote.
constexpr off_t kMaxOptionsFile = 64 * 1024 * 1024;

bool ReadOptionsFile(const std::string& path, std::string& text, std::string& error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read options file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "options file " + path + " is not a regular file";
        return false;
    }
    if (st.st_size > kMaxOptionsFile) {
        error = "options file " + path + " is larger than 64 MiB: not an options file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxOptionsFile) {
        error = "cannot read options file " + path + (fd < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd >= 0) ::close(fd);
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read options file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxOptionsFile)) {
            error = "options file " + path + " is larger than 64 MiB: not an options file";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

int Embed(const std::string& exe, const std::string& optionsFile, bool withDebugInfo)
{
    // The program first, so that a wrong path is one clear error, not a debug-info warning too.
    std::string error;
    if (!CheckProgram(exe, error)) {
        return Fail(error);
    }
    if (::access(exe.c_str(), R_OK | W_OK) != 0) {
        return Fail("cannot open " + exe + ": " + std::strerror(errno));
    }
    std::string text;
    if (!ReadOptionsFile(optionsFile, text, error)) {
        return Fail(error);
    }

    tv::crash::TFaultModuleOptions options(exe, 0);
    try {
        tv::crash::ApplyOptionsIni(options, text);
    } catch (const tv::crash::EOptionsFileError& e) {
        return Fail(optionsFile + ": " + e.Message());
    }

    std::vector<std::uint8_t> debugInfo;
    if (withDebugInfo) {
#ifdef TV_HAVE_DEBUGINFO_BUILD
        try {
            debugInfo = tv::crash::BuildDebugInfo(exe);
        } catch (const tv::Exception& e) {
            // A stripped program keeps what an earlier run embedded: its addresses are the same.
            const auto earlier = tv::crash::ReadFaultContainer(exe);
            if (earlier && !earlier->DebugInfo.empty()) {
                debugInfo = earlier->DebugInfo;
                std::fprintf(stderr, "faultlog-embed: warning: %s: %s; the debug information embedded before is kept\n",
                             exe.c_str(), e.Message().c_str());
            } else {
                // Frames are still named from the dynamic symbols; the options matter more.
                std::fprintf(stderr, "faultlog-embed: warning: %s: no debug information embedded: %s\n",
                             exe.c_str(), e.Message().c_str());
            }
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
