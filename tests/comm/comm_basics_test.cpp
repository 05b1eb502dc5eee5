// Events and waits, the DCB flag word, port names.

#include "platform/comm/comm_device.h"
#include "platform/comm/error_marks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// The tests treat the first constructor argument as manual reset and the second as the initial
// state: manual(true, false) starts unset and stays set through repeated waits, while
// automatic(false, true) starts set and the first wait takes it.
TEST(CommEvent, ManualResetStaysSetAutoResetIsTakenByOneWait) {
    Event manual(true, false);
    // A zero time-out only polls. It returns WAIT_TIMEOUT at once while the event is unset.
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_TIMEOUT);
    manual.Set();
    // On a manual-reset event a successful wait leaves it set. That is why the next zero wait
    // succeeds too.
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);
    manual.Reset();
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_TIMEOUT);

    Event automatic(false, true);
    // The auto-reset event begins set, and this wait consumes it. The second zero wait therefore
    // times out.
    EXPECT_EQ(WaitForSingleObject(&automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(&automatic, 0), WAIT_TIMEOUT);
}

TEST(CommEvent, WaitForSeveralReportsTheLowestSetIndexAndTimesOut) {
    Event a(true, false), b(true, false), c(true, false);
    Event* set[] = {&a, &b, &c};
    auto start = std::chrono::steady_clock::now();
    // Nothing is set, so the 30 ms wait must time out. The next line checks that it did not return
    // early.
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    c.Set();
    b.Set();
    // Both b (index 1) and c (index 2) are set. A wait-any reports the lowest set index, which
    // gives WAIT_OBJECT_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // Waiting for all (TRUE) is refused with WAIT_FAILED and ERROR_INVALID_PARAMETER, even with
    // two of the three set.
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CommEvent, SetFromAnotherThreadWakesABlockedWaiterAndAnAutoEventWakesOnlyOne) {
    // Auto-reset and initially unset, so a single Set can release at most one of the two waiters.
    Event ev(false, false);
    std::atomic<int> woke{0};
    std::thread t1([&] { if (ev.Wait(2000)) ++woke; });
    std::thread t2([&] { if (ev.Wait(300)) ++woke; });
    // The pause lets both threads block before the Set arrives, so the Set meets two waiters at
    // once.
    std::this_thread::sleep_for(50ms);
    ev.Set();
    t1.join();
    t2.join();
    // One waiter takes the Set and the other runs out its time-out. Taking the Set also leaves the
    // event unset.
    EXPECT_EQ(woke.load(), 1);
    EXPECT_FALSE(ev.IsSet());
}

// An event signals its descriptor only while some thread polls it, so a Set that lands just before,
// during or after the start of a wait must wake that wait all the same.
TEST(CommEvent, ASetIsNeverMissedHoweverItMeetsTheStartOfAWait) {
    // a is auto-reset and b is manual-reset. Even rounds set a and expect index 0; odd rounds set
    // b and expect index 1.
    Event a(false, false), b(true, false);
    Event* set[] = {&a, &b};
    constexpr int kRounds = 20000;
    // round is the handshake. The main thread publishes round i with release order, and the setter
    // spins on an acquire load until it sees i.
    std::atomic<int> round{-1};
    std::atomic<int> delay{0};
    std::thread setter([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (round.load(std::memory_order_acquire) != i) {
            }
            // A delay of 0 to a few hundred nanoseconds: before, while or after the wait begins.
            for (int spin = 0; spin < (i * 7) % 400; ++spin) delay.fetch_add(1, std::memory_order_relaxed);
            set[i % 2]->Set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // Releasing the setter just before the wait makes the Set race with the start of the wait.
        round.store(i, std::memory_order_release);
        // A missed signal shows as a wait that sleeps through to its time-out and only then finds
        // the event set.
        const auto start = std::chrono::steady_clock::now();
        // The 10 s limit is twice the 5 s threshold below. A wait that slept through a lost signal
        // would either time out or come back after about 10 s.
        const DWORD got = WaitForMultipleObjects(2, set, FALSE, 10000);
        if (got != WAIT_OBJECT_0 + static_cast<DWORD>(i % 2) || std::chrono::steady_clock::now() - start > 5s) {
            round.store(kRounds); // let the setter finish
            setter.join();
            FAIL() << "round " << i << ": " << got;
        }
        // After an odd round, b is still set. Without this reset, the next even round's wait could
        // return index 1 before a is set. After an even round b is already unset, so the reset
        // does nothing.
        b.Reset(); // the auto-reset one was taken by the wait
    }
    setter.join();
    // At the end a has been taken and b reset, so neither event is set and a zero wait times out.
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_TIMEOUT);
}

