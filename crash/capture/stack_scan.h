#pragma once
// The raw stack scan: every stack word that is the return address of an x86-64 call instruction
// yields the call's address (and, for a direct call, the called routine's). Async-signal-safe:
// a StackScanner allocates everything in its constructor, and Scan only reads memory through
// the never-faulting MemoryReader. One scanner serves one scan at a time.

#include "crash/capture/memory_reader.h"
#include "crash/capture/module_ranges.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tv::crash {

// Bytes of stack scanned at most, from the first readable address at or above the stack pointer.
inline constexpr std::size_t kStackScanLimit = 102400;

class StackScanner {
public:
    // Takes a copy of the code ranges (sorted by start) into storage of its own; call again with
    // SetCodeRanges after the module list changed. Not signal-safe.
    explicit StackScanner(const std::vector<CodeRange>& codeRanges);
    ~StackScanner();
    StackScanner(const StackScanner&) = delete;
    StackScanner& operator=(const StackScanner&) = delete;

    void SetCodeRanges(const std::vector<CodeRange>& codeRanges);

    // Scans [stackPointer, stackTop), capped at kStackScanLimit bytes; stackTop 0 means unknown
    // (the cap and the readable memory end the scan). A non-zero faultAddress becomes the first
    // entry. The result lives in the scanner until the next Scan.
    // Async-signal-safe.
    std::span<const std::uintptr_t> Scan(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                                         std::uintptr_t stackTop) noexcept;

    // The address the last scan started at (after skipping an unreadable guard area) and the
    // first address it did not scan.
    std::uintptr_t ScannedFrom() const { return scannedFrom_; }
    std::uintptr_t ScannedTo() const { return scannedTo_; }

    // Decodes the instruction that ends just before returnAddress, given the bytes before it
    // (before[i] is the byte at returnAddress - 9 + i). Returns the call instruction's length
    // (2 to 9), or 0 when no call instruction ends there. Exposed for tests.
    static int CallLengthBefore(const std::uint8_t (&before)[9]) noexcept;

private:
    bool InCode(std::uintptr_t address) const noexcept;
    std::uintptr_t FollowThunk(std::uintptr_t target) noexcept;
    void Add(std::uintptr_t address) noexcept;

    MemoryReader reader_;
    std::unique_ptr<CodeRange[]> ranges_;
    std::size_t rangeCount_ = 0;
    std::size_t rangeCapacity_ = 0;
    std::unique_ptr<std::uintptr_t[]> entries_;
    std::size_t entryCount_ = 0;
    std::size_t entryCapacity_ = 0;
    std::uintptr_t scannedFrom_ = 0;
    std::uintptr_t scannedTo_ = 0;
};

} // namespace tv::crash
