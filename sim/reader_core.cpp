/*
 * Turns the bytes the program sends into the reader's replies and tag events, with no I/O and no
 * clock of its own. Receive runs a three-state machine (Idle, Length, Body) that collects a start
 * byte, a LEN byte and LEN more bytes. It hands each complete frame to HandleCommand, which checks
 * the code and LEN and builds replies with the *Report helpers. Every outgoing frame passes
 * through Send, which may inject faults and turns the frame into Chunks. Tick sends tag events
 * round robin at options.Rate from the first received byte until PeerGone, and SkipEvents advances
 * that schedule without sending. A single mt19937 seeded from options.Seed drives both level
 * jitter and faults, so the same seed and the same sequence of calls give the same bytes.
 */
#include "sim/reader_core.h"

#include "link/command_frames.h"
#include "link/reports.h"

#include <algorithm>

namespace tv::sim {
namespace {

using namespace std::chrono_literals;

// With 64 tags LEN would be 1 + 256 = 257, which does not fit a byte, so FoundTagsReport lists
// only the first 63 tags.
constexpr std::size_t kMaxFoundTags = 63; // 1 + 4 * 63 is the longest LEN that fits a byte
// Delay of the second half of a split frame, carried in Chunk::Delay.
constexpr auto kSplitGap = 5ms;

// Big-endian pair; for example 0x03, 0xE9 gives 1001.
std::uint16_t Be16(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>((high << 8) | low);
}

// Writes id low byte first into codegram[at..at+3]; the caller must make sure the codegram has at
// least at + 4 bytes. For example 123456 (0x0001E240) becomes 40 E2 01 00.
void PutId(Bytes& codegram, std::size_t at, std::uint32_t id) {
    for (std::size_t k = 0; k < 4; ++k)
        codegram[at + k] = static_cast<std::uint8_t>(id >> (8 * k));
}

} // namespace

// Two upper-case digits per byte with single spaces and no trailing space; for example {0x45,
// 0x06} gives "45 06", and an empty span gives an empty string.
std::string HexLine(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        // The separator goes only before the second and later bytes, which keeps the line free of
        // a leading space.
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

// Tag i (from 0) gets serial 1001 + i and ID 123456 + i. Its Level is 16 minus 4 times (i mod 8),
// so the levels run 16, 12, …, -12 and then repeat from the ninth tag.
std::vector<VirtualTag> MakeTags(const ReaderOptions& options) {
    const link::CodegramTemplate factory = link::DefaultCodegramTemplate();
    std::vector<VirtualTag> tags(options.TagCount);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        VirtualTag& t = tags[i];
        t.Serial = static_cast<std::uint16_t>(1001 + i);
        t.Id = static_cast<std::uint32_t>(123456 + i);
        // Tags beyond the end of options.ConfigMode are in working mode.
        t.ConfigMode = i < options.ConfigMode.size() && options.ConfigMode[i];
        // Spread the tags over a few levels so that they are told apart on screen.
        t.Level = static_cast<std::int8_t>(0x10 - static_cast<int>(i % 8) * 4);
        // Copies only the first Size bytes of the factory template.
        t.Codegram.assign(factory.Data.begin(), factory.Data.begin() + factory.Size);
        // Lengthens the codegram so that PutId stays in bounds; for example IdPos 20 with an
        // 18-byte codegram gives 24 bytes, where bytes 18 and 19 are zeros.
        if (t.Codegram.size() < std::size_t{options.IdPos} + 4)
            t.Codegram.resize(std::size_t{options.IdPos} + 4, 0x00);
        PutId(t.Codegram, options.IdPos, t.Id);
    }
    return tags;
}

// Copies the options, so later FixTime and Flags commands change this copy and not the caller's.
// The tags are built once, and the generator is seeded from options.Seed.
ReaderCore::ReaderCore(const ReaderOptions& options, TraceSink trace)
    : options_(options), trace_(std::move(trace)), tags_(MakeTags(options)), random_(options.Seed) {}

void ReaderCore::Trace(const std::string& line) const {
    if (trace_)
        trace_(line);
}

// Returns the replies to all complete commands in the order they arrive. A frame may span several
// calls.
std::vector<Chunk> ReaderCore::Receive(std::span<const std::uint8_t> bytes, TimePoint now) {
    std::vector<Chunk> out;
    if (bytes.empty())
        return out;
    // The first non-empty call marks the peer as present and makes the first tag event due at
    // once.
    if (!peer_) {
        peer_ = true;
        nextEvent_ = now;
    }
    // The gap is measured from the previous call, before any of these bytes are taken, so a
    // command split across calls less than 500 ms apart is kept.
    if (rxState_ != RxState::Idle && now - lastRx_ > kCommandTimeout) {
        Trace("# incomplete command dropped: " + HexLine(rxFrame_));
        rxState_ = RxState::Idle;
    }
    lastRx_ = now;
    for (std::uint8_t b : bytes) {
        switch (rxState_) {
        case RxState::Idle:
            // The probe is answered only in Idle; inside a frame the same byte counts as frame
            // data.
            if (b == link::kConnectProbe) {
                Trace("RX 35");
                Send({link::kConnectAck}, out);
            } else if (b == link::kCommandStart) {
                // A frame is the start byte, LEN, then LEN bytes that begin with the command code.
                rxFrame_.assign(1, b);
                rxState_ = RxState::Length;
            } else {
                Trace("# stray byte " + HexLine(std::span(&b, 1)));
            }
            break;
        case RxState::Length:
            rxFrame_.push_back(b);
            rxLength_ = b;
            rxState_ = RxState::Body;
            // With LEN 0 the frame is just two bytes; HandleCommand sees code 0 and traces it as
            // unknown.
            if (rxLength_ == 0) {
                rxState_ = RxState::Idle;
                HandleCommand(rxFrame_, out);
            }
            break;
        case RxState::Body:
            rxFrame_.push_back(b);
            // The frame is complete at LEN + 2 bytes; for example LEN 1 gives start, LEN and code.
            if (rxFrame_.size() == rxLength_ + 2) {
                rxState_ = RxState::Idle;
                HandleCommand(rxFrame_, out);
            }
            break;
        }
    }
    return out;
}

// Only tags in configuration mode match. With duplicate serials the first such tag wins.
VirtualTag* ReaderCore::FindConfigTag(std::uint16_t serial) {
    for (std::size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i].ConfigMode && tags_[i].Serial == serial)
            return &tags_[i];
    return nullptr;
}

