#pragma once
// The runtime's exception classes. Every error the program raises derives from Exception, so that
// the crash reporter can show a class name and a message for it. Messages are UTF-8.

#include <stdexcept>
#include <string>

namespace tv {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
    // Why it happened in words the user can act on, beside the message; empty when there is none.
    // Kept apart so that whatever matches the message (filters, duplicates) sees it unchanged.
    virtual std::string Reason() const { return {}; }
};

// A text that does not convert to the wanted type ("'abc' is not a valid integer value").
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A failed file operation; ErrorCode is the system error code it carries.
class EInOutError : public Exception {
public:
    EInOutError(const std::string& message, int errorCode) : Exception(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

// The silent exception: it unwinds a handler without any report.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

} // namespace tv
