/*
 * Checks MemoryReader's verdicts and copies against memory whose state is known: a readable,
 * PROT_NONE, readable run of pages, an address just unmapped, static and heap data, the null page,
 * the top of the address space and a thread's guard page. Each test runs twice through the bool
 * parameter: false keeps the reader's default mode and true calls ForcePipe. SetUp asserts that
 * UsesPipe reports the mode that was asked for.
 */
#include "crash/capture/fault_context.h"
#include "crash/capture/memory_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tv::crash {
namespace {

const std::size_t kPageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Three pages: readable, PROT_NONE, readable; plus the address of a page that was unmapped.
struct Pages {
    char* base = nullptr;
    std::uintptr_t unmapped = 0;
    Pages() {
        base = static_cast<char*>(::mmap(nullptr, 3 * kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The fill happens before the middle page is protected, since afterwards it cannot be
        // written.
        std::memset(base, 0x5A, 3 * kPageSize);
        ::mprotect(base + kPageSize, kPageSize, PROT_NONE);
        // Mapping and unmapping a page right away yields an address that is known not to be
        // mapped.
        void* gone = ::mmap(nullptr, kPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::munmap(gone, kPageSize);
        unmapped = reinterpret_cast<std::uintptr_t>(gone);
    }
    ~Pages() { ::munmap(base, 3 * kPageSize); }
    std::uintptr_t At(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(base) + offset; }
};

struct GuardInfo {
    MemoryReader* reader = nullptr;
    StackRange range;
    bool lowest = false, belowLowest = false, pageBelow = false;
};

// Runs on a thread with a guard page and looks at its own stack's bounds while it is alive.
void* ProbeOwnStack(void* arg) {
    auto* info = static_cast<GuardInfo*>(arg);
    info->range = CurrentThreadStack();
    info->lowest = info->reader->Readable(info->range.low, 8);
    info->belowLowest = info->reader->Readable(info->range.low - 8, 8);
    info->pageBelow = info->reader->Readable(info->range.low - kPageSize, 8);
    return nullptr;
}

class MemoryReaderTest : public ::testing::TestWithParam<bool> {
protected:
    MemoryReader reader;
    void SetUp() override {
        if (GetParam())
            reader.ForcePipe();
        ASSERT_EQ(reader.UsesPipe(), GetParam());
    }
};

TEST_P(MemoryReaderTest, VerdictsOnMappedUnmappedAndProtectedMemory) {
    Pages pages;
    static const int staticValue = 42;
    std::vector<int> heap(100, 7);
    struct Case {
        const char* what;
        std::uintptr_t address;
        std::size_t size;
        bool readable;
    } cases[] = {
        {"static data", reinterpret_cast<std::uintptr_t>(&staticValue), sizeof staticValue, true},
        {"heap", reinterpret_cast<std::uintptr_t>(heap.data()), heap.size() * sizeof(int), true},
        {"whole mapped page", pages.At(0), kPageSize, true},
        {"PROT_NONE page", pages.At(kPageSize), 8, false},
        {"last byte before PROT_NONE", pages.At(kPageSize - 1), 1, true},
        {"straddles into PROT_NONE", pages.At(kPageSize - 4), 8, false},
        {"straddles a PROT_NONE page", pages.At(kPageSize - 8), kPageSize + 16, false},
        {"page after PROT_NONE", pages.At(2 * kPageSize), 400, true},
        {"unmapped page", pages.unmapped, 8, false},
        {"null page", 0, 8, false},
        {"kernel half", ~std::uintptr_t{0} - 4095, 8, false},
        {"wraps around", ~std::uintptr_t{0} - 3, 8, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reader.Readable(c.address, c.size), c.readable) << c.what;
}

TEST_P(MemoryReaderTest, ThreadGuardPageIsNotReadable) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // An explicit guard page of one page makes the probes below the stack's low bound land in
    // unmapped or protected memory.
    pthread_attr_setguardsize(&attr, kPageSize);
    GuardInfo info;
    info.reader = &reader;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, ProbeOwnStack, &info), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_NE(info.range.low, 0u);
    EXPECT_TRUE(info.lowest);
    EXPECT_FALSE(info.belowLowest);
    EXPECT_FALSE(info.pageBelow);
}

TEST_P(MemoryReaderTest, CopiesTheBytes) {
    Pages pages;
    for (std::size_t i = 0; i < 64; ++i)
        pages.base[i] = static_cast<char>(i);
    std::uint8_t out[64] = {};
    ASSERT_TRUE(reader.Read(pages.At(0), out, sizeof out));
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], i);
    // A failed read after a good one leaves the reader usable (the pipe is drained).
    EXPECT_FALSE(reader.Read(pages.At(kPageSize - 16), out, 32));
    ASSERT_TRUE(reader.Read(pages.At(8), out, 8));
    // base[8] was set to 8, so a correct copy after the failure proves the reader kept working.
    EXPECT_EQ(out[0], 8);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemoryReaderTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Pipe" : "ProcessVmReadv"; });

} // namespace
} // namespace tv::crash
