/*
 * Reads and writes the options container that a module file carries, either as a note in its own
 * ELF section or as a block followed by an 8-byte trailer at the end of the file. The readers,
 * ParseFaultContainer for bytes in memory and ReadFaultContainer for a file on disk, try the
 * section first and fall back to the trailer. Both end in ParseBlock, which inflates or copies the
 * data and checks it by loading the options stream into scratch options. The writers build a block
 * with BuildBlock and wrap it as a trailer or as a note. WriteFaultContainer cuts off a readable
 * appended block, adds the section through WithElfSection, and renames a temporary file over the
 * program.
 */
#include "crash/options/fault_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crash/options/elf_sections.h"
#include "crash/options/fault_options.h"
#include "crash/options/fault_stream.h"
#include "platform/exception.h"

namespace tv::crash {

namespace {

// The trailer is the block length followed by the magic, each a little-endian u32.
constexpr std::size_t kTrailerSize = 8;
// A u16 version followed by two u32 info fields: the flags and the inflated length.
constexpr std::size_t kBlockHeaderSize = 2 + 8;
constexpr std::uint32_t kFlagCompressed = 0x1;

// Assembles the value byte by byte, so the result is little-endian on any host; the caller must
// supply four readable bytes.
std::uint32_t GetU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Inflates exactly `expected` bytes; anything else (bad stream, short, long, trailing input) fails.
// The output grows only as data arrives, so a lying length cannot make us allocate it up front.
bool Inflate(std::span<const std::uint8_t> in, std::uint32_t expected, std::vector<std::uint8_t>& out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(in.data()); // zlib's API is not const-correct
    z.avail_in = static_cast<uInt>(in.size());
    constexpr std::size_t kChunk = 64 * 1024;
    int rc = Z_OK;
    // Output may grow to one byte past `expected`, so a stream longer than promised shows up as
    // reaching expected+1 rather than being cut silently. Example with expected 100000: the first
    // round gives room 65536 and the second at most 34465 (100001 − 65536). An exact stream ends
    // with Z_STREAM_END at size 100000, while a longer one fills 100001 and the loop stops.
    while (rc == Z_OK) {
        const std::size_t produced = out.size();
        if (produced >= expected + std::size_t{1}) {
            break; // more than promised
        }
        const std::size_t room = std::min<std::size_t>(kChunk, expected + std::size_t{1} - produced);
        out.resize(produced + room);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        // Shrinks the buffer to what inflate actually wrote, so out.size() always counts real
        // output bytes.
        out.resize(produced + (room - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            break; // input ended before the stream did
        }
    }
    // Success needs all three: the stream's end, all input consumed (no trailing bytes), and
    // exactly `expected` bytes.
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && out.size() == expected;
    inflateEnd(&z);
    return ok;
}

// Decodes a block (header plus stored data) into a container. On success Options holds exactly the
// bytes the options stream took and DebugInfo the bytes after its length. Any size mismatch,
// inflate failure or unreadable stream gives nullopt.
std::optional<TFaultContainer> ParseBlock(std::span<const std::uint8_t> block)
{
    if (block.size() < kBlockHeaderSize) {
        return std::nullopt;
    }
    TFaultContainer c;
    c.Version = static_cast<std::uint16_t>(block[0] | (block[1] << 8));
    const std::uint32_t flags = GetU32(block.data() + 2);
    const std::uint32_t dataLength = GetU32(block.data() + 6);
    // The claimed length is capped before any allocation or inflate, so a huge header value costs
    // nothing.
    if (dataLength > kFaultContainerMaxData) {
        return std::nullopt;
    }
    const auto stored = block.subspan(kBlockHeaderSize);
    std::vector<std::uint8_t> data;
    if (flags & kFlagCompressed) {
        if (!Inflate(stored, dataLength, data)) {
            return std::nullopt;
        }
    } else {
        // Uncompressed data must fill the rest of the block exactly; extra or missing bytes fail.
        if (stored.size() != dataLength) {
            return std::nullopt;
        }
        data.assign(stored.begin(), stored.end());
    }
    try {
        // Loading into scratch options checks the stream and tells where it ends.
        TFaultModuleOptions scratch(std::string(), 0);
        TStreamReader r(data);
        scratch.LoadFromStream(r, c.Version);
        // The options stream stores no length of its own; where loading stopped marks its end.
        const std::size_t optionsEnd = r.Position();
        const std::uint32_t debugLength = r.ReadU32();
        // The debug length must cover every remaining byte, so data with trailing bytes is
        // rejected.
        if (debugLength != r.Remaining()) {
            return std::nullopt;
        }
        const auto debug = r.ReadBytes(debugLength);
        c.Options.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(optionsEnd));
        c.DebugInfo.assign(debug.begin(), debug.end());
    } catch (const EReadError&) {
        // A stream that runs short or is malformed reads as "no container" rather than an error.
        return std::nullopt;
    }
    return c;
}

// Where the block lies in a file of `fileSize` bytes with the given trailer, or 0 length if none.
bool LocateBlock(const std::uint8_t* trailer, std::uint64_t fileSize, std::uint64_t& offset, std::uint32_t& length)
{
    // Checks the magic, then bounds the length: at least a block header, no larger than the file
    // before the trailer, and no larger than the data cap plus the header. Callers make sure
    // fileSize is at least kTrailerSize, so the subtraction cannot wrap.
    if (GetU32(trailer + 4) != kFaultContainerMagic) {
        return false;
    }
    length = GetU32(trailer);
    if (length < kBlockHeaderSize || length > fileSize - kTrailerSize ||
        length > kFaultContainerMaxData + kBlockHeaderSize) {
        return false;
    }
    // Example: fileSize 1000 and length 200 place the block at 1000 − 8 − 200 = 792.
    offset = fileSize - kTrailerSize - length;
    return true;
}

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err)
{
    // The message reads as `what "path": system text`, and errno is kept on the exception.
    throw tv::EInOutError(what + " \"" + path + "\": " + std::strerror(err), err);
}

// Note header: name size, descriptor size and type, each a u32.
constexpr std::size_t kNoteHeaderSize = 12;

std::size_t NoteNameSize()
{
    // Counts the terminating NUL, as an ELF note's name field does; "Faultlog" gives 9.
    return std::strlen(kFaultNoteName) + 1;
}

std::size_t Align4(std::size_t v)
{
    // Rounds up to a multiple of 4: 9 becomes 12, and 12 stays 12.
    return (v + 3) & ~std::size_t{3};
}

// The container in the section's note; nullopt when the note is not ours or malformed.
std::optional<TFaultContainer> ParseNote(std::span<const std::uint8_t> note)
{
    if (note.size() < kNoteHeaderSize) {
        return std::nullopt;
    }
    const std::uint32_t nameSize = GetU32(note.data());
    const std::uint32_t descSize = GetU32(note.data() + 4);
    const std::uint32_t type = GetU32(note.data() + 8);
    // Only the first note of the section is examined, and its name is compared including the NUL.
    if (nameSize != NoteNameSize() || type != kFaultNoteType ||
        std::memcmp(note.data() + kNoteHeaderSize, kFaultNoteName, nameSize) != 0) {
        return std::nullopt;
    }
    // The descriptor starts after the name padded to 4 bytes: 12 + Align4(9) = 24.
    const std::size_t descAt = kNoteHeaderSize + Align4(nameSize);
    // The descriptor must fit in the note and hold at least the 4-byte magic, which the block
    // follows.
    if (descAt > note.size() || descSize > note.size() - descAt || descSize < 4 ||
        GetU32(note.data() + descAt) != kFaultContainerMagic) {
        return std::nullopt;
    }
    // The block is the descriptor minus its magic; padding after the descriptor is ignored.
    return ParseBlock(note.subspan(descAt + 4, descSize - 4));
}

// The appended form at the end of `file`.
std::optional<TFaultContainer> ParseAppended(std::span<const std::uint8_t> file)
{
    if (file.size() < kTrailerSize) {
        return std::nullopt;
    }
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    if (!LocateBlock(file.data() + file.size() - kTrailerSize, file.size(), offset, length)) {
        return std::nullopt;
    }
    // LocateBlock has already ensured that offset + length ends before the trailer.
    return ParseBlock(file.subspan(static_cast<std::size_t>(offset), length));
}

// The section's bytes are read only when they are no larger than a container can be.
constexpr std::uint64_t kMaxSection = kFaultContainerMaxData + 64u * 1024u;

// Loops because pread may return fewer bytes than asked for, and retries on EINTR. End of file (0)
// or any other error returns false, with errno left as the failing pread set it.
bool ReadAllAt(int fd, std::uint64_t offset, void* buffer, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A phrase for error messages that names what a non-regular file is.
const char* FileKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
    }
}

