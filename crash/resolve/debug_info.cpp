/*
 * Holds one module's address-to-source tables, turns them into a compact byte stream and back, and
 * answers address lookups. Every integer is written by PutVarint and read back by Reader, with
 * ZigZag used for signed line deltas. Parse checks each index and range as it reads. The public
 * constructor sorts its inputs and then runs Validate. Both paths leave procedures, rows and
 * segments sorted by address, which the binary searches in LookupFrames rely on. Lookup keeps only
 * the last frame that LookupFrames returns.
 */
#include "crash/resolve/debug_info.h"

#include "crash/resolve/elf_symbols.h"
#include "platform/exception.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tv::crash::symbols {
namespace {

// Serialize writes these four bytes and then the version byte; Parse rejects any stream whose
// first five bytes differ.
constexpr std::uint8_t kMagic[4] = {'T', 'V', 'D', 'I'};
constexpr std::uint8_t kVersion = 1;

// Unsigned LEB128: seven bits per byte, low bits first, with the high bit set on every byte but
// the last. For example, 300 becomes 0xAC 0x02. Zero still writes one byte, 0x00, because the loop
// body runs before the test.
void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
}

// Maps signed values to unsigned ones so that small deltas of either sign stay short: 0, -1, 1 and
// -2 become 0, 1, 2 and 3. UnZigZag inverts it; for example, 3 gives (3 >> 1) ^ -(3 & 1) = 1 ^ -1
// = -2.
std::uint64_t ZigZag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Reads at most ten bytes, for shifts 0 through 63. A value whose tenth byte still has the
    // continuation bit set is rejected rather than read further.
    std::uint64_t Varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= bytes_.size())
                Fail("truncated");
            std::uint8_t byte = bytes_[pos_++];
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
        Fail("overlong number");
    }
    // A count of items that each take at least one byte: larger than what is left is malformed,
    // and checking here keeps a forged count from reserving gigabytes.
    std::size_t Count() {
        std::uint64_t n = Varint();
        if (n > bytes_.size() - pos_)
            Fail("count exceeds the data");
        return static_cast<std::size_t>(n);
    }
    // Compares n with the bytes left instead of computing pos_ + n, so a huge n cannot wrap around
    // and pass.
    std::span<const std::uint8_t> Bytes(std::size_t n) {
        if (n > bytes_.size() - pos_)
            Fail("truncated");
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // Parse calls this after the last section so that trailing bytes are an error.
    bool AtEnd() const { return pos_ == bytes_.size(); }
    [[noreturn]] static void Fail(const char* what) {
        throw tv::Exception(std::string("Malformed debug information: ") + what);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

} // namespace

DebugInfo::DebugInfo(std::vector<std::string> files, std::vector<std::string> names,
                     std::vector<DebugProcedure> procedures, std::vector<DebugRow> rows,
                     std::vector<std::vector<DebugInlined>> chains, std::vector<DebugInlineSegment> segments)
    : files_(std::move(files)), names_(std::move(names)), procedures_(std::move(procedures)),
      rows_(std::move(rows)), chains_(std::move(chains)), segments_(std::move(segments)) {
    // Stable sorts keep entries with equal keys in the order given. Serialize writes unsigned
    // deltas from each previous start, and LookupFrames searches with upper_bound, so both need
    // this order. Validate runs last because its segment check assumes the segments are already
    // sorted.
    std::stable_sort(procedures_.begin(), procedures_.end(),
                     [](const DebugProcedure& a, const DebugProcedure& b) { return a.start < b.start; });
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const DebugRow& a, const DebugRow& b) { return a.address < b.address; });
    std::stable_sort(segments_.begin(), segments_.end(),
                     [](const DebugInlineSegment& a, const DebugInlineSegment& b) { return a.start < b.start; });
    Validate();
}

void DebugInfo::Validate() const {
    for (const auto& p : procedures_)
        if (p.name >= names_.size())
            throw tv::Exception("Debug information: procedure name index out of range");
    for (const auto& r : rows_)
        if (r.file >= files_.size())
            throw tv::Exception("Debug information: file index out of range");
    for (const auto& chain : chains_)
        for (const auto& e : chain)
            if (e.name >= names_.size() || e.callFile >= files_.size())
                throw tv::Exception("Debug information: inline chain index out of range");
    // end is the first address past the previous segment. Each segment must start at or after it,
    // and its start + size must not wrap. For example, [0x100, +0x10) followed by a segment at
    // 0x108 fails, because 0x108 < 0x110.
    std::uint64_t end = 0;
    for (const auto& seg : segments_) {
        if (seg.chain >= chains_.size() || seg.start < end || seg.start + seg.size < seg.start)
            throw tv::Exception("Debug information: bad inline segment");
        end = seg.start + seg.size;
    }
}

