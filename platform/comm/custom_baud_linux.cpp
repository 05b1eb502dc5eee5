/*
 * Reads and sets a terminal's speed as a plain bits-per-second number through the kernel's
 * termios2 ioctls.
 */
#include "platform/comm/custom_baud_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tv::platform::comm_internal {

int SetCustomBaudRate(int fd, unsigned rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    // Both speed fields get BOTHER, the input one IBSHIFT bits up, so the kernel takes c_ispeed
    // and c_ospeed literally.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

unsigned GetBaudRate(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace tv::platform::comm_internal