// Opens a regular file for reading, refusing anything else before opening it: opening a device or
// a FIFO can block or act on the device. -1 with errno, or -2 with `kind` set, on failure.
int OpenRegular(const std::string& path, struct stat& st, const char*& kind)
{
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        kind = FileKind(st.st_mode);
        return -2;
    }
    // O_NONBLOCK keeps open from waiting if the name now refers to a FIFO, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Checked again on what was opened: the name may have been replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        kind = FileKind(st.st_mode);
        ::close(fd);
        return -2;
    }
    return fd;
}

// The throwing form of OpenRegular: -1 becomes EInOutError carrying errno, and -2 becomes
// ENotAProgram naming the kind of file.
int OpenProgram(const std::string& path, struct stat& st)
{
    const char* kind = nullptr;
    const int fd = OpenRegular(path, st, kind);
    if (fd == -1) {
        ThrowIo("Cannot open file", path, errno);
    }
    if (fd == -2) {
        throw ENotAProgram("\"" + path + "\" is " + kind + ", not a program");
    }
    return fd;
}

// Writes the options bytes, the debug length and the debug bytes, then wraps them in the version,
// flags and inflated-length header. Its limits are the ones ParseBlock enforces.
std::vector<std::uint8_t> BuildBlock(const TFaultContainer& container, bool compress)
{
    TStreamWriter data;
    data.WriteBytes(container.Options);
    // The debug length is written as a u32; this check keeps it within that range and under the
    // cap.
    if (container.DebugInfo.size() > kFaultContainerMaxData) {
        throw tv::Exception("The debug information is too large for the options container.");
    }
    data.WriteU32(static_cast<std::uint32_t>(container.DebugInfo.size()));
    data.WriteBytes(container.DebugInfo);
    const auto& raw = data.Bytes();
    // The whole inflated size must not exceed what ParseBlock accepts.
    if (raw.size() > kFaultContainerMaxData) {
        throw tv::Exception("The options container is too large.");
    }

    std::vector<std::uint8_t> stored;
    if (compress) {
        // compressBound gives the worst-case size; compress2 at level 9 then sets `size` to the
        // actual length.
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        stored.resize(size);
        if (compress2(stored.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
            throw tv::Exception("Compressing the options container failed.");
        }
        stored.resize(size);
    } else {
        stored = raw;
    }

    TStreamWriter out;
    out.WriteU16(container.Version);
    out.WriteU32(compress ? kFlagCompressed : 0);
    // Records the inflated size even when the data is stored compressed; Inflate demands exactly
    // this count.
    out.WriteU32(static_cast<std::uint32_t>(raw.size()));
    out.WriteBytes(stored);
    return out.Take();
}

} // namespace

