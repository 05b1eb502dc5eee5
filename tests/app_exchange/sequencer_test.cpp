// The exchange tick: what it sends in each state, when, and how it supervises the link.

#include "app/exchange/exchange_commands.h"
#include "link/command_frames.h"
#include "tests/app_exchange/exchange_fixture.h"

#include <gmock/gmock.h>

namespace tv::app::test {
namespace {

using namespace tv::link;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SequencerTest = ExchangeFixture;

// Default data is treated as a closed port: no frames are sent, but every tick still counts and
// repaints.
TEST_F(SequencerTest, ClosedSendsNothingButTicksAndRepaints)
{
    Ticks(8);
    EXPECT_THAT(port.writes, IsEmpty());
    EXPECT_EQ(data.TickCount, 8u);
    EXPECT_EQ(view.repaints.size(), 8u);
}

TEST_F(SequencerTest, HandshakeProbesEveryTickAndTurnsGreyAfterSixMisses)
{
    // Once the port is open, each tick sends the probe and each unanswered send raises MissCount,
    // reaching 5 after five ticks.
    PortOpened(data);
    Ticks(5);
    EXPECT_EQ(TakeWrites(), std::vector<Bytes>(5, Bytes{0x35}));
    EXPECT_EQ(data.MissCount, 5);
    // The lamp is set to listening so the sixth miss shows both the MissCount reset and the drop
    // to llNoLink.
    data.LinkLamp = llListening;
    sequencer.Tick();
    EXPECT_EQ(TakeWrites().size(), 1u);
    EXPECT_EQ(data.MissCount, 0);
    EXPECT_EQ(data.LinkLamp, llNoLink);

    // The acknowledgement moves to the information request, also sent every tick.
    Receive({0x53});
    EXPECT_EQ(data.ExchangeState, esReaderInfo);
    // In esReaderInfo the request goes out on every tick, yet MissCount stays 0 after six sends.
    Ticks(6);
    EXPECT_EQ(TakeWrites(), std::vector<Bytes>(6, Bytes{0x54, 0x01, 0x01}));
    EXPECT_EQ(data.MissCount, 0);
    EXPECT_EQ(data.LinkLamp, llNoLink);
}

TEST_F(SequencerTest, PollIsGatedToEveryFourthTick)
{
    // Only ticks 4 and 8 send a poll, so two unanswered polls leave MissCount at 2.
    data.ExchangeState = esPoll;
    for (int tick = 1; tick <= 8; ++tick) {
        sequencer.Tick();
        const bool gated = tick % 4 == 0;
        EXPECT_EQ(port.writes.size(), gated ? 1u : 0u) << "tick " << tick;
        if (gated) {
            EXPECT_EQ(TakeWrites()[0], (Bytes{0x54, 0x01, 0x02}));
        }
    }
    EXPECT_EQ(data.MissCount, 2);
}

// Silent seconds: the lamp turns to listening once MissCount passes 2, and after the sixth the
// handshake starts again with the tag labels blanked. CBoxFind cleared still counts.
TEST_F(SequencerTest, SilenceFallsBackToHandshake)
{
    for (bool search : {true, false}) {
        SCOPED_TRACE(search ? "search on" : "search off");
        // Resetting data also zeroes TickCount, so each pass counts its gates from zero; the view
        // is kept, so the labels are set again.
        data = {};
        view.search = search;
        data.ExchangeState = esPoll;
        data.LinkLamp = llTagConfig;
        view.labels[Label::LMET_ID1] = "123456 (0001E240)";
        view.labels[Label::LRF_ver] = "1.2.3";
        for (int second = 1; second <= 5; ++second) {
            TickToGate();
            EXPECT_EQ(data.ExchangeState, esPoll);
            // MissCount passes 2 on the third silent second, so seconds 1 and 2 keep llTagConfig.
            EXPECT_EQ(data.LinkLamp, second > 2 ? llListening : llTagConfig) << second;
        }
        TickToGate();
        EXPECT_EQ(data.ExchangeState, esConnect);
        EXPECT_EQ(data.MissCount, 0);
        for (Label l : {Label::LMET_ver, Label::LMET_ser1, Label::LMET_ID1, Label::LMET_ID2,
                        Label::LMET_time, Label::LMET_power, Label::LMET_level, Label::LMET_Regim})
            EXPECT_EQ(view.labels[l], "---");
        EXPECT_EQ(view.labels[Label::LRF_ver], "1.2.3"); // reader labels stay
        // With search on, each of the six gated seconds writes one frame; with it off, no frame is
        // written, yet the misses still count.
        EXPECT_EQ(TakeWrites().size(), search ? 6u : 0u);
    }
}

// The handshake's sends count: after one probe and one request the first silent poll already
// passes 2, and only four silent seconds lead back to the handshake.
TEST_F(SequencerTest, HandshakeMissesCarryIntoPolling)
{
    // The handshake runs on ticks 3 and 4, so its last tick falls on the gate at 4.
    data.TickCount = 2;
    PortOpened(data);
    sequencer.Tick();
    Receive({0x53});
    sequencer.Tick();
    Receive({0x45, 0x04, 0x01, 0x01, 0x02, 0x03});
    ASSERT_EQ(data.ExchangeState, esPoll);
    // One probe and one information request have each counted a miss before polling starts.
    ASSERT_EQ(data.MissCount, 2);
    int seconds = 0;
    while (data.ExchangeState == esPoll) {
        TickToGate();
        ++seconds;
        if (seconds == 1) {
            EXPECT_EQ(data.LinkLamp, llListening);
        }
    }
    // The 2 carried misses plus 4 silent polls make the six that end polling.
    EXPECT_EQ(seconds, 4);
}

TEST_F(SequencerTest, BlinkPhaseTogglesEveryFourthTickAndKeepsItsPhaseAcrossClose)
{
    std::vector<bool> phases;
    PortOpened(data);
    for (int i = 0; i < 6; ++i) {
        sequencer.Tick();
        phases.push_back(data.BlinkPhase);
    }
    PortClosed(data);
    PortOpened(data);
    for (int i = 0; i < 4; ++i) {
        sequencer.Tick();
        phases.push_back(data.BlinkPhase);
    }
    // TickCount runs from 1 to 10 with no reset across the close, so the phases read four true,
    // four false, then true again.
    EXPECT_THAT(phases, ElementsAre(true, true, true, true, false, false, false, false, true, true));
    EXPECT_EQ(data.TickCount, 10u);
}

TEST_F(SequencerTest, TagEventLampIsRedForOneRepaint)
{
    data.ExchangeState = esPoll;
    // A tag event makes the next repaint llTagEvent; the tick after that already shows
    // llListening.
    Receive({0x45, 0x06, 0x02, 0x40, 0xE2, 0x01, 0x00, 0x10});
    Ticks(2);
    EXPECT_THAT(view.repaints, ElementsAre(llTagEvent, llListening));
}

// One gated command: the state it sets up, reader version byte V2, the two checkboxes, the
// expected frame, memo lines and the state afterwards.
struct OneShotCase {
    const char* name;
    TExchangeState state;
    std::uint8_t readerV2;
    bool send999;
    bool log;
    Bytes frame;
    std::vector<std::string> lines;
    TExchangeState next;
};

class OneShotTest : public ExchangeFixture, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(OneShotTest, SendsOnceOnTheGatedTickWritesItsLinesAndMovesOn)
{
    const OneShotCase& c = GetParam();
    data.ReaderVersion.V2 = c.readerV2;
    view.send999 = c.send999;
    view.log = c.log;
    view.period = "0x10";
    if (c.state == esWriteTag) {
        PrepareTagWrite(data, codegram, "70000", "16", "300", 4294967294.0);
        EXPECT_EQ(data.ExchangeState, esWriteTag);
    } else if (c.state == esFoundTags) {
        RequestFoundTags(data);
    } else {
        // 12.4 goes out as byte 12 in every fix-time case. RequestFixTime chooses esSetFixTime or
        // esSetFixTime999, and the cases pair V2 = 1 with the short frame and V2 = 2 or 7 with the
        // long one.
        RequestFixTime(data, 12.4);
        EXPECT_EQ(data.ExchangeState, c.state);
    }
    // From TickCount 0, three ticks stay short of the gate, and the fourth is the first gated
    // tick.
    Ticks(3);
    EXPECT_THAT(port.writes, IsEmpty());
    EXPECT_THAT(view.memo, IsEmpty());
    sequencer.Tick();
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.writes[0], c.frame);
    EXPECT_EQ(view.memo, c.lines);
    // The log receives the same lines as the memo only when its checkbox is checked.
    EXPECT_EQ(view.LogLines(), c.log ? c.lines : std::vector<std::string>{});
    EXPECT_EQ(data.ExchangeState, c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShotTest,
    ::testing::Values(
        OneShotCase{"TagWrite", esWriteTag, 0, false, true,
                    {0x54, 25, 0x04, 0x11, 0x70, 0x00, 0x10, 0xFF, 18, 0x13, 0x61, 0x88, 0xFF,
                     0x07, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                     0x00},
                    {"Записана метка сер. номер  70000", "       ID  4294967294 (FFFFFFFE)",
                     "   период  0x10"},
                    esPoll},
        OneShotCase{"FixTimeShortForOldReader", esSetFixTime, 1, true, true,
                    {0x54, 0x04, 0x07, 0x5A, 0xA5, 12},
                    {"Записано время фиксации меток 12"}, esReaderInfo},
        OneShotCase{"FixTimeLongSending999", esSetFixTime999, 2, true, false,
                    {0x54, 0x05, 0x07, 0x5A, 0xA5, 12, 0x00},
                    {"Записано время фиксации меток 12", "Записано Отсылка 999999999: Вкл"},
                    esReaderInfo},
        OneShotCase{"FixTimeLongNot999", esSetFixTime999, 7, false, true,
                    {0x54, 0x05, 0x07, 0x5A, 0xA5, 12, 0x01},
                    {"Записано время фиксации меток 12", "Записано Отсылка 999999999: Откл"},
                    esReaderInfo},
        OneShotCase{"FoundTags", esFoundTags, 0, false, true, {0x54, 0x01, 0x33},
                    {"Запрос найденных меток"}, esPoll}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(SequencerTest, ReadRequestRepeatsEverySecondWithTheCurrentSerial)
{
    RequestReadTag(data);
    Ticks(8);
    // With TagSerial 0 the read frame carries 00 00, and it is sent on the gates at ticks 4 and 8.
    EXPECT_EQ(TakeWrites(), std::vector<Bytes>(2, Bytes{0x54, 0x03, 0x03, 0x00, 0x00}));
    PrepareTagWrite(data, codegram, "", "10", "255", 1);
    // Requesting the read again replaces the pending write, so only the read frame goes out, now
    // carrying FF FF.
    RequestReadTag(data);
    TickToGate();
    EXPECT_EQ(TakeWrites(), std::vector<Bytes>(1, Bytes{0x54, 0x03, 0x03, 0xFF, 0xFF}));
    // Another button ends the repetition.
    RequestFoundTags(data);
    Ticks(8);
    // The found-tags request goes out once, and the gate after it is back to polling.
    EXPECT_EQ(TakeWrites(), (std::vector<Bytes>{{0x54, 0x01, 0x33}, {0x54, 0x01, 0x02}}));
}

TEST_F(SequencerTest, FullMemoIsEmptiedBeforeTheTickWrites)
{
    view.memo.assign(250, "x");
    RequestFoundTags(data);
    TickToGate();
    EXPECT_EQ(view.memo.size(), 251u);
    RequestFoundTags(data);
    TickToGate();
    // The memo was kept at 250 lines but cleared at 251 before the new line went in, so the limit
    // lies between the two.
    EXPECT_THAT(view.memo, ElementsAre("Запрос найденных меток"));
}

TEST_F(SequencerTest, WriteErrorLeavesStateAndLampForTheNextTick)
{
    PrepareTagWrite(data, codegram, "5", "10", "255", 1);
    data.LinkLamp = llTagEvent;
    // After three ticks the next tick is gated, so the failing write is the gated send.
    Ticks(3);
    port.failWrites = true;
    const auto repaints = view.repaints.size();
    EXPECT_THROW(sequencer.Tick(), std::runtime_error);
    EXPECT_EQ(data.ExchangeState, esWriteTag);
    // A failed write skips the repaint and the memo, and the next gated tick sends the same
    // command again.
    EXPECT_EQ(view.repaints.size(), repaints);
    EXPECT_THAT(view.memo, IsEmpty());
    port.failWrites = false;
    TickToGate();
    EXPECT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(view.memo.size(), 3u);
}

// A log that cannot be written reaches the user, but the command already sent is not sent again.
TEST_F(SequencerTest, FailingLogDoesNotRepeatTheCommand)
{
    view.log = true;
    view.onLogWrite = [] { throw std::runtime_error("I/O error 103"); };
    RequestFoundTags(data);
    Ticks(3);
    EXPECT_THROW(sequencer.Tick(), std::runtime_error);
    // The state has already moved to esPoll when the log throws, so the next gate sends a poll
    // rather than the command.
    EXPECT_EQ(data.ExchangeState, esPoll);
    view.onLogWrite = nullptr;
    TickToGate();
    EXPECT_EQ(TakeWrites(), (std::vector<Bytes>{{0x54, 0x01, 0x33}, {0x54, 0x01, 0x02}}));
}

// With tags in range, reports arrive between any two ticks. A report that is not the answer a
// pending command waits for leaves it alone: the command goes out at its gated tick.
TEST_F(SequencerTest, ReportsBeforeTheGatedTickLeaveAPendingCommandAlone)
{
    const Bytes tagEvent = {0x45, 0x06, 0x02, 0x40, 0xE2, 0x01, 0x00, 0x10};
    const Bytes readerInfo = {0x45, 0x06, 0x01, 0x01, 0x02, 0x05, 0x0A, 0x00};
    const struct {
        const char* name;
        void (*request)(ExchangeData&, const CodegramTemplate&);
        TExchangeState stateAfter;
        const char* firstLine; // the first confirmation line, "" for none
    } commands[] = {
        {"tag write", [](ExchangeData& d, const CodegramTemplate& c) { PrepareTagWrite(d, c, "5", "10", "255", 7); },
         esPoll, "Записана метка сер. номер  5"},
        {"found tags", [](ExchangeData& d, const CodegramTemplate&) { RequestFoundTags(d); }, esPoll,
         "Запрос найденных меток"},
        {"read tag", [](ExchangeData& d, const CodegramTemplate&) { d.TagSerial = 0x0102; RequestReadTag(d); },
         esReadTag, ""},
        {"fixation time", [](ExchangeData& d, const CodegramTemplate&) { RequestFixTime(d, 3); }, esReaderInfo,
         "Записано время фиксации меток 3"},
    };
    for (const auto& command : commands) {
        for (const Bytes* report : {&tagEvent, &readerInfo}) {
            SCOPED_TRACE(std::string(command.name) + (report == &tagEvent ? ", tag event" : ", reader information"));
            data.ExchangeState = esPoll;
            // The information report changes the reader version, so it is reset each pass to keep
            // the short fix-time frame.
            data.ReaderVersion = {};
            command.request(data, codegram);
            const TExchangeState pending = data.ExchangeState;
            Bytes expected = pending == esWriteTag    ? BuildTagWriteFrame(data)
                             : pending == esFoundTags ? Bytes{0x54, 0x01, 0x33}
                             : pending == esReadTag   ? Bytes{0x54, 0x03, 0x03, 0x01, 0x02}
                                                      : Bytes{0x54, 0x04, 0x07, 0x5A, 0xA5, 0x03};
            // Whatever TickCount the last pass left, this keeps the gated tick ahead: if TickCount
            // % 4 is 3, the next tick is gated and none runs.
            Ticks(data.TickCount % 4 == 3 ? 0 : 1); // at least one tick before the gate: room for reports
            Receive(*report);
            // Each report arrives twice so that a repeated report is also shown to leave the
            // pending state alone.
            Receive(*report);
            EXPECT_EQ(data.ExchangeState, pending);
            view.memo.clear();
            // Frames written before the gate are discarded so that only the gated send is
            // compared.
            TakeWrites();
            TickToGate();
            EXPECT_EQ(TakeWrites(), std::vector<Bytes>(1, expected));
            if (*command.firstLine)
                EXPECT_THAT(view.memo, ::testing::Contains(std::string(command.firstLine)));
            else
                EXPECT_THAT(view.memo, IsEmpty());
            EXPECT_EQ(data.ExchangeState, command.stateAfter);
        }
    }
}

TEST_F(SequencerTest, ClosingAndReopeningRestartsTheHandshakeWithTheOldMissCount)
{
    data.ExchangeState = esPoll;
    data.LinkLamp = llListening;
    TickToGate();
    TickToGate();
    RequestFixTime(data, 5);
    PortClosed(data);
    EXPECT_EQ(data.LinkLamp, llNoLink);
    // Nothing is sent during the four closed ticks, although a fix-time command was pending.
    Ticks(4);
    EXPECT_EQ(TakeWrites().size(), 2u); // only the two polls before the close
    PortOpened(data);
    EXPECT_EQ(data.MissCount, 2);
    sequencer.Tick();
    EXPECT_EQ(TakeWrites(), std::vector<Bytes>(1, Bytes{0x35}));
    // Closing keeps MissCount at 2, and the first probe after reopening raises it to 3.
    EXPECT_EQ(data.MissCount, 3);
}

} // namespace
} // namespace tv::app::test
