#pragma once
// Any line speed in bits per second through the kernel's termios2 interface. Kept apart because
// the kernel's termios header clashes with the C library's <termios.h>.

namespace tv::platform::comm_internal {

// Sets input and output speed of a terminal to rate. 0 on success, else errno.
int SetCustomBaudRate(int fd, unsigned rate);
// The output speed in bits per second as the kernel holds it, or 0 when it cannot be read.
unsigned GetBaudRate(int fd);

} // namespace tv::platform::comm_internal
