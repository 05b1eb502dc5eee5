#include "crash/capture/stack_scan.h"

#include <cstring>

namespace tv::crash {
namespace {

constexpr std::size_t kWord = sizeof(std::uintptr_t);
constexpr std::size_t kBlock = 400; // bytes tested and copied at once; a multiple of kWord
constexpr std::uintptr_t kPage = 4096;

// Length of an FF /2 (near indirect call) instruction from its ModRM byte and the byte after it
// (the SIB byte where there is one); 0 when the ModRM's reg field is not 2.
int IndirectCallLength(std::uint8_t modrm, std::uint8_t sib) {
    if (((modrm >> 3) & 7) != 2)
        return 0;
    int mod = modrm >> 6;
    int rm = modrm & 7;
    switch (mod) {
    case 3: return 2;                                  // call reg
    case 0:
        if (rm == 4) return (sib & 7) == 5 ? 7 : 3;    // [sib] or [index*s + disp32]
        if (rm == 5) return 6;                         // [rip + disp32]
        return 2;                                      // [reg]
    case 1: return rm == 4 ? 4 : 3;                    // [reg/sib + disp8]
    default: return rm == 4 ? 7 : 6;                   // [reg/sib + disp32]
    }
}

std::int32_t Rel32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

StackScanner::StackScanner(const std::vector<CodeRange>& codeRanges) {
    entryCapacity_ = 1 + 2 * (kStackScanLimit / kWord);
    entries_ = std::make_unique<std::uintptr_t[]>(entryCapacity_);
    SetCodeRanges(codeRanges);
}

StackScanner::~StackScanner() = default;

void StackScanner::SetCodeRanges(const std::vector<CodeRange>& codeRanges) {
    if (codeRanges.size() > rangeCapacity_) {
        rangeCapacity_ = codeRanges.size() + 64;
        ranges_ = std::make_unique<CodeRange[]>(rangeCapacity_);
    }
    for (std::size_t i = 0; i < codeRanges.size(); ++i)
        ranges_[i] = codeRanges[i];
    rangeCount_ = codeRanges.size();
}

bool StackScanner::InCode(std::uintptr_t address) const noexcept {
    std::size_t lo = 0, hi = rangeCount_;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (address < ranges_[mid].start)
            hi = mid;
        else if (address >= ranges_[mid].end)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

int StackScanner::CallLengthBefore(const std::uint8_t (&before)[9]) noexcept {
    // before[9 - k] is the byte k positions before the return address.
    if (before[4] == 0xE8)
        return 5;
    for (int len = 2; len <= 8; ++len) {
        int p = 9 - len;
        if (before[p] == 0xFF && IndirectCallLength(before[p + 1], p + 2 < 9 ? before[p + 2] : 0) == len) {
            // A REX prefix (0x40-0x4F, for r8-r15 operands) belongs to the instruction.
            return (before[p - 1] & 0xF0) == 0x40 ? len + 1 : len;
        }
    }
    return 0;
}

std::uintptr_t StackScanner::FollowThunk(std::uintptr_t target) noexcept {
    // A PLT stub jumps through its GOT slot: "jmp [rip+disp32]", optionally after endbr64 and
    // with a bnd prefix. Name the routine it reaches, not the stub.
    std::uint8_t code[16];
    if (!reader_.Read(target, code, sizeof code))
        return target;
    std::size_t at = 0;
    if (code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && code[3] == 0xFA)
        at = 4;
    if (code[at] == 0xF2)
        ++at;
    if (code[at] != 0xFF || code[at + 1] != 0x25)
        return target;
    std::uintptr_t next = target + at + 6;
    std::uintptr_t slot = next + static_cast<std::intptr_t>(Rel32(code + at + 2));
    std::uintptr_t real = 0;
    if (!reader_.Read(slot, &real, sizeof real) || !InCode(real))
        return target;
    // A lazily bound slot still points back into the PLT: keep the stub.
    if (real >= target && real < target + 32)
        return target;
    return real;
}

void StackScanner::Add(std::uintptr_t address) noexcept {
    if (entryCount_ < entryCapacity_)
        entries_[entryCount_++] = address;
}

std::span<const std::uintptr_t> StackScanner::Scan(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                                                   std::uintptr_t stackTop) noexcept {
    entryCount_ = 0;
    if (faultAddress != 0)
        Add(faultAddress);

    std::uintptr_t pos = (stackPointer + kWord - 1) & ~(kWord - 1);
    // A thread whose stack range nobody recorded: scan as far as the limit allows; the
    // readability test stops at the end of the mapping anyway.
    if (stackTop == 0)
        stackTop = pos + kStackScanLimit < pos ? ~std::uintptr_t{0} : pos + kStackScanLimit;
    // After a stack overflow the stack pointer lies in the guard gap: start at the first
    // readable page above it.
    std::uintptr_t probe;
    while (pos < stackTop && !reader_.Read(pos, &probe, kWord))
        pos = (pos + kPage) & ~(kPage - 1);
    scannedFrom_ = pos;
    std::uintptr_t end = stackTop;
    if (end > pos && end - pos > kStackScanLimit)
        end = pos + kStackScanLimit;
    if (end < pos)
        end = pos;
    scannedTo_ = end;

    alignas(8) std::uint8_t block[kBlock];
    std::uintptr_t blockStart = 0, blockEnd = 0;
    while (pos + kWord <= end) {
        if (pos < blockStart || pos + kWord > blockEnd) {
            std::size_t n = static_cast<std::size_t>(end - pos);
            if (n > kBlock)
                n = kBlock;
            n &= ~(kWord - 1);
            if (reader_.Read(pos, block, n)) {
                blockStart = pos;
                blockEnd = pos + n;
            } else if (reader_.Read(pos, block, kWord)) {
                blockStart = pos;
                blockEnd = pos + kWord;
            } else {
                pos += kWord;
                continue;
            }
        }
        std::uintptr_t v;
        std::memcpy(&v, block + (pos - blockStart), kWord);
        pos += kWord;
        // Return addresses point into loaded code; everything else is data.
        if (v < 9 || !InCode(v))
            continue;
        std::uint8_t before[9];
        if (!reader_.Read(v - 9, before, sizeof before))
            continue;
        if (before[4] == 0xE8) {
            std::uintptr_t target = v + static_cast<std::intptr_t>(Rel32(before + 5));
            if (InCode(target)) {
                target = FollowThunk(target);
                std::uint8_t first[5];
                if (reader_.Read(target, first, sizeof first) && first[0] != 0xE8)
                    Add(target);
                Add(v - 5);
                continue;
            }
            // A displacement that leads nowhere: the E8 is part of another instruction.
            before[4] = 0;
        }
        int len = CallLengthBefore(before);
        if (len == 0)
            continue;
        const std::uint8_t* insn = before + (9 - len);
        if ((insn[0] & 0xF0) == 0x40)
            ++insn;
        if (insn[1] == 0x15) {
            // call [rip+disp32]: the pointer it calls through must be readable.
            std::uintptr_t slot = v + static_cast<std::intptr_t>(Rel32(insn + 2));
            if (!reader_.Readable(slot, kWord))
                continue;
        }
        Add(v - static_cast<std::uintptr_t>(len));
    }
    return {entries_.get(), entryCount_};
}

} // namespace tv::crash
