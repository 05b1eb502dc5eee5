#pragma once
// The exception every operation of the serial port component raises.

#include <cstdint>
#include <string>

#include "platform/exception.h"

namespace tv::serial {

// ErrorNumber is the row of the component's error table (1..23); SystemError is the Win32-style
// code the failing device call left, or -1 when there is none (then the message has no code).
// The message is the row's text, " (win error code: N)" when there is a code, and ": <reason>"
// when the device layer said why: "Unable to open com port (win error code: 5): permission
// denied: add the user to the dialout group".
class ESerialPort : public tv::Exception {
public:
    ESerialPort(std::int32_t errorNumber, std::int32_t systemError, std::string detail = {});
    std::int32_t ErrorNumber;
    std::int32_t SystemError;
    // The reason alone ("permission denied: add the user to the dialout group"); empty when the
    // device layer gave none. The message ends with it, so it is not given again as Reason().
    std::string Detail;

    // The text of row errorNumber without suffix; empty outside 1..23.
    static std::string Text(std::int32_t errorNumber);
};

// Numbers of the rows the component raises (the others are kept for callers that know them).
enum : std::int32_t {
    kErrOpen = 1,
    kErrWrite = 2,
    kErrRead = 3,
    kErrNoTransferRecord = 4,
    kErrPurge = 5,
    kErrSetCommState = 7,
    kErrSetCommTimeouts = 8,
    kErrSetupComm = 9,
    kErrClearCommError = 10,
    kErrModemStatus = 11,
    kErrConnected = 14,
};

} // namespace tv::serial
