#pragma once
// A pseudo-terminal pair for talking to a serial program without hardware: we keep the master
// side, another program (or a test) opens the slave by its path as if it were a serial port.

#include <string>

namespace tv::platform {

// Owns the master descriptor of a new pseudo-terminal pair. The line is set raw (8 bits, no echo,
// no translation of CR/LF, no signals) so bytes pass unchanged both ways; whoever opens the slave
// may set its own line settings over that. Move-only; the destructor closes the master, which
// hangs up the slave side. Any thread may use one instance at a time.
class PseudoTerminal {
public:
    // Opens a new pair. nonBlocking makes reads and writes on the master return EAGAIN instead of
    // waiting. Throws tv::EInOutError (with errno as its code) when the system refuses.
    explicit PseudoTerminal(bool nonBlocking = false);
    ~PseudoTerminal();
    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // -1 after Close().
    int MasterFd() const { return master_; }
    // The slave's device path, e.g. "/dev/pts/3"; stays readable after Close().
    const std::string& SlavePath() const { return slavePath_; }
    bool IsOpen() const { return master_ >= 0; }
    // Closes the master; harmless when already closed.
    void Close() noexcept;

private:
    int master_ = -1;
    std::string slavePath_;
};

// Sets a terminal descriptor raw: 8 data bits, receiver on, modem lines ignored, no echo, no
// input or output translation, reads return as soon as a byte is there. Keeps the speed and the
// stop bits. Throws tv::EInOutError when the descriptor is not a terminal.
void MakeRaw(int fd);

} // namespace tv::platform
