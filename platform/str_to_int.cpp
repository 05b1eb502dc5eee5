/*
 * Converts text to a signed 32-bit integer. TryStrToInt skips leading spaces, takes a sign, then a
 * "$" or "0x" base prefix, and hands the rest to ParseDigits with a magnitude limit that depends
 * on the sign. The result is negated in 64 bits and then narrowed. StrToInt turns a failed
 * conversion into EConvertError.
 */
#include "platform/str_to_int.h"

#include "platform/exception.h"

#include <string>

namespace tv {

std::optional<std::uint64_t> ParseDigits(std::string_view digits, unsigned base, std::uint64_t limit) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        // value never exceeds limit before the next multiply, so with these limits value * 16 + 15
        // stays far below 2^64 and cannot wrap.
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
    std::size_t i = 0;
    // Only spaces are skipped, and only before the number; "12 " fails because the space is not a
    // digit.
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // The prefix comes after the sign, so "-$10" gives -16. For "0x", the digits left are empty
    // and ParseDigits gives nothing.
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // The magnitude may reach 2^31 only for a negative value.
    const auto value = ParseDigits(text.substr(i), base, negative ? 0x80000000ull : 0x7FFFFFFFull);
    if (!value)
        return std::nullopt;
    // Negating in 64 bits lets "-2147483648" (magnitude 0x80000000) reach INT32_MIN without
    // overflowing a 32-bit negation.
    const auto signedValue = negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
    return static_cast<std::int32_t>(signedValue);
}

std::int32_t StrToInt(std::string_view text) {
    if (auto value = TryStrToInt(text))
        return *value;
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

} // namespace tv