std::vector<std::uint8_t> DebugInfo::Serialize() const {
    // One string table for file and procedure names; equal strings share one offset.
    std::vector<std::uint8_t> strings;
    // fileOff[i] and nameOff[i] are the string-table offsets of files_[i] and names_[i].
    // Procedures and inline elements write these offsets in place of name indices, while rows and
    // call sites keep file indices.
    std::vector<std::uint64_t> fileOff, nameOff;
    auto add = [&strings](const std::string& s) {
        std::uint64_t off = strings.size();
        strings.insert(strings.end(), s.begin(), s.end());
        strings.push_back(0);
        return off;
    };
    for (const auto& f : files_)
        fileOff.push_back(add(f));
    for (const auto& n : names_)
        nameOff.push_back(add(n));

    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    out.push_back(kVersion);
    PutVarint(out, strings.size());
    out.insert(out.end(), strings.begin(), strings.end());
    PutVarint(out, files_.size());
    for (auto off : fileOff)
        PutVarint(out, off);
    PutVarint(out, procedures_.size());
    // Each start is written as its distance from the previous one. The distance stays non-negative
    // only because the constructor sorted the table; the same holds for rows and segments. A
    // procedure at 0x1000 followed by one at 0x1040 writes 0x1000 and then 0x40.
    std::uint64_t prev = 0;
    for (const auto& p : procedures_) {
        PutVarint(out, p.start - prev);
        PutVarint(out, p.size);
        PutVarint(out, nameOff[p.name]);
        prev = p.start;
    }
    PutVarint(out, rows_.size());
    prev = 0;
    std::int64_t prevLine = 0;
    for (const auto& r : rows_) {
        PutVarint(out, r.address - prev);
        PutVarint(out, r.file);
        PutVarint(out, ZigZag(static_cast<std::int64_t>(r.line) - prevLine));
        prev = r.address;
        prevLine = r.line;
    }
    PutVarint(out, chains_.size());
    for (const auto& chain : chains_) {
        PutVarint(out, chain.size());
        for (const auto& e : chain) {
            PutVarint(out, nameOff[e.name]);
            PutVarint(out, e.callFile);
            PutVarint(out, e.callLine);
        }
    }
    PutVarint(out, segments_.size());
    prev = 0;
    for (const auto& seg : segments_) {
        PutVarint(out, seg.start - prev);
        PutVarint(out, seg.size);
        PutVarint(out, seg.chain);
        prev = seg.start;
    }
    return out;
}

DebugInfo DebugInfo::Parse(std::span<const std::uint8_t> bytes) {
    // The five bytes are the four magic bytes and the version; the Reader then covers only what
    // follows them.
    if (bytes.size() < 5 || std::memcmp(bytes.data(), kMagic, 4) != 0)
        Reader::Fail("bad magic");
    if (bytes[4] != kVersion)
        Reader::Fail("unknown version");
    Reader in(bytes.subspan(5));
    auto strings = in.Bytes(in.Count());
    // Requiring a final NUL means that std::string(s) in stringAt finds a terminator inside the
    // table for every accepted offset. An empty table rejects every offset.
    if (!strings.empty() && strings.back() != 0)
        Reader::Fail("string table not terminated");
    auto stringAt = [&strings](std::uint64_t off) {
        if (off >= strings.size())
            Reader::Fail("string offset out of range");
        const char* s = reinterpret_cast<const char*>(strings.data() + off);
        return std::string(s);
    };

    // Members are filled directly rather than through the sorting constructor. Addresses are
    // rebuilt by adding unsigned deltas, so each table already comes out in non-decreasing order,
    // and indices are checked as they are read.
    DebugInfo info;
    std::size_t fileCount = in.Count();
    info.files_.reserve(fileCount);
    for (std::size_t i = 0; i < fileCount; ++i)
        info.files_.push_back(stringAt(in.Varint()));

    // Procedure names repeat rarely; each gets its own slot.
    std::size_t procCount = in.Count();
    info.procedures_.reserve(procCount);
    info.names_.reserve(procCount);
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < procCount; ++i) {
        std::uint64_t delta = in.Varint();
        // A delta that would carry the address past 2^64 - 1 is rejected instead of wrapping
        // around to a small address.
        if (address + delta < address)
            Reader::Fail("address overflow");
        address += delta;
        DebugProcedure p;
        p.start = address;
        p.size = in.Varint();
        p.name = static_cast<std::uint32_t>(info.names_.size());
        info.names_.push_back(stringAt(in.Varint()));
        info.procedures_.push_back(p);
    }

    std::size_t rowCount = in.Count();
    info.rows_.reserve(rowCount);
    address = 0;
    std::int64_t line = 0;
    for (std::size_t i = 0; i < rowCount; ++i) {
        std::uint64_t delta = in.Varint();
        if (address + delta < address)
            Reader::Fail("address overflow");
        address += delta;
        std::uint64_t file = in.Varint();
        if (file >= info.files_.size())
            Reader::Fail("file index out of range");
        // The line is a running sum of signed deltas and must stay within 0 to 2^32 - 1 to fit in
        // DebugRow::line.
        line += UnZigZag(in.Varint());
        if (line < 0 || line > 0xFFFFFFFFLL)
            Reader::Fail("line out of range");
        info.rows_.push_back({address, static_cast<std::uint32_t>(file), static_cast<std::uint32_t>(line)});
    }
    std::size_t chainCount = in.Count();
    // resize creates every chain up front, so the segments read later can be checked against
    // chains_.size().
    info.chains_.resize(chainCount);
    for (auto& chain : info.chains_) {
        std::size_t n = in.Count();
        chain.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            DebugInlined e;
            // Like procedures, each inline element appends its own entry to names_ and refers to
            // that new slot.
            e.name = static_cast<std::uint32_t>(info.names_.size());
            info.names_.push_back(stringAt(in.Varint()));
            std::uint64_t file = in.Varint();
            std::uint64_t callLine = in.Varint();
            if (file >= info.files_.size() || callLine > 0xFFFFFFFFu)
                Reader::Fail("inline call site out of range");
            e.callFile = static_cast<std::uint32_t>(file);
            e.callLine = static_cast<std::uint32_t>(callLine);
            chain.push_back(e);
        }
    }
    std::size_t segmentCount = in.Count();
    info.segments_.reserve(segmentCount);
    address = 0;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        std::uint64_t delta = in.Varint();
        if (address + delta < address)
            Reader::Fail("address overflow");
        address += delta;
        DebugInlineSegment seg;
        seg.start = address;
        seg.size = in.Varint();
        std::uint64_t chain = in.Varint();
        if (chain >= info.chains_.size())
            Reader::Fail("inline chain index out of range");
        // Same rule as Validate: each segment starts at or after the previous segment's end, and
        // its own end does not wrap.
        if (seg.start < end || seg.start + seg.size < seg.start)
            Reader::Fail("overlapping inline segments");
        end = seg.start + seg.size;
        seg.chain = static_cast<std::uint32_t>(chain);
        info.segments_.push_back(seg);
    }
    if (!in.AtEnd())
        Reader::Fail("trailing bytes");
    return info;
}