// Each command needs an exact LEN, or for a write at least 7. Any other LEN, and a fix-time
// command with wrong guard bytes, falls through to the "unknown" trace. Args are the bytes after
// the code byte.
void ReaderCore::HandleCommand(const Bytes& frame, std::vector<Chunk>& out) {
    Trace("RX " + HexLine(frame));
    const std::size_t len = frame[1];
    const std::uint8_t code = len >= 1 ? frame[2] : 0;
    // Clamping to 3 keeps the subspan in bounds for a two-byte LEN 0 frame, where args is then
    // empty.
    const auto args = std::span(frame).subspan(std::min<std::size_t>(3, frame.size()));

    if (code == link::cmdReaderInfo && len == 1) {
        Send(ReaderInfoReport(), out);
    } else if (code == link::cmdSearch && len == 1) {
        // Sends one configuration report per tag in configuration mode, in tag order; with no such
        // tag nothing is answered.
        for (auto& tag : tags_)
            if (tag.ConfigMode)
                Send(TagConfigReport(tag), out);
    } else if (code == link::cmdReadTag && len == 3) {
        // Args 0–1 hold the serial, high byte first. The tag that answers is remembered so that a
        // later write that changes its serial still reaches it.
        const std::uint16_t serial = Be16(args[0], args[1]);
        if (VirtualTag* tag = FindConfigTag(serial)) {
            selected_ = static_cast<std::size_t>(tag - tags_.data());
            Send(TagConfigReport(*tag), out);
        } else {
            Trace("# no tag in configuration mode with serial " + std::to_string(serial));
        }
    } else if (code == link::cmdWriteTag && len >= 7) {
        // Args layout: serial (2), period (2), power (1), codegram count (1), codegram bytes. So
        // LEN = 7 + count, where the 7 includes the code byte.
        const std::uint16_t serial = Be16(args[0], args[1]);
        // The write is meant for the tag with that serial; when the serial is new (it is being
        // changed) it goes to the tag last read, or to the only tag in configuration mode.
        VirtualTag* tag = FindConfigTag(serial);
        // The last-read tag is used only while it is still in configuration mode.
        if (!tag && selected_ && tags_[*selected_].ConfigMode)
            tag = &tags_[*selected_];
        if (!tag) {
            // The last fallback applies only when exactly one tag is in configuration mode; with
            // none or several, the write is ignored.
            const auto n = std::count_if(tags_.begin(), tags_.end(), [](const VirtualTag& t) { return t.ConfigMode; });
            if (n == 1)
                tag = &*std::find_if(tags_.begin(), tags_.end(), [](const VirtualTag& t) { return t.ConfigMode; });
        }
        if (!tag) {
            Trace("# tag write ignored: no tag addressed by serial " + std::to_string(serial));
            return;
        }
        // args.size() is LEN - 1, which is at least 6, so the subtraction cannot wrap. For example
        // LEN 10 with count 5 leaves 3 bytes, so n = 3 and the mismatch is traced.
        const std::size_t n = std::min<std::size_t>(args[5], args.size() - 6);
        // A mismatch is traced but the write still goes ahead with n bytes.
        if (n != args[5] || n + 7 != len)
            Trace("# tag write: codegram count " + std::to_string(args[5]) + " does not match LEN " +
                  std::to_string(len) + "; taking " + std::to_string(n) + " bytes");
        // The tag takes the serial from the command, so a write can rename it.
        tag->Serial = serial;
        tag->Period = Be16(args[2], args[3]);
        tag->Power = args[4];
        tag->Codegram.assign(args.begin() + 6, args.begin() + 6 + static_cast<std::ptrdiff_t>(n));
        // The ID is taken from the new codegram only when it reaches IdPos + 4 bytes; a shorter
        // codegram leaves Id at its old value.
        if (n >= std::size_t{options_.IdPos} + 4) {
            const std::size_t at = options_.IdPos;
            tag->Id = link::IdFromBytes(tag->Codegram[at], tag->Codegram[at + 1],
                                        tag->Codegram[at + 2], tag->Codegram[at + 3]);
        }
        // The written tag becomes the selected one, so a further write with yet another new serial
        // still reaches it.
        selected_ = static_cast<std::size_t>(tag - tags_.data());
    } else if (code == link::cmdSetFixTime && (len == 4 || len == 5) && args[0] == link::kWriteGuard1 &&
               args[1] == link::kWriteGuard2) {
        // Needs both guard bytes. Args[2] is the new fix time, and neither this command nor a tag
        // write gets a reply.
        options_.FixTime = args[2];
        // Only bit 0 of Flags changes; for example Flags 0x06 with argument 0x03 gives 0x07.
        if (len == 5)
            options_.Flags = static_cast<std::uint8_t>((options_.Flags & ~1u) | (args[3] & 1u));
    } else if (code == link::cmdFoundTags && len == 1) {
        Send(FoundTagsReport(), out);
    } else {
        Trace("# unknown command ignored");
    }
}

