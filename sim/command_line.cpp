/*
 * Parses the reader simulator's arguments into a CommandLine, checking every value strictly and
 * throwing UsageError with a message that names the option. Options are read left to right, so a
 * repeated option overwrites the earlier one. The --config-tags list is kept as text until every
 * option has been read, because its tag numbers are checked against the --tags count, which may
 * come later. UsageText returns the matching help text.
 */
#include "sim/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tv::sim {
namespace {

// Always throws, with a message of the form "--rate: 'x' is not a number from 0 to 10000".
[[noreturn]] void Bad(const std::string& option, const std::string& value, const std::string& want) {
    throw UsageError(option + ": '" + value + "' is not " + want);
}

// Decimal digits only, so that "1e3", " 5" or "0x10" are refused rather than half read.
std::uint64_t Unsigned(const std::string& option, const std::string& value, std::uint64_t max) {
    const std::string want = "a whole number from 0 to " + std::to_string(max);
    // Ten digits at most (up to 9999999999) always fit in 64 bits, so stoull cannot go out of
    // range here. The max check then refuses, for example, "4294967296" for --seed. Leading zeros
    // such as "007" are accepted.
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
        Bad(option, value, want);
    const std::uint64_t v = std::stoull(value);
    if (v > max)
        Bad(option, value, want);
    return v;
}

double Real(const std::string& option, const std::string& value, double max) {
    const std::string want = "a number from 0 to " + std::to_string(static_cast<long long>(max));
    // Allowing only digits and dots refuses signs, exponents, spaces, "inf" and "nan" before
    // strtod sees them. The range in the message is max cut to a whole number, so 1 reads "0 to
    // 1".
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos)
        Bad(option, value, want);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The end check catches text that strtod only half reads: "1.2.3" stops after "1.2", and "."
    // alone ends at the start.
    if (errno != 0 || end != value.c_str() + value.size() || !std::isfinite(v) || v < 0 || v > max)
        Bad(option, value, want);
    return v;
}

// Always returns at least one part. "" gives one empty part, "1,,2" gives an empty middle part,
// and a trailing separator gives an empty last part. At npos, substr takes the rest of the text.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Upper bound both for --tags and for each tag number in --config-tags.
constexpr std::size_t kMaxTags = 1000;

} // namespace

