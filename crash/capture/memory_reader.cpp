#include "crash/capture/memory_reader.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tv::crash {

MemoryReader::MemoryReader() : pid_(::getpid()) {
    // Probe once with memory that is surely readable: a seccomp filter or an old kernel refuses
    // the call for every address alike.
    long probe = 0x5A5A;
    long copy = 0;
    if (!Read(reinterpret_cast<std::uintptr_t>(&probe), &copy, sizeof copy) || copy != probe)
        ForcePipe();
}

MemoryReader::~MemoryReader() {
    for (int fd : pipe_)
        if (fd >= 0)
            ::close(fd);
}

void MemoryReader::ForcePipe() {
    if (pipe_[0] < 0 && ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        pipe_[0] = pipe_[1] = -1;
    usePipe_ = true;
}

bool MemoryReader::Read(std::uintptr_t address, void* out, std::size_t size) noexcept {
    if (size == 0)
        return true;
    if (address + size < address)
        return false;
    if (usePipe_)
        return ReadViaPipe(address, out, size);
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The kernel copies page by page and stops at the first unreadable one; a short count means
    // part of the range is unreadable.
    ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size);
}

bool MemoryReader::ReadViaPipe(std::uintptr_t address, void* out, std::size_t size) noexcept {
    if (pipe_[0] < 0)
        return false;
    auto* dst = static_cast<char*>(out);
    // The kernel reads our memory for write(); an unreadable source gives EFAULT, not a fault.
    while (size > 0) {
        std::size_t chunk = size < 4096 ? size : 4096;
        ssize_t w = ::write(pipe_[1], reinterpret_cast<const void*>(address), chunk);
        if (w <= 0) {
            return false;
        }
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(w)) {
            ssize_t r = ::read(pipe_[0], dst + got, static_cast<std::size_t>(w) - got);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        if (static_cast<std::size_t>(w) != chunk)
            return false; // stopped at an unreadable page
        dst += chunk;
        address += chunk;
        size -= chunk;
    }
    return true;
}

bool MemoryReader::Readable(std::uintptr_t address, std::size_t size) noexcept {
    char buf[512];
    while (size > 0) {
        std::size_t chunk = size < sizeof buf ? size : sizeof buf;
        if (!Read(address, buf, chunk))
            return false;
        address += chunk;
        size -= chunk;
    }
    return true;
}

} // namespace tv::crash
