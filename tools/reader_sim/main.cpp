// reader-sim: the simulated RF reader. Prints the port to open as its first line, then serves it
// until SIGINT or SIGTERM.

#include "platform/pseudo_terminal.h"
#include "sim/command_line.h"
#include "sim/serve_posix.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Deleter for the trace file: stderr is the trace when the path is "-" and also carries the error
// messages, so it is left open; only a file opened for --trace is closed.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f && f != stderr)
            std::fclose(f);
    }
};

int Run(const tv::sim::CommandLine& cl) {
    // Signals arrive as readable bytes on a descriptor, so the serving loop stops at a clean point.
    sigset_t stopSignals;
    // SIGHUP is in the stop set along with SIGINT and SIGTERM.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // The signals must be blocked before signalfd is made: unblocked, they would take their
    // default action and end the process instead of waiting on stopFd to be read.
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        throw std::runtime_error("cannot block the stop signals");
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0)
        throw std::runtime_error("cannot create a signal descriptor");
    // Writing to a peer that has gone away then fails with an error instead of ending the process
    // with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<std::FILE, FileCloser> trace;
    // With "-" the trace goes to stderr; with an empty path trace stays null, so sink stays empty
    // and the core gets no trace.
    if (cl.TracePath == "-") {
        trace.reset(stderr);
    } else if (!cl.TracePath.empty()) {
        trace.reset(std::fopen(cl.TracePath.c_str(), "w"));
        if (!trace)
            throw std::runtime_error("--trace: cannot write " + cl.TracePath);
    }
    tv::sim::ReaderCore::TraceSink sink;
    if (trace) {
        std::FILE* f = trace.get();
        // Each line is flushed at once, so the trace file is current while serving is still
        // running.
        sink = [f](const std::string& line) {
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
            std::fflush(f);
        };
    }
    tv::sim::ReaderCore core(cl.Reader, sink);

    // The path to open is the first line on stdout: the given serial device, or else the slave
    // side of a new pseudo-terminal. It is flushed before Serve, so a process reading the pipe
    // gets it while serving runs.
    if (!cl.Device.empty()) {
        const int fd = tv::sim::OpenSerialDevice(cl.Device);
        std::printf("%s\n", cl.Device.c_str());
        std::fflush(stdout);
        tv::sim::Serve(fd, stopFd, core);
        ::close(fd);
    } else {
        tv::platform::PseudoTerminal pty(true);
        std::printf("%s\n", pty.SlavePath().c_str());
        std::fflush(stdout);
        tv::sim::Serve(pty.MasterFd(), stopFd, core);
    }
    ::close(stopFd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    tv::sim::CommandLine cl;
    try {
        // Exit codes: 2 for a bad command line, 0 after printing help, 1 for any error thrown
        // while running.
        cl = tv::sim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const tv::sim::UsageError& e) {
        std::fprintf(stderr, "reader-sim: %s\n", e.what());
        return 2;
    }
    if (cl.Help) {
        std::fputs(tv::sim::UsageText().c_str(), stdout);
        return 0;
    }
    try {
        return Run(cl);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reader-sim: %s\n", e.what());
        return 1;
    }
}
