#pragma once
// Report payloads from the reader, and the texts they are shown with. Pure functions: no I/O; any
// thread may call them.
//
// Report frame: 45 LEN PAYLOAD[LEN], payload byte 0 the type. A LEN of 0 is taken as 1.
//
// Short reports. Only bytes that were received are read (min(max(LEN, 1), payload buffer size));
// what an older report left in the buffer beyond them is never used:
//   - reader information: version needs LEN >= 4, else the report is ignored; FixTime is present
//     only with LEN >= 5, Flags only with LEN >= 6 (the caller shows "---" for a missing one);
//   - tag event: needs LEN >= 6 (ID and level), else ignored;
//   - tag configuration: needs LEN >= 10 (version, serial, period, power, level), else ignored;
//     Id is present only when its four bytes 11+IDpos..14+IDpos all lie within LEN;
//   - found tags: only complete groups of four are IDs; an incomplete last group is dropped and
//     counted in IncompleteBytes.
// A report that is ignored reads as std::monostate, like a report of unknown type.

#include "link/exchange_data.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tv::link {

// The receiver's payload buffer; a LEN byte cannot address more.
inline constexpr std::size_t kPayloadBufferSize = 256;

inline constexpr std::uint8_t rpReaderInfo = 0x01;
inline constexpr std::uint8_t rpTagEvent = 0x02;
inline constexpr std::uint8_t rpTagConfig = 0x03;
inline constexpr std::uint8_t rpFoundTags = 0x33;

// Payload offset of a tag's codegram in a tag-configuration report.
inline constexpr std::size_t kTagConfigCodegramOffset = 11;

struct ReaderInfoReport {
    TVersion Version;
    std::optional<std::uint8_t> FixTime; // minutes
    std::optional<std::uint8_t> Flags;   // bit 0 set: "999999999" sending is off
};

struct TagEventReport {
    std::uint32_t Id = 0;
    std::int8_t Level = 0; // raw level byte, signed
};

struct TagConfigReport {
    TVersion Firmware;
    std::uint16_t Serial = 0;
    std::uint16_t Period = 0; // seconds
    std::uint8_t Power = 0;
    std::int8_t Level = 0;
    std::optional<std::uint32_t> Id; // absent when the payload ends before the ID's last byte
};

struct FoundTagsReport {
    std::vector<std::uint32_t> Ids;
    std::size_t IncompleteBytes = 0; // bytes of a last group shorter than four, not taken as an ID
};

using Report = std::variant<std::monostate, ReaderInfoReport, TagEventReport, TagConfigReport,
                            FoundTagsReport>;

// Interprets a complete payload. payload is the receive buffer (normally kPayloadBufferSize
// bytes; only its first max(len, 1) bytes are read, and never past its end); len is the frame's
// LEN byte; idPos is the current template's IDpos.
Report ParseReport(std::span<const std::uint8_t> payload, std::uint8_t len, std::uint8_t idPos);

// "V1.V2.V3" in decimal, e.g. "1.2.5".
std::string VersionText(const TVersion& version);

// Unsigned decimal, " (", eight upper-case hex digits, ")": 123456 gives "123456 (0001E240)".
std::string TagIdText(std::uint32_t id);

// Two spaces and eight upper-case hex digits: "  0001E240".
std::string FoundTagLine(std::uint32_t id);

// The level byte read as signed, minus 76: 0x10 gives -60, 0x80 gives -204.
int LevelDbm(std::int8_t level);

// LevelDbm in decimal followed by " дБм" (UTF-8): "-60 дБм".
std::string LevelText(std::int8_t level);

// True when the flags byte says the reader does not send "999999999".
constexpr bool Sending999Off(std::uint8_t flags) { return (flags & 0x01) != 0; }

// An ID from four bytes, the first the lowest.
constexpr std::uint32_t IdFromBytes(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                                    std::uint8_t b4) {
    return std::uint32_t{b1} | (std::uint32_t{b2} << 8) | (std::uint32_t{b3} << 16) |
           (std::uint32_t{b4} << 24);
}

} // namespace tv::link
