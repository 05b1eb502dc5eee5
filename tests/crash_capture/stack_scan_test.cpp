/*
 * Tests StackScanner against hand-made code bytes and stack words. Fixture maps an anonymous code
 * area filled with 0x90 and a zeroed fake stack, and passes that code area as the scanner's only
 * CodeRange. A test writes instruction bytes that end at a return address, pushes that address
 * into the stack, then calls Scan, which builds a fresh scanner over the stack from an offset to
 * its end. The returned addresses are compared in order: the fault address if given, the called
 * routine for resolvable direct calls, then each call instruction's start. Scanner() is only valid
 * after Scan has run.
 */
#include "crash/capture/stack_scan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace tv::crash {
namespace {

// Read at run time because mprotect works in whole pages, so Protect offsets and the guard-page
// tests must use multiples of it.
const std::size_t kPageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A fake code area (filled with NOPs) the scanner treats as loaded code, and a fake stack.
class Fixture {
public:
    explicit Fixture(std::size_t stackBytes = 4096) : stackBytes_(stackBytes) {
        code_ = static_cast<std::uint8_t*>(::mmap(nullptr, kCode, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(code_, 0x90, kCode);
        stack_ = static_cast<std::uint8_t*>(::mmap(nullptr, stackBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(stack_, 0, stackBytes_);
    }
    ~Fixture() {
        ::munmap(code_, kCode);
        ::munmap(stack_, stackBytes_);
    }
    std::uintptr_t Code(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(code_) + offset; }
    std::uintptr_t Stack(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(stack_) + offset; }
    std::uint8_t* CodeBytes(std::size_t offset) { return code_ + offset; }

    // Writes bytes so that they end at code offset `end`; returns the return address.
    std::uintptr_t PutCall(std::size_t end, std::initializer_list<std::uint8_t> bytes) {
        std::memcpy(code_ + end - bytes.size(), bytes.begin(), bytes.size());
        return Code(end);
    }
    // The value is cut to 32 bits, so callers measuring distances between separate mappings must
    // check that the distance fits first.
    void PutRel32(std::size_t offset, std::int64_t value) {
        auto v = static_cast<std::int32_t>(value);
        std::memcpy(code_ + offset, &v, 4);
    }
    void Push(std::size_t offset, std::uintptr_t value) { std::memcpy(stack_ + offset, &value, sizeof value); }
    // offset and size must be page multiples for mprotect to act on exactly the intended page.
    void Protect(std::size_t offset, std::size_t size) { ::mprotect(stack_ + offset, size, PROT_NONE); }

    std::vector<CodeRange> Ranges() const { return {{Code(0), Code(kCode)}}; }
    // A new scanner is built on each call, so Scanner() reports the bounds of the latest scan;
    // tests passing fault 0 expect no fault entry in the result.
    std::vector<std::uintptr_t> Scan(std::uintptr_t fault = 0, std::size_t from = 0) {
        scanner_ = std::make_unique<StackScanner>(Ranges());
        auto found = scanner_->Scan(fault, Stack(from), Stack(stackBytes_));
        return {found.begin(), found.end()};
    }
    StackScanner& Scanner() { return *scanner_; }

    // 16 KiB covers every offset the tests use, up to the pointer slot at 0x3000 plus eight bytes.
    static constexpr std::size_t kCode = 16384;

private:
    std::size_t stackBytes_;
    std::uint8_t* code_ = nullptr;
    std::uint8_t* stack_ = nullptr;
    std::unique_ptr<StackScanner> scanner_;
};

using Addrs = std::vector<std::uintptr_t>;

TEST(StackScan, IndirectCallForms) {
    // Each form ends at offset 0x800; the entry must be the instruction's start.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool isCall;
    } cases[] = {
        {"call rbx", {0xFF, 0xD3}, true},
        {"call r11 (REX.B)", {0x41, 0xFF, 0xD3}, true},
        {"call [rax]", {0xFF, 0x10}, true},
        {"call [rdi]", {0xFF, 0x17}, true},
        {"call [rsp] (SIB)", {0xFF, 0x14, 0x24}, true},
        {"call [rax+8]", {0xFF, 0x50, 0x08}, true},
        {"call [rsp+8] (SIB disp8)", {0xFF, 0x54, 0x24, 0x08}, true},
        {"call [r12+8] (REX, SIB disp8)", {0x41, 0xFF, 0x54, 0x24, 0x08}, true},
        {"call [rax+0x100]", {0xFF, 0x90, 0x00, 0x01, 0x00, 0x00}, true},
        {"call [rsp+0x100] (SIB disp32)", {0xFF, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
        {"call [r12+0x100] (REX, SIB disp32)", {0x41, 0xFF, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
        {"call [rax*8+0x1000] (SIB without base)", {0xFF, 0x14, 0xC5, 0x00, 0x10, 0x00, 0x00}, true},
        {"call [rbx+rcx*8] (SIB)", {0xFF, 0x14, 0xCB}, true},
        {"jmp rax is no call", {0xFF, 0xE0}, false},
        {"push [rax+8] is no call", {0xFF, 0x70, 0x08}, false},
        {"plain bytes", {0x48, 0x89, 0xC7}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A fresh fixture per case keeps one case's bytes from matching in the next.
        std::memcpy(f.CodeBytes(0x800 - c.bytes.size()), c.bytes.data(), c.bytes.size());
        // The return address sits at stack offset 64; every other word is zero.
        f.Push(64, f.Code(0x800));
        Addrs expected;
        if (c.isCall)
            expected.push_back(f.Code(0x800 - c.bytes.size()));
        EXPECT_EQ(f.Scan(), expected) << c.what;
    }
}

TEST(StackScan, RipRelativeCallNeedsAReadablePointer) {
    Fixture f;
    // call [rip+disp32]: the pointer at the return address + disp32.
    std::uintptr_t v = f.PutCall(0x800, {0xFF, 0x15, 0, 0, 0, 0});
    // The displacement is relative to the return address: 0x800 + 0x1000 gives code offset 0x1800,
    // inside the mapped code.
    f.PutRel32(0x800 - 4, 0x1000); // points at code offset 0x1800, readable
    f.Push(0, v);
    EXPECT_EQ(f.Scan(), Addrs{v - 6});

    // Two stack pages: the first becomes PROT_NONE and holds the pointer target, while the return
    // address is pushed into the readable second page.
    Fixture g(2 * kPageSize);
    std::uintptr_t w = g.PutCall(0x800, {0xFF, 0x15, 0, 0, 0, 0});
    // The pointer lies in a PROT_NONE page: the bytes are no call instruction.
    g.Protect(0, kPageSize);
    // Distance from the return address to Stack(16), the unreadable slot the rip-relative form
    // would load from.
    std::int64_t disp = static_cast<std::int64_t>(g.Stack(16)) - static_cast<std::int64_t>(w);
    ASSERT_EQ(disp, static_cast<std::int32_t>(disp)) << "fixture mappings too far apart";
    g.PutRel32(0x800 - 4, disp);
    g.Push(kPageSize, w);
    EXPECT_TRUE(g.Scan().empty());
}

TEST(StackScan, DirectCallAddsTheCalledRoutineAndTheCallSite) {
    Fixture f;
    std::uintptr_t v = f.PutCall(0x400, {0xE8, 0, 0, 0, 0});
    // rel32 is target minus return address: Code(0x2000) minus Code(0x400) gives 0x1C00.
    f.PutRel32(0x400 - 4, static_cast<std::int64_t>(f.Code(0x2000)) - static_cast<std::int64_t>(v));
    f.CodeBytes(0x2000)[0] = 0x55; // push rbp
    f.Push(16, v);
    // The called routine comes before its call site, which is the return address minus the 5-byte
    // instruction.
    EXPECT_EQ(f.Scan(), (Addrs{f.Code(0x2000), v - 5}));
}

TEST(StackScan, DirectCallToARoutineStartingWithACallAddsOnlyTheCallSite) {
    Fixture f;
    std::uintptr_t v = f.PutCall(0x400, {0xE8, 0, 0, 0, 0});
    f.PutRel32(0x400 - 4, static_cast<std::int64_t>(f.Code(0x2000)) - static_cast<std::int64_t>(v));
    // Only this one byte at the target changes compared with the previous test, and the routine
    // entry drops out of the result.
    f.CodeBytes(0x2000)[0] = 0xE8;
    f.Push(16, v);
    EXPECT_EQ(f.Scan(), Addrs{v - 5});
}

TEST(StackScan, DirectCallThroughAPltStubNamesTheRoutineItJumpsTo) {
    for (bool ibt : {false, true}) {
        Fixture f;
        std::uintptr_t v = f.PutCall(0x400, {0xE8, 0, 0, 0, 0});
        f.PutRel32(0x400 - 4, static_cast<std::int64_t>(f.Code(0x1000)) - static_cast<std::int64_t>(v));
        // The stub: "jmp [rip+disp32]", with IBT "endbr64; bnd jmp [rip+disp32]".
        std::size_t at = 0x1000;
        if (ibt) {
            // Five prefix bytes, so with IBT the jump starts at 0x1005 instead of 0x1000.
            const std::uint8_t endbr[] = {0xF3, 0x0F, 0x1E, 0xFA, 0xF2};
            std::memcpy(f.CodeBytes(at), endbr, sizeof endbr);
            at += sizeof endbr;
        }
        f.CodeBytes(at)[0] = 0xFF;
        f.CodeBytes(at)[1] = 0x25;
        std::size_t slot = 0x3000;
        // Relative to the end of the 6-byte jump: plain, 0x3000 minus 0x1006 gives 0x1FFA.
        f.PutRel32(at + 2, static_cast<std::int64_t>(slot) - static_cast<std::int64_t>(at + 6));
        std::uintptr_t real = f.Code(0x2400);
        // The slot holds Code(0x2400), and the result names that address rather than the stub at
        // 0x1000.
        std::memcpy(f.CodeBytes(slot), &real, sizeof real);
        f.Push(8, v);
        EXPECT_EQ(f.Scan(), (Addrs{real, v - 5})) << (ibt ? "with IBT" : "plain");
    }
}

TEST(StackScan, DirectCallWhoseTargetIsNoCodeIsNoDirectCall) {
    Fixture f;
    // E8 followed by a displacement that leads outside any code, preceded by nothing callable.
    std::uintptr_t v = f.PutCall(0x400, {0xE8, 0, 0, 0, 0});
    // The target lies 1 GiB past the return address, far outside the 16 KiB code area, and the
    // bytes before the call are all 0x90.
    f.PutRel32(0x400 - 4, 0x40000000);
    f.Push(8, v);
    EXPECT_TRUE(f.Scan().empty());
}

TEST(StackScan, FaultAddressComesFirstAndDataIsSkipped) {
    Fixture f;
    std::uintptr_t v = f.PutCall(0x600, {0xFF, 0xD0});
    // Words 0, 8 and 16 are data the scan must skip; only the word at 24 follows a call.
    f.Push(0, 12345);           // small number
    f.Push(8, f.Stack(64));     // pointer into the stack
    f.Push(16, f.Code(0x100));  // code address not after a call
    f.Push(24, v);
    // The fault address leads the result even though it is never pushed on the stack.
    EXPECT_EQ(f.Scan(f.Code(0x50)), (Addrs{f.Code(0x50), v - 2}));
}

TEST(StackScan, ScansOnlyTheFirst100KiB) {
    // The stack is 160 KiB, so words exist past the 100 KiB limit.
    Fixture f(160 * 1024);
    std::uintptr_t v = f.PutCall(0x600, {0xFF, 0xD0});
    std::uintptr_t w = f.PutCall(0x700, {0xFF, 0xD1});
    f.Push(kStackScanLimit - 8, v); // the last word inside the limit
    f.Push(kStackScanLimit, w);     // the first word beyond it
    EXPECT_EQ(f.Scan(), Addrs{v - 2});
    // The span actually scanned equals the limit exactly.
    EXPECT_EQ(f.Scanner().ScannedTo() - f.Scanner().ScannedFrom(), kStackScanLimit);
}

TEST(StackScan, UnknownStackTopScansUpToTheEndOfReadableMemory) {
    Fixture f(2 * kPageSize);
    std::uintptr_t v = f.PutCall(0x600, {0xFF, 0xD0});
    f.Push(2 * kPageSize - 8, v);
    StackScanner scanner(f.Ranges());
    // Top 0 leaves the scanner no end address: the word in the mapping's last slot is still found,
    // and the reported span equals kStackScanLimit.
    auto found = scanner.Scan(0, f.Stack(0), 0);
    EXPECT_EQ(Addrs(found.begin(), found.end()), Addrs{v - 2});
    EXPECT_EQ(scanner.ScannedTo() - scanner.ScannedFrom(), kStackScanLimit);
}

TEST(StackScan, SkipsUnreadableStackAndStartsAboveAGuardPage) {
    Fixture f(4 * kPageSize);
    std::uintptr_t v = f.PutCall(0x600, {0xFF, 0xD0});
    std::uintptr_t w = f.PutCall(0x700, {0xFF, 0xD1});
    // The scan starts at offset 100, inside this page, and is expected to move up to the next page
    // boundary.
    f.Protect(0, kPageSize);              // the guard page the stack pointer fell into
    f.Protect(2 * kPageSize, kPageSize);  // a hole in the middle
    f.Push(kPageSize + 8, v);
    f.Push(3 * kPageSize + 8, w);
    // The unreadable middle page is skipped and the word on the page after it is still found.
    EXPECT_EQ(f.Scan(0, 100), (Addrs{v - 2, w - 2}));
    EXPECT_EQ(f.Scanner().ScannedFrom(), f.Stack(kPageSize));
}

TEST(StackScan, CallLengthDecoder) {
    // The tail is right-aligned in a 9-byte window that ends at the return address, after 0x90
    // filler; CallLengthBefore returns the length of the call ending there, or 0 when none does.
    auto len = [](std::initializer_list<std::uint8_t> tail) {
        std::uint8_t before[9];
        std::memset(before, 0x90, sizeof before);
        std::memcpy(before + 9 - tail.size(), tail.begin(), tail.size());
        return StackScanner::CallLengthBefore(before);
    };
    EXPECT_EQ(len({0xE8, 1, 2, 3, 4}), 5);
    EXPECT_EQ(len({0xFF, 0xD7}), 2);
    EXPECT_EQ(len({0x49, 0xFF, 0xD7}), 3);
    EXPECT_EQ(len({0xFF, 0x15, 1, 2, 3, 4}), 6);
    EXPECT_EQ(len({0x41, 0xFF, 0x94, 0x24, 1, 2, 3, 4}), 8);
    // Jump forms with the same leading byte must give 0, not a length.
    EXPECT_EQ(len({0xFF, 0xE7}), 0);  // jmp rdi
    EXPECT_EQ(len({0xFF, 0x25, 1, 2, 3, 4}), 0);  // jmp [rip+disp32]
}

} // namespace
} // namespace tv::crash
