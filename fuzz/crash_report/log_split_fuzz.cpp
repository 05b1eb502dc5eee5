// The crash log file's reader on arbitrary file contents: splitting, the duplicate keys, and a
// rewrite that reads back as the same reports.

#include "crash/report/log_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The text without its CR LF pairs: splitting may only drop or add those.
std::string WithoutPairs(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\r\n") {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tv::crash;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto reports = SplitLogText(text);
    std::string joined;
    for (const auto& r : reports) {
        Check(r.size() >= 6 && r.compare(r.size() - 6, 6, "\r\n\r\n\r\n") == 0);
        Check(r.substr(0, r.size() - 6).find(kReportSeparator) == std::string::npos);
        joined += r;
        (void)ExtractDuplicateKeys(r);
    }
    Check(WithoutPairs(joined) == WithoutPairs(text));

    // What a rewrite puts in the file reads back as the same list.
    LogFile log("/nonexistent/fuzz.elf");
    for (const auto& r : reports)
        log.Add(r, 1 << 20);
    Check(log.Reports() == reports);
    Check(SplitLogText(log.Text()) == reports);

    // The whole input added as one report stays one entry.
    log.Add(text, 1 << 20);
    const auto again = SplitLogText(log.Text());
    const bool empty = WithoutPairs(text).empty();
    Check(again.size() == reports.size() + (empty ? 0 : 1));
    if (!empty)
        Check(again.back() == log.Reports().back());
    return 0;
}
