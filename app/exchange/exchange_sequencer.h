#pragma once
// The exchange timer's tick: the program's only sender. Each 250 ms tick looks at ExchangeState
// and sends at most one frame; most states act on every fourth tick only (once a second). It also
// keeps MissCount, the lamp state and its blink phase, and writes a confirmation line for every
// configuration command it sends. GUI thread only.

#include "app/exchange/exchange_view.h"
#include "link/exchange_data.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tv::app {

// Memo1 is emptied at the start of a tick once it holds more lines than this.
inline constexpr int kMemoLineLimit = 250;

class ExchangeSequencer {
public:
    // Keeps references; all four outlive the sequencer.
    ExchangeSequencer(link::ExchangeData& data, ExchangeView& view, ExchangePort& port)
        : data_(data), view_(view), port_(port) {}

    // One tick (Timer1Timer). A port write error leaves the tick at that point, with the state
    // unchanged and the lamp not repainted, so the next tick tries again.
    void Tick();

private:
    void Send(const std::vector<std::uint8_t>& frame);
    void CountMissWhileConnecting();
    void WriteLines(std::initializer_list<std::string> lines, link::TExchangeState next);

    link::ExchangeData& data_;
    ExchangeView& view_;
    ExchangePort& port_;
};

} // namespace tv::app