std::string UsageText() {
    return "Usage: reader-sim [options]\n"
           "Plays the RF reader on a new pseudo-terminal (its path is the first line printed) or on\n"
           "a serial device, until interrupted.\n"
           "\n"
           "  --device PATH        serve this serial device (set to 19200 8N2 raw) instead\n"
           "  --tags N             virtual tags in range, 0..1000 (default 3)\n"
           "  --config-tags LIST   tags in configuration mode: numbers from 1, comma-separated,\n"
           "                       \"all\" or \"none\" (default 1)\n"
           "  --rate R             tag-event reports per second, all working tags together,\n"
           "                       0..10000 (default 2)\n"
           "  --version V1.V2.V3   reader firmware version (default 1.2.5)\n"
           "  --fix-time M         tag fixation time in minutes, 0..255 (default 10)\n"
           "  --flag999 B          the reader's flags bit 0: 0 sends \"999999999\", 1 does not\n"
           "                       (default 0)\n"
           "  --id-pos N           ID position in the tags' codegrams, 0..56 (default 11)\n"
           "  --seed S             seed for levels and faults, 0..4294967295 (default 1)\n"
           "  --garbage P          chance per frame of garbage bytes before it, 0..1\n"
           "  --split              send every frame in two writes\n"
           "  --drop P             chance per frame that one of its bytes is lost, 0..1\n"
           "  --trace FILE         write every frame received (RX) and sent (TX) as a line of hex\n"
           "                       to FILE (\"-\": standard error)\n"
           "  --help               show this text\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    std::string configTags;
    bool configTagsGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Consumes the following argument by advancing i, so the loop does not read it again as an
        // option. Throws when the option is the last argument.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError(opt + ": a value is missing");
            return args[++i];
        };
        if (opt == "--help" || opt == "-h") {
            cl.Help = true;
        } else if (opt == "--device") {
            cl.Device = value();
            if (cl.Device.empty())
                throw UsageError("--device: the path is empty");
        } else if (opt == "--tags") {
            cl.Reader.TagCount = Unsigned(opt, value(), kMaxTags);
        } else if (opt == "--config-tags" || opt == "--config-mode") {
            configTags = value();
            configTagsGiven = true;
        } else if (opt == "--rate") {
            cl.Reader.Rate = Real(opt, value(), 10000);
        } else if (opt == "--version") {
            const std::string& v = value();
            const auto parts = Split(v, '.');
            if (parts.size() != 3)
                Bad(opt, v, "a version V1.V2.V3");
            std::uint8_t b[3];
            for (int k = 0; k < 3; ++k) {
                // Each part needs one to three digits and a value of at most 255; the three-digit
                // limit keeps stoul in range. "1.2.256" and "1..5" are refused, while "01.2.5" is
                // accepted.
                if (parts[static_cast<std::size_t>(k)].empty() ||
                    parts[static_cast<std::size_t>(k)].find_first_not_of("0123456789") != std::string::npos ||
                    parts[static_cast<std::size_t>(k)].size() > 3 || std::stoul(parts[static_cast<std::size_t>(k)]) > 255)
                    Bad(opt, v, "a version V1.V2.V3 of numbers 0..255");
                b[k] = static_cast<std::uint8_t>(std::stoul(parts[static_cast<std::size_t>(k)]));
            }
            cl.Reader.Version = {b[0], b[1], b[2]};
        } else if (opt == "--fix-time") {
            cl.Reader.FixTime = static_cast<std::uint8_t>(Unsigned(opt, value(), 255));
        } else if (opt == "--flag999") {
            cl.Reader.Flags = static_cast<std::uint8_t>(Unsigned(opt, value(), 1));
        } else if (opt == "--id-pos") {
            cl.Reader.IdPos = static_cast<std::uint8_t>(Unsigned(opt, value(), 56));
        } else if (opt == "--seed") {
            cl.Reader.Seed = static_cast<std::uint32_t>(Unsigned(opt, value(), std::numeric_limits<std::uint32_t>::max()));
        } else if (opt == "--garbage") {
            cl.Reader.Fault.Garbage = Real(opt, value(), 1);
        } else if (opt == "--split") {
            cl.Reader.Fault.Split = true;
        } else if (opt == "--drop") {
            cl.Reader.Fault.Drop = Real(opt, value(), 1);
        } else if (opt == "--trace") {
            cl.TracePath = value();
            if (cl.TracePath.empty())
                throw UsageError("--trace: the file name is empty");
        } else {
            throw UsageError("unknown option '" + opt + "' (see --help)");
        }
    }
    // ConfigMode is rebuilt with TagCount entries only when the option was given; otherwise the
    // reader's default stays. "none" leaves every entry false. With --tags 3 --config-tags 1,3 it
    // becomes {true, false, true}. Repeated numbers are harmless. An empty list splits into one
    // empty part, which Unsigned refuses.
    if (configTagsGiven) {
        const std::size_t n = cl.Reader.TagCount;
        cl.Reader.ConfigMode.assign(n, false);
        if (configTags == "all") {
            cl.Reader.ConfigMode.assign(n, true);
        } else if (configTags != "none") {
            for (const std::string& part : Split(configTags, ',')) {
                const std::uint64_t k = Unsigned("--config-tags", part, kMaxTags);
                // Numbers start from 1, so 0 is refused here, and so is any number above the tag
                // count even when it is within kMaxTags.
                if (k < 1 || k > n)
                    throw UsageError("--config-tags: tag " + part + " does not exist (there are " +
                                     std::to_string(n) + " tags, numbered from 1)");
                cl.Reader.ConfigMode[k - 1] = true;
            }
        }
    }
    return cl;
}

} // namespace tv::sim
