// The capture wing's parts in process: the throw-time record as the exception sources read it, the
// thread table and the alternate signal stacks.
#include "crash/capture/fault_capture.h"
#include "crash/capture/thread_table.h"
#include "crash/capture/throw_record.h"

#include <gtest/gtest.h>

#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tests {
// An exception type with no std::exception base: DescribeException reports its name and an empty
// message.
struct Unusual {
    int code;
};
} // namespace tests

namespace {

using tv::crash::CodeRange;

// Collects the executable PT_LOAD segments of every loaded object, each moved by its load bias,
// sorted by start.
std::vector<CodeRange> OwnCodeRanges() {
    std::vector<CodeRange> ranges;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* out = static_cast<std::vector<CodeRange>*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
                    out->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
            }
            // Returning 0 lets dl_iterate_phdr go on to the next object.
            return 0;
        },
        &ranges);
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
    return ranges;
}

std::atomic<std::uintptr_t> g_returnIntoCaller{0};
volatile int g_sink = 0;

__attribute__((noinline)) void ThrowHere(const char* what) {
    // Saved before the throw, so a test can look in the scan for the call that returned here.
    g_returnIntoCaller.store(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    throw std::runtime_error(what);
}

// Noinline, so the call into ThrowHere is a real call with a return address inside this function.
__attribute__((noinline)) std::exception_ptr CatchFrom(const char* what) {
    try {
        ThrowHere(what);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// True when a scanned entry lies 1 to 9 bytes before the return address, that is, inside the call
// instruction that returns there. A return at 0x4010 matches an entry at 0x400b, but not an entry
// at 0x4010 itself.
bool HoldsCallBefore(const std::vector<std::uintptr_t>& scan, std::uintptr_t returnAddress) {
    return std::any_of(scan.begin(), scan.end(),
                       [returnAddress](std::uintptr_t e) { return returnAddress > e && returnAddress - e <= 9; });
}

class ThrowRecordTest : public ::testing::Test {
protected:
    // Arming in SetUp and disarming in TearDown gives each test its own capture, limited to this
    // process's code ranges.
    void SetUp() override {
        tv::crash::FaultCaptureSetup setup;
        setup.codeRanges = OwnCodeRanges();
        tv::crash::ArmFaultCapture(setup);
    }
    void TearDown() override { tv::crash::DisarmFaultCapture(); }
};

// After the catch, the record still knows where the throw was: the thrower's call to the throw
// routine and the call into the thrower.
TEST_F(ThrowRecordTest, NamesTheThrowAfterTheCatch) {
    std::exception_ptr caught = CatchFrom("after the catch");
    std::uintptr_t returnIntoCaller = g_returnIntoCaller.load();
    g_sink = g_sink + 1; // the stack the throw used is reused meanwhile
    tv::crash::ThrowCapture capture;
    ASSERT_TRUE(tv::crash::TakeThrowCapture(caught, capture));
    auto thrower = reinterpret_cast<std::uintptr_t>(&ThrowHere);
    EXPECT_GE(capture.context.faultAddress, thrower);
    // 512 bytes from the entry stand for ThrowHere's body.
    EXPECT_LT(capture.context.faultAddress, thrower + 512);
    ASSERT_FALSE(capture.scannedStack.empty());
    // The scan begins with the fault address itself.
    EXPECT_EQ(capture.scannedStack.front(), capture.context.faultAddress);
    EXPECT_TRUE(HoldsCallBefore(capture.scannedStack, returnIntoCaller));
    EXPECT_EQ(capture.context.threadId, static_cast<pid_t>(::gettid()));
    EXPECT_TRUE(capture.context.hasRegisters);
    EXPECT_NE(capture.context.stackPointer, 0u);
}

// The record answers only for the exception it was taken for.
TEST_F(ThrowRecordTest, AnswersOnlyForItsOwnThrow) {
    std::exception_ptr first = CatchFrom("first");
    std::exception_ptr second = CatchFrom("second");
    tv::crash::ThrowCapture capture;
    // A thread has one record, so the second throw replaced the first.
    EXPECT_FALSE(tv::crash::TakeThrowCapture(first, capture)) << "a later throw replaced the record";
    EXPECT_TRUE(tv::crash::TakeThrowCapture(second, capture));
    EXPECT_FALSE(tv::crash::TakeThrowCapture(nullptr, capture));

    std::exception_ptr fromOtherThread;
    // The other thread's throw goes into that thread's own record, which this thread's record does
    // not match.
    std::thread([&fromOtherThread] { fromOtherThread = CatchFrom("elsewhere"); }).join();
    EXPECT_FALSE(tv::crash::TakeThrowCapture(fromOtherThread, capture)) << "the record is per thread";

    // A rethrow by "throw;" is still the same throw.
    std::exception_ptr rethrown;
    try {
        try {
            ThrowHere("rethrown");
        } catch (...) {
            // A bare rethrow passes on the same exception object, so the record still matches it.
            throw;
        }
    } catch (...) {
        rethrown = std::current_exception();
    }
    EXPECT_TRUE(tv::crash::TakeThrowCapture(rethrown, capture));
}

// Noinline, so this function's own code shows up in a scan of the current thread.
__attribute__((noinline)) void CaptureFromHere(const std::exception_ptr& exception, tv::crash::ThrowCapture& out) {
    tv::crash::CaptureException(exception, out);
    g_sink = g_sink + 1;
}

bool HoldsEntryIn(const std::vector<std::uintptr_t>& scan, const void* function) {
    auto start = reinterpret_cast<std::uintptr_t>(function);
    return std::any_of(scan.begin(), scan.end(), [start](std::uintptr_t e) { return e >= start && e < start + 512; });
}

// An exception the calling thread did not throw still gets a context: the thread as it is now.
TEST_F(ThrowRecordTest, CapturesAnExceptionFromElsewhereAsTheThreadIsNow) {
    std::exception_ptr fromOtherThread;
    std::thread([&fromOtherThread] { fromOtherThread = CatchFrom("elsewhere"); }).join();
    tv::crash::ThrowCapture capture;
    // The exception was not thrown here, so the context is taken from this thread as it is now, at
    // this call.
    CaptureFromHere(fromOtherThread, capture);
    EXPECT_EQ(capture.context.threadId, static_cast<pid_t>(::gettid()));
    EXPECT_EQ(capture.context.exceptionClass, "std::runtime_error");
    EXPECT_EQ(capture.context.message, "elsewhere");
    EXPECT_TRUE(HoldsEntryIn(capture.scannedStack, reinterpret_cast<const void*>(&CaptureFromHere)))
        << "the scan is not of the thread as it is now";

    tv::crash::ThrowCapture own;
    // An exception this thread threw itself uses the throw-time record, so the fault address lies
    // in ThrowHere.
    CaptureFromHere(CatchFrom("own"), own);
    EXPECT_EQ(own.context.message, "own");
    auto thrower = reinterpret_cast<std::uintptr_t>(&ThrowHere);
    EXPECT_TRUE(own.context.faultAddress >= thrower && own.context.faultAddress < thrower + 512)
        << "the own throw's record was not used";
}

TEST(DescribeException, ClassAndMessage) {
    struct Case {
        std::exception_ptr exception;
        const char* exceptionClass;
        const char* message;
    };
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error", "boom"},
        {std::make_exception_ptr(std::out_of_range("index")), "std::out_of_range", "index"},
        {std::make_exception_ptr(tests::Unusual{5}), "tests::Unusual", ""},
        {std::make_exception_ptr(42), "int", ""},
    };
    for (const Case& c : cases) {
        tv::crash::FaultContext ctx;
        ctx.message = "stale";
        // The message is set to "stale" first, so the checks show that an empty message replaces
        // it.
        tv::crash::DescribeException(c.exception, ctx);
        EXPECT_EQ(ctx.exceptionClass, c.exceptionClass);
        EXPECT_EQ(ctx.message, c.message);
    }
}

// Every started thread is in the table the signal path reads while it runs, with its stack range,
// start routine and creator's stack, and leaves it when it ends.
TEST_F(ThrowRecordTest, TheThreadHookRegistersEveryStartedThread) {
    std::int32_t tid = 0;
    bool registered = false, stackHoldsLocal = false, hasStart = false, hasCreator = false;
    // The checks run inside the thread, because its slot is gone once it ends.
    std::thread([&] {
        int local = 0;
        tid = static_cast<std::int32_t>(::gettid());
        const tv::crash::RegisteredThread* me = tv::crash::FindRegisteredThread(tid);
        registered = me != nullptr;
        if (me != nullptr) {
            auto at = reinterpret_cast<std::uintptr_t>(&local);
            // The stack range includes low and excludes top.
            stackHoldsLocal = me->stack.low <= at && at < me->stack.top;
            hasStart = me->startRoutine != nullptr;
            // The creator stack read from the slot must match the one looked up by thread id.
            hasCreator = !me->CreatorStack().empty() && tv::crash::CreatorStackOf(tid).size() == me->creatorCount;
        }
        g_sink = local;
    }).join();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(stackHoldsLocal);
    EXPECT_TRUE(hasStart);
    EXPECT_TRUE(hasCreator);
    EXPECT_EQ(tv::crash::FindRegisteredThread(tid), nullptr) << "an ended thread keeps its slot";
}

TEST(ThreadTable, AFullTableRefusesAndKeepsTheOthers) {
    std::vector<tv::crash::RegisteredThread*> slots;
    // The same thread claims every free slot; the first one stays findable.
    for (std::size_t i = 0; i < tv::crash::kThreadSlots + 1; ++i)
        slots.push_back(tv::crash::RegisterCurrentThread({}, nullptr, {}));
    // After every slot is taken, the extra registration gets nullptr.
    EXPECT_EQ(slots.back(), nullptr);
    EXPECT_NE(tv::crash::FindRegisteredThread(static_cast<std::int32_t>(::gettid())), nullptr);
    // Frees every slot taken above, after which the thread is no longer found.
    for (auto* slot : slots)
        tv::crash::UnregisterThread(slot);
    EXPECT_EQ(tv::crash::FindRegisteredThread(static_cast<std::int32_t>(::gettid())), nullptr);
}

// Our alternate stack replaces the one the thread had and gives it back.
TEST(AltSignalStack, InstallsAndGivesThePreviousBack) {
    // Each case runs in a new thread, since alternate signal stacks belong to one thread.
    for (bool hadOne : {false, true}) {
        SCOPED_TRACE(hadOne ? "thread had an alternate stack" : "thread had none");
        std::thread([hadOne] {
            std::vector<char> own(64 * 1024);
            if (hadOne) {
                stack_t ss{};
                ss.ss_sp = own.data();
                ss.ss_size = own.size();
                // A failing ASSERT here returns from the lambda only.
                ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
            }
            stack_t before{};
            sigaltstack(nullptr, &before);
            tv::crash::AltSignalStack alt;
            ASSERT_TRUE(tv::crash::InstallAltSignalStack(alt));
            stack_t during{};
            sigaltstack(nullptr, &during);
            EXPECT_NE(during.ss_sp, before.ss_sp);
            EXPECT_EQ(during.ss_flags & SS_DISABLE, 0);
            tv::crash::RemoveAltSignalStack(alt);
            stack_t after{};
            sigaltstack(nullptr, &after);
            // Whether an alternate stack was enabled must be the same after removal as before.
            EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
            if (hadOne) {
                EXPECT_EQ(after.ss_sp, before.ss_sp);
            }
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            // Turns the alternate stack off before the vector own is freed at the end of the
            // lambda.
            sigaltstack(&off, nullptr);
        }).join();
    }
}

} // namespace
