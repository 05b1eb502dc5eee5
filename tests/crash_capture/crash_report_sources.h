#pragma once
// The crash test program's report mode: the whole reporter around one fault of each source.

namespace crashtest {

// crash_test_program report <source> <log file> [--freeze-ms N]
// Starts the reporter from the program's own options container (the dialog off, the log file
// given), makes the fault and, where the program goes on, prints "WENT ON" and exits 0.
int ReportMain(int argc, char** argv);

} // namespace crashtest
