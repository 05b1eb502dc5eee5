#pragma once
// The simulated reader's protocol: bytes from the program in, report bytes out. Pure: no I/O and
// no clock of its own (the caller passes the time), so every behaviour is testable without a
// port. One thread at a time.

#include "link/exchange_data.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tv::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// One tag in radio range.
struct VirtualTag {
    std::uint16_t Serial = 0;
    std::uint32_t Id = 0;
    std::uint16_t Period = 10; // seconds
    std::uint8_t Power = 7;
    bool ConfigMode = false;   // answers polls and reads; otherwise sends tag events
    link::TVersion Firmware{2, 0, 1};
    std::int8_t Level = 0x10;  // raw level byte around which its reports vary
    std::uint8_t Spare = 0x00; // the uninterpreted byte of its configuration report
    Bytes Codegram;            // carries the ID at the reader's ID position, low byte first
};

// Fault injection on what the reader sends; all off by default.
struct Faults {
    double Garbage = 0; // chance per frame of 1..3 garbage bytes before it (never "E" or "S")
    bool Split = false; // every frame of two bytes or more goes out in two writes, 5 ms apart
    double Drop = 0;    // chance per frame that one of its bytes is lost
};

struct ReaderOptions {
    link::TVersion Version{1, 2, 5};
    std::uint8_t FixTime = 10;   // minutes
    std::uint8_t Flags = 0;      // bit 0 set: "999999999" sending off
    std::size_t TagCount = 3;
    std::vector<bool> ConfigMode = {true}; // per tag, from the first; missing entries are false
    double Rate = 2;             // tag-event reports per second, all working tags together
    std::uint8_t IdPos = 11;     // where the ID sits in a tag's codegram
    std::uint32_t Seed = 1;
    Faults Fault;
};

// Tag k (from 1): serial 1000 + k, ID 123455 + k, period 10, power 7, the factory codegram with
// the ID at IdPos (lengthened with zeros when IdPos + 4 passes its end).
std::vector<VirtualTag> MakeTags(const ReaderOptions& options);

// Bytes for one write(), to go out Delay after the previous write.
struct Chunk {
    Bytes Data;
    Clock::duration Delay{};
};

class ReaderCore {
public:
    // trace, when set, receives one line per frame: "RX 54 01 01" for every command (and the
    // probe, "RX 35"), "TX 45 06 02 ..." for every report (and "TX 53") as it is meant to go out,
    // then "# ..." lines for faults injected into that frame; "# ..." lines also note bytes and
    // commands that are ignored. Upper-case hex, one space between bytes.
    using TraceSink = std::function<void(const std::string& line)>;

    explicit ReaderCore(const ReaderOptions& options, TraceSink trace = {});

    // Takes bytes from the program; returns what the reader answers.
    std::vector<Chunk> Receive(std::span<const std::uint8_t> bytes, TimePoint now);
    // Tag events due by now. Events flow only while a peer is there: from the first byte
    // received until PeerGone(), so nothing piles up in a port that nobody reads.
    std::vector<Chunk> Tick(TimePoint now);
    // When Tick has something to send next; nothing while no peer or no event is due.
    std::optional<TimePoint> NextEventDue() const;
    // Skips the events due by now without sending them (the line is backed up).
    void SkipEvents(TimePoint now);
    // The peer hung up: stop events, forget a half-received command.
    void PeerGone();

    const std::vector<VirtualTag>& Tags() const { return tags_; }
    link::TVersion Version() const { return options_.Version; }
    std::uint8_t FixTime() const { return options_.FixTime; }
    std::uint8_t Flags() const { return options_.Flags; }

    // A half-received command is dropped when nothing more arrives for this long.
    static constexpr std::chrono::milliseconds kCommandTimeout{500};

private:
    enum class RxState { Idle, Length, Body };

    void HandleCommand(const Bytes& frame, std::vector<Chunk>& out);
    void Send(const Bytes& frame, std::vector<Chunk>& out);
    Bytes ReaderInfoReport() const;
    Bytes TagConfigReport(const VirtualTag& tag);
    Bytes FoundTagsReport() const;
    Bytes TagEventReport(const VirtualTag& tag);
    std::int8_t JitteredLevel(const VirtualTag& tag);
    VirtualTag* FindConfigTag(std::uint16_t serial);
    void Trace(const std::string& line) const;

    ReaderOptions options_;
    TraceSink trace_;
    std::vector<VirtualTag> tags_;
    std::mt19937 random_;

    RxState rxState_ = RxState::Idle;
    Bytes rxFrame_;
    std::size_t rxLength_ = 0;
    TimePoint lastRx_{};

    bool peer_ = false;
    TimePoint nextEvent_{};
    std::size_t nextTag_ = 0;
    std::optional<std::size_t> selected_; // the tag that last answered a read request
};

// "45 06 02 ..." for trace lines.
std::string HexLine(std::span<const std::uint8_t> bytes);

} // namespace tv::sim
