/*
 * Tests ModuleList and NameCallStack against the running test program itself. A Refresh reads the
 * loaded objects into a list sorted by handle. FindModule maps an address to an index in that
 * list. NameAddress turns an address into names, taken from the symbol table until SetDebugInfo
 * attaches parsed debug information, after which the names carry a unit and a line. The probe
 * addresses are real functions of this file and of libc, so the expected names follow from this
 * file's own code.
 */
#include "crash/resolve/call_stack.h"
#include "crash/resolve/module_list.h"
#include "crash/resolve/debug_info.h"
#include "crash/resolve/debug_info_builder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tv::crash {
namespace {

// Noinline so the probe has its own code in this executable for FindModule and NameAddress to
// resolve.
__attribute__((noinline)) int ModuleListProbe(int x) {
    return x * 3 + 1;
}

std::uintptr_t ProbeAddress() {
    // Two bytes past the entry lies inside the probe's body, the way a captured address usually
    // lies inside a function rather than at its first byte.
    return reinterpret_cast<std::uintptr_t>(&ModuleListProbe) + 2;
}

std::string OwnName() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the length comes from n; on failure n is -1 and the
    // path stays empty.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    // For an empty path rfind gives npos, and npos + 1 wraps to 0, so the empty string is returned
    // whole.
    return path.substr(path.rfind('/') + 1);
}

TEST(ModuleList, ListsTheLoadedObjectsSortedWithTheirCode) {
    ModuleList modules;
    modules.Refresh();
    const auto& list = modules.Modules();
    // At least this program, libc and the vDSO, each checked below.
    ASSERT_GE(list.size(), 3u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const ModuleEntry& a, const ModuleEntry& b) { return a.handle < b.handle; }));
    // Gives an index into Modules(), or -1 when no module holds the address, as the stack variable
    // shows further down.
    int own = modules.FindModule(ProbeAddress());
    ASSERT_GE(own, 0);
    const ModuleEntry& self = list[static_cast<std::size_t>(own)];
    EXPECT_EQ(self.name, OwnName());
    EXPECT_FALSE(self.path.empty());
    EXPECT_GT(self.size, 0u);

    int libc = modules.FindModule(reinterpret_cast<std::uintptr_t>(&::getpid));
    ASSERT_GE(libc, 0);
    EXPECT_EQ(list[static_cast<std::size_t>(libc)].name, "libc.so.6");
    EXPECT_EQ(list[static_cast<std::size_t>(libc)].version, "6");
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const ModuleEntry& m) { return m.name == "linux-vdso.so.1"; }));

    // Every function address lies in a code range; the stack and the heap do not.
    auto inCode = [&](std::uintptr_t a) {
        return std::any_of(modules.CodeRanges().begin(), modules.CodeRanges().end(),
                           [a](const CodeRange& r) { return a >= r.start && a < r.end; });
    };
    int local = 0;
    EXPECT_TRUE(inCode(ProbeAddress()));
    EXPECT_TRUE(inCode(reinterpret_cast<std::uintptr_t>(&::getpid)));
    // A stack address lies in no executable range, and FindModule returns -1 for it.
    EXPECT_FALSE(inCode(reinterpret_cast<std::uintptr_t>(&local)));
    EXPECT_EQ(modules.FindModule(reinterpret_cast<std::uintptr_t>(&local)), -1);

    // A refresh keeps what is still loaded; the build's version and description stick.
    modules.SetModuleInfo(OwnName(), "1.2.3.4", "Crash capture tests");
    modules.Refresh();
    own = modules.FindModule(ProbeAddress());
    ASSERT_GE(own, 0);
    EXPECT_EQ(modules.Modules()[static_cast<std::size_t>(own)].version, "1.2.3.4");
    EXPECT_EQ(modules.Modules()[static_cast<std::size_t>(own)].description, "Crash capture tests");
}

