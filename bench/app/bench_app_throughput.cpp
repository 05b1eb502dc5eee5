// The main window against the reader simulator at the line's limit: tag-event reports as fast as
// 19200 baud 8N2 carries them (1,745 bytes/s, 218 eight-byte reports a second), logging on.
// Prints the GUI thread's CPU share, the largest and typical delay between a report leaving the
// simulator and its memo line, the largest input backlog, and whether any report was lost.
//
// Usage: bench_app_throughput [--seconds S] [--rate R] [--port-only]   (defaults 60 and 218)
// --port-only reads and drops the bytes instead of handing them to the window: the port's own
// share of the cost.

#include "app/program/application.h"
#include "app/program/reader_sim_process.h"
#include "app/window/main_window.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/inotify.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Follows the simulator's trace file and stamps each tag-event report it sends with the time its
// line appeared (the simulator writes the line just before the bytes).
class TraceWatcher {
public:
    explicit TraceWatcher(std::string path) : path_(std::move(path)) {}
    ~TraceWatcher() { Stop(); }

    void Start() { thread_ = std::thread([this] { Run(); }); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Clock::time_point> Sent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    double CpuSeconds() const { return cpu_; }

private:
    void Run()
    {
        const int in = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(in, path_.c_str(), IN_MODIFY);
        FILE* f = std::fopen(path_.c_str(), "r");
        std::string pending;
        char buffer[65536];
        while (!stop_) {
            pollfd p{in, POLLIN, 0};
            ::poll(&p, 1, 50);
            if (p.revents & POLLIN) {
                char events[4096];
                [[maybe_unused]] const ssize_t ignored = ::read(in, events, sizeof events);
            }
            const auto now = Clock::now();
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                pending.append(buffer, n);
                std::size_t start = 0, end;
                while ((end = pending.find('\n', start)) != std::string::npos) {
                    if (pending.compare(start, 11, "TX 45 06 02") == 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        sent_.push_back(now);
                    }
                    start = end + 1;
                }
                pending.erase(0, start);
            }
            std::clearerr(f);
        }
        std::fclose(f);
        ::close(in);
        cpu_ = ThreadCpuSeconds();
    }

    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> sent_;
    double cpu_ = 0;
};

// Runs the event loop (blocking while idle, as the program's own loop does) for a while.
void Run(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    double rate = 218;
    bool portOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else if (opt == "--rate" && i + 1 < argc)
            rate = std::stod(argv[++i]);
        else if (opt == "--port-only")
            portOnly = true;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    tv::app::TApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // An error is a failed run, not a dialog that waits for a click.
    int errors = 0;
    app.SetExceptionHandler([&errors](const QString& className, const QString& message) {
        if (++errors <= 5)
            std::fprintf(stderr, "error: %s: %s\n", qPrintable(className), qPrintable(message));
    });
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    const std::string trace = (work.path() + "/trace.txt").toStdString();
    QFile(QString::fromStdString(trace)).open(QIODevice::WriteOnly);

    tv::app::ReaderSimProcess sim;
    sim.Start({"--tags", "8", "--config-tags", "none", "--rate", QString::number(rate), "--trace",
               QString::fromStdString(trace)});
    TraceWatcher watcher(trace);
    watcher.Start();

    tv::app::MainWindowOptions options;
    options.CodegramIniPath = (work.path() + "/tazlin_veda.ini").toStdString();
    tv::app::TForm1 form(options);
    form.show();
    form.PortCBox1->SetText(sim.PortPath());

    // The moment each tag event's first memo line appears.
    std::vector<Clock::time_point> shown;
    shown.reserve(static_cast<std::size_t>(rate * seconds * 1.2) + 100);
    QObject::connect(form.Memo1->document(), &QTextDocument::contentsChange, &form,
                     [&](int, int, int added) {
                         if (added > 0 && form.Memo1->document()->lastBlock().text().startsWith(
                                              QStringLiteral("Сработала")))
                             shown.push_back(Clock::now());
                     });
    int maxBacklog = 0;
    QTimer backlog;
    QObject::connect(&backlog, &QTimer::timeout, [&] {
        if (form.Comm1->Connected())
            maxBacklog = std::max(maxBacklog, form.Comm1->InputQueueCount());
    });
    backlog.start(100);

    if (portOnly) {
        // The port's own share: the bytes are read and dropped, the window is not touched.
        form.Comm1->OnRxChar = [&form](QObject*, std::int32_t count) {
            char buffer[1024];
            form.Comm1->ReadBytes(buffer, std::min<std::int32_t>(count, sizeof buffer));
        };
    }
    form.LogOn->click();
    form.ButtonOP->click();
    Run(2); // handshake and warm-up, not measured
    const std::size_t shownBefore = shown.size();
    const double guiCpu0 = ThreadCpuSeconds();
    const double procCpu0 = ProcessCpuSeconds();
    const auto wall0 = Clock::now();
    Run(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double guiCpu = ThreadCpuSeconds() - guiCpu0;
    const double procCpu = ProcessCpuSeconds() - procCpu0;

    // Stop the reports, let the last ones arrive, then compare counts and times. Closing and the
    // simulator's end hang the line up, so the port's errors from here on are expected.
    const int errorsDuringRun = errors;
    app.SetExceptionHandler([](const QString&, const QString&) {});
    backlog.stop();
    // Frozen, the simulator sends nothing more but keeps the line up, so every byte it wrote can
    // still be read.
    ::kill(static_cast<pid_t>(sim.ProcessId()), SIGSTOP);
    Run(0.5);
    watcher.Stop();
    const std::vector<Clock::time_point> sent = watcher.Sent();
    const std::size_t handled = shown.size();
    std::vector<double> delays;
    for (std::size_t k = shownBefore; k < std::min(sent.size(), handled); ++k)
        delays.push_back(std::chrono::duration<double, std::milli>(shown[k] - sent[k]).count());
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
        return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * static_cast<double>(delays.size())))];
    };
    form.LogOn->click();
    const QStringList logs = QDir(work.path()).entryList({"Vexa_*.log"}, QDir::Files);
    qint64 logLines = 0;
    if (!logs.isEmpty()) {
        QFile f(work.filePath(logs[0]));
        f.open(QIODevice::ReadOnly);
        logLines = f.readAll().count("\r\n");
    }
    form.close();
    ::kill(static_cast<pid_t>(sim.ProcessId()), SIGCONT);
    sim.Stop();

    std::printf("bench_app_throughput: %.0f s at %.0f tag-event reports/s (8 working tags, logging on)\n",
                wall, rate);
    std::printf("  reports sent by the simulator     %zu\n", sent.size());
    std::printf("  reports shown in the text pane    %zu\n", handled);
    std::printf("  lines in the traffic log          %lld\n", static_cast<long long>(logLines));
    std::printf("  lost                              %zu\n", sent.size() > handled ? sent.size() - handled : 0);
    std::printf("  GUI thread CPU                    %.2f %% of one core\n", 100.0 * guiCpu / wall);
    std::printf("  process CPU (all threads, less the bench's trace reader)  %.2f %% of one core\n",
                100.0 * (procCpu - watcher.CpuSeconds()) / wall);
    std::printf("  delay simulator -> memo line      median %.2f ms, 99%% %.2f ms, max %.2f ms\n",
                pct(0.5), pct(0.99), delays.empty() ? 0.0 : delays.back());
    std::printf("  largest input backlog             %d bytes\n", maxBacklog);
    std::printf("  errors                            %d\n", errorsDuringRun);
    return sent.size() == handled && errorsDuringRun == 0 ? 0 : 1;
}
