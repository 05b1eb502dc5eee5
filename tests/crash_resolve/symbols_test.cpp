/*
 * Tests DebugInfo's table format, the name-splitting and demangling helpers, and the builders that
 * read this very executable. Hand-built tables go through Serialize and then Parse, so each lookup
 * also checks the round trip and the parser's checks. The builder tests compare against __LINE__
 * and against function addresses of this file. The tables hold file addresses, so those function
 * addresses are reduced by the main program's load bias before lookup.
 */
#include "crash/resolve/debug_info.h"
#include "crash/resolve/debug_info_builder.h"
#include "crash/resolve/elf_symbols.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <link.h>

namespace tv::crash::symbols {
namespace {

DebugInfo SmallTable() {
    // Two functions in two files; the second has a ".cold" part far away.
    return DebugInfo({"a.cpp", "b.cpp"}, {"ns::Widget::paint", "helper", "ns::Widget::paint"},
                     {{0x1000, 0x40, 0}, {0x1040, 0x20, 1}, {0x9000, 0x10, 2}},
                     {{0x1000, 0, 10}, {0x1010, 0, 12}, {0x1040, 1, 0}, {0x1044, 1, 300}, {0x1060, 1, 0},
                      {0x9000, 0, 40}, {0x9010, 0, 0}});
}

TEST(DebugInfo, LookupNamesUnitClassProcedureAndLine) {
    DebugInfo info = DebugInfo::Parse(SmallTable().Serialize());
    struct Case {
        std::uint64_t address;
        bool found;
        const char* unit;
        const char* cls;
        const char* proc;
        std::uint32_t line;
    } cases[] = {
        {0x0FFF, false, "", "", "", 0},
        {0x1000, true, "a.cpp", "ns::Widget", "paint", 10},
        {0x100F, true, "a.cpp", "ns::Widget", "paint", 10},
        {0x1010, true, "a.cpp", "ns::Widget", "paint", 12},
        {0x1040, true, "", "", "helper", 0},   // row with line 0: no line, no unit
        {0x1050, true, "b.cpp", "", "helper", 300},
        {0x1060, false, "", "", "", 0},        // end of the last range is outside it
        {0x9008, true, "a.cpp", "ns::Widget", "paint", 40}, // the cold part
        {0x9010, false, "", "", "", 0},
    };
    for (const auto& c : cases) {
        DebugLookup out;
        // Ranges include their start and exclude their end: 0x1040 + 0x20 = 0x1060 is outside.
        ASSERT_EQ(info.Lookup(c.address, out), c.found) << std::hex << c.address;
        if (!c.found)
            continue;
        EXPECT_EQ(out.unit, c.unit) << std::hex << c.address;
        EXPECT_EQ(out.className, c.cls) << std::hex << c.address;
        EXPECT_EQ(out.procedure, c.proc) << std::hex << c.address;
        EXPECT_EQ(out.line, c.line) << std::hex << c.address;
    }
}

TEST(DebugInfo, InlinedFunctionsComeFirstWithTheirCallSites) {
    // outer() calls middle() at a.cpp:5, middle() calls inner() at b.h:20, both inlined into outer.
    DebugInfo built({"a.cpp", "b.h", "c.h"}, {"ns::outer", "ns::Box::middle", "inner"}, {{0x1000, 0x100, 0}},
                    {{0x1000, 0, 3}, {0x1020, 2, 77}, {0x1030, 0, 8}, {0x1100, 0, 0}},
                    {{{2, 1, 20}, {1, 0, 5}}, {{1, 0, 6}}}, {{0x1020, 0x10, 0}, {0x1030, 0x8, 1}});
    DebugInfo info = DebugInfo::Parse(built.Serialize());
    // 0x1024 lies in the first segment, 0x1020 to 0x1030. Inner takes c.h:77 from the row at
    // 0x1020, and the chain supplies middle at b.h:20 and outer at a.cpp:5.
    auto frames = info.LookupFrames(0x1024);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].procedure, "inner");
    EXPECT_EQ(frames[0].unit + ":" + std::to_string(frames[0].line), "c.h:77");
    EXPECT_EQ(frames[1].className + "::" + frames[1].procedure, "ns::Box::middle");
    EXPECT_EQ(frames[1].unit + ":" + std::to_string(frames[1].line), "b.h:20");
    EXPECT_EQ(frames[2].className + "::" + frames[2].procedure, "ns::outer");
    EXPECT_EQ(frames[2].unit + ":" + std::to_string(frames[2].line), "a.cpp:5");
    DebugLookup outer;
    ASSERT_TRUE(info.Lookup(0x1024, outer));
    EXPECT_EQ(outer.line, 5u);
    // Next segment: only middle is inlined there; outside the segments only outer remains.
    frames = info.LookupFrames(0x1034);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].procedure, "middle");
    EXPECT_EQ(frames[1].line, 6u);
    frames = info.LookupFrames(0x1004);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].line, 3u);
    EXPECT_TRUE(info.LookupFrames(0x2000).empty());
    // Overlapping segments are malformed.
    EXPECT_THROW(DebugInfo({"a.cpp"}, {"f"}, {{0x10, 0x10, 0}}, {}, {{{0, 0, 1}}}, {{0x10, 8, 0}, {0x14, 8, 0}}),
                 tv::Exception);
}

