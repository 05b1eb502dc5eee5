/*
 * Checks ParseReport, which takes the payload bytes, the received length and an ID position, and
 * returns a Report variant. The variant holds reader information, a tag event, a found-tags list
 * or a tag configuration, or monostate for an unknown type or a payload too short to use. The
 * Buffer helper imitates the receiver's buffer, with stale bytes after the received ones, so the
 * tests show that parsing stops at the received length. The text helpers for levels, IDs and
 * versions are checked against fixed strings.
 */
#include "link/reports.h"

#include <gtest/gtest.h>

#include <array>

namespace tv::link {
namespace {

using B = std::vector<std::uint8_t>;

// The receiver's buffer, with stale bytes from an earlier report past what is received now.
std::array<std::uint8_t, kPayloadBufferSize> Buffer(const B& received, std::uint8_t stale = 0xAA) {
    std::array<std::uint8_t, kPayloadBufferSize> buf;
    buf.fill(stale);
    // The received bytes must fit kPayloadBufferSize; every byte after them keeps the stale value.
    std::copy(received.begin(), received.end(), buf.begin());
    return buf;
}

// Type 0x01: bytes 1 to 3 are the version and must all be present, byte 4 adds FixTime and byte 5
// adds Flags, each optional. A shorter payload yields monostate, not a partial report.
TEST(LinkReports, ReaderInformation) {
    struct Case {
        const char* name;
        B payload;
        bool parsed;
        TVersion version;
        std::optional<std::uint8_t> fixTime;
        std::optional<std::uint8_t> flags;
    };
    const Case cases[] = {
        {"len 4: version, no fixation time", {0x01, 1, 2, 3}, true, {1, 2, 3}, {}, {}},
        {"len 5: fixation time, no flags", {0x01, 1, 2, 3, 10}, true, {1, 2, 3}, 10, {}},
        {"len 6: flags", {0x01, 1, 2, 3, 10, 1}, true, {1, 2, 3}, 10, 1},
        {"len 3: no full version", {0x01, 1, 2}, false, {}, {}, {}},
        {"len 1", {0x01}, false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto buf = Buffer(c.payload);
        // The length passed is the received size, so the stale 0xAA bytes past it must not turn
        // into FixTime or Flags.
        const Report r = ParseReport(buf, static_cast<std::uint8_t>(c.payload.size()), 11);
        ASSERT_EQ(std::holds_alternative<ReaderInfoReport>(r), c.parsed);
        if (!c.parsed) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
            continue;
        }
        const auto& info = std::get<ReaderInfoReport>(r);
        EXPECT_EQ(info.Version, c.version);
        EXPECT_EQ(info.FixTime, c.fixTime);
        EXPECT_EQ(info.Flags, c.flags);
    }
    // 0xFE, every bit except the lowest, reads as not set.
    EXPECT_TRUE(Sending999Off(0x01));
    EXPECT_FALSE(Sending999Off(0xFE));
    EXPECT_EQ(VersionText({1, 2, 5}), "1.2.5");
    EXPECT_EQ(VersionText({255, 0, 10}), "255.0.10");
}

TEST(LinkReports, TagEvent) {
    // Bytes 1 to 4 are the ID, lowest byte first: 0x0001E240 = 123456. The level byte 0x10 becomes
    // -60 dBm, its signed value minus 76.
    const B payload = {0x02, 0x40, 0xE2, 0x01, 0x00, 0x10};
    const Report r = ParseReport(payload, 6, 11);
    ASSERT_TRUE(std::holds_alternative<TagEventReport>(r));
    const auto& e = std::get<TagEventReport>(r);
    EXPECT_EQ(e.Id, 123456u);
    EXPECT_EQ(TagIdText(e.Id), "123456 (0001E240)");
    EXPECT_EQ(LevelText(e.Level), "-60 дБм");

    // Short: the level byte would come from an older report, so the report is not taken.
    const auto buf = Buffer({0x02, 0x40, 0xE2, 0x01, 0x00});
    // The five received bytes stop before the level, and the stale 0xAA at index 5 is not used.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ParseReport(buf, 5, 11)));
}

// Type 0x33: the type byte is followed by four-byte IDs, each lowest byte first. A trailing
// partial group is counted in IncompleteBytes rather than read. Length 7 gives 1 + 4 + 2, so one
// ID and two leftover bytes. Length 0 is read as 1, which gives an empty list.
TEST(LinkReports, FoundTags) {
    struct Case {
        const char* name;
        B payload;
        std::uint8_t len;
        std::vector<std::uint32_t> ids;
        std::size_t incomplete;
    };
    const Case cases[] = {
        {"len 1: none", {0x33}, 1, {}, 0},
        {"len 0 reads as 1", {0x33}, 0, {}, 0},
        {"len 5: one", {0x33, 0x40, 0xE2, 0x01, 0x00}, 5, {123456}, 0},
        {"len 9: two", {0x33, 0x40, 0xE2, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, 9, {123456, 4294967294u}, 0},
        {"len 7: last group incomplete", {0x33, 0x40, 0xE2, 0x01, 0x00, 0x01, 0x02}, 7, {123456}, 2},
        {"len 3: only an incomplete group", {0x33, 0x01, 0x02}, 3, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto buf = Buffer(c.payload);
        const Report r = ParseReport(buf, c.len, 11);
        ASSERT_TRUE(std::holds_alternative<FoundTagsReport>(r));
        EXPECT_EQ(std::get<FoundTagsReport>(r).Ids, c.ids);
        EXPECT_EQ(std::get<FoundTagsReport>(r).IncompleteBytes, c.incomplete);
    }
    // Two spaces, then eight uppercase hex digits.
    EXPECT_EQ(FoundTagLine(123456), "  0001E240");
}

// Builds a type 0x03 payload. It holds version 1.2.3, serial 0x1234 and period 0x003C high byte
// first, 0x7F, level 0xF0 and one more byte. A zeroed codegram of codegramSize bytes follows, with
// the ID written lowest byte first at idPos inside it. ID bytes that would fall past the payload
// are dropped.
B TagConfigPayload(std::uint8_t idPos, std::uint32_t id, std::size_t codegramSize) {
    B p = {0x03, 1, 2, 3, 0x12, 0x34, 0x00, 0x3C, 0x7F, 0xF0, 0x99};
    p.resize(kTagConfigCodegramOffset + codegramSize, 0x00);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = kTagConfigCodegramOffset + idPos + k;
        if (at < p.size())
            p[at] = static_cast<std::uint8_t>(id >> (8 * k));
    }
    return p;
}

TEST(LinkReports, TagConfiguration) {
    // The ID position 11 passed to ParseReport matches where the builder put the ID. Level 0xF0 is
    // -16, and minus 76 gives -92.
    const B full = TagConfigPayload(11, 4294967294u, 18);
    const Report r = ParseReport(full, static_cast<std::uint8_t>(full.size()), 11);
    ASSERT_TRUE(std::holds_alternative<TagConfigReport>(r));
    const auto& c = std::get<TagConfigReport>(r);
    EXPECT_EQ(c.Firmware, (TVersion{1, 2, 3}));
    EXPECT_EQ(c.Serial, 0x1234);
    EXPECT_EQ(c.Period, 60);
    EXPECT_EQ(c.Power, 0x7F);
    EXPECT_EQ(LevelDbm(c.Level), -92);
    ASSERT_TRUE(c.Id);
    EXPECT_EQ(TagIdText(*c.Id), "4294967294 (FFFFFFFE)");
}

// The ID is read only when all four of its bytes lie within the received length. With the codegram
// at offset 11, position 11 needs 26 bytes, so at 25 Id is empty while the rest still parses. Nine
// bytes, cut before the level, give no report. Position 240 ends at byte 255, the largest length;
// 241 would need 256.
TEST(LinkReports, ShortTagConfigurationNeverTakesStaleOrOutsideBytesForTheId) {
    struct Case {
        const char* name;
        std::uint8_t idPos;
        std::size_t len; // received payload bytes
        bool parsed;
        bool hasId;
    };
    const Case cases[] = {
        {"ends exactly after the id", 11, 26, true, true},
        {"one id byte missing", 11, 25, true, false},
        {"codegram missing", 11, 11, true, false},
        {"level missing", 11, 9, false, false},
        {"idpos 240 fits the buffer", 240, 255, true, true},
        {"idpos 241 would read past the buffer", 241, 255, true, false},
        {"idpos 255", 255, 255, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 245 codegram bytes after the 11-byte header make 256, one more than any length; cutting
        // to len drops the tail, ID bytes included.
        B payload = TagConfigPayload(c.idPos, 0x01020304, 245);
        payload.resize(c.len);
        // A buffer of exactly the received size: any read beyond it is caught by ASan.
        const Report exact = ParseReport(payload, static_cast<std::uint8_t>(c.len), c.idPos);
        // And the receiver's buffer with stale ID-looking bytes beyond the payload.
        const auto buf = Buffer(payload, 0x55);
        const Report inBuffer = ParseReport(buf, static_cast<std::uint8_t>(c.len), c.idPos);
        // The exact-size span and the stale-filled buffer must give the same answer.
        for (const Report* r : {&exact, &inBuffer}) {
            ASSERT_EQ(std::holds_alternative<TagConfigReport>(*r), c.parsed);
            if (c.parsed) {
                const auto& t = std::get<TagConfigReport>(*r);
                ASSERT_EQ(t.Id.has_value(), c.hasId);
                if (t.Id) {
                    EXPECT_EQ(*t.Id, 0x01020304u);
                }
            }
        }
    }
}

TEST(LinkReports, OtherTypesAndEmptyInputAreIgnored) {
    const auto buf = Buffer({0x07, 1, 2, 3, 4, 5, 6});
    // Type 0x07 is unknown and yields monostate.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ParseReport(buf, 7, 11)));
    // An empty span yields monostate even though the length says 6.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ParseReport({}, 6, 11)));
    // LEN larger than the buffer handed in reads only what is there.
    const B tagEvent = {0x02, 1, 2, 3, 4, 5};
    // Length 200 against a six-byte span: the span's size limits the read, and the tag event still
    // parses.
    EXPECT_TRUE(std::holds_alternative<TagEventReport>(ParseReport(tagEvent, 200, 11)));
}

TEST(LinkReports, Texts) {
    const std::pair<std::uint8_t, const char*> levels[] = {
        {0x10, "-60 дБм"}, {0xF0, "-92 дБм"}, {0x00, "-76 дБм"}, {0x80, "-204 дБм"}, {0x7F, "51 дБм"}};
    for (const auto& [byte, text] : levels)
        EXPECT_EQ(LevelText(static_cast<std::int8_t>(byte)), text);
    EXPECT_EQ(LevelDbm(static_cast<std::int8_t>(0x80)), -204);
    EXPECT_EQ(TagIdText(0), "0 (00000000)");
    // The decimal value first, then eight uppercase hex digits in brackets.
    EXPECT_EQ(TagIdText(0xFFFFFFFF), "4294967295 (FFFFFFFF)");
    EXPECT_EQ(FoundTagLine(0xABCDEF01), "  ABCDEF01");
    // The arguments run lowest byte first.
    EXPECT_EQ(IdFromBytes(0x40, 0xE2, 0x01, 0x00), 123456u);
}

} // namespace
} // namespace tv::link
