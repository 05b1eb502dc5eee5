#pragma once
// Serving a port with the simulated reader: the only part of the simulator that does I/O.

#include "sim/reader_core.h"

#include <string>

namespace tv::sim {

// Serves fd (a pseudo-terminal master or a serial device) with core until stopFd becomes
// readable (a signalfd, a pipe or an eventfd). Sleeps in poll() between bytes, events and
// delayed writes, so an idle reader costs no CPU. fd is set non-blocking. When the peer hangs up
// (a pseudo-terminal whose other side was closed), events stop and the port is looked at again
// every 100 ms until it is opened anew. What cannot be written at once waits, up to 4 KB; beyond
// that tag events are skipped, as a reader whose line is busy loses them. Throws tv::EInOutError
// on any other I/O failure. Call from one thread.
void Serve(int fd, int stopFd, ReaderCore& core);

// Opens a serial device for the reader's line: 19200 baud, 8 data bits, no parity, 2 stop bits,
// no flow control, raw, exclusive. Returns the descriptor (owned by the caller, non-blocking).
// Throws tv::EInOutError with errno as its code.
int OpenSerialDevice(const std::string& path);

} // namespace tv::sim
