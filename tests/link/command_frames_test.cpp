/*
 * Checks that the link command builders produce exact byte frames, and that PrepareTagWrite turns
 * serial, period and power text plus a numeric ID into ExchangeData that BuildTagWriteFrame(data)
 * sends. Fixed frames are compared byte for byte against literal lists. The tag-write tests go
 * through a fixture that owns the ExchangeData and a codegram template. They cover how each text
 * field converts and where it lands in the frame, how the ID is rounded and wrapped, what a
 * failing field leaves behind, and how templates beyond kMaxCodegram are clipped.
 */
#include "link/command_frames.h"

#include "platform/exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tv::link {
namespace {

using B = Bytes;

// One builder call and the bytes it must produce; name is streamed into the failure message so a
// failing row can be told apart.
struct FrameCase {
    const char* name;
    Bytes frame;
    Bytes expected;
};

TEST(LinkCommandFrames, BuildersGiveTheWireBytes) {
    // In every frame here the second byte counts the bytes after it; for example, the five-byte
    // read request carries 0x03. Numeric arguments keep only their low 16 or 8 bits, high byte
    // first: 70000 is 0x11170, so 0x11 0x70 is sent, -2 gives 0xFFFE, and 0x12C keeps 0x2C. In the
    // long form the last byte is 0x00 when the flag is true and 0x01 when it is false.
    const FrameCase cases[] = {
        {"connect probe", BuildConnectProbe(), {0x35}},
        {"reader info", BuildReaderInfoRequest(), {0x54, 0x01, 0x01}},
        {"search poll", BuildSearchPoll(), {0x54, 0x01, 0x02}},
        {"found tags", BuildFoundTagsRequest(), {0x54, 0x01, 0x33}},
        {"read tag 0", BuildReadTagRequest(0), {0x54, 0x03, 0x03, 0x00, 0x00}},
        {"read tag 70000 keeps low 16 bits", BuildReadTagRequest(70000), {0x54, 0x03, 0x03, 0x11, 0x70}},
        {"read tag 65535", BuildReadTagRequest(65535), {0x54, 0x03, 0x03, 0xFF, 0xFF}},
        {"read tag -2", BuildReadTagRequest(-2), {0x54, 0x03, 0x03, 0xFF, 0xFE}},
        {"fix time short", BuildSetFixTimeShort(10), {0x54, 0x04, 0x07, 0x5A, 0xA5, 0x0A}},
        {"fix time short, low 8 bits", BuildSetFixTimeShort(0x12C), {0x54, 0x04, 0x07, 0x5A, 0xA5, 0x2C}},
        {"fix time long, 999 on", BuildSetFixTimeLong(30, true), {0x54, 0x05, 0x07, 0x5A, 0xA5, 0x1E, 0x00}},
        {"fix time long, 999 off", BuildSetFixTimeLong(0, false), {0x54, 0x05, 0x07, 0x5A, 0xA5, 0x00, 0x01}},
    };
    // EXPECT_EQ does not stop the loop, so every row is checked even after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(c.frame, c.expected) << c.name;
}

// The frame is 0x54, a length byte and 0x04, then serial high and low, period high and low, the
// third argument as one byte, the codegram count and the codegram itself. For 0x1234, 0x10203, 7
// and an empty codegram that gives nine bytes, with the period cut to 0x0203 and 7 in the length
// byte.
TEST(LinkCommandFrames, TagWriteFrameLayout) {
    TCodegram empty;
    EXPECT_EQ(BuildTagWriteFrame(0x1234, 0x10203, 7, empty),
              (B{0x54, 0x07, 0x04, 0x12, 0x34, 0x02, 0x03, 0x07, 0x00}));

    TCodegram three;
    three.Count = 3;
    three.Bytes[0] = 0xA1;
    three.Bytes[1] = 0xB2;
    three.Bytes[2] = 0xC3;
    three.Bytes[3] = 0xEE; // past Count: must not be sent
    // Three codegram bytes make twelve in all, so the length byte is 0x0A = 12 - 2, and the count
    // byte 3 matches the bytes that follow it.
    EXPECT_EQ(BuildTagWriteFrame(1, 2, 3, three),
              (B{0x54, 0x0A, 0x04, 0x00, 0x01, 0x00, 0x02, 0x03, 0x03, 0xA1, 0xB2, 0xC3}));

    // A count past the buffer is clipped rather than read beyond it.
    TCodegram tooLong;
    // Count 200 exceeds the buffer; the builder sends kMaxCodegram bytes and writes that clipped
    // count into the length byte (plus 7) and the count byte alike.
    tooLong.Count = 200;
    const Bytes frame = BuildTagWriteFrame(0, 0, 0, tooLong);
    EXPECT_EQ(frame.size(), kMaxCodegram + 9);
    EXPECT_EQ(frame[1], kMaxCodegram + 7);
    EXPECT_EQ(frame[8], kMaxCodegram);
}

// Each test gets fresh ExchangeData and the default template. Prepare passes both to
// PrepareTagWrite, so a test can read back what was stored in data and then build the frame from
// data alone.
class LinkTagWrite : public ::testing::Test {
protected:
    ExchangeData data;
    CodegramTemplate tpl = DefaultCodegramTemplate();

