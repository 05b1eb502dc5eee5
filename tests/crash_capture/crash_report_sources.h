#pragma once
// The crash test program's report mode: the whole reporter around one fault of each source.

namespace crashtest {

// crash_test_program report <source> <log file> [--freeze-ms N] [--freezes N] [--deadline-ms N]
//                    [--marker FILE]
// Starts the reporter from the program's own options container (the dialog off, the log file
// given), makes the fault and, where the program goes on, prints "WENT ON" and exits 0.
// Sources with the reporter's boxes (filter-box, filter-silent, notify-cancel, thread-box, restart)
// answer them as a user would and print "BOX <object name> gui=<0|1> text=<text>" for each.
// allocator-locked faults while another thread holds the C library allocator's lock (best with
// GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1, so that every allocation
// needs that lock); it exits 4 where the lock cannot be taken (sanitizer builds).
// restart writes "FIRST\t<folder>\t<command line>" to the marker file and faults; the copy the
// reporter starts again finds the marker and appends "RESTARTED\t<folder>\t<command line>".
int ReportMain(int argc, char** argv);

} // namespace crashtest
