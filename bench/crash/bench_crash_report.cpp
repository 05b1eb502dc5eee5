// bench_crash_report: the call stack's cost and quality.
//   1. scan and name a 100 KiB stack of the program's own frames;
//   2. build a whole report for a fault of the crash test program's scenarios (in this process),
//      and the same with the tag configurator's libraries and debug information loaded;
//   3. recall against the debugger: of the frames gdb's backtrace shows at a stop of the crash
//      test program, the share the call stack names with the same function.
// Usage: bench_crash_report [crash_test_program [tazlin_veda]]
#include "crash/resolve/call_stack.h"
#include "crash/capture/stack_scan.h"
#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"
#include "crash/report/whole_report.h"
#include "crash/resolve/debug_info.h"
#include "crash/resolve/debug_info_builder.h"
#include "crash/resolve/elf_symbols.h"
#include "tests/crash_capture/crash_scenarios.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using tv::crash::CallStackEntry;

namespace {

// Measures the crash reporter's call-stack path three ways: timing a scan and naming of a deep
// stack of this process's own frames, timing whole-report building for a captured Segv scenario,
// and comparing function names against gdb's backtrace. main builds one ModuleList and loads the
// program's own debug information first; BenchScan and BenchReport share that list. After
// LoadLibrariesOf the list is refreshed, so the second BenchReport works on a longer module list.
// CompareStop runs the crash test program under gdb and matches gdb's frames with the program's
// FRAME lines, adding each stop's counts into one Recall total.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's vector alone; for an even size it picks the upper
// middle value (4 values give index 2), and an empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Returns the command's whole standard output, gathered line by line; an empty string when popen
// fails, and the exit status is ignored.
std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    ::pclose(p);
    return out;
}

// ---- 1. scan and name a 100 KiB stack ----
void BenchScan(tv::crash::ModuleList& modules) {
    constexpr int kRounds = 200;
    std::vector<double> scanMs, nameMs;
    std::size_t scanned = 0, entries = 0, printable = 0;
    // Everything runs inside the 150 nested frames, because the scan reads the stack between the
    // captured stack pointer and the stack top, which must still hold those frames.
    crashtest::Descend(150, [&] {
        tv::crash::FaultContext ctx;
        tv::crash::CaptureCurrentThread(ctx);
        tv::crash::StackScanner scanner(modules.CodeRanges());
        for (int i = 0; i < kRounds; ++i) {
            auto t0 = Clock::now();
            auto found = scanner.Scan(ctx.faultAddress, ctx.stackPointer, ctx.stack.top);
            auto t1 = Clock::now();
            auto named = tv::crash::NameCallStack(found, modules);
            auto t2 = Clock::now();
            scanMs.push_back(Ms(t1 - t0));
            nameMs.push_back(Ms(t2 - t1));
            // These three counts are overwritten every round, so the printed figures come from the
            // last round only.
            scanned = scanner.ScannedTo() - scanner.ScannedFrom();
            entries = found.size();
            printable = static_cast<std::size_t>(std::count_if(named.begin(), named.end(),
                                                               [](const CallStackEntry& e) { return e.Printable(); }));
        }
    });
    std::printf("scan+name 100 KiB stack: scanned %zu bytes, %zu entries (%zu printable), median over %d rounds: "
                "scan %.3f ms, name %.3f ms, total %.3f ms\n",
                scanned, entries, printable, kRounds, Median(scanMs), Median(nameMs), Median(scanMs) + Median(nameMs));
}

// ---- 2. whole report ----
void BenchReport(const char* label, tv::crash::ModuleList& modules) {
    tv::crash::TFaultModuleOptionsEx options("/proc/self/exe", 0);
    std::vector<double> ms;
    std::size_t length = 0, frames = 0;
    for (int i = 0; i < 20; ++i) {
        // A fresh Segv capture each round; only BuildWholeReport falls inside the timed part.
        crashtest::Capture c = crashtest::Run(crashtest::Scenario::Segv, modules);
        tv::crash::ReportCircumstances circ;
        circ.startTime = tv::crash::ReportTimeNow();
        // The span points into c.addresses, so c must outlive the BuildWholeReport call below,
        // which it does within this iteration.
        circ.scannedStack = std::span<const std::uintptr_t>(c.addresses);
        auto t0 = Clock::now();
        std::string report = tv::crash::BuildWholeReport(options, c.context, modules, circ);
        ms.push_back(Ms(Clock::now() - t0));
        length = report.size();
        frames = c.addresses.size();
    }
    // ms always holds 20 values here, so max_element never returns the end iterator.
    std::printf("whole report (%s): %zu modules, %zu scanned entries, %zu bytes of text, median %.2f ms, "
                "worst %.2f ms (target < 50 ms)\n",
                label, modules.Modules().size(), frames, length, Median(ms), *std::max_element(ms.begin(), ms.end()));
}

