// Holds a serial port open from another process for the exclusive-open tests.
// Usage: serial_port_holder <path> [--as-nobody]. Prints "ready" once open (or "failed <code>")
// and keeps the port until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/comm/comm_device.h"

int main(int argc, char** argv) {
    using namespace tv::platform;
    if (argc < 2) return 2;
    if (argc > 2 && std::strcmp(argv[2], "--as-nobody") == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            std::printf("failed setuid\n");
            return 1;
        }
    }
    auto driver = CreatePosixCommDriver();
    const HANDLE h = driver->CreateFile(argv[1], GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("failed %u\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    driver->CloseHandle(h);
    return 0;
}
