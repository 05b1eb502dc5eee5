#pragma once
// Windows-1251, the code page of the program's own 8-bit texts on disk (traffic log, INI file).
// Pure functions; any thread may call them.

#include <string>
#include <string_view>

namespace tv::platform {

// UTF-8 to Windows-1251. A character the code page cannot hold, and a byte that is not part of a
// well-formed UTF-8 sequence, becomes "?".
std::string Utf8ToCp1251(std::string_view utf8);

// Windows-1251 to UTF-8. Every byte maps to one character; the one unassigned byte, 0x98, maps to
// U+0098 so that the conversion back gives the same bytes.
std::string Cp1251ToUtf8(std::string_view cp1251);

} // namespace tv::platform
