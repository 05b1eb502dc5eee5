/*
 * Collects the values a report header shows on Linux. CollectSystemValues fills one SystemValues
 * from gethostname, the password database, /proc/meminfo (with sysinfo as a fallback), statvfs on
 * the given path, os-release, uname and the messages locale. OsPrettyName, LanguageName and
 * MessagesLocale also serve on their own. A failed read or call leaves its field at the default
 * instead of reporting an error.
 */
#include "crash/report/system_values.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace tv::crash {

namespace {

// A missing or unreadable file gives an empty string, and callers treat that as no value:
// OsPrettyName then answers "Linux" and CommandLineParameters gives no parameters.
std::string ReadWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips spaces, tabs, CR and LF from both ends; a text that is all blanks gives an empty string.
std::string Trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// A value of /proc/meminfo in bytes ("MemAvailable:   123456 kB").
std::optional<std::uint64_t> MemInfoValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A prefix test at position 0 with the colon included, so a key such as "MemTotal" cannot
        // match a longer key that only begins with it.
        if (line.rfind(key + ":", 0) != 0)
            continue;
        const char* p = line.c_str() + key.size() + 1;
        char* end = nullptr;
        // strtoull skips the blanks after the colon. No digits leaves end at p and gives nullopt.
        // Example: "MemAvailable:   123456 kB" gives 123456 * 1024 = 126418944 bytes.
        const unsigned long long kib = std::strtoull(p, &end, 10);
        if (end == p)
            return std::nullopt;
        return static_cast<std::uint64_t>(kib) * 1024;
    }
    return std::nullopt;
}

} // namespace

std::string OsPrettyName(const std::string& osReleaseText) {
    std::istringstream lines(osReleaseText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        // 12 is the length of "PRETTY_NAME=".
        std::string v = Trim(line.substr(12));
        // Strips one pair of matching quotes, so "\"Debian GNU/Linux 12 (bookworm)\"" gives Debian
        // GNU/Linux 12 (bookworm). A lone or mismatched quote stays in the value.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        // An empty value does not end the search; a later PRETTY_NAME line can still supply one.
        if (!v.empty())
            return v;
    }
    return "Linux";
}

std::string MessagesLocale() {
    // The first non-empty variable wins, so LC_ALL set to "" falls through to LC_MESSAGES.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0')
            return v;
    }
    return "C";
}

std::string LanguageName(const std::string& locale) {
    static const std::pair<const char*, const char*> kLanguages[] = {
        {"ar", "Arabic"},     {"be", "Belarusian"}, {"bg", "Bulgarian"},  {"ca", "Catalan"},
        {"cs", "Czech"},      {"da", "Danish"},     {"de", "German"},     {"el", "Greek"},
        {"en", "English"},    {"es", "Spanish"},    {"et", "Estonian"},   {"fi", "Finnish"},
        {"fr", "French"},     {"he", "Hebrew"},     {"hr", "Croatian"},   {"hu", "Hungarian"},
        {"hy", "Armenian"},   {"it", "Italian"},    {"ja", "Japanese"},   {"ka", "Georgian"},
        {"kk", "Kazakh"},     {"ko", "Korean"},     {"ky", "Kyrgyz"},     {"lt", "Lithuanian"},
        {"lv", "Latvian"},    {"nb", "Norwegian"},  {"nl", "Dutch"},      {"pl", "Polish"},
        {"pt", "Portuguese"}, {"ro", "Romanian"},   {"ru", "Russian"},    {"sk", "Slovak"},
        {"sl", "Slovenian"},  {"sr", "Serbian"},    {"sv", "Swedish"},    {"tg", "Tajik"},
        {"tr", "Turkish"},    {"uk", "Ukrainian"},  {"uz", "Uzbek"},      {"zh", "Chinese"},
    };
    static const std::pair<const char*, const char*> kTerritories[] = {
        {"AT", "Austria"}, {"AU", "Australia"},     {"BE", "Belgium"},       {"BR", "Brazil"},
        {"BY", "Belarus"}, {"CA", "Canada"},        {"CH", "Switzerland"},   {"CN", "China"},
        {"DE", "Germany"}, {"ES", "Spain"},         {"FR", "France"},        {"GB", "United Kingdom"},
        {"IT", "Italy"},   {"KZ", "Kazakhstan"},    {"PT", "Portugal"},      {"RU", "Russia"},
        {"TW", "Taiwan"},  {"UA", "Ukraine"},       {"US", "United States"}, {"UZ", "Uzbekistan"},
    };
    // language[_TERRITORY][.codeset][@modifier]
    const std::string base = locale.substr(0, locale.find_first_of(".@"));
    // base is the locale cut before any codeset or modifier: "de_AT@euro" gives "de_AT", and
    // "C.UTF-8" gives "C".
    if (base.empty() || base == "C" || base == "POSIX")
        return "English";
    const auto underscore = base.find('_');
    const std::string language = base.substr(0, underscore);
    const std::string territory = underscore == std::string::npos ? std::string() : base.substr(underscore + 1);

    std::string name = language;
    // Each code appears once, so the loop needs no break. An unknown language keeps its code:
    // "xx_YY" gives "xx (YY)".
    for (const auto& [code, text] : kLanguages) {
        if (language == code)
            name = text;
    }
    if (!territory.empty()) {
        std::string region = territory;
        for (const auto& [code, text] : kTerritories) {
            if (territory == code)
                region = text;
        }
        // Example: "ru_RU.UTF-8" gives "Russian (Russia)". "en" has no territory and gives just
        // "English".
        name += " (" + region + ")";
    }
    return name;
}