// Counts entries in /proc/self/fd. The tests only compare counts taken the same way, so the
// iterator's own directory descriptor cancels out.
int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A transfer's event is set before anyone waits on it (the bytes are already there): making and
// closing a descriptor for each would cost two system calls a read. Only a wait that has to poll
// makes one, and the event still wakes that wait.
TEST(CommEvent, OnlyAWaitThatPollsMakesADescriptor) {
    // Baseline count, taken before any event exists.
    const int before = OpenDescriptors();
    std::vector<std::unique_ptr<Event>> events;
    for (int i = 0; i < 50; ++i) {
        // Manual-reset and created set, so this INFINITE wait succeeds without polling.
        auto& set = events.emplace_back(std::make_unique<Event>(true, true));
        EXPECT_EQ(WaitForSingleObject(set.get(), INFINITE), WAIT_OBJECT_0);
        // Auto-reset, set and then taken by a zero wait. This is again a wait that finds the event
        // already set.
        auto& taken = events.emplace_back(std::make_unique<Event>(false, false));
        taken->Set();
        EXPECT_TRUE(taken->Wait(0));
        EXPECT_FALSE(taken->IsSet());
    }
    // All 100 events are still alive in the vector, yet the count is unchanged. None of these
    // immediate waits left a descriptor open.
    EXPECT_EQ(OpenDescriptors(), before);

    Event later(false, false);
    // The event is unset, so this 20 ms wait has to poll, and it times out.
    EXPECT_EQ(WaitForSingleObject(&later, 20), WAIT_TIMEOUT);
    // The polling wait leaves exactly one descriptor, which stays open with the event after the
    // wait ends.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        later.Set();
    });
    // The Set from the other thread, about 20 ms later, must wake this blocked wait well inside 5
    // s.
    EXPECT_EQ(WaitForSingleObject(&later, 5000), WAIT_OBJECT_0);
    setter.join();
}

