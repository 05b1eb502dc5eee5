#pragma once
// Small text helpers the report is laid out with: widths, padding, hex numbers, flattening and the
// six-column tables. Texts are UTF-8; widths count characters (code points), not bytes, so a
// Russian caption aligns like an English one. Pure functions, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv::crash {

inline constexpr std::string_view kCrLf = "\r\n";

// Characters in a UTF-8 text: every byte that does not continue a sequence counts once, so
// malformed input still gets a width and never reads past its end.
std::size_t TextWidth(std::string_view text);

// text followed by spaces up to width characters; a longer text is kept whole.
std::string PadRight(std::string_view text, std::size_t width);

// Every character below 32 (line breaks included) becomes a space.
std::string Flatten(std::string_view text);

// Upper-case hex with at least `digits` digits (leading zeros).
std::string Hex(std::uint64_t value, int digits);

// Digits of an address in the report: a 64-bit build prints 16.
inline constexpr int kAddressDigits = 16;
inline std::string HexAddress(std::uint64_t value) { return Hex(value, kAddressDigits); }

// A titled table of six columns: title + ":", a dash line, the caption row, a dash line, the rows
// and a closing dash line. A column is as wide as its longest caption or value; the first column is
// at least 8 wide.
struct Table {
    std::string title;
    std::array<std::string, 6> captions;
    std::vector<std::array<std::string, 6>> rows;
};

// The lines of the table, without line ends.
std::vector<std::string> TableLines(const Table& table);

// Column widths as TableLines computes them.
std::array<std::size_t, 6> TableWidths(const Table& table);

// Lines joined with CR LF, no line end after the last one.
std::string JoinLines(const std::vector<std::string>& lines);

} // namespace tv::crash
