/*
 * Builds the exception raised by the serial port component. A numbered row of a fixed text table
 * gives the message head, an optional system code and a reason are appended to it, and the three
 * inputs are kept as fields.
 */
#include "serial/serial_error.h"

#include <array>

namespace tv::serial {
namespace {

// Row N of the error table sits at index N-1, so the numbers 1 to 23 used by callers map onto
// indices 0 to 22.
const std::array<const char*, 23> kTexts = {
    "Unable to open com port",
    "WriteFile function failed",
    "ReadFile function failed",
    "Invalid Async parameter",
    "PurgeComm function failed",
    "Unable to get async status",
    "SetCommState function failed",
    "SetCommTimeouts failed",
    "SetupComm function failed",
    "ClearCommError function failed",
    "GetCommModemStatus function failed",
    "EscapeCommFunction function failed",
    "TransmitCommChar function failed",
    "Cannot set property while connected",
    "EnumPorts function failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if the port is selected",
    "Cannot wait for event if event thread is created",
    "WaitForEvent method failed",
    "A component is linked to OnRxBuf event",
    "Registry error",
};

// The numbered text and code stay first, as callers and filters know them; the reason follows,
// so that whoever shows the message shows the user what to do about it.
std::string BuildMessage(std::int32_t errorNumber, std::int32_t systemError, const std::string& detail) {
    std::string text = ESerialPort::Text(errorNumber);
    // A system code of -1 means the failing call left none, so the parenthesised code is left out.
    if (systemError != -1) text += " (win error code: " + std::to_string(systemError) + ")";
    if (!detail.empty()) text += ": " + detail;
    return text;
}

} // namespace

std::string ESerialPort::Text(std::int32_t errorNumber) {
    // Numbers outside 1 to 23, such as 0 or 24, give an empty text rather than an index outside
    // the table.
    if (errorNumber < 1 || errorNumber > static_cast<std::int32_t>(kTexts.size())) return {};
    return kTexts[static_cast<std::size_t>(errorNumber - 1)];
}

// The base message is built from detail before detail is moved into Detail, because the base class
// is initialised before the members.
ESerialPort::ESerialPort(std::int32_t errorNumber, std::int32_t systemError, std::string detail)
    : Exception(BuildMessage(errorNumber, systemError, detail)),
      ErrorNumber(errorNumber),
      SystemError(systemError),
      Detail(std::move(detail)) {}

} // namespace tv::serial
