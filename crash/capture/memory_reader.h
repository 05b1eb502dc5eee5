#pragma once
// Reads memory of this process without ever faulting: process_vm_readv on our own pid, or, where
// that call is refused (seccomp, old kernels), a write into a private pipe, which fails with EFAULT
// instead of faulting. Async-signal-safe after construction. One reader serves one thread at a time
// (the pipe fallback keeps state).

#include <cstddef>
#include <cstdint>

namespace tv::crash {

class MemoryReader {
public:
    MemoryReader();
    ~MemoryReader();
    MemoryReader(const MemoryReader&) = delete;
    MemoryReader& operator=(const MemoryReader&) = delete;

    // Copies size bytes at address into out; true only when all of them were readable.
    bool Read(std::uintptr_t address, void* out, std::size_t size) noexcept;

    // True when size bytes at address can be read.
    bool Readable(std::uintptr_t address, std::size_t size) noexcept;

    // True when the pipe fallback is in use (for tests).
    bool UsesPipe() const { return usePipe_; }
    // Forces the pipe fallback (for tests).
    void ForcePipe();

private:
    bool ReadViaPipe(std::uintptr_t address, void* out, std::size_t size) noexcept;
    int pid_ = 0;
    bool usePipe_ = false;
    int pipe_[2] = {-1, -1};
};

} // namespace tv::crash
