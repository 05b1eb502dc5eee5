/*
 * Builds the crash report text from plain inputs and the option texts. ReportHeaderLines numbers
 * and aligns the header fields, CallStackTableLines and ModuleTableLines fill tables, and
 * CpuSectionLines prints registers plus a stack and memory dump; BuildReport joins these with CR
 * LF in that order. Field numbers and the module table's place as the second table are what
 * log_file.cpp's duplicate keys depend on. The other functions wrap a report for the reproduction
 * text, the console and an HTML page.
 */
#include "crash/report/report_text.h"

#include "crash/report/text_layout.h"

#include <algorithm>
#include <cstdio>

namespace tv::crash {

namespace {

// Text indices.
enum : int {
    txMessage = 3,
    txCallStackTitle = 7,
    txModulesTitle = 9,
    txRequest = 59,
    txCallStackCaptions = 47, // 47..52
    txModuleCaptions = 62,    // 62..67
    txRegisters = 68,
    txStack = 69,
    txMemoryDump = 70,
};

// The header as built: sections of fields, then laid out in one go.
class ReportHeader {
public:
    void Section(std::string title) {
        sections_.push_back({std::move(title), {}});
        // Field numbers restart per section; the section number is its position, counted even when
        // nothing in it prints.
        field_ = 0;
    }

    // The field counter moves for every field, printed or not, so numbers never shift.
    void Field(const std::string& caption, const std::string& value, bool printed) {
        ++field_;
        if (!printed)
            return;
        auto& s = sections_.back();
        // The second field of the second section gives "  2.2 " plus its caption, the prefix
        // ExtractDuplicateKeys searches for.
        s.fields.push_back({"  " + std::to_string(sections_.size()) + "." + std::to_string(field_) + " " + caption,
                            value});
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& s : sections_) {
            if (s.fields.empty())
                continue; // a section with nothing printed goes with its title
            std::size_t prefixWidth = 0;
            for (const auto& f : s.fields)
                prefixWidth = std::max(prefixWidth, TextWidth(f.prefix));
            std::vector<std::string> body;
            // Plus one for the colon after the title; the dash line is as wide as the widest of
            // title and field lines.
            std::size_t longest = TextWidth(s.title) + 1;
            for (const auto& f : s.fields) {
                body.push_back(PadRight(f.prefix, prefixWidth) + ": " + f.value);
                longest = std::max(longest, TextWidth(body.back()));
            }
            // A blank line goes between sections, not before the first.
            if (!lines.empty())
                lines.emplace_back();
            lines.push_back(s.title + ":");
            lines.emplace_back(longest, '-');
            lines.insert(lines.end(), body.begin(), body.end());
        }
        return lines;
    }

private:
    struct FieldLine {
        std::string prefix, value;
    };
    struct SectionLines {
        std::string title;
        std::vector<FieldLine> fields;
    };
    std::vector<SectionLines> sections_;
    int field_ = 0;
};

std::string Parameters(const std::vector<std::string>& params) {
    std::string out;
    for (const auto& p : params) {
        if (!out.empty())
            out += ' ';
        // Each parameter is wrapped in double quotes and joined by one space; no parameters give
        // an empty string.
        out += '"' + p + '"';
    }
    return out;
}

std::string Folder(const std::string& path) {
    // Unlike the log's folder helper, a bare file name gives an empty folder here.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::uint64_t LittleEndian64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    // bytes[at] is the lowest byte; the caller must have at + 8 bytes available.
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return v;
}

} // namespace

std::string ExceptionTypeText(const std::string& type) {
    return type.empty() ? "Unknown exception type." : type;
}

std::string ExceptionMessageText(const std::string& message) {
    std::string m = message.empty() ? "Unknown error message." : message;
    // m is never empty here; a period is added unless one ends it.
    if (m.back() != '.')
        m += '.';
    return Flatten(m);
}

std::string MemoryText(std::uint64_t bytes) {
    // Rounds to the nearest mebibyte: 1572864 bytes plus 524288 is exactly 2 MiB, giving "2 Mb".
    return std::to_string((bytes + 524288) / 1048576) + " Mb";
}

std::string DiskText(std::optional<std::uint64_t> bytes) {
    if (!bytes)
        return std::string();
    // "0.##" in whole numbers: printf's %f would take the decimal separator from the process
    // locale, which the GUI framework sets to the user's (a comma for Russian).
    // Split at 2^30 so that nothing overflows at the top of the range.
    const std::uint64_t hundredths = (*bytes >> 30) * 100 + (((*bytes & 0x3FFFFFFFu) * 100 + (1u << 29)) >> 30);
    std::string s = std::to_string(hundredths / 100);
    const unsigned fraction = static_cast<unsigned>(hundredths % 100);
    // Trailing zeros are dropped: 200 hundredths print "2", 150 "1.5", 125 "1.25".
    if (fraction != 0) {
        s += '.';
        s += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0)
            s += static_cast<char>('0' + fraction % 10);
    }
    return s + " Gb";
}

