// On pseudo-terminal pairs: the time from a write at the far end to the receive handler running on
// the GUI thread, and the process CPU time while a port is open and idle, for our serial port
// component and for Qt's QSerialPort doing the same job. The two run interleaved in blocks so that
// the machine's drift falls on both alike.
//
// Usage: bench_serial_latency [round trips per side, default 2000] [idle seconds per side, default 10]
// Besides the two contenders it times our port delivering on its own thread (smNone), a bare wait
// on the device layer, and the least any design with a waiting thread can do: a plain thread in
// poll() on the terminal that hands each batch to the GUI thread with Qt's own blocking queued
// call. Together they show where the time goes.

#include <QCoreApplication>
#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pseudo_terminal.h"
#include "platform/exception_manager.h"
#include "serial/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tv::platform::PseudoTerminal;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the GUI thread's event loop for d, sleeping in it when there is nothing to do.
void Pump(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

// Arrivals seen by a receive handler on the GUI thread.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    Clock::time_point last;
    // entered: when the handler started running (what the figures measure).
    void Note(long bytes, Clock::time_point entered) {
        const auto now = entered;
        std::lock_guard lock(m);
        count += bytes;
        last = now;
        cv.notify_all();
    }
};

// One side of the comparison: a port on the slave of its own pseudo-terminal.
struct Side {
    const char* name;
    PseudoTerminal pty;
    Arrivals arrivals;
    std::function<void()> open, close;
    std::vector<double> latenciesUs;
    long lost = 0;
    double idleCpu = 0;
    double idleSeconds = 0;
};

