#pragma once
// The INI-style text form of the crash reporter's options, used by faultlog-embed:
//   [Options]  option name = value   (flags 0/1, numbers decimal or 0x hex, texts as they are)
//   [Texts]    text index = text
//   [Filter]   exception class name = message
// Values may hold \r, \n, \t and \\ escapes; a value with blanks at either end is quoted.
// What the text leaves out keeps its current value; a [Filter] section replaces the whole filter.

#include <string>
#include <string_view>

#include "platform/exception.h"

namespace tv::crash {

class TFaultModuleOptions;

// Raised for text that is not a valid options file; the message names the section and key.
class EOptionsFileError : public tv::Exception {
public:
    using tv::Exception::Exception;
};

// The options in the form ApplyOptionsIni reads back to the same options.
std::string FormatOptionsIni(const TFaultModuleOptions& options);

// Applies the options file's text to `options` as one update. All or nothing: on an error
// (unknown section, option or text index, a value out of its range) it raises EOptionsFileError
// and leaves `options` unchanged.
void ApplyOptionsIni(TFaultModuleOptions& options, std::string_view text);

} // namespace tv::crash