    TagWriteFieldUpdates Prepare(std::string_view serial, std::string_view period,
                                 std::string_view power, double id) {
        return PrepareTagWrite(data, tpl, serial, period, power, id);
    }
};

TEST_F(LinkTagWrite, DefaultCodegramCarriesTheIdLowByteFirst) {
    data.ExchangeState = esPoll;
    // ID 4294967294 is 0xFFFFFFFE and appears in the codegram as FE FF FF FF at offset 11, lowest
    // byte first. The head holds serial 70000 cut to 0x1170, period 5, power 10 and count 18, so
    // the frame is 9 + 18 = 27 bytes with 25 in its length byte.
    const auto updates = Prepare("70000", "5", "10", 4294967294.0);
    // Power 10 is in range, so no corrected text is handed back.
    EXPECT_FALSE(updates.PowerText);
    // A successful prepare moves the exchange from polling to writing the tag.
    EXPECT_EQ(data.ExchangeState, esWriteTag);
    EXPECT_EQ(data.TagId, 4294967294u);
    const Bytes frame = BuildTagWriteFrame(data);
    ASSERT_EQ(frame.size(), 27u);
    EXPECT_EQ(frame[1], 25);
    const Bytes head(frame.begin(), frame.begin() + 9);
    EXPECT_EQ(head, (B{0x54, 25, 0x04, 0x11, 0x70, 0x00, 0x05, 0x0A, 18}));
    const Bytes codegram(frame.begin() + 9, frame.end());
    EXPECT_EQ(codegram, (B{0x13, 0x61, 0x88, 0xFF, 0x07, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                           0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
    // The template itself never receives the ID.
    EXPECT_EQ(tpl.Data[11], 0x00);
}

// The rows show which text forms are accepted and how each value lands in the frame. An empty
// serial becomes 65535, and '$10' and '0x20' are read as hex. Power above 255 is stored as 255 and
// PowerText returns '255'. Power -1 is stored as its low byte 0xFF with no rewrite. Serial 70000
// is stored whole, but the frame carries only 0x1170.
TEST_F(LinkTagWrite, FieldConversions) {
    struct Case {
        const char* serial;
        const char* period;
        const char* power;
        std::int32_t tagSerial;
        std::int32_t tagPeriod;
        std::uint8_t tagPower;
        bool powerRewritten;
        // Expected frame bytes 3 to 6: serial high and low, then period high and low.
        std::uint8_t sh, sl, ph, pl;
    };
    const Case cases[] = {
        {"", "10", "255", 65535, 10, 255, false, 0xFF, 0xFF, 0x00, 0x0A},
        {"70000", "70000", "300", 70000, 70000, 255, true, 0x11, 0x70, 0x11, 0x70},
        {"  12", "$10", "0x20", 12, 16, 0x20, false, 0x00, 0x0C, 0x00, 0x10},
        {"-1", "-2", "-1", -1, -2, 0xFF, false, 0xFF, 0xFF, 0xFF, 0xFE},
        {"0", "0", "256", 0, 0, 255, true, 0x00, 0x00, 0x00, 0x00},
        {"1", "1", "2147483647", 1, 1, 255, true, 0x00, 0x01, 0x00, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + "/" + c.period + "/" + c.power);
        // data is not reset between rows; each successful prepare overwrites serial, period and
        // power.
        const auto updates = Prepare(c.serial, c.period, c.power, 1);
        EXPECT_EQ(data.TagSerial, c.tagSerial);
        EXPECT_EQ(data.TagPeriod, c.tagPeriod);
        EXPECT_EQ(data.TagPower, c.tagPower);
        EXPECT_EQ(updates.PowerText.has_value(), c.powerRewritten);
        if (updates.PowerText) {
            EXPECT_EQ(*updates.PowerText, "255");
        }
        const Bytes frame = BuildTagWriteFrame(data);
        // Frame bytes 3 to 7: the two 16-bit fields high byte first, then the power byte.
        EXPECT_EQ((B{frame[3], frame[4], frame[5], frame[6], frame[7]}),
                  (B{c.sh, c.sl, c.ph, c.pl, c.tagPower}));
    }
}

// The 65535 stored for an empty serial is also what a later read request sends, as FF FF.
TEST_F(LinkTagWrite, EmptySerialAlsoAddressesLaterReads) {
    Prepare("", "1", "1", 1);
    EXPECT_EQ(BuildReadTagRequest(data.TagSerial), (B{0x54, 0x03, 0x03, 0xFF, 0xFF}));
}

// Ties go to the even neighbour, so 1.5 gives 2 and so does 2.5. 2^32 wraps to 0 and NaN gives 0.
// 1e300 must give the same ID as 9.0e18 taken through a 64-bit integer and cut to 32 bits.
TEST_F(LinkTagWrite, IdIsRoundedHalfToEvenAndWrapped) {
    const std::pair<double, std::uint32_t> cases[] = {
        {1.4, 1}, {1.5, 2}, {2.5, 2}, {4294967294.0, 4294967294u}, {4294967296.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, static_cast<std::uint32_t>(static_cast<std::int64_t>(9.0e18))},
    };
    for (const auto& [value, id] : cases) {
        Prepare("1", "1", "1", value);
        EXPECT_EQ(data.TagId, id) << value;
    }
}

// Serial, period and power convert in that order, and the first bad one throws EConvertError.
// Fields already converted stay changed and later ones keep their old values. In every row the
// power, ID, codegram count and exchange state stay as they were, even when power fails after
// serial and period are stored. An empty power is refused, unlike an empty serial, and 99999999999
// is outside 32 bits.
TEST_F(LinkTagWrite, FailingFieldKeepsEarlierStepsAndTheState) {
    struct Case {
        const char* serial;
        const char* period;
        const char* power;
        const char* message;
        std::int32_t tagSerial;
        std::int32_t tagPeriod;
    };
    const Case cases[] = {
        {"12a", "5", "5", "'12a' is not a valid integer value", 111, 222},
        {"7", "x", "5", "'x' is not a valid integer value", 7, 222},
        {"7", "8", "99999999999", "'99999999999' is not a valid integer value", 7, 8},
        {"7", "8", "", "'' is not a valid integer value", 7, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Known values before each row let the checks tell which fields the failing call touched.
        data = ExchangeData{};
        data.ExchangeState = esReadTag;
        data.TagSerial = 111;
        data.TagPeriod = 222;
        data.TagPower = 33;
        data.TagId = 44;
        data.OutCodegram.Count = 2;
        try {
            Prepare(c.serial, c.period, c.power, 99);
            // ADD_FAILURE rather than FAIL, so the checks after the try still run for this row.
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_EQ(data.TagSerial, c.tagSerial);
        EXPECT_EQ(data.TagPeriod, c.tagPeriod);
        EXPECT_EQ(data.TagPower, 33);
        EXPECT_EQ(data.TagId, 44u);
        EXPECT_EQ(data.OutCodegram.Count, 2);
        EXPECT_EQ(data.ExchangeState, esReadTag);
    }
}

// The template size is clipped to kMaxCodegram, and ID bytes are written only where they fall
// below the clipped size. Size 18 with ID position 16 takes two ID bytes, at 16 and 17. Size 200
// sends kMaxCodegram bytes, so position 58 keeps two. Position 255 takes none.
TEST_F(LinkTagWrite, TemplatesOutsideTheLimitsAreClipped) {
    struct Case {
        const char* name;
        std::uint8_t size;
        std::uint8_t idPos;
        std::size_t sentCount;
        std::size_t idBytesWritten; // how many of the four ID bytes land inside the codegram
    };
    const Case cases[] = {
        {"size 0", 0, 11, 0, 0},
        {"id at the very end", 60, 56, 60, 4},
        {"id cut by size", 18, 16, 18, 2},
        {"id just past size", 18, 18, 18, 0},
        {"size above 60", 200, 58, 60, 2},
        {"idpos 255", 60, 255, 60, 0},
        {"size 255, idpos 255", 255, 255, 60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tpl = CodegramTemplate{};
        tpl.Size = c.size;
        tpl.IDpos = c.idPos;
        // Each template byte holds 0x80 plus its index, so a byte copied from the template can be
        // told apart from an ID byte or the 0xEE fill.
        for (std::size_t i = 0; i < kMaxCodegram; ++i)
            tpl.Data[i] = static_cast<std::uint8_t>(0x80 + i);
        data = ExchangeData{};
        // 0xEE marks codegram bytes past the sent count, which must stay untouched.
        data.OutCodegram.Bytes.fill(0xEE);
        // 0x44332211 is written lowest byte first, as 11 22 33 44.
        Prepare("1", "1", "1", 0x44332211);
        ASSERT_EQ(data.OutCodegram.Count, c.sentCount);
        const std::uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
        std::size_t written = 0;
        for (std::size_t i = 0; i < c.sentCount; ++i) {
            // k is the ID byte index. For i below the ID position it wraps around as unsigned,
            // which does no harm because i >= idPos is tested first.
            const std::size_t k = i - c.idPos;
            if (i >= c.idPos && k < 4) {
                EXPECT_EQ(data.OutCodegram.Bytes[i], id[k]) << i;
                ++written;
            } else {
                EXPECT_EQ(data.OutCodegram.Bytes[i], 0x80 + i) << i;
            }
        }
        EXPECT_EQ(written, c.idBytesWritten);
        for (std::size_t i = c.sentCount; i < kMaxCodegram; ++i)
            EXPECT_EQ(data.OutCodegram.Bytes[i], 0xEE) << "written past the count at " << i;
        const Bytes frame = BuildTagWriteFrame(data);
        EXPECT_EQ(frame.size(), c.sentCount + 9);
        // TemplateHoldsId needs all four ID bytes in place and a size that needs no clipping; of
        // these rows only 'id at the very end' gives true.
        EXPECT_EQ(TemplateHoldsId(tpl), c.idBytesWritten == 4 && c.size <= kMaxCodegram);
    }
}

} // namespace
} // namespace tv::link
