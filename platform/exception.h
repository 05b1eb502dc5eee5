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