TEST(CommDcb, FlagsWordHasTheWin32BitPositions) {
    // Each case sets one field and gives the packed word it must produce. DTR control is a two-bit
    // field at bits 4–5 (ENABLE 0x10, HANDSHAKE 0x20), and RTS control is two bits at 12–13
    // (ENABLE 0x1000, HANDSHAKE 0x2000, TOGGLE 0x3000).
    struct Case {
        void (*set)(DCB&);
        DWORD word;
    } cases[] = {
        {[](DCB& d) { d.fBinary = 1; }, 0x0001},
        {[](DCB& d) { d.fParity = 1; }, 0x0002},
        {[](DCB& d) { d.fOutxCtsFlow = 1; }, 0x0004},
        {[](DCB& d) { d.fOutxDsrFlow = 1; }, 0x0008},
        {[](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, 0x0010},
        {[](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, 0x0020},
        {[](DCB& d) { d.fDsrSensitivity = 1; }, 0x0040},
        {[](DCB& d) { d.fTXContinueOnXoff = 1; }, 0x0080},
        {[](DCB& d) { d.fOutX = 1; }, 0x0100},
        {[](DCB& d) { d.fInX = 1; }, 0x0200},
        {[](DCB& d) { d.fErrorChar = 1; }, 0x0400},
        {[](DCB& d) { d.fNull = 1; }, 0x0800},
        {[](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0x1000},
        {[](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0x2000},
        {[](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0x3000},
        {[](DCB& d) { d.fAbortOnError = 1; }, 0x4000},
    };
    // Each case runs both ways. Fields pack to the word, and the word unpacks into a DCB equal to
    // the one built field by field.
    for (const auto& c : cases) {
        DCB d;
        c.set(d);
        EXPECT_EQ(d.FlagsWord(), c.word);
        DCB back;
        back.SetFlagsWord(c.word);
        EXPECT_EQ(back.FlagsWord(), c.word);
        // Equality with d also shows that SetFlagsWord leaves every other field at its default.
        EXPECT_TRUE(back == d);
    }
    DCB all;
    // 0x7FFF sets all 15 flag bits. Both two-bit control fields then read 3, and packing gives
    // back 0x7FFF.
    all.SetFlagsWord(0x7FFF);
    EXPECT_EQ(all.fDtrControl, 3u);
    EXPECT_EQ(all.fRtsControl, 3u);
    EXPECT_EQ(all.FlagsWord(), 0x7FFFu);
    // A default DCB reports a length of 28, the size of the Win32 structure.
    EXPECT_EQ(DCB{}.DCBlength, 28u);
}

TEST(CommNames, PortNamesMapToDevicePaths) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"\\\\.\\COM10", "/dev/ttyS9"},
        {"com3", "/dev/ttyS2"},
        {"\\\\.\\/dev/pts/7", "/dev/pts/7"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"ttyACM0", "/dev/ttyACM0"},
        {"COM0", ""},
        {"", ""},
        {"\\\\.\\", ""},
        {"..", ""},
        {"a/../../etc/passwd", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CommDevicePath(c.name), c.path) << c.name;
}

} // namespace
} // namespace tv::platform

namespace tv::platform::comm_internal {
namespace {

TEST(CommErrorMarks, MarkedInputBecomesDataAndErrorFlags) {
    using O = ErrorMarkParser::Options;
    // Input follows the termios PARMRK marking. FF FF is one data FF, FF 00 00 is a break with no
    // data, and FF 00 x is an error on byte x. By default such an error reports CE_FRAME and keeps
    // x. With the first option true it reports CE_RXPARITY, and with the second also true x is
    // replaced by the third option.
    struct Case {
        const char* what;
        std::vector<std::string> reads; // one mark may be split over reads
        O options;
        std::string data;
        DWORD errors;
    } cases[] = {
        {"plain bytes", {"abc"}, O{}, "abc", 0},
        {"doubled FF is one data byte", {"a\xFF\xFF" "b"}, O{}, "a\xFF" "b", 0},
        {"FF split across reads", {"a\xFF", "\xFF" "b"}, O{}, "a\xFF" "b", 0},
        {"break", {std::string("x\xFF\0\0y", 5)}, O{}, "xy", CE_BREAK},
        {"framing error keeps the byte", {std::string("\xFF\0Q", 3)}, O{}, "Q", CE_FRAME},
        {"parity error replaced", {std::string("\xFF\0Q", 3)}, O{true, true, '?'}, "?", CE_RXPARITY},
        {"mark split in three", {"\xFF", std::string("\0", 1), "Z"}, O{true, false, 0}, "Z", CE_RXPARITY},
        {"FF then another byte is kept whole", {"\xFF" "A"}, O{}, "\xFF" "A", 0},
    };
    for (const auto& c : cases) {
        // A fresh parser for each case. Within a case, the parser carries state across Parse
        // calls, so a mark split over reads still decodes.
        ErrorMarkParser parser;
        std::string data;
        DWORD errors = 0;
        std::vector<std::uint8_t> out;
        for (const auto& r : c.reads) {
            // Error bits from all reads are ORed. The split cases would duplicate bytes if out
            // kept earlier output, so the test relies on each Parse giving only that read's bytes
            // in out.
            errors |= parser.Parse(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(),
                                   c.options, out);
            data.append(out.begin(), out.end());
        }
        EXPECT_EQ(data, c.data) << c.what;
        EXPECT_EQ(errors, c.errors) << c.what;
    }
}

} // namespace
} // namespace tv::platform::comm_internal
