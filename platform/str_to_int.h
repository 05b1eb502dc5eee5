#pragma once
// The runtime's standard text-to-integer conversion: optional leading spaces, an optional sign,
// then decimal digits or hexadecimal digits after "$" or "0x"/"0X"; nothing may follow the digits,
// and the value must fit the signed 32-bit range.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv {

// The value of a run of digits in base 10 or 16 (either letter case), or nothing when the run is
// empty, holds another character, or exceeds limit.
std::optional<std::uint64_t> ParseDigits(std::string_view digits, unsigned base, std::uint64_t limit);

// The value of text, or nothing when the text is not a valid integer.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// The value of text; throws EConvertError "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(std::string_view text);

} // namespace tv
