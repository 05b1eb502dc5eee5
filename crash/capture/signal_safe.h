#pragma once
// The few primitives the signal path is built from: futex waits and wakes on a 32-bit atomic, the
// monotonic clock and a line on standard error. All are raw system calls (or the vDSO), so they are
// async-signal-safe, take no lock and allocate nothing.

#include <atomic>
#include <cstdint>

namespace tv::crash::signal_safe {

// Milliseconds of the monotonic clock.
std::int64_t NowMs() noexcept;

// Sleeps while `word` holds `expected`, at most timeoutMs (negative: no limit). Returns early on a
// wake, a change of the word, a signal or a spurious wake-up: callers re-check their condition.
void WaitWhile(const std::atomic<std::int32_t>& word, std::int32_t expected, std::int64_t timeoutMs) noexcept;
void WakeAll(std::atomic<std::int32_t>& word) noexcept;

// Writes the parts (null-terminated, null ends the list) as one line on standard error.
void WriteLine(const char* const* parts) noexcept;

// Decimal text of value into buf (at least 24 bytes); returns buf.
char* FormatDecimal(std::int64_t value, char* buf) noexcept;

// The calling thread's kernel id, without the libc wrapper's caching questions.
std::int32_t ThreadId() noexcept;

} // namespace tv::crash::signal_safe