// LEN 5 covers the code, three version bytes and the fix time. When V2 ≥ 2, Flags is appended and
// LEN becomes 6, as with the default version 1.2.5.
Bytes ReaderCore::ReaderInfoReport() const {
    const auto& v = options_.Version;
    Bytes f = {link::kReportStart, 5, link::rpReaderInfo, v.V1, v.V2, v.V3, options_.FixTime};
    if (v.V2 >= 2) {
        f[1] = 6;
        f.push_back(options_.Flags);
    }
    return f;
}

// Adds a uniform offset from -2 to 2, clamped to the int8 range, so Level 127 with +2 stays 127.
// Each call takes a number from the shared generator, which shifts later fault draws.
std::int8_t ReaderCore::JitteredLevel(const VirtualTag& tag) {
    const int jitter = std::uniform_int_distribution<int>(-2, 2)(random_);
    return static_cast<std::int8_t>(std::clamp(tag.Level + jitter, -128, 127));
}

// The codegram is cut so that LEN, the offset plus n, never passes 255.
Bytes ReaderCore::TagConfigReport(const VirtualTag& tag) {
    const std::size_t n = std::min<std::size_t>(tag.Codegram.size(), 255 - link::kTagConfigCodegramOffset);
    Bytes f = {link::kReportStart,
               static_cast<std::uint8_t>(link::kTagConfigCodegramOffset + n),
               link::rpTagConfig,
               tag.Firmware.V1, tag.Firmware.V2, tag.Firmware.V3,
               static_cast<std::uint8_t>(tag.Serial >> 8), static_cast<std::uint8_t>(tag.Serial),
               static_cast<std::uint8_t>(tag.Period >> 8), static_cast<std::uint8_t>(tag.Period),
               tag.Power,
               static_cast<std::uint8_t>(JitteredLevel(tag)),
               tag.Spare};
    f.insert(f.end(), tag.Codegram.begin(), tag.Codegram.begin() + static_cast<std::ptrdiff_t>(n));
    return f;
}

// Lists the IDs of the first 63 tags at most, in both modes, 4 bytes each with the low byte first;
// for example 3 tags give LEN 13.
Bytes ReaderCore::FoundTagsReport() const {
    const std::size_t n = std::min(tags_.size(), kMaxFoundTags);
    Bytes f = {link::kReportStart, static_cast<std::uint8_t>(1 + 4 * n), link::rpFoundTags};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 4; ++k)
            f.push_back(static_cast<std::uint8_t>(tags_[i].Id >> (8 * k)));
    return f;
}