std::vector<std::string> ReportHeaderLines(const TFaultModuleOptions& options, const ReportInputs& in) {
    const auto on = [&](TReportField f) { return options.HasReportField(f); };
    const auto t = [&](int i) -> const std::string& { return options.Text(i); };
    ReportHeader h;

    h.Section(t(19));
    h.Field(t(20), FormatReportDate(in.startTime), on(rfAppStartDate));
    h.Field(t(21), in.appName, on(rfAppName));
    h.Field(t(22), in.appVersion == "0.0.0.0" ? std::string() : in.appVersion, on(rfAppVersion));
    h.Field(t(23), Parameters(in.parameters), on(rfAppParameters));

    h.Section(t(24));
    h.Field(t(25), FormatReportDate(in.exceptionTime), on(rfExcDate));
    // Fields 2.2 to 2.5 here (address, module, type, message) are the duplicate keys; address zero
    // prints empty.
    h.Field(t(26), in.exceptionAddress == 0 ? std::string() : HexAddress(in.exceptionAddress), on(rfExcAddress));
    h.Field(t(27), in.exceptionModule, on(rfExcModule));
    h.Field(t(28), ExceptionTypeText(in.exceptionType), on(rfExcType));
    h.Field(t(29), ExceptionMessageText(in.exceptionMessage), on(rfExcMessage));

    h.Section(t(30));
    const bool gui = in.guiProgram;
    // Control fields print only for a GUI program but still take their numbers.
    h.Field(t(31), in.formClass, gui && on(rfFormClass));
    // A window title is shown up to 256 characters.
    std::string formText = in.formText;
    if (TextWidth(formText) > 256) {
        std::size_t chars = 0, i = 0;
        // Characters are counted as bytes that are not UTF-8 continuation bytes (10xxxxxx); the
        // loop stops at the start of the 257th, keeping 256 whole characters.
        for (; i < formText.size(); ++i) {
            if ((static_cast<unsigned char>(formText[i]) & 0xC0) != 0x80 && ++chars > 256)
                break;
        }
        formText.resize(i);
    }
    h.Field(t(32), Flatten(formText), gui && on(rfFormText));
    h.Field(t(33), in.controlClass, gui && on(rfControlClass));
    h.Field(t(34), Flatten(in.controlText), gui && on(rfControlText));

    h.Section(t(35));
    h.Field(t(36), in.system.computerName, on(rfComputerName));
    h.Field(t(37), in.system.userName, on(rfComputerUser));
    h.Field(t(38), MemoryText(in.system.totalMemory), on(rfTotalMemory));
    h.Field(t(39), MemoryText(in.system.freeMemory), on(rfFreeMemory));
    h.Field(t(40), DiskText(in.system.totalDisk), on(rfTotalDisk));
    h.Field(t(41), DiskText(in.system.freeDisk), on(rfFreeDisk));

    h.Section(t(42));
    h.Field(t(43), in.system.osType, on(rfOsType));
    h.Field(t(44), in.system.osBuild, on(rfOsBuild));
    h.Field(t(45), in.system.osUpdate, on(rfOsUpdate));
    h.Field(t(46), in.system.osLanguage, on(rfOsLanguage));
    return h.Lines();
}

std::vector<std::string> CallStackTableLines(const TFaultModuleOptions& options,
                                             const std::vector<CallStackEntry>& entries) {
    Table table;
    table.title = options.Text(txCallStackTitle);
    for (int c = 0; c < 6; ++c)
        table.captions[static_cast<std::size_t>(c)] = options.Text(txCallStackCaptions + c);
    for (const auto& e : entries) {
        // An entry whose Printable() is false leaves no row.
        if (!e.Printable())
            continue;
        table.rows.push_back({HexAddress(e.address), e.module, e.unit, e.className, e.procedure,
                              e.line == 0 ? std::string() : std::to_string(e.line)});
    }
    return TableLines(table);
}

std::vector<std::string> ModuleTableLines(const TFaultModuleOptions& options, const std::vector<ModuleEntry>& modules) {
    Table table;
    table.title = options.Text(txModulesTitle);
    for (int c = 0; c < 6; ++c)
        table.captions[static_cast<std::size_t>(c)] = options.Text(txModuleCaptions + c);
    for (const auto& m : modules) {
        table.rows.push_back({HexAddress(m.handle), m.name, m.description, m.version, std::to_string(m.size),
                              Folder(m.path)});
    }
    // The handle fills its column: a caption wider than an address widens the number with zeros.
    const std::size_t width = TableWidths(table)[0];
    // Rows are rewritten only after widths are measured on the plain addresses.
    for (std::size_t i = 0; i < modules.size(); ++i)
        table.rows[i][0] = Hex(modules[i].handle, static_cast<int>(width));
    return TableLines(table);
}

