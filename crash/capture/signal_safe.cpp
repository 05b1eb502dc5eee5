/*
 * Builds the signal path's primitives directly on system calls: futex wait and wake on a 32-bit
 * atomic's address, the monotonic clock in milliseconds, one whole-line write to standard error,
 * decimal text without printf, and the kernel thread id.
 */
#include "crash/capture/signal_safe.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tv::crash::signal_safe {

// The futex calls hand the atomic's address to the kernel as a plain int32 word, which holds only
// if the atomic has no lock and no extra bytes.
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "a futex word must be a plain lock-free 32-bit integer");

std::int64_t NowMs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void WaitWhile(const std::atomic<std::int32_t>& word, std::int32_t expected, std::int64_t timeoutMs) noexcept {
    timespec ts{};
    timespec* limit = nullptr;
    if (timeoutMs >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        // FUTEX_WAIT takes a relative timeout, so 2500 ms becomes 2 s and 500000000 ns.
        ts.tv_nsec = static_cast<long>((timeoutMs % 1000) * 1000000);
        limit = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<const std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit,
              nullptr, 0);
}

// A count of 0x7fffffff wakes every waiter on the word.
void WakeAll(std::atomic<std::int32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr,
              nullptr, 0);
}

void WriteLine(const char* const* parts) noexcept {
    // One write, so that lines of two threads do not interleave.
    char line[1024];
    // Text is cut at 1023 bytes so the newline always fits.
    std::size_t n = 0;
    for (; *parts != nullptr; ++parts)
        for (const char* p = *parts; *p != '\0' && n < sizeof line - 1; ++p)
            line[n++] = *p;
    line[n++] = '\n';
    std::size_t done = 0;
    // A short write is resumed where it stopped; an error or a zero count abandons the rest of the
    // line.
    while (done < n) {
        ssize_t w = ::write(STDERR_FILENO, line + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
}

char* FormatDecimal(std::int64_t value, char* buf) noexcept {
    char digits[24];
    int count = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN representable; -5 becomes 5, which is
    // written back as "-5".
    std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Digits come out least significant first and are reversed into buf; the do-while makes 0
    // produce "0".
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char* out = buf;
    if (negative)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
    return buf;
}

std::int32_t ThreadId() noexcept {
    return static_cast<std::int32_t>(::syscall(SYS_gettid));
}

} // namespace tv::crash::signal_safe