std::optional<TFaultContainer> ParseFaultContainer(std::span<const std::uint8_t> file)
{
    // A section that exists but does not hold a parseable note falls through to the appended form.
    if (const auto place = FindElfSection(file, kFaultSectionName, kElfSectionNote)) {
        if (auto c = ParseNote(file.subspan(static_cast<std::size_t>(place->offset), static_cast<std::size_t>(place->size)))) {
            return c;
        }
    }
    return ParseAppended(file);
}

std::optional<TFaultContainer> ReadFaultContainer(const std::string& path)
{
    const std::string file = path.empty() ? std::string("/proc/self/exe") : path;
    struct stat st {};
    const char* kind = nullptr;
    const int fd = OpenRegular(file, st, kind);
    // Any failure to open, including a file that is not regular, reads as "no container".
    if (fd < 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::optional<TFaultContainer> result;

    // Reads go through pread, so no file position is shared between the callback and the reads
    // below.
    const ElfReadAt read = [fd](std::uint64_t offset, void* buffer, std::size_t n) { return ReadAllAt(fd, offset, buffer, n); };
    if (const auto place = FindElfSection(read, size, kFaultSectionName, kElfSectionNote);
        place && place->size <= kMaxSection) {
        std::vector<std::uint8_t> note(static_cast<std::size_t>(place->size));
        if (ReadAllAt(fd, place->offset, note.data(), note.size())) {
            result = ParseNote(note);
        }
    }

    std::uint8_t trailer[kTrailerSize];
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // The trailer is consulted only when the section gave nothing.
    if (!result && size >= kTrailerSize && ReadAllAt(fd, size - kTrailerSize, trailer, kTrailerSize) &&
        LocateBlock(trailer, size, offset, length)) {
        // LocateBlock has already bounded `length` to the cap plus the header.
        std::vector<std::uint8_t> block(length);
        if (ReadAllAt(fd, offset, block.data(), length)) {
            result = ParseBlock(block);
        }
    }
    ::close(fd);
    return result;
}

void CheckProgramFile(const std::string& path)
{
    struct stat st {};
    const int fd = OpenProgram(path, st);
    const ElfReadAt read = [fd](std::uint64_t offset, void* buffer, std::size_t n) { return ReadAllAt(fd, offset, buffer, n); };
    // The descriptor is closed before any throw, so it never leaks.
    const std::string problem = ElfFileProblem(read, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    if (!problem.empty()) {
        throw ENotAProgram("\"" + path + "\": " + problem);
    }
}

std::optional<TFaultContainer> LoadModuleOptions(TFaultModuleOptions& options, const std::string& path)
{
    // LoadFromStream leaves `options` unchanged when it throws, and ParseBlock has already loaded
    // this same stream once.
    auto c = ReadFaultContainer(path);
    if (c) {
        try {
            options.LoadFromBytes(c->Options, c->Version);
        } catch (const EReadError&) {
            return std::nullopt; // cannot happen for a parsed container; keep the defaults anyway
        }
    }
    return c;
}

TFaultContainer MakeFaultContainer(const TFaultModuleOptions& options, std::vector<std::uint8_t> debugInfo)
{
    TFaultContainer c;
    // Always the current version, because SaveToBytes writes the current layout.
    c.Version = kFaultStreamVersion;
    c.Options = options.SaveToBytes();
    c.DebugInfo = std::move(debugInfo);
    return c;
}

std::vector<std::uint8_t> BuildFaultContainer(const TFaultContainer& container, bool compress)
{
    auto out = BuildBlock(container, compress);
    const std::size_t blockLength = out.size();
    TStreamWriter trailer;
    // The trailer follows the block so that a reader can find it from the file's end.
    trailer.WriteU32(static_cast<std::uint32_t>(blockLength));
    trailer.WriteU32(kFaultContainerMagic);
    out.insert(out.end(), trailer.Bytes().begin(), trailer.Bytes().end());
    return out;
}

std::vector<std::uint8_t> BuildFaultSection(const TFaultContainer& container, bool compress)
{
    const auto block = BuildBlock(container, compress);
    TStreamWriter note;
    // Note layout: name size, descriptor size (magic plus block), type, the padded name, then the
    // descriptor.
    note.WriteU32(static_cast<std::uint32_t>(NoteNameSize()));
    note.WriteU32(static_cast<std::uint32_t>(4 + block.size()));
    note.WriteU32(kFaultNoteType);
    std::vector<std::uint8_t> name(Align4(NoteNameSize()), 0);
    std::memcpy(name.data(), kFaultNoteName, NoteNameSize());
    note.WriteBytes(name);
    note.WriteU32(kFaultContainerMagic);
    note.WriteBytes(block);
    auto out = note.Take();
    // Pads the whole note to a multiple of 4 with zeros.
    out.resize(Align4(out.size()), 0);
    return out;
}

void WriteFaultContainer(const std::string& linkPath, const TFaultContainer& container)
{
    // Through a symbolic link the program it names is changed; renaming over the link would
    // replace the link itself.
    std::string path = linkPath;
    // If realpath fails the given path is kept, and OpenProgram reports the failure.
    if (char* real = ::realpath(linkPath.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    struct stat st {};
    std::vector<std::uint8_t> file;
    {
        const int fd = OpenProgram(path, st);
        file.resize(static_cast<std::size_t>(st.st_size));
        const bool ok = ReadAllAt(fd, 0, file.data(), file.size());
        // errno is captured before close can change it; a short read that left errno at 0 is
        // reported as EIO.
        const int err = errno;
        ::close(fd);
        if (!ok) {
            ThrowIo("Cannot read file", path, err ? err : EIO);
        }
    }
    const std::string problem = ElfFileProblem(file);
    if (!problem.empty()) {
        throw ENotAProgram("\"" + path + "\": " + problem);
    }
    // A container appended by an earlier build is replaced by the section; only one we can read
    // is ours to drop, bytes that merely end with the magic stay.
    std::span<const std::uint8_t> image(file);
    // An appended block is cut off only when it parses, so a file that merely ends in the magic
    // keeps its bytes.
    if (ParseAppended(image)) {
        // Re-reads the length from the trailer that ParseAppended just validated.
        const std::uint32_t length = GetU32(file.data() + file.size() - kTrailerSize);
        image = image.first(file.size() - kTrailerSize - length);
    }
    file = WithElfSection(image, kFaultSectionName, kElfSectionNote, 4, BuildFaultSection(container));

    // Written beside the original and renamed over it: the old file stays whole until the new one
    // is complete, and a running copy of the program keeps its own image.
    std::string temp = path + ".XXXXXX";
    // mkstemp fills in the XXXXXX in place. The file lies in the same directory, so the rename
    // stays on one filesystem.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        ThrowIo("Cannot create file", temp, errno);
    }
    std::size_t done = 0;
    int err = 0;
    // Loops over partial writes and retries on EINTR.
    while (done < file.size()) {
        const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Keeping the owner needs privileges we may lack; the file's content matters more.
    if (err == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // A failed fchown is ignored, leaving the file owned by the current user.
        [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
    // Copies the permission bits, including setuid, setgid and sticky, from the original.
    if (err == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    // Flushes to disk before the rename, so the name never points at data that is not yet written.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        ThrowIo("Cannot write file", path, err);
    }
}

} // namespace tv::crash
