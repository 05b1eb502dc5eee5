#pragma once
// The reader-sim command line. Pure: parses text, touches nothing.

#include "sim/reader_core.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tv::sim {

struct CommandLine {
    ReaderOptions Reader;
    std::string Device;     // empty: serve a new pseudo-terminal
    std::string TracePath;  // empty: no trace; "-": standard error
    bool Help = false;
};

// A bad argument; what() is a one-line message naming the option.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

} // namespace tv::sim
