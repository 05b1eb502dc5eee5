/*
 * Implements the layout helpers. Widths count UTF-8 lead bytes, PadRight and TableWidths build on
 * that count, and TableLines draws the six-column table from those widths. None of these functions
 * keeps state.
 */
#include "crash/report/text_layout.h"

#include <algorithm>

namespace tv::crash {

std::size_t TextWidth(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx; every other byte starts a character. For
        // example, "é" (C3 A9) counts as 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string PadRight(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = TextWidth(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

std::string Flatten(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    }
    return out;
}

std::string Hex(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Digits are prepended starting from the lowest nibble. Zero gives no digits, so padding
    // supplies them all: Hex(0, 16) is sixteen zeros, and Hex(255, 4) is "00FF". A negative digits
    // value pads nothing.
    while (value != 0) {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    }
    if (out.size() < static_cast<std::size_t>(std::max(digits, 0)))
        out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
    return out;
}

std::array<std::size_t, 6> TableWidths(const Table& table) {
    std::array<std::size_t, 6> widths{};
    for (std::size_t c = 0; c < 6; ++c)
        widths[c] = TextWidth(table.captions[c]);
    widths[0] = std::max<std::size_t>(widths[0], 8);
    for (const auto& row : table.rows) {
        for (std::size_t c = 0; c < 6; ++c)
            widths[c] = std::max(widths[c], TextWidth(row[c]));
    }
    return widths;
}

std::vector<std::string> TableLines(const Table& table) {
    const auto widths = TableWidths(table);
    // Seven counts the '|' characters that border and separate six columns. Example: widths
    // 8+4+4+4+4+4 = 28 give 35 dashes, the same length as every row.
    std::size_t total = 7;
    for (const std::size_t w : widths)
        total += w;
    const std::string dashes(total, '-');
    auto row = [&](const std::array<std::string, 6>& cells) {
        std::string line;
        for (std::size_t c = 0; c < 6; ++c) {
            line += '|';
            line += PadRight(cells[c], widths[c]);
        }
        line += '|';
        return line;
    };

    std::vector<std::string> lines;
    // The five extra lines are the title, the caption row and three dash lines.
    lines.reserve(table.rows.size() + 5);
    lines.push_back(table.title + ":");
    lines.push_back(dashes);
    lines.push_back(row(table.captions));
    lines.push_back(dashes);
    for (const auto& r : table.rows)
        lines.push_back(row(r));
    lines.push_back(dashes);
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            out += kCrLf;
        out += lines[i];
    }
    return out;
}

} // namespace tv::crash
