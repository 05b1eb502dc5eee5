// The header's system values: parsing of what Linux gives, and a live collection on this machine.

#include "crash/report/system_values.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tv::crash {
namespace {

// Encoding and "@" modifier are dropped before the language and country codes are named. "C",
// "POSIX" and an empty locale count as English, and unknown codes are printed as they stand.
TEST(SystemValuesTest, LanguageNames) {
    struct Case {
        const char* locale;
        const char* name;
    };
    const Case cases[] = {
        {"ru_RU.UTF-8", "Russian (Russia)"},
        {"de_AT@euro", "German (Austria)"},
        {"en_US", "English (United States)"},
        {"uk", "Ukrainian"},
        {"C", "English"},
        {"C.UTF-8", "English"},
        {"POSIX", "English"},
        {"", "English"},
        {"xx_YY.UTF-8", "xx (YY)"}, // unknown codes are still readable
    };
    for (const auto& c : cases)
        EXPECT_EQ(LanguageName(c.locale), c.name) << c.locale;
}

TEST(SystemValuesTest, PrettyNameOfOsRelease) {
    // Takes the PRETTY_NAME value from os-release style text and strips double or single quotes
    // around it. An empty value or a missing key gives "Linux".
    EXPECT_EQ(OsPrettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(OsPrettyName("PRETTY_NAME='Alpine Linux v3.19'"), "Alpine Linux v3.19");
    EXPECT_EQ(OsPrettyName("PRETTY_NAME=Plain"), "Plain");
    EXPECT_EQ(OsPrettyName("PRETTY_NAME=\"\"\n"), "Linux");
    EXPECT_EQ(OsPrettyName("garbage\x01\x02"), "Linux");
}

TEST(SystemValuesTest, LiveValuesOfThisMachine) {
    const SystemValues v = CollectSystemValues("/proc/self/exe");
    char host[256] = {};
    // The buffer is zero-filled and one byte is held back, so the name stays terminated even if it
    // is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(v.computerName, host);
    EXPECT_FALSE(v.userName.empty());
    EXPECT_GT(v.totalMemory, 0u);
    EXPECT_LE(v.freeMemory, v.totalMemory);
    ASSERT_TRUE(v.totalDisk.has_value());
    ASSERT_TRUE(v.freeDisk.has_value());
    EXPECT_LE(*v.freeDisk, *v.totalDisk);
    EXPECT_FALSE(v.osType.empty());
    EXPECT_FALSE(v.osBuild.empty());
    EXPECT_FALSE(v.osLanguage.empty());

    // A path that does not exist leaves the disk sizes unset instead of failing the collection.
    EXPECT_FALSE(CollectSystemValues("/no/such/file").totalDisk.has_value());
}

} // namespace
} // namespace tv::crash
