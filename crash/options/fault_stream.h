#pragma once
// The byte stream that options are saved to and loaded from: little-endian integers and
// length-prefixed strings whose bytes are scrambled with a one-byte key. Not thread-safe; one
// owner at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tv::crash {

// Both sides use the same key; it only keeps option texts from reading plainly in the file.
inline constexpr std::uint8_t kStreamStringKey = 0xA7;

class TStreamWriter {
public:
    void WriteU8(std::uint8_t v) { bytes_.push_back(v); }
    void WriteFlag(bool v) { bytes_.push_back(v ? 1 : 0); }
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteI32(std::int32_t v) { WriteU32(static_cast<std::uint32_t>(v)); }
    // A 32-bit length, then the scrambled bytes. A string of more than one character whose first
    // CR LF is its last two characters is stored without them.
    void WriteString(const std::string& s);
    void WriteBytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads from memory it does not own; the bytes must outlive the reader. Every read that would pass
// the end raises EReadError (fault_options.h), so garbage can never read out of bounds.
class TStreamReader {
public:
    explicit TStreamReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t ReadU8();
    bool ReadFlag() { return ReadU8() != 0; }
    std::uint16_t ReadU16();
    std::uint32_t ReadU32();
    std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }
    // A negative length or one longer than the rest of the stream raises EReadError.
    std::string ReadString();
    std::span<const std::uint8_t> ReadBytes(std::size_t n);

    std::size_t Position() const { return pos_; }
    std::size_t Remaining() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The CR LF trimming rule alone (what WriteString stores, before scrambling).
std::string TrimFinalCrLf(const std::string& s);

} // namespace tv::crash