// The far end writes one byte, waits for the handler to have seen it, pauses a little, repeats.
// Runs on its own thread while the GUI thread runs the event loop.
void RunBlock(Side& side, int roundTrips, QEventLoop& loop) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pauseUs(500, 1500);
    for (int i = 0; i < roundTrips; ++i) {
        long before;
        {
            std::lock_guard lock(side.arrivals.m);
            before = side.arrivals.count;
        }
        const char byte = static_cast<char>('A' + i % 26);
        const auto t0 = Clock::now();
        if (::write(side.pty.MasterFd(), &byte, 1) != 1) break;
        std::unique_lock lock(side.arrivals.m);
        if (side.arrivals.cv.wait_for(lock, 1s, [&] { return side.arrivals.count > before; })) {
            side.latenciesUs.push_back(std::chrono::duration<double, std::micro>(side.arrivals.last - t0).count());
        } else {
            ++side.lost;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    const int roundTrips = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int blocks = 10;
    QCoreApplication app(argc, argv);

    Side ours{"TSerialPort (ours)", PseudoTerminal(), {}, {}, {}, {}, 0, 0, 0};
    Side qt{"QSerialPort (Qt 6)", PseudoTerminal(), {}, {}, {}, {}, 0, 0, 0};
    // Where our time goes: the same port delivering on its event thread (smNone), and the device
    // layer alone (a thread of ours waiting in WaitCommEvent), without the hand-over to the GUI.
    Side none{"  same, smNone", PseudoTerminal(), {}, {}, {}, {}, 0, 0, 0};
    Side device{"  device layer wait", PseudoTerminal(), {}, {}, {}, {}, 0, 0, 0};
    Side floor{"  poll + Qt hand-over", PseudoTerminal(), {}, {}, {}, {}, 0, 0, 0};

    tv::serial::TSerialPort port;
    port.SetPort(ours.pty.SlavePath());
    port.SetBaudRate(tv::serial::br19200);
    port.SetStopBits(tv::serial::sbTwoStopBits);
    port.SetEvents({tv::serial::evRxChar, tv::serial::evTxEmpty, tv::serial::evRxFlag});
    port.OnRxChar = [&](tv::serial::TObject*, std::int32_t count) {
        const auto entered = Clock::now();
        char buf[1024];
        const std::int32_t n = port.ReadBytes(buf, std::min<std::int32_t>(count, sizeof buf));
        ours.arrivals.Note(n, entered);
    };
    ours.open = [&] { port.OpenPort(); };
    ours.close = [&] { port.ClosePort(); };

    tv::serial::TSerialPort nonePort;
    nonePort.SetPort(none.pty.SlavePath());
    nonePort.SetBaudRate(tv::serial::br19200);
    nonePort.SetStopBits(tv::serial::sbTwoStopBits);
    nonePort.SetSyncMethod(tv::serial::smNone);
    nonePort.SetEvents({tv::serial::evRxChar, tv::serial::evTxEmpty, tv::serial::evRxFlag});
    nonePort.OnRxChar = [&](tv::serial::TObject*, std::int32_t count) {
        const auto entered = Clock::now();
        char buf[1024];
        const std::int32_t n = nonePort.ReadBytes(buf, std::min<std::int32_t>(count, sizeof buf));
        none.arrivals.Note(n, entered);
    };
    none.open = [&] { nonePort.OpenPort(); };
    none.close = [&] { nonePort.ClosePort(); };

    namespace tp = tv::platform;
    std::shared_ptr<tp::CommDriver> driver = tp::CreatePosixCommDriver();
    tp::HANDLE dh = tp::INVALID_HANDLE_VALUE;
    std::thread waiter;
    std::atomic<bool> waiterStop{false};
    device.open = [&] {
        dh = driver->CreateFile(device.pty.SlavePath().c_str(), tp::GENERIC_READ | tp::GENERIC_WRITE, 0,
                                tp::OPEN_EXISTING, tp::FILE_FLAG_OVERLAPPED);
        tp::COMMTIMEOUTS t{tp::MAXDWORD, 0, 0, 100, 1000};
        driver->SetCommTimeouts(dh, &t);
        driver->SetCommMask(dh, tp::EV_RXCHAR);
        waiterStop.store(false);
        waiter = std::thread([&] {
            tp::Event ev(true, true);
            tp::OVERLAPPED ov;
            ov.hEvent = &ev;
            while (!waiterStop.load()) {
                tp::DWORD mask = 0, n = 0;
                driver->WaitCommEvent(dh, &mask, &ov);
                tp::WaitForSingleObject(&ev, tp::INFINITE);
                const auto entered = Clock::now();
                if (!driver->GetOverlappedResult(dh, &ov, &n, tp::FALSE) || mask == 0) continue;
                char buf[1024];
                tp::DWORD got = 0;
                tp::Event rev(true, true);
                tp::OVERLAPPED rov;
                rov.hEvent = &rev;
                driver->ReadFile(dh, buf, sizeof buf, &got, &rov);
                driver->GetOverlappedResult(dh, &rov, &got, tp::TRUE);
                device.arrivals.Note(static_cast<long>(got), entered);
            }
        });
    };
    device.close = [&] {
        waiterStop.store(true);
        driver->SetCommMask(dh, 0); // completes the pending wait
        waiter.join();
        driver->CloseHandle(dh);
    };

    // The floor of the hand-over: no device layer, no component, just a woken thread and Qt's call.
    int floorFd = -1;
    const int floorStop = ::eventfd(0, EFD_CLOEXEC);
    std::thread floorThread;
    floor.open = [&] {
        floorFd = ::open(floor.pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        ::tcgetattr(floorFd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(floorFd, TCSANOW, &t);
        floorThread = std::thread([&] {
            for (;;) {
                pollfd fds[2] = {{floorStop, POLLIN, 0}, {floorFd, POLLIN, 0}};
                if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN)) break;
                char buf[1024];
                const ssize_t n = ::read(floorFd, buf, sizeof buf);
                if (n <= 0) continue;
                QMetaObject::invokeMethod(
                    &app, [&, n] { floor.arrivals.Note(static_cast<long>(n), Clock::now()); },
                    Qt::BlockingQueuedConnection);
            }
        });
    };
    floor.close = [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(floorStop, &one, sizeof one);
        floorThread.join();
        std::uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(floorStop, &value, sizeof value);
        ::close(floorFd);
    };

    QSerialPort qport;
    qport.setPortName(QString::fromStdString(qt.pty.SlavePath()));
    QObject::connect(&qport, &QSerialPort::readyRead, [&] {
        const auto entered = Clock::now();
        qt.arrivals.Note(static_cast<long>(qport.readAll().size()), entered);
    });
    qt.open = [&] {
        if (!qport.open(QIODevice::ReadWrite)) {
            std::fprintf(stderr, "QSerialPort open failed: %s\n", qPrintable(qport.errorString()));
            std::exit(1);
        }
        qport.setBaudRate(QSerialPort::Baud19200);
        qport.setDataBits(QSerialPort::Data8);
        qport.setParity(QSerialPort::NoParity);
        qport.setStopBits(QSerialPort::TwoStop);
        qport.setFlowControl(QSerialPort::NoFlowControl);
    };
    qt.close = [&] { qport.close(); };

    std::printf("serial receive latency: far-end write -> receive handler on the GUI thread\n");
    std::printf("%d round trips per side in %d interleaved blocks; idle CPU over %d s per side\n\n", roundTrips, blocks,
                idleSeconds);
    std::fflush(stdout);

    // Latency, interleaved: every block runs each side once, the order rotated from block to block.
    for (int b = 0; b < blocks; ++b) {
        Side* order[5] = {&ours, &qt, &none, &device, &floor};
        std::rotate(order, order + b % 5, order + 5);
        for (Side* s : order) {
            s->open();
            Pump(50ms);
            QEventLoop loop;
            std::thread farEnd([&] { RunBlock(*s, roundTrips / blocks, loop); });
            loop.exec();
            farEnd.join();
            Pump(20ms);
            s->close();
        }
    }

    // Idle CPU: the port open with nothing arriving, in halves so drift falls on both alike.
    const int halves = 2;
    double baseline = 0;
    {
        const double c0 = CpuSeconds();
        Pump(std::chrono::milliseconds(idleSeconds * 1000 / 4));
        baseline = (CpuSeconds() - c0) * 4.0 / idleSeconds;
    }
    for (int h = 0; h < halves; ++h) {
        Side* order[2] = {&ours, &qt};
        if (h % 2 == 1) std::swap(order[0], order[1]);
        for (Side* s : order) {
            s->open();
            Pump(100ms);
            const double c0 = CpuSeconds();
            const auto t0 = Clock::now();
            Pump(std::chrono::milliseconds(idleSeconds * 1000 / halves));
            s->idleCpu += CpuSeconds() - c0;
            s->idleSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            s->close();
        }
    }

    // Hang-up: how soon the far end's hang-up reaches our application as an error.
    std::vector<double> hangupUs;
    for (int i = 0; i < 20; ++i) {
        PseudoTerminal pty;
        tv::serial::TSerialPort p;
        p.SetPort(pty.SlavePath());
        p.SetEvents({tv::serial::evRxChar});
        std::atomic<bool> got{false};
        Clock::time_point at;
        QEventLoop loop;
        // Stands in for the crash reporter: the hang-up's error counts as handled here.
        static std::function<void()> onReported;
        onReported = [&] {
            at = Clock::now();
            got.store(true);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
        auto previous = tv::SetExceptionManagerHandler([](std::exception_ptr, std::uintptr_t, int) {
            onReported();
            return false;
        });
        p.OpenPort();
        Pump(20ms);
        const auto t0 = Clock::now();
        pty.Close();
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        if (got.load()) hangupUs.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
        p.ClosePort();
        tv::SetExceptionManagerHandler(previous);
        onReported = {};
    }

    std::printf("%-22s %8s %10s %10s %10s %6s %16s\n", "", "samples", "median us", "p99 us", "max us", "lost",
                "idle CPU ms/10s");
    for (Side* s : {&ours, &qt, &none, &device, &floor}) {
        std::printf("%-22s %8zu %10.1f %10.1f %10.1f %6ld", s->name, s->latenciesUs.size(),
                    Percentile(s->latenciesUs, 0.5), Percentile(s->latenciesUs, 0.99),
                    Percentile(s->latenciesUs, 1.0), s->lost);
        if (s->idleSeconds > 0)
            std::printf(" %16.2f\n", s->idleCpu / s->idleSeconds * 10.0 * 1000.0);
        else
            std::printf("\n");
    }
    std::printf("%-22s %8s %10s %10s %10s %6s %16.2f\n", "(nothing open)", "", "", "", "", "", baseline * 10.0 * 1000.0);
    std::printf("\nhang-up of the far end -> error reported by TSerialPort: %zu of 20, median %.0f us, max %.0f us\n",
                hangupUs.size(), Percentile(hangupUs, 0.5), Percentile(hangupUs, 1.0));
    const double oursMedian = Percentile(ours.latenciesUs, 0.5), qtMedian = Percentile(qt.latenciesUs, 0.5);
    std::printf("median latency ours/Qt: %.2f (target <= 1.00)\n", qtMedian > 0 ? oursMedian / qtMedian : 0.0);
    ::close(floorStop);
    return 0;
}
