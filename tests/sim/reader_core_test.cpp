/*
 * Drives ReaderCore with command frames built by the link helpers. The chunks it answers with are
 * joined into one byte stream, framed again the way the receiver frames them, and parsed back into
 * typed reports. The fixture builds the core with pacing off and collects its trace lines. It also
 * keeps a fake clock that each Send moves forward, so the command time-out and event pacing are
 * checked without real waiting.
 */
#include "sim/reader_core.h"

#include "link/command_frames.h"
#include "link/reports.h"

#include <gtest/gtest.h>

namespace tv::sim {
namespace {

using namespace std::chrono_literals;

const TimePoint t0{};

// Everything the reader sent, as one byte stream.
Bytes Joined(const std::vector<Chunk>& chunks) {
    // Only the bytes count here: each chunk's Data is appended in order and its Delay is ignored.
    Bytes all;
    for (const auto& c : chunks)
        all.insert(all.end(), c.Data.begin(), c.Data.end());
    return all;
}

// The receiver's framing: skip to "E", take LEN, then max(LEN, 1) payload bytes.
std::vector<Bytes> Payloads(const Bytes& stream) {
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i < stream.size()) {
        if (stream[i++] != link::kReportStart)
            continue;
        if (i >= stream.size())
            break;
        const std::size_t len = std::max<std::size_t>(stream[i++], 1);
        if (i + len > stream.size())
            break;
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                         stream.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    return out;
}

template <class R>
std::vector<R> ReportsOf(const std::vector<Chunk>& chunks, std::uint8_t idPos = 11) {
    std::vector<R> out;
    for (const Bytes& p : Payloads(Joined(chunks))) {
        // The payload length is passed as LEN, so each payload is parsed as a whole frame. Reports
        // of any other variant are discarded.
        const link::Report r = link::ParseReport(p, static_cast<std::uint8_t>(p.size()), idPos);
        if (std::holds_alternative<R>(r))
            out.push_back(std::get<R>(r));
    }
    return out;
}

class SimCore : public ::testing::Test {
protected:
    ReaderOptions options;
    std::vector<std::string> trace;
    std::unique_ptr<ReaderCore> core;
    TimePoint now = t0;

