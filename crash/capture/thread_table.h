#pragma once
// The threads the capture wing knows: their kernel id, stack range, start routine and the raw call
// stack of their creation, in a fixed table that the signal path reads without a lock. Slots are
// claimed and released under the table's own lock, which no signal handler ever takes; a slot's
// fields are written before its id is published, so a reader that finds the id sees them whole.
//
// Also the alternate signal stack every such thread gets: a signal on an overflowed stack cannot
// run its handler on that stack.

#include "crash/capture/fault_context.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tv::crash {

inline constexpr std::size_t kCreatorFrames = 64;
inline constexpr std::size_t kThreadSlots = 512;

struct RegisteredThread {
    std::atomic<std::int32_t> tid{0}; // 0: free
    StackRange stack;
    void* (*startRoutine)(void*) = nullptr;
    std::size_t creatorCount = 0;
    std::uintptr_t creatorStack[kCreatorFrames] = {};

    std::span<const std::uintptr_t> CreatorStack() const { return {creatorStack, creatorCount}; }
};

// Claims a slot for the calling thread; nullptr when the table is full (the thread then runs
// unregistered: its scans end at the scan limit, and its creator's stack is not reported).
RegisteredThread* RegisterCurrentThread(StackRange stack, void* (*startRoutine)(void*),
                                        std::span<const std::uintptr_t> creatorStack);
void UnregisterThread(RegisteredThread* slot);

// The slot of the thread with kernel id tid, or nullptr. Async-signal-safe.
const RegisteredThread* FindRegisteredThread(std::int32_t tid) noexcept;

// An alternate signal stack of our own, with a guard page below it.
struct AltSignalStack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    stack_t previous{};
    bool installed = false;
};

// Maps a stack and makes it the calling thread's alternate signal stack, keeping the one it had
// (a sanitizer's, say) to put back. False when the memory could not be had.
bool InstallAltSignalStack(AltSignalStack& alt) noexcept;
// Puts the previous alternate stack back and unmaps ours. Call on the same thread.
void RemoveAltSignalStack(AltSignalStack& alt) noexcept;

} // namespace tv::crash