std::vector<std::string> CpuSectionLines(const TFaultModuleOptions& options, const CpuSnapshot& cpu) {
    const auto reg = [&](std::uint64_t v) {
        return cpu.hasRegisters ? HexAddress(v) : PadRight("????", kAddressDigits);
    };
    const CpuRegisters& r = cpu.registers;
    const std::string gap = "   ";
    std::vector<std::string> lines;
    lines.push_back(options.Text(txRegisters) + ":");
    // Two columns of "RAX: " (five characters) plus an address, with the gap between them.
    const std::size_t registerWidth = 2 * (5 + kAddressDigits) + gap.size();
    lines.emplace_back(registerWidth, '-');
    lines.push_back("RAX: " + reg(r.rax) + gap + "RDI: " + reg(r.rdi));
    lines.push_back("RBX: " + reg(r.rbx) + gap + "RSI: " + reg(r.rsi));
    lines.push_back("RCX: " + reg(r.rcx) + gap + "RSP: " + reg(r.rsp));
    lines.push_back("RDX: " + reg(r.rdx) + gap + "RIP: " + reg(r.rip));
    lines.emplace_back();

    const std::size_t stackWidth = 2 * kAddressDigits + 2; // address ": " value
    // Address, ": ", sixteen bytes as two hex digits and a space, one more space, then sixteen
    // characters.
    const std::size_t memoryWidth = kAddressDigits + 2 + 16 * 3 + 1 + 16;
    lines.push_back(PadRight(options.Text(txStack) + ":", stackWidth + gap.size()) + options.Text(txMemoryDump) + ":");
    lines.push_back(std::string(stackWidth, '-') + gap + std::string(memoryWidth, '-'));

    // With too little captured data only the headings print.
    if (cpu.stackBytes.size() < kDumpStackBytes || cpu.memoryBytes.size() < kDumpMemoryBytes)
        return lines;
    for (std::size_t i = 0; i < kDumpLines; ++i) {
        // Line i shows the stack slot 8 * i bytes above the stack pointer and the 16 bytes from
        // address + 16 * i.
        std::string line = HexAddress(cpu.stackPointer + i * 8) + ": " + HexAddress(LittleEndian64(cpu.stackBytes, i * 8)) +
                           gap + HexAddress(cpu.address + i * 16) + ": ";
        std::string chars;
        for (std::size_t b = 0; b < 16; ++b) {
            const std::uint8_t byte = cpu.memoryBytes[i * 16 + b];
            line += Hex(byte, 2) + " ";
            // Only printable ASCII 32 to 126 shows as itself; any other byte is a dot.
            chars += byte < 32 || byte > 126 ? '.' : static_cast<char>(byte);
        }
        lines.push_back(line + " " + chars);
    }
    return lines;
}

std::string BuildReport(const TFaultModuleOptions& options, const ReportInputs& in) {
    std::string report = kReportTitle;
    report += "\r\n\r\n";
    for (const auto& line : ReportHeaderLines(options, in))
        report += line + "\r\n";
    report += "\r\n";
    for (const auto& line : CallStackTableLines(options, in.callStack))
        report += line + "\r\n";
    report += "\r\n";
    // The module table comes after the call stack table, where ModuleBaseFromTable looks for it by
    // shape.
    report += JoinLines(ModuleTableLines(options, in.modules));
    report += "\r\n\r\n";
    report += JoinLines(CpuSectionLines(options, in.cpu));
    return report;
}

std::string ReproductionText(const TFaultModuleOptions& options, const std::string& report,
                             const std::string& userText) {
    // A text edit hands over LF or CR line ends; the report's are CR LF.
    std::string text;
    text.reserve(userText.size());
    // CR LF, a lone CR and a lone LF each become one CR LF: "a\rb\nc\r\nd" gives
    // "a\r\nb\r\nc\r\nd".
    for (std::size_t i = 0; i < userText.size(); ++i) {
        const char c = userText[i];
        if (c == '\r') {
            text += "\r\n";
            if (i + 1 < userText.size() && userText[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            text += "\r\n";
        } else {
            text += c;
        }
    }
    // After the report and one CR LF come the request caption and a 40-dash line.
    return report + "\r\n" + options.Text(txRequest) + ":\r\n" + std::string(40, '-') + "\r\n" + text;
}

std::string MessageHead(const TFaultModuleOptions& options) {
    return options.Text(txMessage) + "\r\n\r\n";
}

std::string ConsoleText(const TFaultModuleOptions& options, const std::string& report) {
    return MessageHead(options) + report;
}

std::string WebErrorPage(const TFaultModuleOptions& options, const std::string& pageText) {
    std::string body;
    body.reserve(pageText.size() * 2);
    for (std::size_t i = 0; i < pageText.size(); ++i) {
        // CR LF becomes <br> and every space &nbsp;, so HTML does not collapse the table
        // alignment; a lone CR or LF is copied as it is.
        if (pageText[i] == '\r' && i + 1 < pageText.size() && pageText[i + 1] == '\n') {
            body += "<br>";
            ++i;
        } else if (pageText[i] == ' ') {
            body += "&nbsp;";
        } else {
            body += pageText[i];
        }
    }
    return "<html><head><title>" + options.Text(2) + "</title></head><body><p><small><font face=\"Lucida Console,Courier\">" +
           body + "</font></small></p></body></html>";
}

} // namespace tv::crash
