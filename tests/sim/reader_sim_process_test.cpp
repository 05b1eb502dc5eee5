// Starts the built reader-sim and talks to it over a real pseudo-terminal, as the program does.

#include "link/command_frames.h"
#include "link/reports.h"
#include "platform/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tv::link::Bytes;

// A child process with its standard output and error on pipes.
class Child {
public:
    // The pipes are O_CLOEXEC, so their original descriptors close at exec; dup2 gives the new
    // descriptors 1 and 2 no close-on-exec flag, so only those survive into reader-sim.
    explicit Child(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            // execv takes a non-const char* array, so the path and the arguments are copied into
            // strings the child can point into.
            std::string path = READER_SIM_PATH;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only if execv fails. _exit skips the test framework's cleanup in the forked
            // copy, and Wait sees status 127.
            _exit(127);
        }
        // With the parent's write ends closed, reads on out_ and err_ reach end-of-file once the
        // child exits, which AllStderr depends on.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        // A test that stops early still kills and reaps the simulator, so no process is left
        // running or unreaped.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads a pipe up to a newline or its end, within the time-out.
    static std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + timeout;
        char c;
        // Returns whatever was read so far if the deadline passes or the pipe closes without a
        // newline.
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Polls in 100 ms slices so that the deadline is checked again; a time-out or a poll
            // error just loops.
            if (poll(&p, 1, 100) <= 0)
                continue;
            // Reads one byte at a time, so nothing after the newline is consumed; a read of 0 at
            // end-of-file ends the line.
            if (read(fd, &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        return line;
    }
    // reader-sim's first output line is checked as the path of the terminal it serves.
    std::string FirstStdoutLine() { return ReadLine(out_, 5s); }
    // Blocks until end-of-file, so it is called only after Wait, when the child has exited.
    std::string AllStderr() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    // The wait status, after a signal if one is given.
    int Wait(int sig = 0) {
        // With sig at 0, nothing is sent and the call waits for the child to exit by itself.
        if (sig)
            kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Marks the pid as reaped so the destructor does not signal it again.
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
};

// The program's side of the port.
class Port {
public:
    // O_NOCTTY keeps this process from taking the terminal as its controlling terminal.
    explicit Port(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        tv::platform::MakeRaw(fd_);
    }
    ~Port() { close(fd_); }

    // An ASSERT here returns only from Write, so the test goes on after a failed write.
    void Write(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // Next byte within the time-out, or -1.
    int Byte(std::chrono::milliseconds timeout = 3s) {
        // Returns -1 on a time-out, a poll error or a failed read.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return -1;
        std::uint8_t b;
        return read(fd_, &b, 1) == 1 ? b : -1;
    }

    // The next report of the given type, skipping others (tag events); empty on time-out.
    Bytes Report(std::uint8_t type) {
        // Bytes before a kReportStart are dropped. Then comes a length byte and that many payload
        // bytes, whose first byte is the report type. A length of 0 still reads one byte so that
        // payload[0] exists.
        for (;;) {
            int b = Byte();
            if (b < 0)
                return {};
            if (b != tv::link::kReportStart)
                continue;
            const int len = Byte();
            if (len < 0)
                return {};
            Bytes payload;
            for (int i = 0; i < std::max(len, 1); ++i) {
                const int p = Byte();
                if (p < 0)
                    return {};
                payload.push_back(static_cast<std::uint8_t>(p));
            }
            // Reports of any other type, such as tag events, are read in full and discarded.
            if (payload[0] == type)
                return payload;
        }
    }

    int fd_;
};

template <class R>
R Parse(const Bytes& payload) {
    // The payload size is passed as the length. On a type mismatch the EXPECT fails and a default
    // R is returned, so the test can still go on to its field checks.
    const auto r = tv::link::ParseReport(payload, static_cast<std::uint8_t>(payload.size()), 11);
    EXPECT_TRUE(std::holds_alternative<R>(r));
    return std::holds_alternative<R>(r) ? std::get<R>(r) : R{};
}

TEST(SimProcess, ServesTheProgramOverAPseudoTerminal) {
    // The trace file lives in the test framework's temporary directory and is read after the
    // simulator exits.
    const std::string trace = ::testing::TempDir() + "reader_sim_trace.txt";
    Child sim({"--tags", "3", "--config-tags", "1,3", "--rate", "20", "--version", "1.2.7", "--fix-time", "12",
               "--trace", trace});
    const std::string path = sim.FirstStdoutLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    {
        Port port(path);
        port.Write(tv::link::BuildConnectProbe());
        // The connect probe is answered with a single byte, 0x53.
        ASSERT_EQ(port.Byte(), 0x53);

        port.Write(tv::link::BuildReaderInfoRequest());
        const auto info = Parse<tv::link::ReaderInfoReport>(port.Report(tv::link::rpReaderInfo));
        EXPECT_EQ(info.Version, (tv::link::TVersion{1, 2, 7}));
        EXPECT_EQ(info.FixTime, 12);
        EXPECT_EQ(info.Flags, 0);

        // The working tag reports on its own.
        const auto event = Parse<tv::link::TagEventReport>(port.Report(tv::link::rpTagEvent));
        EXPECT_EQ(event.Id, 123457u);

        port.Write(tv::link::BuildReadTagRequest(1003));
        const auto before = Parse<tv::link::TagConfigReport>(port.Report(tv::link::rpTagConfig));
        EXPECT_EQ(before.Serial, 1003);
        EXPECT_EQ(before.Id, 123458u);

        tv::link::ExchangeData data;
        // The serial, period, power and ID written here are read back below as 1003, 120, 200 and
        // 4000000000.
        tv::link::PrepareTagWrite(data, tv::link::DefaultCodegramTemplate(), "1003", "120", "200", 4000000000.0);
        port.Write(tv::link::BuildTagWriteFrame(data));
        port.Write(tv::link::BuildReadTagRequest(1003));
        const auto after = Parse<tv::link::TagConfigReport>(port.Report(tv::link::rpTagConfig));
        EXPECT_EQ(after.Serial, 1003);
        EXPECT_EQ(after.Period, 120);
        EXPECT_EQ(after.Power, 200);
        EXPECT_EQ(after.Id, 4000000000u);
    }
    {
        // The program closes and opens the port again: the reader answers as before.
        Port port(path);
        port.Write(tv::link::BuildConnectProbe());
        int b;
        // Bytes queued since the first session are skipped until the probe's answer arrives.
        while ((b = port.Byte()) >= 0 && b != 0x53) {
        }
        ASSERT_EQ(b, 0x53);
        port.Write(tv::link::BuildReadTagRequest(1003));
        EXPECT_EQ(Parse<tv::link::TagConfigReport>(port.Report(tv::link::rpTagConfig)).Id, 4000000000u);
    }
    // The raw wait status is 0 only for a normal exit with code 0.
    EXPECT_EQ(sim.Wait(SIGTERM), 0) << "a clean exit on SIGTERM";

    // The trace is read only after the exit, so every line has been written.
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("RX 35"));
    EXPECT_TRUE(has("TX 53"));
    EXPECT_TRUE(has("RX 54 01 01"));
    EXPECT_TRUE(has("TX 45 06 01 01 02 07 0C 00"));
    EXPECT_TRUE(has("RX 54 03 03 03 EB"));
}

TEST(SimProcess, StopsCleanlyOnSigintWithNobodyConnected) {
    // No options at all; the terminal path is still printed first.
    Child sim({});
    ASSERT_EQ(sim.FirstStdoutLine().rfind("/dev/pts/", 0), 0u);
    const int status = sim.Wait(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimProcess, ServesAGivenDevice) {
    // A pseudo-terminal stands in for the serial line: reader-sim takes its slave as the device.
    tv::platform::PseudoTerminal line;
    // "--rate 0" is passed alongside the device path.
    Child sim({"--device", line.SlavePath(), "--rate", "0"});
    // The device path is echoed on stdout exactly as it was given.
    ASSERT_EQ(sim.FirstStdoutLine(), line.SlavePath());
    const Bytes probe = tv::link::BuildConnectProbe();
    // Only the probe's first byte is written on the master side.
    ASSERT_EQ(write(line.MasterFd(), probe.data(), 1), 1);
    pollfd p{line.MasterFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    std::uint8_t ack = 0;
    ASSERT_EQ(read(line.MasterFd(), &ack, 1), 1);
    EXPECT_EQ(ack, 0x53);
    const int status = sim.Wait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SimProcess, BadArgumentsGiveOneLineAndANonZeroExit) {
    const std::vector<std::vector<std::string>> cases = {
        {"--tags", "many"}, {"--rate"}, {"--version", "1.2.300"}, {"--config-tags", "9"},
        {"--nonsense"}, {"--id-pos", "-1"}, {"--garbage", "2"},
        {"--device", "/nonexistent/tty"}, {"--device", "/dev/null"},
        {"--trace", "/nonexistent/dir/trace.txt"},
    };
    for (const auto& args : cases) {
        // Labels each failure with the case's first one or two arguments.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Child sim(args);
        // Waits for reader-sim to exit by itself, without sending a signal.
        const int status = sim.Wait();
        const std::string err = sim.AllStderr();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
        EXPECT_NE(WEXITSTATUS(status), 0);
        ASSERT_FALSE(err.empty());
        // Exactly one newline, and it is the last character.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(err.rfind("reader-sim: ", 0), 0u) << err;
    }
    // --help prints its usage line on stdout and exits with status 0.
    Child help({"--help"});
    EXPECT_EQ(help.FirstStdoutLine(), "Usage: reader-sim [options]");
    EXPECT_EQ(help.Wait(), 0);
}

} // namespace
