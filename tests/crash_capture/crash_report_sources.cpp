#include "tests/crash_capture/crash_report_sources.h"

#include "crash/handling/exception_handler.h"
#include "crash/handling/fault_application.h"
#include "crash/handling/faultlog.h"
#include "crash/handling/qt_gui_host.h"
#include "crash/options/fault_options.h"
#include "platform/exception.h"

#include <QTimer>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::atomic<int> g_ready{0};
__attribute__((noinline, no_sanitize("undefined"))) int ReadNullTogether() {
    ++g_ready;
    while (g_ready.load() < 2) {
    }
    return *g_null;
}

namespace {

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
        std::fprintf(stderr, "usage: %s report <source> <log file> [--freeze-ms N]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[2];
    const std::string log = argv[3];
    int freezeMs = 2500;
    for (int i = 4; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--freeze-ms") == 0)
            freezeMs = std::atoi(argv[i + 1]);

    tv::crash::FaultlogSetup setup;
    for (int i = 0; i < argc; ++i)
        setup.commandLine.emplace_back(argv[i]);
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
        QTimer::singleShot(200, [freezeMs] { FreezeGui(freezeMs); });
        QTimer::singleShot(400 + freezeMs, [] {
            std::puts("WENT ON");
            QCoreApplication::quit();
        });
        rc = app.exec();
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
