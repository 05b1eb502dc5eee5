/*
 * Encodes and decodes the option stream: the writer appends little-endian integers and
 * length-prefixed strings to a byte vector, and the reader takes them back from a span in the same
 * order, raising EReadError when too few bytes remain. String bytes are XORed with
 * kStreamStringKey both ways, so the same step undoes itself.
 */
#include "crash/options/fault_stream.h"

#include "crash/options/fault_options.h"

namespace tv::crash {

std::string TrimFinalCrLf(const std::string& s)
{
    // Only a line break that ends the text is trimmed; a text with an earlier line break is kept
    // whole, so multi-line texts keep their last line break too.
    if (s.size() > 1) {
        const auto first = s.find("\r\n");
        // Example: "ab\r\n" has its first break at 2, which equals 4-2, so "ab" is returned;
        // "a\r\nb\r\n" finds 1, not 4, and stays whole.
        if (first != std::string::npos && first == s.size() - 2) {
            return s.substr(0, first);
        }
    }
    return s;
}

void TStreamWriter::WriteU16(std::uint16_t v)
{
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void TStreamWriter::WriteU32(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        bytes_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
}

void TStreamWriter::WriteString(const std::string& s)
{
    const std::string stored = TrimFinalCrLf(s);
    WriteU32(static_cast<std::uint32_t>(stored.size()));
    for (const char c : stored) {
        bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ kStreamStringKey));
    }
}

std::span<const std::uint8_t> TStreamReader::ReadBytes(std::size_t n)
{
    // Checked before pos_ moves, so a failed read leaves the position unchanged.
    if (n > Remaining()) {
        throw EReadError("Stream read error");
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::uint8_t TStreamReader::ReadU8()
{
    return ReadBytes(1)[0];
}

std::uint16_t TStreamReader::ReadU16()
{
    const auto b = ReadBytes(2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t TStreamReader::ReadU32()
{
    const auto b = ReadBytes(4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::string TStreamReader::ReadString()
{
    const std::int32_t n = ReadI32();
    // A length read as negative (top bit set) is rejected rather than cast to a huge size.
    if (n < 0) {
        throw EReadError("Stream read error");
    }
    const auto b = ReadBytes(static_cast<std::size_t>(n));
    std::string s(b.size(), '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
        s[i] = static_cast<char>(b[i] ^ kStreamStringKey);
    }
    return s;
}

} // namespace tv::crash
