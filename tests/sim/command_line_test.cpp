/*
 * Tests ParseCommandLine, which turns an argument list into reader options plus the trace path,
 * device and help flag, and which rejects bad input with a UsageError. The first test checks one
 * value per option and the shorthand forms of the tag selection. The second feeds one bad list per
 * case and needs a one-line message that names the offending argument.
 */
#include "sim/command_line.h"

#include <gtest/gtest.h>

namespace tv::sim {
namespace {

TEST(SimCommandLine, Options) {
    const CommandLine cl = ParseCommandLine({"--tags", "5", "--config-tags", "2,5", "--rate", "250",
                                             "--version", "3.1.0", "--fix-time", "30", "--flag999", "1",
                                             "--id-pos", "0", "--seed", "4294967295", "--garbage", "0.5",
                                             "--split", "--drop", "1", "--trace", "-", "--device", "/dev/ttyS0"});
    EXPECT_EQ(cl.Reader.TagCount, 5u);
    // The list is 1-based: "2,5" with five tags marks the second and fifth entries. Its length
    // follows the tag count.
    EXPECT_EQ(cl.Reader.ConfigMode, (std::vector<bool>{false, true, false, false, true}));
    EXPECT_EQ(cl.Reader.Rate, 250);
    EXPECT_EQ(cl.Reader.Version, (link::TVersion{3, 1, 0}));
    EXPECT_EQ(cl.Reader.FixTime, 30);
    EXPECT_EQ(cl.Reader.Flags, 1);
    EXPECT_EQ(cl.Reader.IdPos, 0);
    EXPECT_EQ(cl.Reader.Seed, 4294967295u);
    EXPECT_EQ(cl.Reader.Fault.Garbage, 0.5);
    EXPECT_TRUE(cl.Reader.Fault.Split);
    EXPECT_EQ(cl.Reader.Fault.Drop, 1);
    EXPECT_EQ(cl.TracePath, "-");
    EXPECT_EQ(cl.Device, "/dev/ttyS0");

    EXPECT_EQ(ParseCommandLine({"--tags", "2", "--config-tags", "all"}).Reader.ConfigMode, (std::vector<bool>{true, true}));
    // Without --tags the list still has three entries, so three tags is the count that applies
    // here.
    EXPECT_EQ(ParseCommandLine({"--config-tags", "none"}).Reader.ConfigMode, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(ParseCommandLine({"--help"}).Help);
}

TEST(SimCommandLine, BadArgumentsNameTheOption) {
    const std::vector<std::vector<std::string>> cases = {
        {"--tags"}, {"--tags", "-1"}, {"--tags", "1001"}, {"--tags", "3x"}, {"--tags", "99999999999999999999"},
        {"--rate", "abc"}, {"--rate", "1e3"}, {"--rate", "10001"}, {"--rate", "nan"},
        {"--version", "1.2"}, {"--version", "1.2.256"}, {"--version", "1..2"}, {"--version", "a.b.c"},
        {"--fix-time", "256"}, {"--flag999", "2"}, {"--id-pos", "57"}, {"--seed", "4294967296"},
        {"--garbage", "1.5"}, {"--drop", "-0.1"}, {"--config-tags", "0"}, {"--config-tags", "4"},
        {"--config-tags", "1,,2"}, {"--device", ""}, {"--trace", ""}, {"--bogus"}, {"extra"},
    };
    // Each case is one of three kinds: an option with no value, a value out of range or malformed,
    // or an argument that is unknown or positional.
    for (const auto& args : cases) {
        try {
            ParseCommandLine(args);
            // This line is reached only if the parser did not throw. Any exception other than
            // UsageError escapes the loop and fails the test.
            ADD_FAILURE() << "accepted: " << args[0];
        } catch (const UsageError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            // For the "extra" case, args[0] is the stray argument itself rather than an option
            // name.
            EXPECT_NE(m.find(args[0]), std::string::npos) << m;
        }
    }
}

} // namespace
} // namespace tv::sim
