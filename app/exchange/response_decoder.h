#pragma once
// The receive handler (Comm1RxChar): reads the bytes that arrived, recognises the connect
// acknowledgement during the handshake, assembles report frames and, for each complete report,
// fills the window, writes the lines and moves ExchangeState, LinkLamp and MissCount.
// GUI thread only.

#include "app/exchange/exchange_view.h"
#include "app/exchange/receive_parser.h"
#include "link/exchange_data.h"

#include <array>
#include <cstdint>

namespace tv::app {

// The port's input buffer: at most this many bytes are read per receive event.
inline constexpr std::size_t kReadBufferSize = 1024;

class ResponseDecoder {
public:
    // Keeps references; all of them outlive the decoder. The template supplies IDpos, read at
    // each tag-configuration report.
    ResponseDecoder(link::ExchangeData& data, const link::CodegramTemplate& codegram,
                    ReceiveParser& parser, ExchangeView& view, ExchangePort& port)
        : data_(data), codegram_(codegram), parser_(parser), view_(view), port_(port) {}

    // Handles a receive event announcing count waiting bytes. A read or log error leaves the
    // handler; bytes of that read not yet handled are lost.
    void OnRxChar(std::int32_t count);

    // Takes the given bytes as if read from the port (the tail of OnRxChar).
    void HandleBytes(const std::uint8_t* bytes, std::size_t size);

private:
    void HandleReport();

    link::ExchangeData& data_;
    const link::CodegramTemplate& codegram_;
    ReceiveParser& parser_;
    ExchangeView& view_;
    ExchangePort& port_;
    std::array<std::uint8_t, kReadBufferSize> buffer_{};
};

} // namespace tv::app
