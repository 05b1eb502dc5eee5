/*
 * Converts crash reporter options to and from INI text with [Options], [Texts] and [Filter]
 * sections. A table of Field records gives each option's name, kind and accessors in the order
 * they are written, and both directions walk it. FormatOptionsIni writes every field, every custom
 * text and every filter entry, escaping text values so that they stay on one line. ApplyOptionsIni
 * reads line by line into a scratch copy, checking encoding, sections, duplicate keys and number
 * ranges. It copies the result into the caller's options only after every line has passed, so a
 * refused file leaves those options as they were.
 */
#include "tools/faultlog_embed/options_ini.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crash/options/fault_options.h"

namespace tv::crash {

namespace {

using O = TFaultModuleOptions;

// The kind picks a field's accepted range in ParseNumber and how FormatOptionsIni writes it; Text
// fields use the text accessors instead of the number ones.
enum class Kind { Flag, Byte, U16, I32, Set32, Text };

// Num fills only the number pair and Txt only the text pair, leaving the other pair empty, so
// callers must choose the pair by kind.
struct Field {
    const char* name;
    Kind kind;
    std::function<std::int64_t(const O&)> getNumber;
    std::function<void(O&, std::int64_t)> setNumber;
    std::function<const std::string&(const O&)> getText;
    std::function<void(O&, std::string)> setText;
};

Field Num(const char* name, Kind kind, std::function<std::int64_t(const O&)> get, std::function<void(O&, std::int64_t)> set)
{
    return Field{name, kind, std::move(get), std::move(set), {}, {}};
}

Field Txt(const char* name, std::function<const std::string&(const O&)> get, std::function<void(O&, std::string)> set)
{
    return Field{name, Kind::Text, {}, {}, std::move(get), std::move(set)};
}

// #n gives the option name and Set##n names the setter. Flags store v != 0, and numbers are cast
// to T only after ParseNumber has checked T's range.
#define TV_FLAG(n) Num(#n, Kind::Flag, [](const O& o) -> std::int64_t { return o.n(); }, [](O& o, std::int64_t v) { o.Set##n(v != 0); })
#define TV_NUM(n, k, T) Num(#n, k, [](const O& o) -> std::int64_t { return o.n(); }, [](O& o, std::int64_t v) { o.Set##n(static_cast<T>(v)); })
#define TV_TEXT(n) Txt(#n, [](const O& o) -> const std::string& { return o.n(); }, [](O& o, std::string v) { o.Set##n(std::move(v)); })

// The option names and the order in which they are written (the stream's order).
const std::vector<Field>& Fields()
{
    // A function-local static, built once on first use; its order is the order of the [Options]
    // lines.
    static const std::vector<Field> fields = {
        TV_FLAG(ReservedFlag1),
        TV_FLAG(UseExceptionFilter),
        TV_NUM(DialogOptions, Kind::Byte, std::uint8_t),
        TV_FLAG(ShowDialog),
        TV_FLAG(LogInMessageBody),
        TV_FLAG(SendWholeLog),
        TV_FLAG(AttachScreenshot),
        TV_FLAG(ShowSendProgress),
        TV_FLAG(SaveLogFile),
        TV_NUM(InitialDetailsTab, Kind::Byte, std::uint8_t),
        TV_FLAG(OwnDrawnDialog),
        TV_FLAG(FreezeDetection),
        TV_NUM(FreezeTimeout, Kind::I32, std::int32_t),
        TV_TEXT(FreezeMessage),
        TV_TEXT(SenderAddress),
        TV_TEXT(SmtpHost),
        TV_NUM(SmtpPort, Kind::U16, std::uint16_t),
        TV_TEXT(SmtpUser),
        TV_TEXT(SmtpPassword),
        TV_NUM(TerminateAction, Kind::Byte, std::uint8_t),
        TV_FLAG(ShowTerminateButton),
        TV_NUM(MaxLogEntries, Kind::I32, std::int32_t),
        TV_NUM(TerminateButtonErrorCount, Kind::I32, std::int32_t),
        TV_TEXT(EmailAddresses),
        TV_TEXT(EmailSubject),
        TV_NUM(SendMode, Kind::Byte, std::uint8_t),
        TV_NUM(ReportFields, Kind::Set32, std::uint32_t),
        TV_TEXT(OutputPath),
        TV_TEXT(EmailMessage),
    };
    return fields;
}

#undef TV_FLAG
#undef TV_NUM
#undef TV_TEXT

// ASCII case-insensitive comparison: only A to Z are folded, by setting bit 0x20, so "smtpport"
// matches "SmtpPort". Punctuation and bytes above 0x7F must match exactly.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto la = static_cast<unsigned char>(a[i]) | ((a[i] >= 'A' && a[i] <= 'Z') ? 0x20 : 0);
        const auto lb = static_cast<unsigned char>(b[i]) | ((b[i] >= 'A' && b[i] <= 'Z') ? 0x20 : 0);
        if (la != lb) return false;
    }
    return true;
}