    // Start overwrites Rate with 0 on every call, so cores built here never emit paced tag events.
    // The pacing test builds its own core for that. Calling Start again rebuilds the core from the
    // changed options, but the trace keeps the earlier lines.
    void Start() {
        options.Rate = 0;
        core = std::make_unique<ReaderCore>(options, [this](const std::string& l) { trace.push_back(l); });
    }
    std::vector<Chunk> Send(const Bytes& bytes) {
        // Consecutive sends are 10 ms apart. That gap is close enough for a command split over two
        // sends to be joined, as the split-command test shows.
        now += 10ms;
        return core->Receive(bytes, now);
    }
};

TEST_F(SimCore, HandshakeAnswersSAndIgnoresStrayBytes) {
    Start();
    EXPECT_EQ(Joined(Send({0x00, 0x35, 0x99})), (Bytes{0x53}));
    EXPECT_EQ(trace, (std::vector<std::string>{"# stray byte 00", "RX 35", "TX 53", "# stray byte 99"}));
}

TEST_F(SimCore, ReaderInformationFollowsVersionAndFixationCommands) {
    struct Case {
        link::TVersion version;
        Bytes expected;
    };
    // With version 1.2.5 the reply has LEN 6 and ends with an extra flag byte. With 1.1.5 it has
    // LEN 5 and no flag byte. The 10 before it is the fix time under default options.
    const Case cases[] = {
        {{1, 2, 5}, {0x45, 0x06, 0x01, 1, 2, 5, 10, 0x00}},
        {{1, 1, 5}, {0x45, 0x05, 0x01, 1, 1, 5, 10}},
    };
    for (const auto& c : cases) {
        options.Version = c.version;
        Start();
        EXPECT_EQ(Joined(Send(link::BuildReaderInfoRequest())), c.expected);
    }

    options.Version = {1, 2, 5};
    Start();
    EXPECT_TRUE(Send(link::BuildSetFixTimeShort(25)).empty());
    EXPECT_EQ(core->FixTime(), 25);
    EXPECT_TRUE(Send(link::BuildSetFixTimeLong(7, false)).empty());
    EXPECT_EQ(Joined(Send(link::BuildReaderInfoRequest())), (Bytes{0x45, 0x06, 0x01, 1, 2, 5, 7, 0x01}));
    Send(link::BuildSetFixTimeLong(8, true));
    EXPECT_EQ(core->Flags(), 0x00);
    // Without the write guard the command changes nothing.
    Send({0x54, 0x04, 0x07, 0x00, 0x00, 0x1E});
    EXPECT_EQ(core->FixTime(), 8);
}

TEST_F(SimCore, TagsInConfigurationModeAnswerPollsAndReads) {
    options.TagCount = 3;
    options.ConfigMode = {true, false, true};
    options.IdPos = 20; // past the factory codegram: the tags' codegrams grow to hold the ID
    Start();
    // Only tags in configuration mode answer the poll. Serials follow the tag index from 1001, so
    // the working second tag is missing here.
    const auto polled = ReportsOf<link::TagConfigReport>(Send(link::BuildSearchPoll()), 20);
    ASSERT_EQ(polled.size(), 2u);
    EXPECT_EQ(polled[0].Serial, 1001);
    EXPECT_EQ(polled[1].Serial, 1003);
    ASSERT_TRUE(polled[1].Id);
    EXPECT_EQ(*polled[1].Id, 123458u);
    EXPECT_EQ(polled[1].Firmware, (link::TVersion{2, 0, 1}));

    const auto read = ReportsOf<link::TagConfigReport>(Send(link::BuildReadTagRequest(1003)), 20);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Serial, 1003);
    // A working tag and an unknown serial stay silent.
    EXPECT_TRUE(Send(link::BuildReadTagRequest(1002)).empty());
    EXPECT_TRUE(Send(link::BuildReadTagRequest(4242)).empty());
}

TEST_F(SimCore, TagWriteShowsInALaterRead) {
    options.TagCount = 2;
    options.ConfigMode = {true, true};
    Start();
    link::ExchangeData data;
    link::PrepareTagWrite(data, link::DefaultCodegramTemplate(), "1002", "60", "300", 4294967294.0);
    EXPECT_TRUE(Send(link::BuildTagWriteFrame(data)).empty());

    const auto read = ReportsOf<link::TagConfigReport>(Send(link::BuildReadTagRequest(1002)));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Period, 60);
    // The power written was "300" and it reads back as 255.
    EXPECT_EQ(read[0].Power, 255);
    EXPECT_EQ(read[0].Id, 4294967294u);
    EXPECT_EQ(core->Tags()[0].Id, 123456u) << "the other tag is untouched";