// ---- 3. recall against gdb ----
struct GdbFrame {
    std::string function;
    std::string file;
    bool inlined = false;
};

// Makes gdb's names and the program's names comparable: StripParameters removes the parameter
// list, then every space goes, so "a::b<int, long>" and "a::b<int,long>" match.
std::string Normalize(std::string name) {
    name = tv::crash::symbols::StripParameters(name);
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    return name;
}

// Worked case: "#1  0x0000 in ns::f (x=1) at /src/a.cpp:12" gives rest "0x0000 in ns::f (x=1) at
// /src/a.cpp:12"; it starts with an address, so the frame is not inlined and the text before " in
// " is cut; " at " yields file "a.cpp"; the argument list is removed and function becomes "ns::f".
std::vector<GdbFrame> ParseBacktrace(const std::string& text) {
    std::vector<GdbFrame> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '#' || !std::isdigit(static_cast<unsigned char>(line[1])))
            continue;
        GdbFrame f;
        std::size_t pos = line.find("  ");
        if (pos == std::string::npos)
            continue;
        std::string rest = line.substr(pos + 2);
        // Any frame after #0 whose body does not start with "0x" counts as inlined.
        f.inlined = rest.rfind("0x", 0) != 0 && line.rfind("#0 ", 0) != 0;
        if (std::size_t in_ = rest.find(" in "); rest.rfind("0x", 0) == 0 && in_ != std::string::npos)
            rest = rest.substr(in_ + 4);
        // With " at file:line" only the file's base name is kept; otherwise a " from library" tail
        // is cut and file stays empty, so such a frame never counts as own code.
        if (std::size_t at = rest.rfind(" at "); at != std::string::npos) {
            std::string loc = rest.substr(at + 4);
            f.file = loc.substr(0, loc.rfind(':'));
            f.file = f.file.substr(f.file.rfind('/') == std::string::npos ? 0 : f.file.rfind('/') + 1);
            rest.erase(at);
        } else if (std::size_t from = rest.rfind(" from "); from != std::string::npos) {
            rest.erase(from);
        }
        // Drop the frame's argument list: the last balanced "(...)".
        if (!rest.empty() && rest.back() == ')') {
            int depth = 0;
            // Walks from the end counting parentheses, so nested groups such as "(f=(int (*)(int))
            // 0x1)" are passed over whole and only the last top-level group is removed.
            for (std::size_t i = rest.size(); i-- > 0;) {
                if (rest[i] == ')')
                    ++depth;
                else if (rest[i] == '(' && --depth == 0) {
                    rest.erase(i);
                    break;
                }
            }
        }
        while (!rest.empty() && rest.back() == ' ')
            rest.pop_back();
        f.function = rest;
        frames.push_back(f);
    }
    return frames;
}

struct Recall {
    // shown counts gdb frames with a name, named those the program's list also holds, own and
    // ownNamed the same for the two test sources, inlined the frames gdb listed without an
    // address.
    int shown = 0, named = 0, own = 0, ownNamed = 0, inlined = 0;
    std::vector<std::string> missing;
};

void CompareStop(const char* mode, const std::string& program, Recall& total) {
    // gdb stops at the Checkpoint breakpoint, prints the backtrace and continues; gdb's backtrace
    // and the program's FRAME lines are both read from this one combined output.
    std::string cmd = "gdb -nx -batch -ex 'set debuginfod enabled off' -ex 'set pagination off' "
                      "-ex 'break crashtest::Checkpoint' -ex run -ex bt -ex continue --args '" +
                      program + "' " + mode + " 2>&1";
    std::string out = Run(cmd);
    std::vector<GdbFrame> gdb = ParseBacktrace(out);
    std::set<std::string> ours;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("FRAME\t", 0) != 0)
            continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        // FRAME lines are split on tabs; an entry is kept only when field 1 is at least 2, and is
        // named field 5 "::" field 6, or field 6 alone when field 5 is empty.
        if (f.size() >= 7 && std::stoi(f[1]) >= 2)
            ours.insert(Normalize(f[5].empty() ? f[6] : f[5] + "::" + f[6]));
    }
    if (gdb.empty() || ours.empty()) {
        std::printf("recall (%s): no comparison (gdb gave %zu frames, the program %zu names)\n", mode, gdb.size(),
                    ours.size());
        return;
    }
    Recall r;
    for (const auto& g : gdb) {
        if (g.function == "??" || g.function.empty())
            continue; // the debugger has no name either
        bool own = g.file == "crash_scenarios.cpp" || g.file == "crash_test_program.cpp";
        // Matching is set membership on normalized names, so order does not matter and a function
        // gdb shows twice counts twice.
        bool hit = ours.count(Normalize(g.function)) != 0;
        ++r.shown;
        r.named += hit;
        r.own += own;
        r.ownNamed += own && hit;
        r.inlined += g.inlined;
        if (!hit)
            r.missing.push_back(g.function + (g.inlined ? " (inlined)" : "") + (own ? " [own code]" : ""));
    }
    std::printf("recall (%s): gdb shows %d named frames (%d inlined), the call stack names %d of them (%.1f %%); "
                "own code %d of %d\n",
                mode, r.shown, r.inlined, r.named, 100.0 * r.named / r.shown, r.ownNamed, r.own);
    for (const auto& m : r.missing)
        std::printf("    not named: %s\n", m.c_str());
    // Only the four overall counts go into total; inlined counts and the missing list stay per
    // stop.
    total.shown += r.shown;
    total.named += r.named;
    total.own += r.own;
    total.ownNamed += r.ownNamed;
}

