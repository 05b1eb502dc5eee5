// The main window against the reader simulator at the line's limit: tag-event reports as fast as
// 19200 baud 8N2 carries them (1,745 bytes/s, 218 eight-byte reports a second), logging on.
// Prints the GUI thread's CPU share, the delay between a report leaving the simulator and its memo
// line reaching the pane's text and the paint that shows it, the period of the exchange tick, the
// largest input backlog, and whether any report was lost.
//
// Every report's first memo line is counted as it reaches the pane (one edit may carry many), or
// as cleared unshown when the 250-line clearing removes it before any paint. The same source also
// builds against a window that appends line by line (no held lines there), for comparisons.
//
// Usage: bench_app_throughput [--seconds S] [--rate R] [--port-only]   (defaults 60 and 218)
// A rate above the line's limit plays a faster reader (a pseudo-terminal has no baud rate).
// --port-only reads and drops the bytes instead of handing them to the window: the port's own
// share of the cost.

#include "app/program/application.h"
#include "app/program/reader_sim_process.h"
#include "app/window/main_window.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"
#if __has_include("app/window/pane_lines.h")
#include "app/window/pane_lines.h"
#define TV_HELD_PANE_LINES 1
#endif

#include <QCheckBox>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Lines the window's pane cleared while they were held (none where the pane holds no lines).
long long ClearedHeld([[maybe_unused]] tv::app::TForm1& form)
{
#ifdef TV_HELD_PANE_LINES
    return form.MemoLines().ClearedUnshown();
#else
    return 0;
#endif
}

// Report lines (first lines of tag events) held in the window's pane now.
long long HeldReportLines([[maybe_unused]] tv::app::TForm1& form)
{
#ifdef TV_HELD_PANE_LINES
    long long n = 0;
    for (const QString& line : form.MemoLines().Held())
        n += line.startsWith(QStringLiteral("Сработала"));
    return n;
#else
    return 0;
#endif
}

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

// Follows the text pane: when each report's first line reaches the pane's text, when the pane is
// painted, and which lines a clearing removed before any paint showed them.
class PaneWatcher : public QObject {
public:
    // clearedHeld: lines the pane cleared while held so far; heldReports: report lines held now.
    // The window clears the pane at the start of its tick, so the report lines held just before
    // each tick are the ones a clearing there drops.
    PaneWatcher(QPlainTextEdit* pane, QTimer* tick, std::function<long long()> clearedHeld,
                std::function<long long()> heldReports)
        : pane_(pane), clearedHeld_(std::move(clearedHeld)), heldReports_(std::move(heldReports))
    {
        pane_->viewport()->installEventFilter(this);
        tick->installEventFilter(this);
        QObject::connect(pane_->document(), &QTextDocument::contentsChange, this,
                         [this](int position, int, int added) { Changed(position, added); });
    }

    // Per report line, in order: when it reached the pane's text (unset: cleared while held, so
    // it never did), and the paint that showed it (unset: none did).
    std::vector<Clock::time_point> inPane;
    std::vector<Clock::time_point> painted;
    long long clearedUnshown = 0;
    long long clearedHeldReports = 0;
    long long paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            heldBeforeTick_ = heldReports_();
        if (event->type() == QEvent::Paint) {
            ++paints;
            NoteClearing();
            const auto now = Clock::now();
            for (; firstUnpainted_ < inPane.size(); ++firstUnpainted_)
                if (inPane[firstUnpainted_] != Clock::time_point{})
                    painted[firstUnpainted_] = now;
        }
        return false;
    }