    // A new serial goes to the tag last read.
    link::PrepareTagWrite(data, link::DefaultCodegramTemplate(), "7", "5", "1", 99);
    Send(link::BuildTagWriteFrame(data));
    EXPECT_EQ(core->Tags()[1].Serial, 7);
    EXPECT_EQ(core->Tags()[1].Id, 99u);
    const auto found = ReportsOf<link::FoundTagsReport>(Send(link::BuildFoundTagsRequest()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Ids, (std::vector<std::uint32_t>{123456, 99}));
}

TEST_F(SimCore, TagWriteWithNoTagAddressedIsIgnored) {
    options.TagCount = 2;
    options.ConfigMode = {true, true};
    Start();
    link::ExchangeData data;
    link::PrepareTagWrite(data, link::DefaultCodegramTemplate(), "", "60", "3", 5);
    Send(link::BuildTagWriteFrame(data));
    EXPECT_EQ(core->Tags()[0].Serial, 1001);
    EXPECT_EQ(core->Tags()[1].Serial, 1002);
    // The empty serial is traced as 65535, and no tag has that serial.
    EXPECT_EQ(trace.back(), "# tag write ignored: no tag addressed by serial 65535");
}

TEST_F(SimCore, FoundTagsListsAtMostWhatOneReportHolds) {
    options.TagCount = 70;
    Start();
    const auto found = ReportsOf<link::FoundTagsReport>(Send(link::BuildFoundTagsRequest()));
    ASSERT_EQ(found.size(), 1u);
    // With 70 tags a single report lists 63 IDs, and the rest are left out rather than sent in a
    // second report.
    EXPECT_EQ(found[0].Ids.size(), 63u);
    EXPECT_EQ(found[0].IncompleteBytes, 0u);
}

TEST_F(SimCore, CommandsSplitAcrossReadsAndStaleHalvesDropped) {
    Start();
    EXPECT_TRUE(Send({0x54, 0x01}).empty());
    // The two halves are joined into one command, which is answered with 8 bytes.
    EXPECT_EQ(Joined(Send({0x01})).size(), 8u);
    // Half a command, then silence beyond the time-out: the next bytes start afresh.
    Send({0x54, 0x03, 0x03});
    // This gap plus the 10 ms added by Send is longer than the time-out, so the pending half is
    // dropped. 0x35 then gets the handshake answer.
    now += ReaderCore::kCommandTimeout;
    EXPECT_EQ(Joined(Send({0x35})), (Bytes{0x53}));
}

TEST_F(SimCore, TagEventsArePacedRoundRobinAndOnlyWithAPeer) {
    options.TagCount = 3;
    options.ConfigMode = {false, true, false};
    Start();
    ReaderOptions o = options;
    o.Rate = 10;
    ReaderCore paced(o);
    EXPECT_FALSE(paced.NextEventDue());
    EXPECT_TRUE(paced.Tick(t0 + 5s).empty()) << "nobody has spoken yet";

    TimePoint at = t0 + 10s;
    paced.Receive(link::BuildSearchPoll(), at);
    std::vector<Chunk> all;
    // Ticks come every 7 ms for one second at rate 10, which gives exactly 10 events. They
    // alternate between the two working tags, the first and the third, and the tags in
    // configuration mode are skipped.
    for (int ms = 0; ms < 1000; ms += 7) {
        auto c = paced.Tick(at + std::chrono::milliseconds(ms));
        all.insert(all.end(), c.begin(), c.end());
    }
    const auto events = ReportsOf<link::TagEventReport>(all);
    ASSERT_EQ(events.size(), 10u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].Id, i % 2 == 0 ? 123456u : 123458u);
        EXPECT_NEAR(events[i].Level, i % 2 == 0 ? 0x10 : 0x08, 2);
    }
    // A stall does not turn into a burst.
    EXPECT_LE(ReportsOf<link::TagEventReport>(paced.Tick(at + 60s)).size(), 1u);
    paced.PeerGone();
    EXPECT_FALSE(paced.NextEventDue());
    EXPECT_TRUE(paced.Tick(at + 70s).empty());
}

TEST_F(SimCore, FaultsLeaveFramesRecoverableOrVisiblyBroken) {
    options.TagCount = 1;
    options.ConfigMode = {true};
    options.Fault.Garbage = 1;
    options.Fault.Split = true;
    Start();
    for (int i = 0; i < 50; ++i) {
        const auto chunks = Send(link::BuildReadTagRequest(1001));
        // With Split on, each reply comes as two chunks, and the second waits 5 ms.
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[1].Delay, 5ms);
        const Bytes all = Joined(chunks);
        // Garbage never holds a byte that the program would take for a frame start or an ack.
        const std::size_t frameAt = all.size() - 31; // 45 LEN, 11 fixed bytes, 18 codegram bytes
        for (std::size_t k = 0; k < frameAt; ++k)
            EXPECT_TRUE(all[k] != 0x45 && all[k] != 0x53);
        EXPECT_EQ(ReportsOf<link::TagConfigReport>(chunks).size(), 1u);
    }

    options.Fault = {};
    options.Fault.Drop = 1;
    Start();
    const auto chunks = Send(link::BuildReaderInfoRequest());
    // The trace shows the full 8-byte reply as sent, but one byte was dropped, so only 7 reach the
    // stream. The drop is then noted on the last trace line.
    EXPECT_EQ(Joined(chunks).size(), 7u);
    EXPECT_EQ(trace[trace.size() - 2], "TX 45 06 01 01 02 05 0A 00");
    EXPECT_EQ(trace.back().rfind("# dropped byte ", 0), 0u);
}

} // namespace
} // namespace tv::sim