std::vector<DebugLookup> DebugInfo::LookupFrames(std::uint64_t address) const {
    std::vector<DebugLookup> frames;
    // The innermost procedure that covers address: procedures are sorted by start, so walk back
    // from the last one that starts at or before it (nested ranges are rare, a few steps at most).
    auto it = std::upper_bound(procedures_.begin(), procedures_.end(), address,
                               [](std::uint64_t a, const DebugProcedure& p) { return a < p.start; });
    const DebugProcedure* hit = nullptr;
    // Take procedures A = [0x100, 0x200) and B = [0x150, 0x160). For address 0x170, upper_bound
    // lands past B; B ends at 0x160, so one step back reaches A, which covers the address. At most
    // 16 procedures are tried, so a covering one further back is not found.
    for (int steps = 0; it != procedures_.begin() && steps < 16; ++steps) {
        --it;
        if (address < it->start + it->size) {
            hit = &*it;
            break;
        }
    }
    if (hit == nullptr)
        return frames;

    // The line table gives the innermost frame's line.
    std::string unit;
    std::uint32_t line = 0;
    auto row = std::upper_bound(rows_.begin(), rows_.end(), address,
                                [](std::uint64_t a, const DebugRow& r) { return a < r.address; });
    if (row != rows_.begin()) {
        --row;
        if (row->line != 0 && row->address >= hit->start) {
            unit = files_[row->file];
            line = row->line;
        }
    }
    // SplitQualifiedName separates the class part from the procedure name; for example,
    // "ns::Class::method" becomes "ns::Class" and "method".
    auto add = [&frames](const std::string& qualified, std::string u, std::uint32_t l) {
        SplitName split = SplitQualifiedName(qualified);
        frames.push_back({std::move(u), std::move(split.className), std::move(split.procedure), l});
    };
    auto seg = std::upper_bound(segments_.begin(), segments_.end(), address,
                                [](std::uint64_t a, const DebugInlineSegment& s) { return a < s.start; });
    // The last segment starting at or before address applies only if it still covers it. Trace a
    // chain [f called at a.cpp:12, g called at b.cpp:30] with the line table giving x.cpp:5. The
    // frames come out as f at x.cpp:5, then g at a.cpp:12, then the procedure at b.cpp:30.
    if (seg != segments_.begin() && address < std::prev(seg)->start + std::prev(seg)->size) {
        // Each inlined function's caller continues at the call site the callee records.
        for (const DebugInlined& e : chains_[std::prev(seg)->chain]) {
            // unit is moved out here and reassigned on the next line, so its moved-from value is
            // never read.
            add(names_[e.name], std::move(unit), line);
            unit = files_[e.callFile];
            line = e.callLine;
        }
    }
    // The containing procedure comes last. It gets the outermost call site when inlines were
    // found, and the line-table line otherwise.
    add(names_[hit->name], std::move(unit), line);
    return frames;
}

bool DebugInfo::Lookup(std::uint64_t address, DebugLookup& out) const {
    std::vector<DebugLookup> frames = LookupFrames(address);
    if (frames.empty())
        return false;
    // The last frame is the containing procedure, because LookupFrames appends it after any
    // inlined frames.
    out = std::move(frames.back());
    return true;
}

} // namespace tv::crash::symbols