// Turns backslash, CR, LF and tab into two-character sequences, so that a value with line breaks
// fits on one INI line and Unescape restores it.
std::string Escape(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    // The reader strips blanks around a value and one pair of matching quotes; quoting keeps both.
    const bool blankEnd = !out.empty() && (out.front() == ' ' || out.back() == ' ');
    const bool quoted = out.size() >= 2 && out.front() == out.back() && (out.front() == '"' || out.front() == '\'');
    if (blankEnd || quoted) {
        out = "\"" + out + "\"";
    }
    return out;
}

// Turns the four sequences that Escape writes back into their characters. A backslash before any
// other character, or at the very end, is kept as it is.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[i + 1];
            const char* repl = n == '\\' ? "\\" : n == 'r' ? "\r" : n == 'n' ? "\n" : n == 't' ? "\t" : nullptr;
            if (repl != nullptr) {
                out += repl;
                ++i;
                continue;
            }
        }
        // Any other backslash is literal, so hand-written values need not double it.
        out += s[i];
    }
    return out;
}

std::string Where(std::string_view section, std::string_view key)
{
    return "[" + std::string(section) + "] " + std::string(key);
}

// A 0x or 0X prefix followed by at least one digit is read as hexadecimal. Otherwise the value is
// decimal, with an optional leading '+' when more characters follow it. "0x" on its own falls to
// the decimal branch and fails at the 'x'.
std::int64_t ParseNumber(const std::string& value, Kind kind, std::string_view section, std::string_view key)
{
    std::int64_t v = 0;
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    std::from_chars_result r{};
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        r = std::from_chars(begin + 2, end, v, 16);
    } else {
        r = std::from_chars(begin + (value.size() > 1 && value[0] == '+' ? 1 : 0), end, v, 10);
    }
    // The whole value must be consumed. Trailing text, an empty value and overflow past 64 bits
    // are all reported as "not a number".
    if (value.empty() || r.ec != std::errc() || r.ptr != end) {
        throw EOptionsFileError(Where(section, key) + ": '" + value + "' is not a number");
    }
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    // Example: "256" for a Byte field passes parsing but fails here with "out of range (0 to
    // 255)". Text leaves the range at 0 to 0, but text fields never reach this function.
    switch (kind) {
    case Kind::Flag: hi = 1; break;
    case Kind::Byte: hi = 0xFF; break;
    case Kind::U16: hi = 0xFFFF; break;
    case Kind::I32: lo = INT32_MIN; hi = INT32_MAX; break;
    case Kind::Set32: hi = 0xFFFFFFFFll; break;
    case Kind::Text: break;
    }
    if (v < lo || v > hi) {
        throw EOptionsFileError(Where(section, key) + ": " + value + " is out of range (" + std::to_string(lo) +
                                " to " + std::to_string(hi) + ")");
    }
    return v;
}

} // namespace