// LEN 6 covers the code, the four ID bytes (low byte first) and the jittered level.
Bytes ReaderCore::TagEventReport(const VirtualTag& tag) {
    Bytes f = {link::kReportStart, 6, link::rpTagEvent};
    for (std::size_t k = 0; k < 4; ++k)
        f.push_back(static_cast<std::uint8_t>(tag.Id >> (8 * k)));
    f.push_back(static_cast<std::uint8_t>(JitteredLevel(tag)));
    return f;
}

// Applies the faults in a fixed order: garbage before the frame, then the loss of one frame byte,
// then the split. The trace shows the frame as it was meant to go out.
void ReaderCore::Send(const Bytes& frame, std::vector<Chunk>& out) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    Bytes data;
    // The random draw happens only when the fault is enabled, so with faults off the generator
    // serves only the level jitter.
    if (options_.Fault.Garbage > 0 && chance(random_) < options_.Fault.Garbage) {
        const int count = std::uniform_int_distribution<int>(1, 3)(random_);
        for (int i = 0; i < count; ++i) {
            std::uint8_t b;
            do
                b = static_cast<std::uint8_t>(random_());
            while (b == link::kReportStart || b == link::kConnectAck);
            data.push_back(b);
        }
    }
    Trace("TX " + HexLine(frame));
    if (!data.empty())
        Trace("# garbage " + HexLine(data) + " before that frame");
    // The drop index k counts within the frame, so garbage bytes are never the ones lost.
    std::size_t frameAt = data.size();
    data.insert(data.end(), frame.begin(), frame.end());
    if (options_.Fault.Drop > 0 && chance(random_) < options_.Fault.Drop) {
        // The one-byte connect ack can vanish completely.
        const std::size_t k = std::uniform_int_distribution<std::size_t>(0, frame.size() - 1)(random_);
        Trace("# dropped byte " + std::to_string(k) + " of that frame");
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(frameAt + k));
    }
    // The split runs after the drop and counts the garbage. Cutting at 1..size-1 keeps both parts
    // non-empty.
    if (options_.Fault.Split && data.size() >= 2) {
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, data.size() - 1)(random_);
        Trace("# split after " + std::to_string(cut) + " bytes");
        out.push_back({Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut)), {}});
        out.push_back({Bytes(data.begin() + static_cast<std::ptrdiff_t>(cut), data.end()), kSplitGap});
    } else {
        out.push_back({std::move(data), {}});
    }
}

// Returns nothing without a peer, with Rate ≤ 0, or when no tag is in working mode, which includes
// having no tags at all. This is what keeps Tick from reducing modulo zero.
std::optional<TimePoint> ReaderCore::NextEventDue() const {
    if (!peer_ || options_.Rate <= 0)
        return std::nullopt;
    if (std::none_of(tags_.begin(), tags_.end(), [](const VirtualTag& t) { return !t.ConfigMode; }))
        return std::nullopt;
    return nextEvent_;
}

// The interval is 1 / Rate seconds; for example Rate 2 gives 500 ms.
std::vector<Chunk> ReaderCore::Tick(TimePoint now) {
    std::vector<Chunk> out;
    if (!NextEventDue())
        return out;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.Rate));
    // After a stall (a suspended process, a backed-up line) start afresh rather than burst.
    if (now - nextEvent_ > 1s)
        nextEvent_ = now;
    // Catches up every slot up to now. For example Rate 2 and a first slot 900 ms late sends two
    // events, at the slot time and 500 ms after it.
    while (nextEvent_ <= now) {
        // Round robin over the tags in working mode.
        for (std::size_t tries = 0; tries < tags_.size(); ++tries) {
            const VirtualTag& tag = tags_[nextTag_];
            nextTag_ = (nextTag_ + 1) % tags_.size();
            if (!tag.ConfigMode) {
                Send(TagEventReport(tag), out);
                break;
            }
        }
        // The one-tick minimum keeps the loop finite when a very high Rate rounds the interval to
        // zero.
        nextEvent_ += std::max<Clock::duration>(interval, Clock::duration{1});
    }
    return out;
}

// Advances the schedule like Tick but sends nothing, leaves nextTag_ where it is and skips the 1 s
// reset.
void ReaderCore::SkipEvents(TimePoint now) {
    if (!NextEventDue())
        return;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.Rate));
    while (nextEvent_ <= now)
        nextEvent_ += std::max<Clock::duration>(interval, Clock::duration{1});
}

// Keeps nextTag_ and selected_. The next received byte restarts events with one due at once.
void ReaderCore::PeerGone() {
    peer_ = false;
    rxState_ = RxState::Idle;
}

} // namespace tv::sim
