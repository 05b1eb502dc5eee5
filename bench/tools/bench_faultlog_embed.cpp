// faultlog-embed's options file at growing sizes: reading the text, building the container and
// reading it back, per [Filter] entry. The time per entry stays flat when the work is linear.
//
//   bench_faultlog_embed [largest count, default 200000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "tools/faultlog_embed/options_ini.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts the span between two clock readings into fractional milliseconds.
double Ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Builds an options text with a fixed [Options] header and `filters` [Filter] lines, each with a
// distinct name (tv::EGenerated0, tv::EGenerated1, …), so the filter count after parsing should
// equal `filters`.
std::string OptionsText(int filters)
{
    std::string text = "[Options]\nShowDialog=0\nSaveLogFile=1\n[Filter]\n";
    for (int i = 0; i < filters; ++i) {
        text += "tv::EGenerated" + std::to_string(i) + "=Message number " + std::to_string(i) + ".\n";
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::printf("%9s %10s %10s %12s %10s %10s %14s\n", "filters", "text KiB", "read ms", "container ms",
                "parse ms", "total ms", "total us/entry");
    std::vector<int> counts;
    // Sizes double from 5000 while below `largest`, then `largest` itself is added; for 20000 this
    // gives 5000, 10000, 20000, and for 3000 only 3000.
    for (int n = 5000; n < largest; n *= 2) counts.push_back(n);
    counts.push_back(largest);
    for (const int n : counts) {
        const std::string text = OptionsText(n);
        tv::crash::TFaultModuleOptions options("/opt/tv/tazlin_veda", 0);
        // Text building happens before t0, so only reading, building and parsing are timed.
        const auto t0 = Clock::now();
        tv::crash::ApplyOptionsIni(options, text);
        const auto t1 = Clock::now();
        const auto bytes = tv::crash::BuildFaultContainer(tv::crash::MakeFaultContainer(options, {}));
        const auto t2 = Clock::now();
        const auto back = tv::crash::ParseFaultContainer(bytes);
        const auto t3 = Clock::now();
        // A lost entry or a failed parse ends the run with status 1 before that row is printed.
        if (options.ExceptionFilterNames().Count() != n || !back) {
            std::fprintf(stderr, "bench_faultlog_embed: %d entries did not survive the round trip\n", n);
            return 1;
        }
        // Per-entry time is total ms × 1000 / n; 50 ms for 10000 entries prints 5.00.
        std::printf("%9d %10zu %10.1f %12.1f %10.1f %10.1f %14.2f\n", n, text.size() / 1024, Ms(t0, t1), Ms(t1, t2),
                    Ms(t2, t3), Ms(t0, t3), Ms(t0, t3) * 1000.0 / n);
    }
    return 0;
}
