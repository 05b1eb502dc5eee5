#pragma once
// The exchange's view of the serial port component: whole-buffer writes and reads of waiting
// bytes. GUI thread only, like the port.

#include "app/exchange/exchange_view.h"
#include "serial/serial_port.h"

#include <climits>

namespace tv::app {

class SerialExchangePort : public ExchangePort {
public:
    explicit SerialExchangePort(serial::TSerialPort& port) : port_(port) {}

    void Write(const std::uint8_t* data, std::size_t size) override
    {
        port_.WriteBytes(data, static_cast<std::int32_t>(size));
    }

    std::size_t Read(std::uint8_t* buffer, std::size_t size) override
    {
        const std::int32_t n = port_.ReadBytes(buffer, static_cast<std::int32_t>(size > INT_MAX ? INT_MAX : size));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    serial::TSerialPort& port_;
};

} // namespace tv::app
