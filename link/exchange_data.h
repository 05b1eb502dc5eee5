#pragma once
// The exchange record and the codegram template: plain data shared by the frame builders, the
// exchange sequencer and the response decoder. Owned by the main window and touched only on the
// GUI thread, so nothing here locks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tv::link {

// Longest codegram a tag takes, in bytes.
inline constexpr std::size_t kMaxCodegram = 60;

// What the exchange timer does next. The numbers are part of the protocol's history (51 is the
// found-tags command code 0x33 in decimal; 5 is unused) and are kept as they are.
enum TExchangeState : int {
    esClosed = 0,
    esConnect = 1,
    esPoll = 2,
    esReadTag = 3,
    esWriteTag = 4,
    esReaderInfo = 6,
    esSetFixTime = 7,
    esSetFixTime999 = 8,
    esFoundTags = 51,
};

// State of the status lamp: grey, white/yellow by BlinkPhase, green, red.
enum TLinkLamp : int {
    llNoLink = 0,
    llListening = 1,
    llTagConfig = 2,
    llTagEvent = 3,
};

// A firmware version as three bytes, shown as "V1.V2.V3" in decimal.
struct TVersion {
    std::uint8_t V1 = 0;
    std::uint8_t V2 = 0;
    std::uint8_t V3 = 0;
    friend bool operator==(const TVersion&, const TVersion&) = default;
};

// A codegram ready to be sent: Count bytes of Bytes count, the rest is unused.
struct TCodegram {
    std::uint8_t Count = 0;
    std::array<std::uint8_t, kMaxCodegram> Bytes{};
};

// The codegram template. Size and IDpos are 8-bit because that is what the INI file and the
// dialog store; a stored Size above kMaxCodegram, or an IDpos without room for the four ID bytes,
// is clipped where the template is used (see PrepareTagWrite), never stored past Data.
// A value-initialised template is all zeros with Size 0 (the state before the INI file is read);
// DefaultCodegramTemplate() gives the factory template.
struct CodegramTemplate {
    std::uint8_t Size = 0;
    std::uint8_t IDpos = 0;
    std::array<std::uint8_t, kMaxCodegram> Data{};
};

// The factory template's text, two upper-case hex digits per byte.
inline constexpr const char* kDefaultCodegramText = "136188FF0720FFFFFFFF0100000000000000";

// 18 bytes 13 61 88 FF 07 20 FF FF FF FF 01 00 00 00 00 00 00 00, IDpos 11.
constexpr CodegramTemplate DefaultCodegramTemplate() {
    CodegramTemplate t;
    t.Size = 18;
    t.IDpos = 11;
    constexpr std::uint8_t bytes[18] = {0x13, 0x61, 0x88, 0xFF, 0x07, 0x20, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; i < 18; ++i)
        t.Data[i] = bytes[i];
    return t;
}

// The one exchange record. Everything starts at zero.
struct ExchangeData {
    TExchangeState ExchangeState = esClosed;
    TLinkLamp LinkLamp = llNoLink;
    int MissCount = 0;          // sends and polls without an answer
    bool BlinkPhase = false;    // lamp blink phase, toggled every fourth tick
    std::uint32_t TickCount = 0; // timer ticks since start, never reset; wraps at 2^32, which
                                 // keeps the every-fourth-tick phase
    std::int32_t TagSerial = 0; // sent as its low 16 bits
    std::int32_t TagPeriod = 0; // seconds; sent as its low 16 bits
    std::uint8_t TagPower = 0;
    std::uint32_t TagId = 0;
    TCodegram OutCodegram;      // the next tag write's codegram, ID already inserted
    std::int32_t FixTime = 0;   // minutes; sent as its low 8 bits
    TVersion ReaderVersion;     // 0.0.0 until a reader-information report of LEN >= 5
};

} // namespace tv::link
