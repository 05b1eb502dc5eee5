#pragma once
// Assembles report frames ("E", LEN, payload) from the reader's bytes, one byte at a time.
// One instance lives for the program's life; it survives receive events, state changes and
// closing and reopening the port. GUI thread only.

#include <array>
#include <cstdint>

namespace tv::app {

enum class RxState : std::uint8_t { rsWaitStart = 0, rsWaitLength = 1, rsPayload = 2, rsComplete = 3 };

struct ReceiveParser {
    RxState State = RxState::rsWaitStart;
    std::uint8_t RxLength = 0;
    std::uint16_t RxCount = 0;
    // Bytes beyond the current report keep what earlier reports left there.
    std::array<std::uint8_t, 256> RxPayload{};

    // Takes one byte; returns true when it completed a report (the state is then rsComplete and
    // the caller handles RxPayload before it feeds the next byte).
    bool Feed(std::uint8_t byte);

    // Back to waiting for a start byte (after a handled report or the connect acknowledgement).
    void Reset() { State = RxState::rsWaitStart; }

    // Number of payload bytes the completed report really carries: a LEN of 0 still stores one.
    unsigned ReceivedLength() const { return RxLength == 0 ? 1U : RxLength; }
};

} // namespace tv::app
