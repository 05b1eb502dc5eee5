#include "tests/crash_capture/crash_report_sources.h"

#include "crash/handling/exception_handler.h"
#include "crash/handling/fault_application.h"
#include "crash/handling/fault_events.h"
#include "crash/handling/faultlog.h"
#include "crash/handling/qt_gui_host.h"
#include "crash/options/fault_options.h"
#include "platform/exception.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace crashtest {

// The moment just before the fault, for the benchmark: "FAULT_AT <CLOCK_REALTIME ns>".
void MarkFault() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::printf("FAULT_AT %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
}

// The faulting functions the reports must name. Not static: the names stay plain.
__attribute__((noinline)) void ThrowFromHandler() {
    MarkFault();
    throw tv::EConvertError("'12x' is not a valid integer value");
}

__attribute__((noinline)) void ThrowUncaught() {
    MarkFault();
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) void ThrowInThread() {
    MarkFault();
    throw tv::EInOutError("I/O error 103", 103);
}

volatile int* volatile g_null = nullptr;
// The meant faults keep the undefined-behaviour checks of sanitizer builds out of their way.
__attribute__((noinline, no_sanitize("undefined"))) int ReadNull() {
    MarkFault();
    return *g_null;
}

volatile int g_zero = 0;
__attribute__((noinline, no_sanitize("undefined"))) int DivideByZero() {
    MarkFault();
    return 7 / g_zero;
}

__attribute__((noinline)) void CallAbort() {
    MarkFault();
    std::abort();
}

volatile int g_never = -1; // the recursion's end that never comes
__attribute__((noinline)) int Recurse(int n) {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    if (n == 0)
        MarkFault();
    if (n == g_never)
        return 0;
    return Recurse(n + 1) + pad[0];
}

std::atomic<bool> g_thaw{false};
__attribute__((noinline)) void FreezeGui(int ms) {
    // Busy in the program's own code, not asleep; another thread thaws it.
    g_thaw = false;
    std::thread thawer([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        g_thaw = true;
    });
    volatile unsigned spin = 0;
    while (!g_thaw.load(std::memory_order_relaxed))
        spin = spin + 1;
    thawer.join();
}

// Freezes `count` times for `ms` each, with the event loop running `gapMs` between them; then `done`.
void FreezeRepeatedly(int ms, int count, int gapMs, std::function<void()> done) {
    FreezeGui(ms);
    if (count <= 1) {
        done();
        return;
    }
    QTimer::singleShot(gapMs, [=] { FreezeRepeatedly(ms, count - 1, gapMs, done); });
}

std::atomic<int> g_ready{0};
__attribute__((noinline, no_sanitize("undefined"))) int ReadNullTogether() {
    ++g_ready;
    while (g_ready.load() < 2) {
    }
    return *g_null;
}

namespace {

// Writes a line straight to the descriptor, allocating nothing: the allocator may be taken.
void Say(const char* line) {
    (void)!write(STDOUT_FILENO, line, std::strlen(line));
    (void)!write(STDOUT_FILENO, "\n", 1);
}

// Another thread takes the C library allocator's lock and keeps it: the allocator's statistics are
// printed under that lock, to a stream whose writes never return. Returns whether it is held (not
// in sanitizer builds, whose allocator is their own).
std::atomic<bool> g_statsWriting{false};
bool HoldTheAllocatorsLock() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, std::size_t) -> ssize_t {
        g_statsWriting = true;
        for (;;)
            pause();
    };
    FILE* never = fopencookie(nullptr, "w", io);
    setvbuf(never, nullptr, _IONBF, 0);
    FILE* const standardError = stderr;
    std::thread([never] {
        stderr = never; // read once more by the statistics, as they print
        malloc_stats();
    }).detach();
    for (int i = 0; i < 200 && !g_statsWriting; ++i)
        usleep(10000);
    stderr = standardError; // the holder's write is under way for good
    return g_statsWriting;
#endif
}

