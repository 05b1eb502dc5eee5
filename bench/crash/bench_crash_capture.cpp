// The capture side's figures: the time from a fault to the fault handler's entry, per source (each
// fault in a process of its own: the fault-source test program), and the cost the throw-time
// record adds to every throw.
#include "crash/capture/fault_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<double> Latencies(const std::string& args, int runs) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        std::string cmd = std::string(SOURCES_PROGRAM) + " " + args + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr)
            continue;
        char line[4096];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            const char* at = std::strstr(line, "latency_us=");
            if (std::strncmp(line, "FAULT ", 6) == 0 && at != nullptr)
                out.push_back(std::atof(at + 11));
        }
        ::pclose(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Row(const char* name, const std::string& args, int runs, double subtract = 0) {
    std::vector<double> v = Latencies(args, runs);
    if (v.empty()) {
        std::printf("%-34s no figures\n", name);
        return;
    }
    for (double& x : v)
        x -= subtract;
    std::printf("%-34s %5zu %10.1f %10.1f %10.1f\n", name, v.size(), v[v.size() / 2], v[v.size() * 9 / 10], v.back());
}

__attribute__((noinline)) void ThrowOne(int i) {
    throw std::runtime_error(i < 0 ? "never" : "bench");
}

template <typename F> double NsPer(int count, F body) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        body(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

} // namespace

int main() {
    std::printf("fault -> fault handler entry, microseconds (one process per fault)\n");
    std::printf("%-34s %5s %10s %10s %10s\n", "source", "runs", "median", "p90", "max");
    Row("fatal signal: SIGSEGV, main", "segv", 30);
    Row("fatal signal: SIGSEGV, thread", "segv-thread", 30);
    Row("fatal signal: SIGABRT (abort())", "abort", 30);
    Row("fatal signal: stack overflow, main", "overflow", 10);
    Row("fatal signal: overflow, thread", "overflow-thread", 10);
    Row("uncaught exception, main", "uncaught", 30);
    Row("exception ending a thread", "throw-thread", 30);
    // A freeze is found at the timeout plus up to one probe pause (250 ms) and one interval.
    Row("freeze, beyond the 600 ms timeout", "freeze --freeze-ms 600", 5, 600000.0);

    // Per throw, as in a program under the reporter (armed: the thread's stack top is known):
    // throw + catch goes through the record; rethrowing an exception_ptr does not.
    tv::crash::ArmFaultCapture({});
    const int n = 20000;
    std::exception_ptr held;
    try {
        ThrowOne(0);
    } catch (...) {
        held = std::current_exception();
    }
    double through = NsPer(n, [](int i) {
        try {
            ThrowOne(i);
        } catch (const std::exception&) {
        }
    });
    double bypass = NsPer(n, [&held](int) {
        try {
            std::rethrow_exception(held);
        } catch (const std::exception&) {
        }
    });
    std::printf("throw + catch with the throw-time record: %.2f us; rethrow of a held exception (no record): "
                "%.2f us; record's share about %.2f us\n",
                through / 1000, bypass / 1000, (through - bypass) / 1000);
    tv::crash::DisarmFaultCapture();
    return 0;
}
