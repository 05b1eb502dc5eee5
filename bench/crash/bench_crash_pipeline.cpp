// The time from a fault to its report saved on disk, per source, for the crash test program and
// for tazlin_veda, each run in a process of its own under the whole reporter (dialog off).
//
// The fault's moment: the crash test program prints CLOCK_REALTIME just before it faults; for
// tazlin_veda it is the moment the benchmark sends the signal. The report's moment: the benchmark
// watches the log file's folder (inotify) and takes the time when the log file is renamed into
// place (the last step of saving). Target: under 20 ms.
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
};

Child Spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// Waits for the log file `name` to be saved in the watched folder; returns the moment, or -1.
long long WaitForSave(int inotify, const std::string& name, int timeoutMs) {
    alignas(inotify_event) char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{inotify, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = read(inotify, buf, sizeof buf);
        const long long at = NowNs();
        for (ssize_t i = 0; i < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + i);
            if (e->len > 0 && name == e->name)
                return at;
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return -1;
}

// Reads the child's output until "FAULT_AT <ns>"; -1 when it never comes.
long long ReadFaultMark(int fd) {
    std::string text;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return -1;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        text.append(buf, static_cast<std::size_t>(n));
        const std::size_t at = text.find("FAULT_AT ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::atoll(text.c_str() + at + 9);
    }
}

void Reap(Child& c) {
    int status = 0;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
    close(c.out);
}

struct Figures {
    std::vector<double> ms;
    int lost = 0;
};

void Print(const std::string& program, const std::string& source, Figures f) {
    if (f.ms.empty()) {
        std::printf("%-12s %-16s %5s %9s %9s %9s %5d\n", program.c_str(), source.c_str(), "0", "-", "-", "-", f.lost);
        return;
    }
    std::sort(f.ms.begin(), f.ms.end());
    const double median = f.ms[f.ms.size() / 2];
    const double p90 = f.ms[std::min(f.ms.size() - 1, f.ms.size() * 9 / 10)];
    std::printf("%-12s %-16s %5zu %9.2f %9.2f %9.2f %5d %s\n", program.c_str(), source.c_str(), f.ms.size(), median, p90,
                f.ms.back(), f.lost, f.ms.back() < 20.0 ? "" : "(over 20 ms)");
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_crash_pipeline." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(inotify, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

    std::printf("fault to report saved on disk, %d runs each (ms)\n", runs);
    std::printf("%-12s %-16s %5s %9s %9s %9s %5s\n", "program", "source", "runs", "median", "p90", "max", "lost");

    const char* sources[] = {"qt", "uncaught", "thread-uncaught", "segv", "fpe", "abort", "overflow", "thread-overflow"};
    int serial = 0;
    for (const char* source : sources) {
        Figures f;
        for (int i = 0; i < runs; ++i) {
            const std::string name = "ctp" + std::to_string(++serial) + ".elf";
            Child c = Spawn({CRASH_TEST_PROGRAM, "report", source, (dir / name).string()});
            const long long faultAt = ReadFaultMark(c.out);
            const long long savedAt = faultAt < 0 ? -1 : WaitForSave(inotify, name, 10000);
            if (faultAt < 0 || savedAt < 0)
                ++f.lost;
            else
                f.ms.push_back(static_cast<double>(savedAt - faultAt) / 1e6);
            Reap(c);
        }
        Print("crash_test", source, f);
    }

    // tazlin_veda as shipped with the dialog off and the log in the benchmark's folder.
    const std::string veda = (dir / "tazlin_veda").string();
    const std::string log = "tazlin_veda.elf";
    std::filesystem::copy_file(TAZLIN_VEDA, veda);
    {
        std::ofstream ini(dir / "options.ini");
        ini << "[Options]\nShowDialog=0\nSaveLogFile=1\nDialogOptions=0\nSendMode=0\nFreezeDetection=0\nOutputPath="
            << (dir / log).string() << "\n";
    }
    Child embed = Spawn({FAULTLOG_EMBED, veda, "--options", (dir / "options.ini").string()});
    int status = 0;
    waitpid(embed.pid, &status, 0);
    close(embed.out);
    const std::pair<const char*, int> signals[] = {{"SIGSEGV", SIGSEGV}, {"SIGFPE", SIGFPE}, {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS}};
    for (const auto& [name, sig] : signals) {
        Figures f;
        for (int i = 0; i < runs; ++i) {
            std::filesystem::remove(dir / log);
            Child c = Spawn({veda});
            std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // the window is up
            const long long faultAt = NowNs();
            kill(c.pid, sig);
            const long long savedAt = WaitForSave(inotify, log, 10000);
            if (savedAt < 0)
                ++f.lost;
            else
                f.ms.push_back(static_cast<double>(savedAt - faultAt) / 1e6);
            Reap(c);
        }
        Print("tazlin_veda", name, f);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
