/*
 * Test fixture that wires one ExchangeData, a default codegram template, a parser, a recording
 * view and a recording port into an ExchangeSequencer and a ResponseDecoder, so tests drive ticks
 * and incoming bytes against shared state. Members are built in declaration order, so the
 * sequencer and decoder come after every object passed to them.
 */
#pragma once

#include "app/exchange/exchange_sequencer.h"
#include "app/exchange/receive_parser.h"
#include "app/exchange/response_decoder.h"
#include "link/exchange_data.h"
#include "tests/app_exchange/recording_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tv::app::test {

using Bytes = std::vector<std::uint8_t>;

class ExchangeFixture : public ::testing::Test {
protected:
    // The view reads the lamp from data at each repaint, so it must point here before any tick.
    ExchangeFixture() { view.data = &data; }

    // Runs ticks until the next gated one (TickCount a multiple of 4 after it) has run.
    void TickToGate()
    {
        // The do-while always runs at least one tick, so from TickCount 4 it runs ticks 5 to 8
        // rather than returning at once.
        do
            sequencer.Tick();
        while (data.TickCount % 4 != 0);
    }
    void Ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            sequencer.Tick();
    }
    void Receive(const Bytes& bytes)
    {
        // Bytes are queued in the port before the decoder is notified with their count, so they
        // are waiting when it handles the notice.
        port.input.insert(port.input.end(), bytes.begin(), bytes.end());
        decoder.OnRxChar(static_cast<std::int32_t>(bytes.size()));
    }
    std::vector<Bytes> TakeWrites()
    {
        std::vector<Bytes> w;
        // Swapping empties port.writes, so the next call returns only later writes.
        w.swap(port.writes);
        return w;
    }

    link::ExchangeData data;
    link::CodegramTemplate codegram = link::DefaultCodegramTemplate();
    ReceiveParser parser;
    RecordingView view;
    RecordingPort port;
    ExchangeSequencer sequencer{data, view, port};
    ResponseDecoder decoder{data, codegram, parser, view, port};
};

} // namespace tv::app::test
