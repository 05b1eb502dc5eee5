// The crash test program: takes a real stack (see crash_scenarios.h) and prints the named call
// stack, one tab-separated line per entry:
//   SCAN <hex sp> <hex scanned-from> <hex scanned-to> <hex stack top> <debug info source>
//   LEVEL <bytes of one level of the deep recursion>   (deep only)
//   FRAME <kind> <hex address> <module> <unit> <class> <procedure> <line>
// With "report <source> <log file>" it runs the whole reporter around one fault of that source
// instead (crash_report_sources.h).
#include "crash/resolve/call_stack.h"
#include "tests/crash_capture/crash_report_sources.h"
#include "tests/crash_capture/crash_scenarios.h"

#include <cinttypes>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "report")
        return crashtest::ReportMain(argc, argv);
    crashtest::Scenario scenario;
    if (argc < 2 || !crashtest::ParseScenario(argv[1], scenario)) {
        std::fprintf(stderr, "usage: %s segv|thread|self|breakpoint|deep|overflow\n", argv[0]);
        return 2;
    }
    tv::crash::ModuleList modules;
    modules.Refresh();
    std::string source = crashtest::LoadOwnDebugInfo(modules);
    crashtest::Capture c = crashtest::Run(scenario, modules);
    std::printf("SCAN\t%" PRIxPTR "\t%" PRIxPTR "\t%" PRIxPTR "\t%" PRIxPTR "\t%s\n", c.context.stackPointer,
                c.scannedFrom, c.scannedTo, c.context.stack.top, source.c_str());
    if (scenario == crashtest::Scenario::Deep)
        std::printf("LEVEL\t%zu\n", c.levelBytes);
    for (const auto& e : tv::crash::NameCallStack(c.addresses, modules)) {
        std::printf("FRAME\t%d\t%" PRIxPTR "\t%s\t%s\t%s\t%s\t%u\n", static_cast<int>(e.kind), e.address,
                    e.module.c_str(), e.unit.c_str(), e.className.c_str(), e.procedure.c_str(), e.line);
    }
    return 0;
}
