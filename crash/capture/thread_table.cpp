/*
 * Keeps a fixed table of registered threads and installs or removes a per-thread alternate signal
 * stack. Slots are claimed and freed under one mutex but read without it by tid. A slot is free
 * while its tid is 0. Registration fills the other fields first and publishes the tid last with
 * release, so a reader that finds the tid with an acquire load sees the stack, routine and creator
 * frames already written.
 */
#include "crash/capture/thread_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace tv::crash {
namespace {

RegisteredThread g_slots[kThreadSlots];
std::mutex g_slotsLock;

// Room for the handler, the scan's buffers and a sanitizer's larger frames.
constexpr std::size_t kAltStackBytes = 128 * 1024;

} // namespace

RegisteredThread* RegisterCurrentThread(StackRange stack, void* (*startRoutine)(void*),
                                        std::span<const std::uintptr_t> creatorStack) {
    std::int32_t self = static_cast<std::int32_t>(::gettid());
    std::lock_guard lock(g_slotsLock);
    for (RegisteredThread& slot : g_slots) {
        // A relaxed load is enough here, since slots are claimed and freed only under the lock.
        if (slot.tid.load(std::memory_order_relaxed) != 0)
            continue;
        slot.stack = stack;
        slot.startRoutine = startRoutine;
        slot.creatorCount = std::min(creatorStack.size(), kCreatorFrames);
        std::copy_n(creatorStack.begin(), slot.creatorCount, slot.creatorStack);
        slot.tid.store(self, std::memory_order_release);
        return &slot;
    }
    // A full table yields null; UnregisterThread ignores null, so the caller needs no check.
    return nullptr;
}

void UnregisterThread(RegisteredThread* slot) {
    if (slot == nullptr)
        return;
    std::lock_guard lock(g_slotsLock);
    slot->tid.store(0, std::memory_order_release);
}

const RegisteredThread* FindRegisteredThread(std::int32_t tid) noexcept {
    // Tid 0 marks a free slot, so it must never match.
    if (tid == 0)
        return nullptr;
    for (const RegisteredThread& slot : g_slots)
        if (slot.tid.load(std::memory_order_acquire) == tid)
            return &slot;
    return nullptr;
}

bool InstallAltSignalStack(AltSignalStack& alt) noexcept {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One page more than the usable stack, to hold the guard page.
    std::size_t size = kAltStackBytes + page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    // The lowest page stays inaccessible: a handler that overruns faults instead of writing into
    // whatever lies below.
    ::mprotect(mapping, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mapping) + page;
    ss.ss_size = kAltStackBytes;
    // The previous alternate stack is saved so that removal can restore it.
    if (::sigaltstack(&ss, &alt.previous) != 0) {
        ::munmap(mapping, size);
        return false;
    }
    alt.mapping = mapping;
    alt.mappingSize = size;
    alt.installed = true;
    return true;
}

void RemoveAltSignalStack(AltSignalStack& alt) noexcept {
    if (!alt.installed)
        return;
    stack_t previous = alt.previous;
    // A previous stack that was empty or disabled is restored as disabled rather than reinstated.
    if (previous.ss_sp == nullptr || (previous.ss_flags & SS_DISABLE) != 0) {
        previous = stack_t{};
        previous.ss_flags = SS_DISABLE;
    }
    ::sigaltstack(&previous, nullptr);
    ::munmap(alt.mapping, alt.mappingSize);
    alt = AltSignalStack{};
}

} // namespace tv::crash