TEST(ModuleList, NamesFromDebugInformationElseFromSymbols) {
    ModuleList modules;
    modules.Refresh();
    int own = modules.FindModule(ProbeAddress());
    std::vector<ModuleList::Name> names;
    // Without debug information: the symbol table, split into class and procedure.
    ASSERT_TRUE(modules.NameAddress(own, ProbeAddress(), names));
    ASSERT_EQ(names.size(), 1u);
    ModuleList::Name name = names[0];
    EXPECT_EQ(name.kind, 3);
    EXPECT_EQ(name.className, "tv::crash::(anonymous namespace)");
    EXPECT_EQ(name.procedure, "ModuleListProbe");
    // A libc export is a plain C name.
    int libc = modules.FindModule(reinterpret_cast<std::uintptr_t>(&::getpid));
    ASSERT_TRUE(modules.NameAddress(libc, reinterpret_cast<std::uintptr_t>(&::getpid) + 1, names));
    // The names vector is reused across calls, so the test reads its last entry.
    name = names.back();
    EXPECT_EQ(name.kind, 2);
    EXPECT_EQ(name.className, "");

    // The debug table is built from this executable's own file and parsed; from then on the name
    // also carries a unit and a line.
    ASSERT_TRUE(modules.SetDebugInfo("/proc/self/exe", symbols::DebugInfo::Parse(BuildDebugInfo("/proc/self/exe"))));
    ASSERT_TRUE(modules.NameAddress(own, ProbeAddress(), names));
    name = names.back();
    EXPECT_EQ(name.kind, 4);
    EXPECT_EQ(name.procedure, "ModuleListProbe");
    EXPECT_EQ(name.unit, "module_list_test.cpp");
    EXPECT_GT(name.line, 0u);
    // A path that matches no loaded module is refused.
    EXPECT_FALSE(modules.SetDebugInfo("no-such-module.so", symbols::DebugInfo()));
}

TEST(CallStack, CleanUpHidesRepeatedAddressesOfTheSameModule) {
    ModuleList modules;
    modules.Refresh();
    std::uintptr_t a = ProbeAddress();
    std::uintptr_t b = reinterpret_cast<std::uintptr_t>(&ProbeAddress) + 1;
    std::uintptr_t c = reinterpret_cast<std::uintptr_t>(&OwnName) + 1;
    int stackVar = 0;
    std::uintptr_t nowhere = reinterpret_cast<std::uintptr_t>(&stackVar);
    // Keeps only the addresses of entries that stay printable after NameCallStack.
    auto printable = [&](std::vector<std::uintptr_t> in) {
        std::vector<std::uintptr_t> out;
        for (const auto& e : NameCallStack(in, modules))
            if (e.Printable())
                out.push_back(e.address);
        return out;
    };
    using V = std::vector<std::uintptr_t>;
    EXPECT_EQ(printable({a, a}), V{a});
    // In {a, b, a} the same address comes back two entries later, so the first a is hidden and b,
    // a remain.
    EXPECT_EQ(printable({a, b, a}), (V{b, a}));          // the one after next
    // Here a comes back three entries later, which is too far, so nothing is hidden.
    EXPECT_EQ(printable({a, b, c, a}), (V{a, b, c, a})); // too far apart
    // The unprintable entry between them does not count, so the two a's are neighbours and only
    // one stays.
    EXPECT_EQ(printable({a, nowhere, a}), V{a});         // unprintable entries do not count
    EXPECT_EQ(printable({a, b, b, a}), (V{b, a}));

    // An address outside every module becomes Hidden and gets no module name.
    auto entries = NameCallStack(V{nowhere, a}, modules);
    EXPECT_EQ(entries[0].kind, EntryKind::Hidden);
    EXPECT_EQ(entries[0].module, "");
    EXPECT_EQ(entries[1].module, OwnName());
    EXPECT_EQ(entries[1].procedure, "ModuleListProbe");
}

} // namespace
} // namespace tv::crash