std::vector<std::string> CommandLineParameters() {
    const std::string raw = ReadWholeFile("/proc/self/cmdline");
    std::vector<std::string> args;
    std::size_t pos = 0;
    // cmdline holds each argument followed by a NUL. Stepping past the last NUL ends the loop, and
    // two NULs in a row give an empty parameter, which is kept.
    while (pos < raw.size()) {
        std::size_t end = raw.find('\0', pos);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin()); // the program itself
    return args;
}

SystemValues CollectSystemValues(const std::string& modulePath) {
    SystemValues v;

    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when a long name
    // is truncated.
    if (::gethostname(host, sizeof host - 1) == 0)
        v.computerName = host;

    // getpwuid_r: the report thread must not share getpwuid's static buffer with the program.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // USER is the fallback when the lookup fails or finds no entry for the effective uid.
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        v.userName = found->pw_name;
    else if (const char* user = std::getenv("USER"))
        v.userName = user;

    const std::string meminfo = ReadWholeFile("/proc/meminfo");
    if (auto total = MemInfoValue(meminfo, "MemTotal"))
        v.totalMemory = *total;
    if (auto avail = MemInfoValue(meminfo, "MemAvailable"))
        v.freeMemory = *avail;
    // sysinfo is used only when MemTotal is missing. Free memory then comes from freeram (free,
    // not available), and both values are multiplied by mem_unit.
    if (v.totalMemory == 0) {
        struct sysinfo si {};
        if (::sysinfo(&si) == 0) {
            v.totalMemory = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
            v.freeMemory = static_cast<std::uint64_t>(si.freeram) * si.mem_unit;
        }
    }

    struct statvfs fs {};
    // f_frsize is the unit of both block counts, and f_bavail leaves out blocks reserved for the
    // superuser. An empty path or a failed call leaves both optionals empty.
    if (!modulePath.empty() && ::statvfs(modulePath.c_str(), &fs) == 0) {
        v.totalDisk = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
        v.freeDisk = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    std::string osRelease = ReadWholeFile("/etc/os-release");
    // /etc/os-release is read first; /usr/lib/os-release is read only when the first gives
    // nothing.
    if (osRelease.empty())
        osRelease = ReadWholeFile("/usr/lib/os-release");
    v.osType = OsPrettyName(osRelease);
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        v.osBuild = uts.release;
        v.osUpdate = Trim(uts.version);
    }
    v.osLanguage = LanguageName(MessagesLocale());
    return v;
}

} // namespace tv::crash
