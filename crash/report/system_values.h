#pragma once
// The computer's and operating system's values that a report header shows, and how they are
// collected on Linux. Collecting reads files under /proc and /etc and allocates: call it on the
// report thread (or before a fault), never in a signal handler.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::crash {

struct SystemValues {
    std::string computerName;
    std::string userName;
    std::uint64_t totalMemory = 0; // bytes of physical memory
    std::uint64_t freeMemory = 0;  // bytes available
    std::optional<std::uint64_t> totalDisk; // bytes of the file system holding the reporter's module
    std::optional<std::uint64_t> freeDisk;  // bytes free for this user there
    std::string osType;     // the distribution's pretty name ("Debian GNU/Linux 12 (bookworm)")
    std::string osBuild;    // kernel release ("6.1.0-18-amd64")
    std::string osUpdate;   // kernel version ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 ...")
    std::string osLanguage; // the locale's language ("Russian (Russia)")
};

// Reads the live values; `modulePath` is the file whose file system the disk fields describe.
SystemValues CollectSystemValues(const std::string& modulePath);

// PRETTY_NAME of an os-release text; "Linux" when missing.
std::string OsPrettyName(const std::string& osReleaseText);

// A readable language name for a locale name such as "ru_RU.UTF-8", "de_AT@euro", "C" or "".
// Unknown languages give the locale's language code itself.
std::string LanguageName(const std::string& locale);

// The user's locale for messages: LC_ALL, else LC_MESSAGES, else LANG (empty: "C").
std::string MessagesLocale();

// The program's command-line parameters (without the program itself), from /proc/self/cmdline.
std::vector<std::string> CommandLineParameters();

} // namespace tv::crash
