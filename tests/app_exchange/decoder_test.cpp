// The receive handler: framing, the handshake byte, each report's effect on the window and the
// exchange, and the states in which bytes are dropped.

#include "tests/app_exchange/exchange_fixture.h"

#include <gmock/gmock.h>

namespace tv::app::test {
namespace {

using namespace tv::link;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using DecoderTest = ExchangeFixture;

const Bytes kTagEvent = {0x45, 0x06, 0x02, 0x40, 0xE2, 0x01, 0x00, 0x10};

TEST_F(DecoderTest, TagEventFillsLabelsLinesAndLog)
{
    data.ExchangeState = esPoll;
    data.MissCount = 4;
    view.log = true;
    view.labels[Label::LMET_ID2] = "kept";
    Receive(kTagEvent);
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(data.LinkLamp, llTagEvent);
    EXPECT_EQ(data.MissCount, 0);
    EXPECT_EQ(view.labels[Label::LMET_ID1], "123456 (0001E240)");
    EXPECT_EQ(view.labels[Label::LMET_level], "-60 дБм");
    EXPECT_EQ(view.labels[Label::LMET_Regim], "Работа");
    for (Label l : {Label::LMET_ver, Label::LMET_ser1, Label::LMET_time, Label::LMET_power})
        EXPECT_EQ(view.labels[l], "---");
    EXPECT_EQ(view.labels[Label::LMET_ID2], "kept");
    EXPECT_THAT(view.memo, ElementsAre("Сработала метка ID 123456 (0001E240)",
                                       "    Время 14:05:09.5 Уровень -60 дБм"));
    EXPECT_THAT(view.LogLines(), ElementsAre("Сработала метка ID 123456 (0001E240)"
                                             "    Время 14:05:09.5 Уровень -60 дБм"));
}

// Tag events come unasked, also right after the acknowledgement: they are shown, but the reader's
// information is still asked for, so that its version chooses the fixation-time command.
TEST_F(DecoderTest, TagEventDuringTheInformationRequestKeepsAsking)
{
    data.ExchangeState = esReaderInfo;
    Receive(kTagEvent);
    EXPECT_EQ(data.ExchangeState, esReaderInfo);
    EXPECT_EQ(view.memo.size(), 2u);
    Receive({0x45, 0x06, 0x01, 0x01, 0x02, 0x05, 0x0A, 0x00});
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(data.ReaderVersion, (TVersion{1, 2, 5}));
}

// Framing does not depend on how the bytes are cut into receive events.
TEST_F(DecoderTest, FrameSplitOverReceiveEventsGivesTheSameResult)
{
    for (std::size_t cut = 1; cut < kTagEvent.size(); ++cut) {
        SCOPED_TRACE(cut);
        view.memo.clear();
        data.ExchangeState = esPoll;
        Receive(Bytes(kTagEvent.begin(), kTagEvent.begin() + static_cast<long>(cut)));
        EXPECT_THAT(view.memo, IsEmpty());
        Receive(Bytes(kTagEvent.begin() + static_cast<long>(cut), kTagEvent.end()));
        EXPECT_EQ(view.memo.size(), 2u);
        EXPECT_EQ(view.labels[Label::LMET_ID1], "123456 (0001E240)");
    }
}

struct FoundTagsCase {
    const char* name;
    Bytes frame;
    std::vector<std::string> lines;
};

class FoundTagsTest : public ExchangeFixture, public ::testing::WithParamInterface<FoundTagsCase> {};

TEST_P(FoundTagsTest, ListsWholeIdsOnly)
{
    const FoundTagsCase& c = GetParam();
    data.ExchangeState = esPoll;
    data.MissCount = 3;
    view.log = true;
    Receive(c.frame);
    EXPECT_EQ(view.memo, c.lines);
    EXPECT_EQ(view.LogLines(), c.lines);
    EXPECT_EQ(data.MissCount, 0);
    EXPECT_EQ(data.ExchangeState, esPoll);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, FoundTagsTest,
    ::testing::Values(
        FoundTagsCase{"None", {0x45, 0x01, 0x33}, {"Найдены метки с ID:", " НЕТ"}},
        FoundTagsCase{"One", {0x45, 0x05, 0x33, 0x40, 0xE2, 0x01, 0x00},
                      {"Найдены метки с ID:", "  0001E240"}},
        FoundTagsCase{"Two",
                      {0x45, 0x09, 0x33, 0x40, 0xE2, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF},
                      {"Найдены метки с ID:", "  0001E240", "  FFFFFFFE"}},
        // A group cut short would be read from an older report's bytes: it is left out.
        FoundTagsCase{"IncompleteGroupDropped",
                      {0x45, 0x07, 0x33, 0x40, 0xE2, 0x01, 0x00, 0x11, 0x22},
                      {"Найдены метки с ID:", "  0001E240"}},
        FoundTagsCase{"OnlyAnIncompleteGroup", {0x45, 0x03, 0x33, 0x11, 0x22},
                      {"Найдены метки с ID:", " НЕТ"}}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

struct ReaderInfoCase {
    const char* name;
    Bytes frame;
    const char* version;
    const char* fixTime;
    const char* l999;
    TVersion readerVersion;
    bool send999Enabled;
};

class ReaderInfoTest : public ExchangeFixture, public ::testing::WithParamInterface<ReaderInfoCase> {};

TEST_P(ReaderInfoTest, ShowsVersionAndSettings)
{
    const ReaderInfoCase& c = GetParam();
    data.ExchangeState = esReaderInfo;
    data.ReaderVersion = {9, 9, 9};
    data.MissCount = 4;
    data.LinkLamp = llNoLink;
    view.send999 = true;
    Receive(c.frame);
    EXPECT_EQ(view.labels[Label::LRF_ver], c.version);
    EXPECT_EQ(view.labels[Label::LSchit_Time], c.fixTime);
    EXPECT_EQ(view.labels[Label::L999], c.l999);
    EXPECT_EQ(data.ReaderVersion, c.readerVersion);
    EXPECT_EQ(view.send999Enabled, c.send999Enabled);
    // Enabling keeps the check mark; disabling clears it.
    EXPECT_EQ(view.send999, c.send999Enabled);
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(data.MissCount, 4);
    EXPECT_EQ(data.LinkLamp, llNoLink);
    EXPECT_THAT(view.memo, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReaderInfoTest,
    ::testing::Values(
        // Without a fixation time the version is shown but forgotten, so the short form follows;
        // CBox999 is left alone.
        ReaderInfoCase{"NoFixTime", {0x45, 0x04, 0x01, 0x01, 0x02, 0x03}, "1.2.3", "---", "---",
                       {0, 0, 0}, true},
        ReaderInfoCase{"NewReaderOptionOff",
                       {0x45, 0x06, 0x01, 0x01, 0x02, 0x03, 0x0A, 0x01}, "1.2.3", "10", "Откл",
                       {1, 2, 3}, true},
        ReaderInfoCase{"NewReaderOptionOn",
                       {0x45, 0x06, 0x01, 0x01, 0x02, 0x03, 0x0A, 0x00}, "1.2.3", "10", "Вкл",
                       {1, 2, 3}, true},
        ReaderInfoCase{"OldReader", {0x45, 0x06, 0x01, 0x01, 0x01, 0x03, 0x0A, 0x00}, "1.1.3",
                       "10", "---", {1, 1, 3}, false},
        // A new reader whose report stops before the flags byte: the option is unknown.
        ReaderInfoCase{"NewReaderWithoutFlags", {0x45, 0x05, 0x01, 0x02, 0x05, 0x00, 0x1E},
                       "2.5.0", "30", "---", {2, 5, 0}, true}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

Bytes TagConfig(std::uint16_t serial, std::uint16_t period, std::uint8_t power, Bytes id)
{
    Bytes f = {0x45, 0, 0x03, 1, 4, 7, static_cast<std::uint8_t>(serial >> 8),
               static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(period >> 8),
               static_cast<std::uint8_t>(period), power, 0xF0, 0x00};
    // The tag's codegram from payload offset 11, with the ID at IDpos 11.
    const Bytes codegram = {0x13, 0x61, 0x88, 0xFF, 0x07, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    f.insert(f.end(), codegram.begin(), codegram.end());
    f.insert(f.end(), id.begin(), id.end());
    f[1] = static_cast<std::uint8_t>(f.size() - 2);
    return f;
}

TEST_F(DecoderTest, TagConfigAnswersReadAndFillsTheFields)
{
    data.ExchangeState = esReadTag;
    data.MissCount = 3;
    Receive(TagConfig(4660, 30, 200, {0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(data.LinkLamp, llTagConfig);
    EXPECT_EQ(data.MissCount, 0);
    EXPECT_EQ(data.TagPeriod, 30);
    EXPECT_EQ(data.TagPower, 200);
    EXPECT_EQ(data.TagId, 4294967294u);
    EXPECT_EQ(data.TagSerial, 4660);
    EXPECT_EQ(view.periodText, "30");
    EXPECT_EQ(view.powerText, "200");
    EXPECT_EQ(view.newId, 4294967294u);
    EXPECT_EQ(view.serialText, "4660");
    EXPECT_EQ(view.labels[Label::LMET_ver], "1.4.7");
    EXPECT_EQ(view.labels[Label::LMET_ser1], "4660");
    EXPECT_EQ(view.labels[Label::LMET_ID1], "4294967294 (FFFFFFFE)");
    EXPECT_EQ(view.labels[Label::LMET_ID2], "4294967294 (FFFFFFFE)");
    EXPECT_EQ(view.labels[Label::LMET_time], "30");
    EXPECT_EQ(view.labels[Label::LMET_power], "200");
    EXPECT_EQ(view.labels[Label::LMET_level], "-92 дБм");
    EXPECT_EQ(view.labels[Label::LMET_Regim], "Конфигурирование");
    EXPECT_THAT(view.memo, IsEmpty());
}

TEST_F(DecoderTest, TagConfigOutsideReadChangesOnlyLabelsAndTheAutoSerial)
{
    for (bool autoSerial : {true, false}) {
        SCOPED_TRACE(autoSerial);
        data.ExchangeState = esPoll;
        data.TagSerial = 77;
        view.autoSerial = autoSerial;
        view.serialText = "77";
        Receive(TagConfig(4660, 30, 200, {0x40, 0xE2, 0x01, 0x00}));
        EXPECT_EQ(data.ExchangeState, esPoll);
        EXPECT_EQ(data.TagSerial, autoSerial ? 4660 : 77);
        EXPECT_EQ(view.serialText, autoSerial ? "4660" : "77");
        EXPECT_EQ(view.periodText, "");
        EXPECT_EQ(view.newId, 1u);
        EXPECT_EQ(data.TagPeriod, 0);
        EXPECT_EQ(view.labels[Label::LMET_ID2], "123456 (0001E240)");
    }
}

// A report that stops inside the ID must not take older bytes for it.
TEST_F(DecoderTest, TagConfigWithoutTheWholeIdLeavesTheIdAlone)
{
    data.ExchangeState = esPoll;
    Receive(TagConfig(1, 2, 3, {0x11, 0x22, 0x33, 0x44}));
    data.ExchangeState = esReadTag;
    Receive(TagConfig(5, 6, 7, {0x55, 0x66}));
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(view.labels[Label::LMET_ID1], "---");
    EXPECT_EQ(view.labels[Label::LMET_ID2], "---");
    EXPECT_EQ(view.newId, 1u);
    EXPECT_EQ(data.TagId, 0u);
    EXPECT_EQ(view.periodText, "6");
}

TEST_F(DecoderTest, HandshakeAckResetsTheParser)
{
    data.ExchangeState = esPoll;
    Receive({0x45, 0x09}); // a frame that never finishes
    data.ExchangeState = esConnect;
    // The first "E" is ignored, "S" moves on and resets; the second "E" starts a frame.
    Receive({0x45, 0x53, 0x45, 0x04, 0x01, 0x01, 0x02, 0x03});
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(view.labels[Label::LRF_ver], "1.2.3");
}

TEST_F(DecoderTest, BytesAreDroppedWhileTheParserIsNotListening)
{
    for (TExchangeState state : {esClosed, esSetFixTime, esSetFixTime999}) {
        SCOPED_TRACE(state);
        data.ExchangeState = esPoll;
        Receive({0x45, 0x06, 0x02, 0x40}); // first half of a frame
        data.ExchangeState = state;
        Receive(kTagEvent);
        EXPECT_EQ(data.ExchangeState, state);
        EXPECT_THAT(view.memo, IsEmpty());
        EXPECT_EQ(parser.State, RxState::rsPayload);
        EXPECT_EQ(parser.RxCount, 2);
        // The cut frame goes on with the bytes that come later.
        data.ExchangeState = esPoll;
        Receive({0xE2, 0x01, 0x00, 0x10});
        EXPECT_EQ(view.labels[Label::LMET_ID1], "123456 (0001E240)");
        view.memo.clear();
        view.labels.clear();
    }
}

// Each byte is taken under the state the bytes before it left.
TEST_F(DecoderTest, OneReadSpanningTheWholeHandshake)
{
    data.ExchangeState = esConnect;
    Bytes all = {0x53, 0x45, 0x04, 0x01, 0x01, 0x02, 0x03};
    all.insert(all.end(), kTagEvent.begin(), kTagEvent.end());
    Receive(all);
    EXPECT_EQ(data.ExchangeState, esPoll);
    EXPECT_EQ(view.memo.size(), 2u);
}

TEST_F(DecoderTest, FramingEdgeCases)
{
    data.ExchangeState = esPoll;
    // LEN 0 takes one payload byte; an unknown type is ignored without a trace.
    Receive({0x45, 0x00, 0x07, 0x45, 0x03, 0x07, 0x01, 0x02});
    EXPECT_THAT(view.memo, IsEmpty());
    EXPECT_TRUE(view.labels.empty());
    EXPECT_EQ(parser.State, RxState::rsWaitStart);
    // Noise between frames is skipped; "E" inside a payload is data.
    Receive({0x00, 0xFF, 0x45, 0x06, 0x02, 0x45, 0x45, 0x00, 0x00, 0x00});
    EXPECT_EQ(view.labels[Label::LMET_ID1], "17733 (00004545)");
    // A lost payload byte makes the next frame's start the last payload byte; framing
    // recovers at the "E" after that frame.
    view.memo.clear();
    Receive({0x45, 0x06, 0x02, 0x40, 0xE2, 0x01, 0x10});
    EXPECT_THAT(view.memo, IsEmpty());
    Receive(kTagEvent);
    EXPECT_EQ(view.labels[Label::LMET_ID1], "268558912 (1001E240)");
    EXPECT_EQ(view.labels[Label::LMET_level], "-7 дБм");
    Receive(kTagEvent);
    EXPECT_EQ(view.memo.size(), 4u);
    EXPECT_EQ(view.labels[Label::LMET_ID1], "123456 (0001E240)");
}

TEST_F(DecoderTest, ReadsAtMostTheInputBufferPerEvent)
{
    data.ExchangeState = esPoll;
    decoder.OnRxChar(0);
    EXPECT_EQ(port.lastReadRequest, 0u);
    Bytes many;
    for (int i = 0; i < 200; ++i)
        many.insert(many.end(), kTagEvent.begin(), kTagEvent.end()); // 1600 bytes
    port.input.assign(many.begin(), many.end());
    decoder.OnRxChar(1600);
    EXPECT_EQ(port.lastReadRequest, 1024u);
    EXPECT_EQ(view.memo.size(), 2u * 128);
    decoder.OnRxChar(576);
    EXPECT_EQ(view.memo.size(), 2u * 200);
}

} // namespace
} // namespace tv::app::test
