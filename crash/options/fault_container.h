#pragma once
// The options container a module carries: the options stream and the module's build-time debug
// information (for naming call-stack frames). faultlog-embed writes it after linking into an ELF
// note section of its own, which the loader never maps and strip keeps; programs built before
// that carry it appended after the ELF image, which is still read.
//
// Section ".note.faultlog": one note, name "Faultlog", type 1, whose descriptor is
//   magic 0x000FAB10 (u32), then a block (below).
// Appended form: a block, then its trailer -- block length B (u32), magic (u32) -- as the last 8
// bytes of the file.
// Block (integers little-endian): version V (u16), 8 info bytes, data.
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

#include "platform/exception.h"

namespace tv::crash {

class TFaultModuleOptions;

inline constexpr std::uint32_t kFaultContainerMagic = 0x000FAB10;
inline constexpr const char* kFaultSectionName = ".note.faultlog";
inline constexpr const char* kFaultNoteName = "Faultlog";
inline constexpr std::uint32_t kFaultNoteType = 1;
// The largest inflated data we accept; a container claiming more is malformed.
inline constexpr std::uint32_t kFaultContainerMaxData = 256u * 1024u * 1024u;

struct TFaultContainer {
    std::uint16_t Version = 0;
    std::vector<std::uint8_t> Options;   // the options stream, exactly as stored
    std::vector<std::uint8_t> DebugInfo; // opaque to this library
};

// Raised for a file that cannot carry a container: not a regular file, not a whole ELF program.
class ENotAProgram : public tv::Exception {
public:
    using tv::Exception::Exception;
};

// The container `file` (a whole module file in memory) carries: its section, else the appended
// form; nullopt when there is none or it is malformed. The options stream is checked by loading it.
std::optional<TFaultContainer> ParseFaultContainer(std::span<const std::uint8_t> file);

// The same for a file on disk, reading only the ELF tables, the section and the tail. An empty
// path means the running program (/proc/self/exe). Anything but a readable regular file gives
// nullopt, without waiting on a FIFO. Safe to call at start-up from any thread.
std::optional<TFaultContainer> ReadFaultContainer(const std::string& path = std::string());

// Raises ENotAProgram unless `path` names (through symbolic links) a regular file that is a whole
// 64-bit ELF program or shared library, and tv::EInOutError when it cannot be read. Opens nothing
// it could block on and changes nothing.
void CheckProgramFile(const std::string& path);

// Loads a module's options from its container into `options` (nothing changes when there is
// none) and returns the container; nullopt means "no options".
std::optional<TFaultContainer> LoadModuleOptions(TFaultModuleOptions& options, const std::string& path);

// The bytes of the appended form: block and trailer. `compress` selects zlib for the data.
std::vector<std::uint8_t> BuildFaultContainer(const TFaultContainer& container, bool compress = true);

// The contents of the ELF section: the note around magic and block.
std::vector<std::uint8_t> BuildFaultSection(const TFaultContainer& container, bool compress = true);

// A container for `options` in the current stream version.
TFaultContainer MakeFaultContainer(const TFaultModuleOptions& options, std::vector<std::uint8_t> debugInfo);

// Writes `container` into the section of the program at `path`, replacing the container it
// already carries (an appended one included). The new file is written beside the old one and
// renamed over it, keeping its permissions, so a failure leaves the old file whole. Raises
// ENotAProgram for what CheckProgramFile refuses, tv::EInOutError with the system's message for
// other failures.
void WriteFaultContainer(const std::string& path, const TFaultContainer& container);

} // namespace tv::crash
