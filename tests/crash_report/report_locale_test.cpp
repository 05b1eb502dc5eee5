// The report's numbers under the locale Qt switches the process to. The users' locale writes a
// decimal comma, which the report must never take over: the texts are compared across machines and
// read back by the duplicate test.

#include "crash/report/report_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tv::crash {
namespace {

// Switches the process to a comma-decimal locale for one test and back afterwards. A machine
// without one gets it generated into a private folder (LOCPATH), so the test needs no root.
class CommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr && IsComma()) {
                name_ = name;
                break;
            }
        }
        std::setlocale(LC_ALL, "C");
        if (!name_.empty())
            return;
        char folder[] = "/tmp/tv_locale_XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return;
        folder_ = folder;
        const std::string command =
            "localedef -i ru_RU -f UTF-8 " + folder_ + "/ru_RU.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        ::setenv("LOCPATH", folder_.c_str(), 1);
        if (std::setlocale(LC_ALL, "ru_RU.UTF-8") != nullptr && IsComma())
            name_ = "ru_RU.UTF-8";
        std::setlocale(LC_ALL, "C");
    }
    static void TearDownTestSuite() {
        if (!folder_.empty())
            std::system(("rm -rf " + folder_).c_str());
    }
    void SetUp() override {
        if (name_.empty())
            GTEST_SKIP() << "NO COMMA-DECIMAL LOCALE: neither ru_RU nor de_DE is installed and localedef "
                            "could not make one; run scripts/setup.sh";
        ASSERT_NE(std::setlocale(LC_ALL, name_.c_str()), nullptr);
        ASSERT_TRUE(IsComma());
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    static bool IsComma() {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
        return std::string(buffer) == "1,5";
    }

    static inline std::string name_;
    static inline std::string folder_;
};

TEST_F(CommaLocale, DiskAndMemorySizesKeepTheDecimalPoint) {
    constexpr std::uint64_t GiB = 1073741824ull;
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 Gb"},
        {12 * GiB, "12 Gb"},            // "12, Gb" before: the comma was not taken for a point
        {GiB + GiB / 2, "1.5 Gb"},      // "1,5 Gb"
        {3 * GiB + 10737418, "3.01 Gb"},
        {GiB / 200 + 1, "0.01 Gb"},     // just over half a hundredth rounds up
        {GiB / 200, "0 Gb"},           // just under it rounds down
        {GiB * 10 - 1, "10 Gb"},        // rounding carries into the whole number
        {~std::uint64_t{0}, "17179869184 Gb"}, // no overflow at the top of the range
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(MemoryText(1536ull * 1048576), "1536 Mb");
}

TEST_F(CommaLocale, WholeHeaderShowsNoLocaleSeparators) {
    ReportInputs in;
    in.exceptionAddress = 0x401000;
    in.system.totalMemory = 8589934592ull;
    in.system.totalDisk = 107374182400ull + 1073741824ull / 4;
    in.system.freeDisk = 13254025052ull;
    TFaultModuleOptions options(std::string(), 0);
    std::string header;
    for (const auto& line : ReportHeaderLines(options, in))
        header += line + "\n";
    EXPECT_NE(header.find(": 100.25 Gb\n"), std::string::npos) << header;
    EXPECT_NE(header.find(": 12.34 Gb\n"), std::string::npos) << header;
    EXPECT_NE(header.find(": 8192 Mb\n"), std::string::npos) << header;
}

} // namespace
} // namespace tv::crash
