#pragma once
// Command frames from the program to the reader, and the preparation of a tag write.
// Pure functions: no I/O; any thread may call them.
//
// Command frame: 54 LEN CODE ARGS..., LEN counting the bytes after itself. Serial numbers and
// periods travel high byte first, tag IDs low byte first. Numbers too wide for their field are
// cut to their low bits (serial and period to 16, fixation time to 8).

#include "link/exchange_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::link {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kConnectProbe = 0x35;   // "5"
inline constexpr std::uint8_t kConnectAck = 0x53;     // "S"
inline constexpr std::uint8_t kCommandStart = 0x54;   // "T"
inline constexpr std::uint8_t kReportStart = 0x45;    // "E"

inline constexpr std::uint8_t cmdReaderInfo = 0x01;
inline constexpr std::uint8_t cmdSearch = 0x02;
inline constexpr std::uint8_t cmdReadTag = 0x03;
inline constexpr std::uint8_t cmdWriteTag = 0x04;
inline constexpr std::uint8_t cmdSetFixTime = 0x07;
inline constexpr std::uint8_t cmdFoundTags = 0x33;

// The write guard that precedes the value in both forms of the fixation-time command.
inline constexpr std::uint8_t kWriteGuard1 = 0x5A;
inline constexpr std::uint8_t kWriteGuard2 = 0xA5;

// 35
Bytes BuildConnectProbe();
// 54 01 01
Bytes BuildReaderInfoRequest();
// 54 01 02
Bytes BuildSearchPoll();
// 54 03 03 SH SL
Bytes BuildReadTagRequest(std::int32_t tagSerial);
// 54 LEN 04 SH SL PH PL PW N C0..C(N-1), LEN = N + 7. N is codegram.Count, at most kMaxCodegram
// (a larger count is clipped, so the frame never reads past Bytes).
Bytes BuildTagWriteFrame(std::int32_t tagSerial, std::int32_t tagPeriod, std::uint8_t tagPower,
                         const TCodegram& codegram);
// The same from the record's TagSerial, TagPeriod, TagPower and OutCodegram.
Bytes BuildTagWriteFrame(const ExchangeData& data);
// Short form, for readers whose V2 is below 2: 54 04 07 5A A5 TT.
Bytes BuildSetFixTimeShort(std::int32_t fixTime);
// Long form, V2 of 2 or more: 54 05 07 5A A5 TT FF, FF = 00 when the reader is to send
// "999999999" (send999 true), 01 when not.
Bytes BuildSetFixTimeLong(std::int32_t fixTime, bool send999);
// 54 01 33
Bytes BuildFoundTagsRequest();

// What the window must change after PrepareTagWrite.
struct TagWriteFieldUpdates {
    // Set when the power field is to be rewritten; it then holds "255".
    std::optional<std::string> PowerText;
};

// Prepares a tag write from the tag group's fields, in this order:
//   1. TagSerial = 65535 when serialText is empty, else StrToInt(serialText);
//   2. TagPeriod = StrToInt(periodText);
//   3. p = StrToInt(powerText); p > 255 gives TagPower 255 and the power field rewritten to "255",
//      otherwise TagPower is the low 8 bits of p;
//   4. OutCodegram = the first Size bytes of the template;
//   5. TagId = idValue rounded half to even, taken modulo 2^32 (NaN gives 0);
//   6. the ID goes into OutCodegram at IDpos..IDpos+3, low byte first;
//   7. ExchangeState = esWriteTag.
// A text that is not a signed 32-bit integer throws tv::EConvertError
// ("'<text>' is not a valid integer value"); the steps before it stay done, the rest are skipped,
// ExchangeState keeps its value.
//
// A template that breaks the codegram's limits is clipped, not refused: a Size above
// kMaxCodegram sends kMaxCodegram bytes, and ID bytes whose position falls at or beyond the
// codegram's count are dropped (neither written nor sent), so the template's own bytes go out
// there. Nothing is ever written outside OutCodegram. TemplateHoldsId tells whether a template
// has room for the whole ID, so that a caller can warn.
TagWriteFieldUpdates PrepareTagWrite(ExchangeData& data, const CodegramTemplate& codegramTemplate,
                                     std::string_view serialText, std::string_view periodText,
                                     std::string_view powerText, double idValue);

// True when IDpos + 4 <= Size <= kMaxCodegram.
bool TemplateHoldsId(const CodegramTemplate& codegramTemplate);

} // namespace tv::link
