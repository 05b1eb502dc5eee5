#include "app/exchange/receive_parser.h"

namespace tv::app {

bool ReceiveParser::Feed(std::uint8_t byte)
{
    switch (State) {
    case RxState::rsWaitStart:
        if (byte == 0x45)
            State = RxState::rsWaitLength;
        return false;
    case RxState::rsWaitLength:
        RxLength = byte;
        RxCount = 0;
        State = RxState::rsPayload;
        return false;
    case RxState::rsPayload:
        // RxCount never passes 255: a frame completes at LEN (at most 255) bytes, LEN 0 at one.
        RxPayload[RxCount] = byte;
        ++RxCount;
        if (RxCount >= RxLength) {
            State = RxState::rsComplete;
            return true;
        }
        return false;
    case RxState::rsComplete:
        // The caller resets after each report; a byte fed without that reset starts over.
        State = RxState::rsWaitStart;
        return Feed(byte);
    }
    return false;
}

} // namespace tv::app
