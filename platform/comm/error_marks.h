#pragma once
// The kernel marks input errors in the byte stream when PARMRK is set: "\377\377" is a data byte
// 0xFF, "\377\0\0" a break (or a NUL received with an error), "\377\0 c" a byte c received with a
// framing or parity error. This parser turns that stream back into data and error flags. A mark
// may be split across reads; the parser keeps its place. Not thread-safe: one per reader.

#include "platform/comm/comm_device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv::platform::comm_internal {

class ErrorMarkParser {
public:
    struct Options {
        bool parityChecked = false;    // an error mark counts as a parity error, else as framing
        bool replace = false;          // bytes with errors are replaced by replacement
        std::uint8_t replacement = 0;
    };
    // Appends the data bytes of in to out (after clearing it); returns the CE_* flags of the
    // marks seen (CE_BREAK, CE_RXPARITY or CE_FRAME).
    DWORD Parse(const std::uint8_t* in, std::size_t size, const Options& options,
                std::vector<std::uint8_t>& out);
    // Forgets a mark begun in input that was thrown away.
    void Reset() { state_ = 0; }

private:
    int state_ = 0; // 0 data, 1 after \377, 2 after \377\0
};

} // namespace tv::platform::comm_internal