// Writes every table field in table order, then indices 0 to kCustomTextCount-1 under [Texts],
// then one name=message line per filter name.
std::string FormatOptionsIni(const TFaultModuleOptions& options)
{
    std::string out = "[Options]\n";
    for (const auto& f : Fields()) {
        out += f.name;
        out += '=';
        if (f.kind == Kind::Text) {
            out += Escape(f.getText(options));
        } else if (f.kind == Kind::Set32) {
            char buf[16];
            // Set32 values are written as eight hex digits, so 5 becomes 0x00000005, which
            // ParseNumber reads back through its hex branch.
            std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(f.getNumber(options)));
            out += buf;
        } else {
            out += std::to_string(f.getNumber(options));
        }
        out += '\n';
    }
    out += "\n[Texts]\n";
    for (int i = 0; i < kCustomTextCount; ++i) {
        out += std::to_string(i) + "=" + Escape(options.Text(i)) + "\n";
    }
    out += "\n[Filter]\n";
    const auto& names = options.ExceptionFilterNames();
    const auto& messages = options.ExceptionFilterMessages();
    for (int i = 0; i < names.Count(); ++i) {
        // A filter name without a matching message is written with an empty value.
        out += names[i] + "=" + Escape(i < messages.Count() ? messages[i] : std::string()) + "\n";
    }
    return out;
}

namespace {

// Strips spaces and tabs only; a CR has already been removed by ApplyOptionsIni.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Adds the line number to every refusal; [[noreturn]] lets callers use it as the last step of a
// branch.
[[noreturn]] void Refuse(std::size_t line, const std::string& what)
{
    throw EOptionsFileError("line " + std::to_string(line) + ": " + what);
}

// A key as the messages quote it: long ones cut (at a character boundary) so the error stays one line.
std::string Shown(std::string_view key)
{
    // If a cut at 60 bytes would land on a continuation byte (10xxxxxx), it moves back to that
    // character's lead byte, so a multi-byte character is never split before the "...".
    constexpr std::size_t kMax = 60;
    if (key.size() <= kMax) return std::string(key);
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    return std::string(key.substr(0, cut)) + "...";
}

// Options files are UTF-8 text: a control byte or a broken sequence means this is some other file
// (a program, an archive, another encoding), whose bytes must not end up in captions.
void CheckText(std::string_view line, std::size_t number)
{
    // Each byte is either ASCII, which is checked directly, or the lead byte of a sequence whose
    // length follows from its value.
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            // Tab is the only control character allowed; DEL (0x7F) is also refused. The line's
            // trailing CR has already been stripped by the caller.
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", c);
                Refuse(number, std::string("control byte ") + hex + ": not a text file");
            }
            ++i;
            continue;
        }
        // Lead bytes C2 to DF start 2-byte sequences, E0 to EF 3-byte and F0 to F4 4-byte
        // sequences. C0, C1, F5 and above, or a bare continuation byte, give length 0 and are
        // refused.
        const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = length != 0 && i + length <= line.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (static_cast<unsigned char>(line[i + k]) & 0xC0) == 0x80;
        }
        if (ok && length >= 3) {
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            const auto d = static_cast<unsigned char>(line[i + 1]);
            // Limits on the second byte: at least A0 after E0, at most 9F after ED, at least 90
            // after F0, and at most 8F after F4.
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F) && !(c == 0xF0 && d < 0x90) &&
                 !(c == 0xF4 && d > 0x8F);
        }
        if (!ok) Refuse(number, "not UTF-8 text");
        i += length;
    }
}

} // namespace

