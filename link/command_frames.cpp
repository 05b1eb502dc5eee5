/*
 * Builds the byte frames of the reader commands, and fills the exchange record for a tag write
 * from the tag group's field texts. The record overload of BuildTagWriteFrame sends the serial,
 * period, power and codegram that PrepareTagWrite last stored. High and Low give the bytes in
 * which serials, periods and times travel.
 */
#include "link/command_frames.h"

#include "platform/str_to_int.h"

#include <algorithm>
#include <cmath>

namespace tv::link {
namespace {

// Takes bits 8 to 15 through an unsigned copy, so a negative value is cut the same way: 300 gives
// 0x01, and -1 gives 0xFF.
std::uint8_t High(std::int32_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) >> 8) & 0xFF); }
std::uint8_t Low(std::int32_t v) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFF); }

// Going through int64 makes the unsigned cast wrap modulo 2^32: 4294967297.0 gives 1, -1.0 gives
// 0xFFFFFFFF, and 2.5 rounds to 2 under the default rounding mode.
std::uint32_t RoundToId(double value) {
    if (std::isnan(value))
        return 0;
    // Clamp first so the conversion is defined; the field keeps values far inside this range.
    const double r = std::nearbyint(std::clamp(value, -9.0e18, 9.0e18));
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(r));
}

} // namespace

Bytes BuildConnectProbe() { return {kConnectProbe}; }

Bytes BuildReaderInfoRequest() { return {kCommandStart, 0x01, cmdReaderInfo}; }

Bytes BuildSearchPoll() { return {kCommandStart, 0x01, cmdSearch}; }

Bytes BuildReadTagRequest(std::int32_t tagSerial) {
    return {kCommandStart, 0x03, cmdReadTag, High(tagSerial), Low(tagSerial)};
}

Bytes BuildTagWriteFrame(std::int32_t tagSerial, std::int32_t tagPeriod, std::uint8_t tagPower,
                         const TCodegram& codegram) {
    // LEN counts CODE, SH, SL, PH, PL, PW and N plus the codegram. The factory template's 18 bytes
    // give LEN 25 and a 27-byte frame, and 60 bytes keep LEN at 67.
    const std::size_t n = std::min<std::size_t>(codegram.Count, kMaxCodegram);
    Bytes frame;
    frame.reserve(n + 9);
    frame.insert(frame.end(), {kCommandStart, static_cast<std::uint8_t>(n + 7), cmdWriteTag,
                               High(tagSerial), Low(tagSerial), High(tagPeriod), Low(tagPeriod),
                               tagPower, static_cast<std::uint8_t>(n)});
    frame.insert(frame.end(), codegram.Bytes.begin(),
                 codegram.Bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return frame;
}

Bytes BuildTagWriteFrame(const ExchangeData& data) {
    return BuildTagWriteFrame(data.TagSerial, data.TagPeriod, data.TagPower, data.OutCodegram);
}

Bytes BuildSetFixTimeShort(std::int32_t fixTime) {
    return {kCommandStart, 0x04, cmdSetFixTime, kWriteGuard1, kWriteGuard2, Low(fixTime)};
}

Bytes BuildSetFixTimeLong(std::int32_t fixTime, bool send999) {
    return {kCommandStart, 0x05, cmdSetFixTime, kWriteGuard1, kWriteGuard2, Low(fixTime),
            static_cast<std::uint8_t>(send999 ? 0x00 : 0x01)};
}

Bytes BuildFoundTagsRequest() { return {kCommandStart, 0x01, cmdFoundTags}; }

TagWriteFieldUpdates PrepareTagWrite(ExchangeData& data, const CodegramTemplate& codegramTemplate,
                                     std::string_view serialText, std::string_view periodText,
                                     std::string_view powerText, double idValue) {
    TagWriteFieldUpdates updates;
    // Each conversion lands in the record before the next one may throw: a failing field leaves
    // the earlier ones done, as the user would see them on the next send.
    data.TagSerial = serialText.empty() ? 0xFFFF : StrToInt(serialText);
    data.TagPeriod = StrToInt(periodText);
    const std::int32_t power = StrToInt(powerText);
    // A negative power is not clamped: -1 passes as its low byte, 0xFF, and the power field is
    // left as typed.
    if (power > 255) {
        data.TagPower = 255;
        updates.PowerText = "255";
    } else {
        data.TagPower = static_cast<std::uint8_t>(static_cast<std::uint32_t>(power) & 0xFF);
    }

    const std::size_t count = std::min<std::size_t>(codegramTemplate.Size, kMaxCodegram);
    data.OutCodegram.Count = static_cast<std::uint8_t>(count);
    std::copy_n(codegramTemplate.Data.begin(), count, data.OutCodegram.Bytes.begin());

    data.TagId = RoundToId(idValue);
    // Each position is checked on its own, so an IDpos near the end gets only the ID's low bytes.
    // With count 18, IDpos 11 takes 0x0001E240 as 40 E2 01 00, and IDpos 16 takes just 40 E2.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t pos = std::size_t{codegramTemplate.IDpos} + i;
        if (pos < count)
            data.OutCodegram.Bytes[pos] = static_cast<std::uint8_t>((data.TagId >> (8 * i)) & 0xFF);
    }
    data.ExchangeState = esWriteTag;
    return updates;
}

bool TemplateHoldsId(const CodegramTemplate& codegramTemplate) {
    return codegramTemplate.Size <= kMaxCodegram &&
           std::size_t{codegramTemplate.IDpos} + 4 <= codegramTemplate.Size;
}

} // namespace tv::link
