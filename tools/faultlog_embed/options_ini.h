#pragma once
// The INI-style text form of the crash reporter's options, used by faultlog-embed:
//   [Options]  option name = value   (flags 0/1, numbers decimal or 0x hex, texts as they are)
//   [Texts]    text index = text
//   [Filter]   exception class name = message
// Values may hold \r, \n, \t and \\ escapes; a value with blanks at either end is quoted.
// Lines starting with ";" are comments. The text is UTF-8; section and key names ignore case.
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

// Applies the options file's text to `options` as one update, in time linear in its length.
// All or nothing: on an error it raises EOptionsFileError naming the line ("line 7: ...") and
// leaves `options` unchanged. Errors: a text with no section, an entry before any section, a line
// that is neither header, entry nor comment, control bytes or broken UTF-8, an unknown section,
// option or text index, a key given twice in a section, a value out of its range.
void ApplyOptionsIni(TFaultModuleOptions& options, std::string_view text);

} // namespace tv::crash
