// A whole report of a fault captured in this very process: live modules, call stack, system
// values and memory.

#include "crash/report/whole_report.h"

#include "crash/report/log_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace tv::crash {
namespace {

__attribute__((noinline)) std::string ReportFromHere(const TFaultModuleOptions& options, ModuleList& modules) {
    FaultContext fault;
    CaptureCurrentThread(fault);
    fault.exceptionClass = "tv::EConvertError";
    fault.message = "'x' is not a valid integer value";
    ReportCircumstances circumstances;
    circumstances.startTime = {1700000000, 0};
    circumstances.guiProgram = false;
    std::string report = BuildWholeReport(options, fault, modules, circumstances);
    asm volatile("" ::: "memory"); // keep the call above a real call, not a tail call
    return report;
}

TEST(WholeReportTest, ReportOfThisProcess) {
    TFaultModuleOptionsEx options("/proc/self/exe", 0);
    ModuleList modules;
    const std::string report = ReportFromHere(options, modules);

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(report.rfind("Faultlog 4.6.5\r\n\r\nApplication:\r\n", 0), 0u);
    EXPECT_NE(report.find("  1.2 Name/Description: test_crash_report\r\n"), std::string::npos);
    EXPECT_NE(report.find(": tv::EConvertError\r\n"), std::string::npos);
    EXPECT_NE(report.find(": 'x' is not a valid integer value.\r\n"), std::string::npos);
    EXPECT_NE(report.find(std::string(": ") + host + "\r\n"), std::string::npos);
    EXPECT_EQ(report.find("Active Controls:"), std::string::npos); // not a GUI program
    EXPECT_EQ(report.find("????"), std::string::npos);            // registers were captured

    // The fault lies in this executable, which the module table lists with libc.
    const auto keys = ExtractDuplicateKeys(report);
    EXPECT_EQ(keys.values[1], "test_crash_report");
    EXPECT_NE(report.find("|test_crash_report"), std::string::npos);
    EXPECT_NE(report.find("|libc.so.6"), std::string::npos);

    // The processor section ends in the 16 dump lines: the stack and the code were readable.
    const auto dumpTitle = report.find("Memory Dump:\r\n");
    ASSERT_NE(dumpTitle, std::string::npos);
    std::size_t lines = 0;
    for (std::size_t p = report.find("\r\n", dumpTitle); p != std::string::npos; p = report.find("\r\n", p + 2))
        ++lines;
    EXPECT_EQ(lines, 2u + 15u); // the title and dash lines, then 16 lines without a final line end
    EXPECT_NE(report.back(), '\n');

    // The call stack names this test's own function.
    EXPECT_NE(report.find("ReportFromHere"), std::string::npos) << report;
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "%s\n", report.c_str());
}

} // namespace
} // namespace tv::crash
