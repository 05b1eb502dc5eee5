#pragma once
// The runtime's standard text-to-integer conversion: optional leading spaces, an optional sign,
// then decimal digits or hexadecimal digits after "$" or "0x"/"0X"; nothing may follow the digits,
// and the value must fit the signed 32-bit range.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv {

// The value of text, or nothing when the text is not a valid integer.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// The value of text; throws EConvertError "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(std::string_view text);

} // namespace tv
