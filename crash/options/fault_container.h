#pragma once
// The options container a module carries at the end of its file: the options stream and the
// module's build-time debug information (for naming call-stack frames). The ELF loader ignores
// bytes after the image, so the container can be appended to an executable after linking and
// replaced later without touching the image.
//
// Layout (integers little-endian):
//   block:   version V (u16), 8 info bytes, data
//   trailer: block length B (u32), magic 0x000FAB10 (u32)   -- the last 8 bytes of the file
// Info bytes: u32 flags (bit 0: data is a zlib stream), u32 length of the inflated data.
// Data (inflated): options stream, debug-info length L (u32), L bytes of debug information.
//
// A malformed container (wrong magic, bad length, inflate failure, truncated stream) reads as "no
// container"; the readers never throw for bad content and never read out of bounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tv::crash {

class TFaultModuleOptions;

inline constexpr std::uint32_t kFaultContainerMagic = 0x000FAB10;
// The largest inflated data we accept; a container claiming more is malformed.
inline constexpr std::uint32_t kFaultContainerMaxData = 256u * 1024u * 1024u;

struct TFaultContainer {
    std::uint16_t Version = 0;
    std::vector<std::uint8_t> Options;   // the options stream, exactly as stored
    std::vector<std::uint8_t> DebugInfo; // opaque to this library
};

// The container at the end of `file` (a whole module file in memory); nullopt when there is none
// or it is malformed. The options stream is checked by loading it.
std::optional<TFaultContainer> ParseFaultContainer(std::span<const std::uint8_t> file);

// The same for a file on disk, reading only its tail. An empty path means the running program
// (/proc/self/exe). Unreadable files give nullopt. Safe to call at start-up from any thread.
std::optional<TFaultContainer> ReadFaultContainer(const std::string& path = std::string());

// Loads a module's options from its container into `options` (nothing changes when there is
// none) and returns the container; nullopt means "no options".
std::optional<TFaultContainer> LoadModuleOptions(TFaultModuleOptions& options, const std::string& path);

// The bytes appended to a module file: block and trailer. `compress` selects zlib for the data.
std::vector<std::uint8_t> BuildFaultContainer(const TFaultContainer& container, bool compress = true);

// A container for `options` in the current stream version.
TFaultContainer MakeFaultContainer(const TFaultModuleOptions& options, std::vector<std::uint8_t> debugInfo);

// Writes `container` to the end of the file at `path`, replacing a container it already carries.
// The new file is written beside the old one and renamed over it, keeping its permissions, so a
// failure leaves the old file whole. Raises tv::EInOutError with the system's message on failure.
void WriteFaultContainer(const std::string& path, const TFaultContainer& container);

} // namespace tv::crash
