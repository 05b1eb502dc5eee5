#include "tools/faultlog_embed/options_ini.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "crash/options/fault_options.h"
#include "platform/private_profile.h"

namespace tv::crash {

namespace {

using O = TFaultModuleOptions;

enum class Kind { Flag, Byte, U16, I32, Set32, Text };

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

#define TV_FLAG(n) Num(#n, Kind::Flag, [](const O& o) -> std::int64_t { return o.n(); }, [](O& o, std::int64_t v) { o.Set##n(v != 0); })
#define TV_NUM(n, k, T) Num(#n, k, [](const O& o) -> std::int64_t { return o.n(); }, [](O& o, std::int64_t v) { o.Set##n(static_cast<T>(v)); })
#define TV_TEXT(n) Txt(#n, [](const O& o) -> const std::string& { return o.n(); }, [](O& o, std::string v) { o.Set##n(std::move(v)); })

// The option names and the order in which they are written (the stream's order).
const std::vector<Field>& Fields()
{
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
    if (value.empty() || r.ec != std::errc() || r.ptr != end) {
        throw EOptionsFileError(Where(section, key) + ": '" + value + "' is not a number");
    }
    std::int64_t lo = 0;
    std::int64_t hi = 0;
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
        out += names[i] + "=" + Escape(i < messages.Count() ? messages[i] : std::string()) + "\n";
    }
    return out;
}

void ApplyOptionsIni(TFaultModuleOptions& options, std::string_view text)
{
    const tv::platform::IniDocument doc(text);
    TFaultModuleOptions scratch(std::string(), 0);
    scratch.Assign(&options);

    bool hasFilter = false;
    for (const auto& section : doc.Sections()) {
        if (SameName(section, "Filter")) {
            hasFilter = true;
        } else if (!SameName(section, "Options") && !SameName(section, "Texts")) {
            throw EOptionsFileError("[" + section + "]: unknown section (expected Options, Texts or Filter)");
        }
    }

    for (const auto& key : doc.Keys("Options")) {
        const Field* field = nullptr;
        for (const auto& f : Fields()) {
            if (SameName(f.name, key)) field = &f;
        }
        if (field == nullptr) {
            throw EOptionsFileError(Where("Options", key) + ": unknown option");
        }
        const std::string value = doc.Value("Options", key).value_or(std::string());
        if (field->kind == Kind::Text) {
            field->setText(scratch, Unescape(value));
        } else {
            field->setNumber(scratch, ParseNumber(value, field->kind, "Options", key));
        }
    }

    for (const auto& key : doc.Keys("Texts")) {
        int index = -1;
        const auto r = std::from_chars(key.data(), key.data() + key.size(), index, 10);
        if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size() || index < 0 ||
            index >= kCustomTextCount) {
            throw EOptionsFileError(Where("Texts", key) + ": not a text index (0 to " +
                                    std::to_string(kCustomTextCount - 1) + ")");
        }
        scratch.SetText(index, Unescape(doc.Value("Texts", key).value_or(std::string())));
    }

    if (hasFilter) {
        std::vector<std::string> names;
        std::vector<std::string> messages;
        for (const auto& key : doc.Keys("Filter")) {
            names.push_back(key);
            messages.push_back(Unescape(doc.Value("Filter", key).value_or(std::string())));
        }
        scratch.ExceptionFilterNames().Assign(names);
        scratch.ExceptionFilterMessages().Assign(messages);
    }

    options.Assign(&scratch);
}

} // namespace tv::crash
