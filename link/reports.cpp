/*
 * Decodes a received report payload into one of four report types, and formats tag IDs, versions
 * and levels for display. ParseReport caps its reads at the smaller of LEN and the buffer,
 * dispatches on the first byte, and checks each type's minimum length before reading fields.
 */
#include "link/reports.h"

#include <algorithm>
#include <cstdio>

namespace tv::link {
namespace {

std::int8_t Signed(std::uint8_t b) { return static_cast<std::int8_t>(b); }

std::uint32_t IdAt(std::span<const std::uint8_t> p, std::size_t at) {
    return IdFromBytes(p[at], p[at + 1], p[at + 2], p[at + 3]);
}

} // namespace

Report ParseReport(std::span<const std::uint8_t> payload, std::uint8_t len, std::uint8_t idPos) {
    // A LEN of 0 still carries one byte, the type; never read past what the buffer holds.
    const std::size_t n = std::min<std::size_t>(std::max<std::size_t>(len, 1), payload.size());
    if (n == 0)
        return std::monostate{};
    const std::span<const std::uint8_t> p = payload.first(n);

    switch (p[0]) {
    case rpReaderInfo: {
        if (n < 4)
            return std::monostate{};
        ReaderInfoReport r;
        r.Version = {p[1], p[2], p[3]};
        if (n >= 5)
            r.FixTime = p[4];
        if (n >= 6)
            r.Flags = p[5];
        return r;
    }
    case rpTagEvent: {
        if (n < 6)
            return std::monostate{};
        return TagEventReport{IdAt(p, 1), Signed(p[5])};
    }
    case rpTagConfig: {
        if (n < 10)
            return std::monostate{};
        TagConfigReport r;
        r.Firmware = {p[1], p[2], p[3]};
        r.Serial = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
        r.Period = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
        r.Power = p[8];
        r.Level = Signed(p[9]);
        // The tag's codegram starts at payload offset 11, so with IDpos 11 the ID is read from
        // bytes 22..25 and needs an n of at least 26.
        const std::size_t at = kTagConfigCodegramOffset + idPos;
        if (at + 4 <= n)
            r.Id = IdAt(p, at);
        return r;
    }
    case rpFoundTags: {
        FoundTagsReport r;
        std::size_t i = 1;
        // i stops at the first position without four bytes left. For n = 10 this takes IDs at 1..4
        // and 5..8, leaves i = 9 and counts one incomplete byte.
        for (; i + 4 <= n; i += 4)
            r.Ids.push_back(IdAt(p, i));
        r.IncompleteBytes = n - i;
        return r;
    }
    default:
        return std::monostate{};
    }
}

std::string VersionText(const TVersion& version) {
    return std::to_string(version.V1) + "." + std::to_string(version.V2) + "." +
           std::to_string(version.V3);
}

std::string TagIdText(std::uint32_t id) {
    // 32 bytes hold the longest text, "4294967295 (FFFFFFFF)", which is 21 characters plus the
    // terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u (%08X)", static_cast<unsigned>(id), static_cast<unsigned>(id));
    return buf;
}

std::string FoundTagLine(std::uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "  %08X", static_cast<unsigned>(id));
    return buf;
}

int LevelDbm(std::int8_t level) { return int{level} - 76; }

std::string LevelText(std::int8_t level) { return std::to_string(LevelDbm(level)) + " дБм"; }

} // namespace tv::link