// Answers the reporter's boxes as a user would: finds them by object name among the windows,
// prints what it saw ("BOX <name> gui=<1 when on the GUI thread> text=<text>") and presses
// `button` (by object name), or accepts a box without it. Its timer passes the reporter's wait.
void AnswerBoxes(const char* button) {
    auto* timer = new QTimer(qApp);
    timer->setProperty(tv::crash::kPassesReporterWait, true);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [button] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->objectName().startsWith("Faultlog") || !box->isVisible() ||
                box->property("answered").toBool())
                continue;
            box->setProperty("answered", true);
            const bool gui = box->thread() == qApp->thread() && QThread::currentThread() == qApp->thread();
            Say(("BOX " + box->objectName().toStdString() + " gui=" + (gui ? "1" : "0") +
                 " text=" + box->text().toStdString())
                    .c_str());
            if (auto* b = box->findChild<QPushButton*>(button))
                b->click();
            else
                box->accept();
        }
    });
    timer->start();
}

std::string CurrentFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

void InThread(void (*fn)()) {
    std::thread t(fn);
    t.join();
}

void WithSmallStack(void* (*fn)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t t;
    pthread_create(&t, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
}

} // namespace

int ReportMain(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s report <source> <log file> [--freeze-ms N] [--freezes N] "
                     "[--deadline-ms N] [--marker FILE]\n",
                     argv[0]);
        return 2;
    }
    const std::string source = argv[2];
    const std::string log = argv[3];
    int freezeMs = 2500, freezes = 1, deadlineMs = 0;
    std::string marker;
    for (int i = 4; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--freeze-ms") == 0)
            freezeMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--freezes") == 0)
            freezes = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--deadline-ms") == 0)
            deadlineMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--marker") == 0)
            marker = argv[i + 1];
    }
    std::string arguments;
    for (int i = 0; i < argc; ++i)
        arguments += std::string(i > 0 ? " " : "") + argv[i];
    if (source == "restart" && !marker.empty() && std::ifstream(marker).good()) {
        // The copy the reporter started again: it says where and how it runs, and ends.
        std::ofstream(marker, std::ios::app) << "RESTARTED\t" << CurrentFolder() << "\t" << arguments << "\n";
        return 0;
    }

    tv::crash::FaultlogSetup setup;
    for (int i = 0; i < argc; ++i)
        setup.commandLine.emplace_back(argv[i]);
    if (deadlineMs > 0)
        setup.handlingDeadlineMs = deadlineMs;
    if (!tv::crash::StartFaultlog(setup)) {
        std::fprintf(stderr, "the reporter did not start: the program carries no options\n");
        return 3;
    }
    auto& options = tv::crash::CurrentFaultlogOptions();
    options.SetOutputPath(log);
    options.SetShowDialog(false);
    options.SetSendMode(tv::crash::smNone);
    // Two threads faulting at once fault alike: both reports are kept there.
    options.SetDialogOptions(source == "two-threads" ? 0 : tv::crash::doSkipDuplicates);
    options.SetFreezeTimeout(1);

    int qtArgc = 1;
    tv::crash::TFaultlogApplication app(qtArgc, argv);
    tv::crash::QtGuiHost host;
    tv::crash::SetFaultlogGuiHost(&host);
    int rc = 0;

    if (source == "qt") {
        QTimer::singleShot(0, [] { ThrowFromHandler(); });
        QTimer::singleShot(10, [] {
            std::puts("WENT ON");
            QCoreApplication::quit();
        });
        rc = app.exec();
    } else if (source == "freeze") {
        options.SetFreezeDetection(true);
        QTimer::singleShot(200, [freezeMs, freezes] {
            FreezeRepeatedly(freezeMs, freezes, 100, [] {
                QTimer::singleShot(200, [] {
                    std::puts("WENT ON");
                    QCoreApplication::quit();
                });
            });
        });
        rc = app.exec();
    } else if (source == "notify-cancel" || source == "filter-box" || source == "filter-silent") {
        // An exception from an event handler that the program's own events or filter take over.
        options.SetShowDialog(true);
        int events = 0;
        if (source == "notify-cancel") {
            tv::crash::FaultEventHandlers h;
            h.exceptionNotify = [](const tv::crash::TExceptNotifyParams&, bool& goOn) { goOn = false; };
            events = tv::crash::AddFaultEventHandlers(h);
        } else {
            options.SetUseExceptionFilter(true);
            options.ExceptionFilterNames().Assign({"EConvertError"});
            options.ExceptionFilterMessages().Assign(
                {source == "filter-box" ? "Please type digits only." : ""});
        }
        AnswerBoxes("ok");
        QTimer::singleShot(0, [] { ThrowFromHandler(); });
        QTimer::singleShot(10, [] {
            std::puts("WENT ON");
            QCoreApplication::quit();
        });
        rc = app.exec();
        if (events != 0)
            tv::crash::RemoveFaultEventHandlers(events);
    } else if (source == "thread-box") {
        // Another thread's exception while the GUI thread idles in its event loop: the report box
        // shows there; once answered, the program goes on.
        options.SetShowDialog(true);
        AnswerBoxes("ok");
        std::thread worker;
        QTimer::singleShot(50, [&worker] { worker = std::thread([] { ThrowInThread(); }); });
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, [&] {
            if (tv::crash::LastPipelineOutcome().saved) {
                watch->stop();
                worker.join();
                std::puts("WENT ON");
                QCoreApplication::quit();
            }
        });
        watch->start(20);
        rc = app.exec();
        if (worker.joinable())
            worker.join();
    } else if (source == "restart") {
        // The user asks to restart: the report box's terminate button, with restart as its action.
        if (marker.empty()) {
            std::fprintf(stderr, "restart needs --marker <file>\n");
            return 2;
        }
        options.SetShowDialog(true);
        options.SetShowTerminateButton(true);
        options.SetTerminateButtonErrorCount(0);
        options.SetTerminateAction(static_cast<std::uint8_t>(tv::crash::taRestart));
        std::ofstream(marker) << "FIRST\t" << CurrentFolder() << "\t" << arguments << "\n";
        // The copy starts where this one started, wherever this one went meanwhile.
        if (chdir("/") != 0)
            std::perror("chdir");
        AnswerBoxes("terminate");
        QTimer::singleShot(0, [] { ThrowFromHandler(); });
        QTimer::singleShot(10, [] {
            std::puts("WENT ON");
            QCoreApplication::quit();
        });
        rc = app.exec();
    } else if (source == "allocator-locked") {
        std::puts("STARTING");
        std::fflush(stdout); // stdout's buffer exists before the allocator is taken
        if (HoldTheAllocatorsLock()) {
            Say("ALLOCATOR HELD");
            ReadNull();
        } else {
            Say("ALLOCATOR NOT HELD");
            rc = 4;
        }
    } else if (source == "uncaught") {
        ThrowUncaught();
    } else if (source == "thread-uncaught") {
        InThread([] { ThrowInThread(); });
        std::puts("WENT ON");
    } else if (source == "segv") {
        ReadNull();
    } else if (source == "fpe") {
        DivideByZero();
    } else if (source == "abort") {
        CallAbort();
    } else if (source == "overflow") {
        Recurse(0);
    } else if (source == "thread-overflow") {
        WithSmallStack([](void*) -> void* {
            Recurse(0);
            return nullptr;
        });
    } else if (source == "two-threads") {
        std::thread a([] { ReadNullTogether(); });
        std::thread b([] { ReadNullTogether(); });
        a.join();
        b.join();
    } else {
        std::fprintf(stderr, "unknown source %s\n", source.c_str());
        rc = 2;
    }
    tv::crash::SetFaultlogGuiHost(nullptr);
    tv::crash::StopFaultlog();
    return rc;
}

} // namespace crashtest