TEST(DebugInfo, MalformedInputThrowsAndNeverOverreads) {
    std::vector<std::uint8_t> good = SmallTable().Serialize();
    // Every truncation is an error (the format has no optional tail).
    for (std::size_t n = 0; n < good.size(); ++n) {
        // Every prefix from empty to one byte short must throw.
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(DebugInfo::Parse(cut), tv::Exception) << "cut at " << n;
    }
    auto corrupt = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bad = good;
        bad[at] = value;
        return bad;
    };
    EXPECT_THROW(DebugInfo::Parse(corrupt(0, 'X')), tv::Exception);  // magic
    EXPECT_THROW(DebugInfo::Parse(corrupt(4, 2)), tv::Exception);    // version
    EXPECT_THROW(DebugInfo::Parse(corrupt(5, 0x7F)), tv::Exception); // string table longer than data
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    EXPECT_THROW(DebugInfo::Parse(trailing), tv::Exception);
    // A forged huge count must fail fast instead of reserving memory.
    std::vector<std::uint8_t> huge = {'T', 'V', 'D', 'I', 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    // A count far beyond the bytes that follow must be rejected.
    EXPECT_THROW(DebugInfo::Parse(huge), tv::Exception);
    // A row naming a file that does not exist.
    DebugInfo oneFile({"a.cpp"}, {"f"}, {{0x10, 4, 0}}, {{0x10, 0, 1}});
    std::vector<std::uint8_t> bytes = oneFile.Serialize();
    // Makes the row point at file 5 while only file 0 exists.
    bytes[bytes.size() - 4] = 5; // the row's file index (before the empty inline tables)
    EXPECT_THROW(DebugInfo::Parse(bytes), tv::Exception);
}