private:
    void NoteClearing()
    {
        // The text only grows between clearings: fewer blocks than last seen means it was cleared,
        // and its lines that no paint had shown yet went with it.
        const int blocks = pane_->document()->blockCount();
        if (blocks < lastBlocks_) {
            for (std::size_t k = firstUnpainted_; k < inPane.size(); ++k)
                clearedUnshown += inPane[k] != Clock::time_point{};
            firstUnpainted_ = inPane.size();
        }
        lastBlocks_ = blocks;
        // Lines cleared while held came after every line in the text and before any that follows.
        const long long held = clearedHeld_();
        if (held != seenHeld_) {
            seenHeld_ = held;
            for (; heldBeforeTick_ > 0; --heldBeforeTick_) {
                inPane.push_back(Clock::time_point{});
                painted.push_back(Clock::time_point{});
                ++clearedUnshown;
                ++clearedHeldReports;
            }
        }
    }

    void Changed(int position, int added)
    {
        NoteClearing();
        if (added <= 0)
            return;
        QTextCursor cursor(pane_->document());
        cursor.setPosition(position);
        cursor.setPosition(std::min(position + added, pane_->document()->characterCount() - 1),
                           QTextCursor::KeepAnchor);
        const qsizetype lines = cursor.selectedText().count(QStringLiteral("Сработала"));
        const auto now = Clock::now();
        for (qsizetype i = 0; i < lines; ++i) {
            inPane.push_back(now);
            painted.push_back(Clock::time_point{});
        }
    }

    QPlainTextEdit* pane_;
    std::function<long long()> clearedHeld_;
    std::function<long long()> heldReports_;
    long long seenHeld_ = 0;
    long long heldBeforeTick_ = 0;
    std::size_t firstUnpainted_ = 0;
    int lastBlocks_ = 0;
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

    PaneWatcher pane(form.Memo1, form.Timer1, [&form] { return ClearedHeld(form); },
                     [&form] { return HeldReportLines(form); });
    pane.inPane.reserve(static_cast<std::size_t>(rate * seconds * 1.2) + 100);
    pane.painted.reserve(pane.inPane.capacity());
    // The exchange tick's period: the window must keep answering at any rate.
    std::vector<double> tickPeriods;
    Clock::time_point lastTick{};
    bool measuring = false;
    QObject::connect(form.Timer1, &QTimer::timeout, &form, [&] {
        const auto now = Clock::now();
        if (measuring && lastTick != Clock::time_point{})
            tickPeriods.push_back(std::chrono::duration<double, std::milli>(now - lastTick).count());
        lastTick = now;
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
    measuring = true;
    const std::size_t shownBefore = pane.inPane.size();
    const long long paintsBefore = pane.paints;
    const double guiCpu0 = ThreadCpuSeconds();
    const double procCpu0 = ProcessCpuSeconds();
    const auto wall0 = Clock::now();
    Run(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double guiCpu = ThreadCpuSeconds() - guiCpu0;
    const double procCpu = ProcessCpuSeconds() - procCpu0;
    measuring = false;
    const long long paintsDuring = pane.paints - paintsBefore;

    // Stop the reports, let the last ones arrive, then compare counts and times. Closing and the
    // simulator's end hang the line up, so the port's errors from here on are expected.
    const int errorsDuringRun = errors;
    app.SetExceptionHandler([](const QString&, const QString&) {});
    backlog.stop();
    // Frozen, the simulator sends nothing more but keeps the line up, so every byte it wrote can
    // still be read.
    ::kill(static_cast<pid_t>(sim.ProcessId()), SIGSTOP);
    Run(0.5);
    // On a loaded machine the window may be some way behind the last report; a report that has not
    // arrived after a few seconds more counts as lost.
    for (int i = 0; i < 45 && pane.inPane.size() < watcher.Sent().size(); ++i)
        Run(0.1);
    watcher.Stop();
    const std::vector<Clock::time_point> sent = watcher.Sent();
    // Report lines the window took: into the pane's text, or cleared while held before a paint.
    const std::size_t handled = pane.inPane.size();
    std::vector<double> toText, toPaint;
    for (std::size_t k = shownBefore; k < std::min(sent.size(), handled); ++k) {
        if (pane.inPane[k] != Clock::time_point{})
            toText.push_back(std::chrono::duration<double, std::milli>(pane.inPane[k] - sent[k]).count());
        if (pane.painted[k] != Clock::time_point{})
            toPaint.push_back(std::chrono::duration<double, std::milli>(pane.painted[k] - sent[k]).count());
    }
    auto stats = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        auto pct = [&](double p) {
            return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
        };
        char text[128];
        std::snprintf(text, sizeof text, "median %.2f ms, 99%% %.2f ms, max %.2f ms", pct(0.5), pct(0.99),
                      v.empty() ? 0.0 : v.back());
        return std::string(text);
    };
    std::sort(tickPeriods.begin(), tickPeriods.end());
    const auto tickPct = [&](double p) {
        return tickPeriods.empty() ? 0.0 : tickPeriods[std::min(tickPeriods.size() - 1, static_cast<std::size_t>(p * static_cast<double>(tickPeriods.size())))];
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
    const long long painted = static_cast<long long>(std::count_if(
        pane.painted.begin(), pane.painted.end(), [](Clock::time_point t) { return t != Clock::time_point{}; }));
    std::printf("  reports sent by the simulator     %zu\n", sent.size());
    std::printf("  report lines the pane took        %zu\n", handled);
    std::printf("    shown on a paint                %lld\n", painted);
    std::printf("    cleared before any paint        %lld (the 250-line rule; %lld of them while held)\n",
                pane.clearedUnshown, pane.clearedHeldReports);
    std::printf("  lines in the traffic log          %lld\n", static_cast<long long>(logLines));
    const std::size_t lost = std::max(sent.size() > handled ? sent.size() - handled : 0,
                                      sent.size() > static_cast<std::size_t>(logLines) ? sent.size() - static_cast<std::size_t>(logLines) : 0);
    std::printf("  lost                              %zu\n", lost);
    std::printf("  paints of the text pane           %.1f a second\n", static_cast<double>(paintsDuring) / wall);
    std::printf("  GUI thread CPU                    %.2f %% of one core\n", 100.0 * guiCpu / wall);
    std::printf("  process CPU (all threads, less the bench's trace reader)  %.2f %% of one core\n",
                100.0 * (procCpu - watcher.CpuSeconds()) / wall);
    std::printf("  delay simulator -> line in text   %s\n", stats(toText).c_str());
    std::printf("  delay simulator -> paint of it    %s\n", stats(toPaint).c_str());
    const auto near = std::count_if(tickPeriods.begin(), tickPeriods.end(),
                                    [](double p) { return p >= 200 && p <= 300; });
    std::printf("  tick period                       min %.1f ms, median %.1f ms, 99%% %.1f ms, max %.1f ms\n",
                tickPct(0), tickPct(0.5), tickPct(0.99), tickPeriods.empty() ? 0.0 : tickPeriods.back());
    std::printf("    within 50 ms of 250 ms          %zd of %zu ticks\n", static_cast<std::ptrdiff_t>(near),
                tickPeriods.size());
    std::printf("  largest input backlog             %d bytes\n", maxBacklog);
    std::printf("  errors                            %d\n", errorsDuringRun);
    return lost == 0 && errorsDuringRun == 0 ? 0 : 1;
}
