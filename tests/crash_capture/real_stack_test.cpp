// Runs the crash test program on real stacks and checks the named call stack it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One FRAME line of the program's output; kind is compared only as a number (at least 2 counts as
// printable, and own code is expected as 4).
struct Frame {
    int kind = 0;
    std::uintptr_t address = 0;
    std::string module, unit, cls, proc;
    unsigned line = 0;
    // Example: cls "crashtest::Stepper" with proc "LevelTwo" gives "crashtest::Stepper::LevelTwo";
    // an empty cls gives proc alone, such as "main".
    std::string Function() const { return cls.empty() ? proc : cls + "::" + proc; }
};

// Filled from one run's output: the SCAN line gives the stack pointer, the scanned range and the
// stack top (all hex) and the debug source, LEVEL gives the bytes per recursion level, and frames
// keeps the subset of all whose kind is at least 2. status stays -1 when the program could not be
// started.
struct Output {
    std::uintptr_t sp = 0, from = 0, to = 0, top = 0;
    std::string debugSource;
    std::size_t levelBytes = 0;
    std::vector<Frame> frames; // printable ones only
    std::vector<Frame> all;
    int status = -1;
};

// getline yields no field after a trailing tab, so one empty field is added back: "a\tb\t" gives
// "a", "b", "". This way a line whose last column is empty still has its full field count.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        out.push_back(field);
    if (!line.empty() && line.back() == '\t')
        out.emplace_back();
    return out;
}

// Lines are matched by tag and exact field count; any line with another tag or count is ignored.
Output RunProgram(const std::string& mode) {
    Output out;
    std::string cmd = std::string(CRASH_TEST_PROGRAM) + " " + mode;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string line(buf);
        // Dropping the newline keeps it out of the last field, which is compared or parsed as a
        // number.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        auto f = Split(line);
        if (f.size() == 6 && f[0] == "SCAN") {
            out.sp = std::stoull(f[1], nullptr, 16);
            out.from = std::stoull(f[2], nullptr, 16);
            out.to = std::stoull(f[3], nullptr, 16);
            out.top = std::stoull(f[4], nullptr, 16);
            out.debugSource = f[5];
        } else if (f.size() == 2 && f[0] == "LEVEL") {
            out.levelBytes = std::stoul(f[1]);
        } else if (f.size() == 8 && f[0] == "FRAME") {
            // Column order: kind, address (hex), module, unit, class, procedure, line.
            Frame fr{std::stoi(f[1]), std::stoull(f[2], nullptr, 16), f[3], f[4], f[5], f[6],
                     static_cast<unsigned>(std::stoul(f[7]))};
            if (fr.kind >= 2)
                out.frames.push_back(fr);
            out.all.push_back(fr);
        }
    }
    // pclose gives the wait status, so the tests' check for 0 means the program exited normally
    // with code 0.
    out.status = ::pclose(p);
    return out;
}

// Searches only printable frames and returns the innermost match, or nullptr when none matches.
const Frame* Find(const Output& o, const std::string& function) {
    for (const auto& f : o.frames)
        if (f.Function() == function)
            return &f;
    return nullptr;
}

// Every frame of the program's own code on these stacks, in call order (innermost first).
TEST(RealStack, EveryOwnFrameIsNamedWithFunctionFileAndLine) {
    struct Case {
        const char* mode;
        const char* first; // the frame the stop happened in
        std::vector<const char*> callers;
    } cases[] = {
        {"segv", "crashtest::LevelThree", {"crashtest::Stepper::LevelTwo", "crashtest::LevelOne", "crashtest::Run", "main"}},
        {"thread", "crashtest::Spin",
         {"crashtest::LevelThree", "crashtest::Stepper::LevelTwo", "crashtest::LevelOne", "crashtest::(anonymous namespace)::WorkerMain"}},
        {"self", "crashtest::Checkpoint",
         {"crashtest::LevelThree", "crashtest::Stepper::LevelTwo", "crashtest::LevelOne", "crashtest::(anonymous namespace)::WorkerMain"}},
        {"breakpoint", "crashtest::Checkpoint",
         {"crashtest::LevelThree", "crashtest::Stepper::LevelTwo", "crashtest::LevelOne", "crashtest::Run", "main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Output o = RunProgram(c.mode);
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.debugSource, CRASH_TEST_DEBUG_SOURCE);
        ASSERT_FALSE(o.frames.empty());
        EXPECT_EQ(o.frames.front().Function(), c.first);
        // Each search starts just past the previous match, so callers must appear in the listed
        // order while other frames may lie between them.
        std::size_t at = 0;
        for (const char* caller : c.callers) {
            // Each caller appears after its callee, named from the debug information.
            std::size_t i = at;
            while (i < o.frames.size() && o.frames[i].Function() != caller)
                ++i;
            ASSERT_LT(i, o.frames.size()) << caller << " missing or out of order";
            const Frame& f = o.frames[i];
            EXPECT_EQ(f.kind, 4) << caller;
            EXPECT_EQ(f.module, "crash_test_program") << caller;
            EXPECT_TRUE(f.unit == "crash_scenarios.cpp" || f.unit == "crash_test_program.cpp") << caller << ": " << f.unit;
            EXPECT_GT(f.line, 0u) << caller;
            at = i + 1;
        }
    }
}

TEST(RealStack, DeepStackIsScannedForItsFirst100KiBOnly) {
    Output o = RunProgram("deep");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.from, o.sp);
    // 102400 bytes is 100 KiB.
    EXPECT_EQ(o.to - o.from, 102400u);
    EXPECT_GT(o.top - o.sp, 200u * 1000u);
    // Each level yields two entries (called routine and call site; the clean-up hides the
    // repeats): as many levels as fit into 100 KiB, not the 200 the stack holds.
    ASSERT_GT(o.levelBytes, 1000u);
    // Example: levelBytes 1024 gives 100 levels, so between 198 and 203 DeepRecurse entries are
    // accepted.
    const int levels = static_cast<int>(102400 / o.levelBytes);
    ASSERT_LT(levels, 200);
    int entries = 0;
    for (const auto& f : o.all)
        if (f.Function() == "crashtest::DeepRecurse")
            ++entries;
    EXPECT_GE(entries, 2 * levels - 2);
    EXPECT_LE(entries, 2 * levels + 3);
    // main and Run lie deeper than the 100 KiB window, so no frame may name them.
    EXPECT_EQ(Find(o, "main"), nullptr);
    EXPECT_EQ(Find(o, "crashtest::Run"), nullptr);
}

TEST(RealStack, OverflowIsScannedFromAboveTheGuardPage) {
    Output o = RunProgram("overflow");
    ASSERT_EQ(o.status, 0);
    // The scan starts on a page boundary above the stack pointer and less than two pages past it,
    // the first readable page past the guard page.
    EXPECT_GT(o.from, o.sp);
    EXPECT_EQ(o.from % 4096, 0u);
    EXPECT_LT(o.from - o.sp, 2u * 4096u);
    EXPECT_EQ(o.to - o.from, 102400u);
    const Frame* f = Find(o, "crashtest::Overflow");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->unit, "crash_scenarios.cpp");
}

} // namespace