void ApplyOptionsIni(TFaultModuleOptions& options, std::string_view text)
{
    // Parsing writes into a scratch copy, so any refusal thrown below leaves the caller's options
    // untouched.
    TFaultModuleOptions scratch(std::string(), 0);
    // Starts from the current values, so options, texts and filters that the file leaves out keep
    // their old values.
    scratch.Assign(&options);

    enum class Section { None, Options, Texts, Filter };
    Section section = Section::None;
    bool anySection = false;
    bool hasFilter = false;
    std::vector<std::string> names;
    std::vector<std::string> messages;
    // Lower-cased section and key -> the line that gave it: every key once, found in constant time.
    std::unordered_map<std::string, std::size_t> given;

    // Skips a UTF-8 byte order mark at the start of the text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // A last line without a newline is still read, because npos consumes the rest of the text.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        // Accepts CRLF line ends by dropping one trailing CR before the checks.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Runs before the comment test, so comment lines must also be valid text.
        CheckText(line, number);

        const std::string_view trimmed = TrimBlanks(line);
        // Only a ';' as the first non-blank character starts a comment; a ';' after a value stays
        // part of the value.
        if (trimmed.empty() || trimmed.front() == ';') continue;

        if (trimmed.front() == '[') {
            const std::size_t close = trimmed.find(']');
            if (close == std::string_view::npos) Refuse(number, "section header without ']'");
            const std::string_view after = TrimBlanks(trimmed.substr(close + 1));
            // Only blanks or a ';' comment may follow the ']'.
            if (!after.empty() && after.front() != ';') Refuse(number, "text after the section header");
            const std::string_view name = TrimBlanks(trimmed.substr(1, close - 1));
            if (SameName(name, "Options")) section = Section::Options;
            else if (SameName(name, "Texts")) section = Section::Texts;
            else if (SameName(name, "Filter")) section = Section::Filter;
            else Refuse(number, "[" + Shown(name) + "]: unknown section (expected Options, Texts or Filter)");
            anySection = true;
            // Once any [Filter] header has appeared, even with no entries under it, the filter
            // lists are replaced as a whole at the end.
            hasFilter = hasFilter || section == Section::Filter;
            continue;
        }

        const std::size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos) {
            Refuse(number, "neither a [section] header, a key=value entry nor a ; comment");
        }
        const std::string key(TrimBlanks(trimmed.substr(0, eq)));
        std::string value(TrimBlanks(trimmed.substr(eq + 1)));
        // Removes one pair of matching outer quotes, undoing the quoting that Escape adds.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key.empty()) Refuse(number, "no key before '='");
        if (section == Section::None) {
            Refuse(number, Shown(key) + " comes before any section ([Options], [Texts] or [Filter])");
        }
        const char* sectionName = section == Section::Options ? "Options" : section == Section::Texts ? "Texts" : "Filter";
        // The map key is the section name, a NUL and the lower-cased key, so "Smtpport" after
        // "SmtpPort" is refused as a repeat. Repeated section headers are allowed, but their keys
        // are still checked together.
        const auto [at, fresh] = given.emplace(std::string(sectionName) + '\0' + Lower(key), number);
        if (!fresh) {
            Refuse(number, Where(sectionName, Shown(key)) + " is given twice (first on line " +
                               std::to_string(at->second) + ")");
        }

        try {
            if (section == Section::Options) {
                const Field* field = nullptr;
                // Option names are distinct, so at most one field matches.
                for (const auto& f : Fields()) {
                    if (SameName(f.name, key)) field = &f;
                }
                if (field == nullptr) {
                    throw EOptionsFileError(Where("Options", Shown(key)) + ": unknown option");
                }
                if (field->kind == Kind::Text) {
                    field->setText(scratch, Unescape(value));
                } else {
                    field->setNumber(scratch, ParseNumber(value, field->kind, "Options", key));
                }
            } else if (section == Section::Texts) {
                int index = -1;
                // The index must be plain decimal digits for the whole key; "+1" and "1a" are
                // refused, and so is 10 if kCustomTextCount is 10.
                const auto r = std::from_chars(key.data(), key.data() + key.size(), index, 10);
                if (r.ec != std::errc() || r.ptr != key.data() + key.size() || index < 0 || index >= kCustomTextCount) {
                    throw EOptionsFileError(Where("Texts", Shown(key)) + ": not a text index (0 to " +
                                            std::to_string(kCustomTextCount - 1) + ")");
                }
                scratch.SetText(index, Unescape(value));
            } else {
                // Filter entries keep their order and the key's case as written.
                names.push_back(key);
                messages.push_back(Unescape(value));
            }
        } catch (const EOptionsFileError& e) {
            // Adds the line number to errors thrown by the parsing above.
            Refuse(number, e.Message());
        }
    }
    // Empty text, or text with only comments, is refused here.
    if (!anySection) {
        throw EOptionsFileError("no [Options], [Texts] or [Filter] section: not an options file");
    }

    if (hasFilter) {
        scratch.ExceptionFilterNames().Assign(names);
        scratch.ExceptionFilterMessages().Assign(messages);
    }
    // The only change to the caller's options, reached only when every line has been accepted.
    options.Assign(&scratch);
}

} // namespace tv::crash
