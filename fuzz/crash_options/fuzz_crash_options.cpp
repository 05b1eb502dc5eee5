// Fuzzes the readers of untrusted option bytes: the container a module file carries (its ELF
// section or the appended form), writing one into an ELF file, and the options stream of any
// version. Neither may crash, read out of bounds or throw anything but the stream's own read
// error, and what they accept must survive a write and a read unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "crash/options/elf_sections.h"
#include "crash/options/fault_container.h"
#include "crash/options/fault_options.h"

using namespace tv::crash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);

    // The input as a whole module file.
    if (const auto c = ParseFaultContainer(input)) {
        TFaultModuleOptions o(std::string(), 0);
        if (o.LoadFromBytes(c->Options, c->Version) != c->Options.size()) {
            std::abort();
        }
        for (const bool compress : {true, false}) {
            const auto again = ParseFaultContainer(BuildFaultContainer(*c, compress));
            if (!again || again->Version != c->Version || again->Options != c->Options ||
                again->DebugInfo != c->DebugInfo) {
                std::abort();
            }
        }
    }

    // The input as a program to write a container into: only a whole program is written, the
    // result is a whole program again and carries exactly that container.
    if (ElfFileProblem(input).empty()) {
        TFaultContainer c;
        c.Version = kFaultStreamVersion;
        c.Options = TFaultModuleOptions(std::string(), 0).SaveToBytes();
        c.DebugInfo = {1, 2, 3};
        const auto written = WithElfSection(input, kFaultSectionName, kElfSectionNote, 4, BuildFaultSection(c));
        const auto again = ParseFaultContainer(written);
        if (!ElfFileProblem(written).empty() || !again || again->Options != c.Options || again->DebugInfo != c.DebugInfo) {
            std::abort();
        }
    }

    // The input as a version number and an options stream.
    if (size >= 2) {
        const auto version = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        TFaultModuleOptions o(std::string(), 0);
        try {
            o.LoadFromBytes(input.subspan(2), version);
        } catch (const EReadError&) {
            return 0;
        }
        const auto saved = o.SaveToBytes();
        TFaultModuleOptions back(std::string(), 0);
        if (back.LoadFromBytes(saved, kFaultStreamVersion) != saved.size() || back.SaveToBytes() != saved) {
            std::abort();
        }
    }
    return 0;
}