// Loads the shared libraries a program needs, so that the module list is as long as in that
// program, and returns how many were loaded.
int LoadLibrariesOf(const std::string& program) {
    std::istringstream in(Run("ldd '" + program + "' 2>/dev/null"));
    std::string line;
    int loaded = 0;
    while (std::getline(in, line)) {
        // Only resolved absolute paths are loaded: "libm.so.6 => /lib/libm.so.6 (0x7f00)" gives
        // the path from the slash up to " (". The handles are never closed, so the libraries stay
        // in the process for the later Refresh.
        std::size_t arrow = line.find("=> /");
        if (arrow == std::string::npos)
            continue;
        std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
        if (::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL) != nullptr)
            ++loaded;
    }
    return loaded;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : CRASH_TEST_PROGRAM;
    std::string veda = argc > 2 ? argv[2] : TAZLIN_VEDA;

    auto t0 = Clock::now();
    tv::crash::ModuleList modules;
    // The t0 to t1 figure covers building the list with every module's symbol table.
    modules.Refresh();
    auto t1 = Clock::now();
    std::string source = crashtest::LoadOwnDebugInfo(modules);
    auto t2 = Clock::now();
    std::printf("start-up: module list with symbol tables of %zu modules %.2f ms; own debug information (%s) %.2f ms\n",
                modules.Modules().size(), Ms(t1 - t0), source.c_str(), Ms(t2 - t1));

    BenchScan(modules);
    BenchReport("crash test program's scenario", modules);

    // The tazlin_veda part needs a readable file; otherwise one line says it was not measured.
    if (!veda.empty() && ::access(veda.c_str(), R_OK) == 0) {
        int libs = LoadLibrariesOf(veda);
        auto c0 = Clock::now();
        auto container = tv::crash::ReadFaultContainer(veda);
        std::vector<std::uint8_t> bytes;
        const char* from = "container";
        // The container's debug information is preferred; with no container or an empty one it is
        // built from the file itself, and the c0 to c1 time covers reading, building and parsing
        // but not the library loading above.
        if (container && !container->DebugInfo.empty()) {
            bytes = container->DebugInfo;
        } else {
            bytes = tv::crash::BuildDebugInfo(veda);
            from = "extracted from the file (no container)";
        }
        auto info = tv::crash::symbols::DebugInfo::Parse(bytes);
        auto c1 = Clock::now();
        std::printf("tazlin_veda: %d libraries loaded; debug information %s: %zu bytes, %zu procedures, %zu rows, "
                    "read and parsed in %.2f ms\n",
                    libs, from, bytes.size(), info.ProcedureCount(), info.RowCount(), Ms(c1 - c0));
        auto r0 = Clock::now();
        // This second Refresh takes in the libraries loaded above, so the next report runs over
        // the longer module list.
        modules.Refresh();
        std::printf("tazlin_veda: module list refresh with the new libraries' symbol tables %.2f ms\n",
                    Ms(Clock::now() - r0));
        BenchReport("with tazlin_veda's libraries loaded", modules);
    } else {
        std::printf("tazlin_veda: not found at '%s'; its report was not measured\n", veda.c_str());
    }

    Recall total;
    // Each mode is passed to the program as its argument; both stops add into total.
    for (const char* mode : {"breakpoint", "self"})
        CompareStop(mode, program, total);
    // The overall line is printed only when some stop gave a comparison, which also keeps the
    // percentage from dividing by zero.
    if (total.shown > 0)
        std::printf("recall overall: %d of %d gdb frames named with the same function (%.1f %%, target >= 90 %%); "
                    "own code %d of %d (target: all)\n",
                    total.named, total.shown, 100.0 * total.named / total.shown, total.ownNamed, total.own);
    return 0;
}
