/*
 * Turns the kernel's PARMRK-marked input back into data and CE_* flags with a three-state machine;
 * state_ outlives each call, so a mark split across two reads is finished in the next.
 */
#include "platform/comm/error_marks.h"

namespace tv::platform::comm_internal {

DWORD ErrorMarkParser::Parse(const std::uint8_t* in, std::size_t size, const Options& options,
                             std::vector<std::uint8_t>& out) {
    out.clear();
    DWORD errors = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
        case 0:
            if (b == 0xFF) state_ = 1;
            else out.push_back(b);
            break;
        case 1:
            if (b == 0xFF) {
                out.push_back(0xFF);
                state_ = 0;
            } else if (b == 0) {
                state_ = 2;
            } else {
                // Not a mark the kernel makes; keep both bytes rather than lose one.
                out.push_back(0xFF);
                out.push_back(b);
                state_ = 0;
            }
            break;
        // After \377\0, a zero byte counts as a break and adds no data; any other byte is kept (or
        // replaced) and flagged as parity or framing by the option alone.
        default:
            state_ = 0;
            if (b == 0) {
                errors |= CE_BREAK;
            } else {
                errors |= options.parityChecked ? CE_RXPARITY : CE_FRAME;
                out.push_back(options.replace ? options.replacement : b);
            }
            break;
        }
    }
    return errors;
}

} // namespace tv::platform::comm_internal