TEST(SplitName, SeparatesClassFromProcedure) {
    struct Case {
        const char* in;
        const char* cls;
        const char* proc;
    } cases[] = {
        {"main", "", "main"},
        {"tv::Foo::bar(int) const", "tv::Foo", "bar"},
        {"tv::Foo::~Foo()", "tv::Foo", "~Foo"},
        {"void tv::run<int>(int)", "tv", "run<int>"},
        {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector<int, std::allocator<int> >", "push_back"},
        {"(anonymous namespace)::Helper(char*)", "(anonymous namespace)", "Helper"},
        {"tv::Foo::operator()(int) const", "tv::Foo", "operator()"},
        {"tv::Foo::operator<<(int)", "tv::Foo", "operator<<"},
        {"tv::Foo::operator<(tv::Foo const&) const", "tv::Foo", "operator<"},
        {"tv::Foo::operator new(unsigned long)", "tv::Foo", "operator new"},
        {"run()::{lambda()#1}::operator()() const", "run()::{lambda()#1}", "operator()"},
        {"tv::Foo::bar(int) [clone .cold]", "tv::Foo", "bar"},
        {"helper.cold", "", "helper"},
        {"std::_Function_handler<void (), Foo::go()::{lambda()#1}>::_M_invoke(std::_Any_data const&)",
         "std::_Function_handler<void (), Foo::go()::{lambda()#1}>", "_M_invoke"},
    };
    for (const auto& c : cases) {
        // Splits at the last "::" outside brackets and parentheses, and drops a return type and
        // any ".cold" or "[clone .cold]" suffix. For example "void tv::run<int>(int)" gives class
        // "tv" and procedure "run<int>".
        SplitName s = SplitQualifiedName(c.in);
        EXPECT_EQ(s.className, c.cls) << c.in;
        EXPECT_EQ(s.procedure, c.proc) << c.in;
    }
    EXPECT_EQ(Demangle("_ZN2tv3Foo3barEi"), "tv::Foo::bar(int)");
    // A name that is not mangled, or cannot be demangled, comes back unchanged.
    EXPECT_EQ(Demangle("write"), "write");
    EXPECT_EQ(Demangle("_Zgarbage"), "_Zgarbage");
}

__attribute__((noinline)) std::uintptr_t CallerAddress() {
    // Subtracting one from the return address lands inside the call instruction, so the address
    // maps to the caller's line of the call.
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
}

std::uintptr_t LoadBias() {
    // The first entry of glibc's link map is the main program; l_addr is its load bias.
    return static_cast<std::uintptr_t>(_r_debug.r_map->l_addr);
}

TEST(DebugInfoBuilder, NamesThisTestFromItsOwnFile) {
    // The line of the call below and the function it lies in.
    std::uintptr_t here = CallerAddress(); const std::uint32_t line = __LINE__;
    DebugInfo info = DebugInfo::Parse(BuildDebugInfo("/proc/self/exe"));
    EXPECT_GT(info.ProcedureCount(), 100u);
    DebugLookup out;
    // The table holds file addresses, so the load bias is subtracted from the runtime address.
    ASSERT_TRUE(info.Lookup(here - LoadBias(), out));
    EXPECT_EQ(out.unit, "symbols_test.cpp");
    EXPECT_EQ(out.line, line);
    // gtest compiles each TEST body into a TestBody method of a generated class, whose name
    // appears as the class below.
    EXPECT_EQ(out.procedure, "TestBody");
    EXPECT_EQ(out.className, "tv::crash::symbols::(anonymous namespace)::DebugInfoBuilder_NamesThisTestFromItsOwnFile_Test");
}

// With optimisation the compiler moves the throw into a ".cold" clone far from the function.
__attribute__((noinline)) int ThrowsWhenNegative(int x) {
    // The throw is marked unlikely, which is what lets an optimising build move it out of line.
    if (__builtin_expect(x < 0, 0))
        throw tv::Exception("negative: " + std::to_string(x));
    return x * 2;
}

TEST(DebugInfoBuilder, ColdCloneIsNamedAfterItsFunction) {
    volatile int two = 2; // no constant-propagated copy
    // Calls the function so it is used at run time; the volatile argument keeps the compiler from
    // folding the call away.
    EXPECT_EQ(ThrowsWhenNegative(two), 4);
    ElfSymbolTable table = ElfSymbolTable::FromFile("/proc/self/exe");
    const ElfSymbol* cold = nullptr;
    for (const auto& sym : table.Symbols())
        if (sym.name.find("ThrowsWhenNegative") != std::string::npos && sym.name.find(".cold") != std::string::npos)
            cold = &sym;
    // An unoptimised build has no cold clone to look up.
    if (cold == nullptr)
        GTEST_SKIP() << "this build has no cold clone (no optimisation)";
    DebugInfo info = DebugInfo::Parse(BuildDebugInfo("/proc/self/exe"));
    DebugLookup out;
    // One byte into the clone, so the lookup is inside its range and not at its boundary.
    ASSERT_TRUE(info.Lookup(cold->address + 1, out));
    EXPECT_EQ(out.procedure, "ThrowsWhenNegative");
    EXPECT_EQ(out.unit, "symbols_test.cpp");
    EXPECT_EQ(SplitQualifiedName(Demangle(cold->name)).procedure, "ThrowsWhenNegative");
}

TEST(DebugInfoBuilder, RejectsFilesWithoutDwarf) {
    EXPECT_THROW(BuildDebugInfo("/nonexistent/file"), tv::Exception);
    std::string path = ::testing::TempDir() + "not_elf.bin";
    std::ofstream(path) << "plain text, no ELF";
    EXPECT_THROW(BuildDebugInfo(path), tv::Exception);
    std::remove(path.c_str());
}

TEST(ElfSymbols, FindsFunctionsOfTheProgramAndRejectsOtherFiles) {
    ElfSymbolTable table = ElfSymbolTable::FromFile("/proc/self/exe");
    // One byte into CallerAddress, converted to a file address.
    const ElfSymbol* sym = table.Find(reinterpret_cast<std::uintptr_t>(&CallerAddress) - LoadBias() + 1);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(SplitQualifiedName(Demangle(sym->name)).procedure, "CallerAddress");
    // Address 0 matches no symbol.
    EXPECT_EQ(table.Find(0), nullptr);
    std::string path = ::testing::TempDir() + "short.bin";
    // Writes nothing past the four-byte magic; a file this short must be refused.
    std::ofstream(path) << "\x7f" "ELF";
    EXPECT_THROW(ElfSymbolTable::FromFile(path), tv::Exception);
    std::remove(path.c_str());
    EXPECT_THROW(ElfSymbolTable::FromFile("/nonexistent/file"), tv::Exception);
}

} // namespace
} // namespace tv::crash::symbols
