#pragma once
// A simulated serial driver for tests: it behaves like a Windows driver of a virtual port (input
// queue with its 80 % mark, event history and overlapped waits, read and write time-outs, purge,
// line errors, modem lines), records every call with its arguments, and lets the test inject a
// failure per call, feed received bytes, modem changes and line errors, and collect written bytes.
//
// Ports exist by name ("COM1", "/dev/ttyUSB0"; a leading "\\.\" is ignored when opening, "com1"
// matches "COM1"). The test methods below take that name and act on the port whether it is open or
// not (bytes received while closed are dropped, as on a real line).
//
// Thread-safe: the component's event thread and GUI thread may call the driver while the test
// thread feeds it. Completions (events set, records filled) happen on the calling thread or on the
// port's own timer thread.

#include "platform/comm/comm_device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tv::platform {

class SimulatedCommDriver : public CommDriver {
public:
    // One recorded call. Which fields carry values depends on the function:
    //   CreateFile: name, access, shareMode, creation, flags   SetupComm: inQueue, outQueue
    //   SetCommState: dcb   SetCommTimeouts: timeouts   SetCommMask: mask   PurgeComm: flags
    //   EscapeCommFunction: escape   ReadFile: count   WriteFile: count, data
    //   TransmitCommChar: data (one byte)   others: handle only.
    // result/error are what the call returned and the last error it left (0 on success; for a
    // pending overlapped call result FALSE and error ERROR_IO_PENDING).
    struct Call {
        std::string function;
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::string name;
        DWORD access = 0, shareMode = 0, creation = 0, flags = 0;
        DWORD inQueue = 0, outQueue = 0;
        DWORD mask = 0;
        DWORD escape = 0; // EscapeCommFunction
        DWORD count = 0;
        DCB dcb;
        COMMTIMEOUTS timeouts;
        std::vector<std::uint8_t> data;
        bool overlapped = false;
        BOOL result = FALSE;
        DWORD error = 0;
    };

    // How WriteFile completes on a port.
    enum class WriteMode {
        Immediate,  // the bytes leave at once: TRUE from WriteFile (default)
        Pending,    // ERROR_IO_PENDING, completed by the port's timer thread about 1 ms later
        Hold,       // ERROR_IO_PENDING until ReleaseWrites (or a write time-out, purge, close)
    };

    SimulatedCommDriver();
    ~SimulatedCommDriver() override;

    // ---- scripting ----
    // Creates a port that can be opened ("COM1" ... or a path). Adding an existing one does nothing.
    void AddPort(const std::string& name);
    // Makes the next `times` calls of `function` ("CreateFile", "SetCommState", ...) fail with
    // `error`; times < 0 fails every call until ClearFailures.
    void InjectFailure(const std::string& function, DWORD error, int times = 1);
    void ClearFailures();
    // Marks a port as held by another program: CreateFile fails with ERROR_ACCESS_DENIED.
    void SetHeldElsewhere(const std::string& name, bool held);

    // ---- the far end (act on the port by name) ----
    void Receive(const std::string& name, std::string_view bytes);
    void Receive(const std::string& name, const std::vector<std::uint8_t>& bytes);
    // Sets the modem status word (MS_*); changed lines raise EV_CTS, EV_DSR, EV_RLSD, and a ring
    // turning on raises EV_RING.
    void SetModemStatus(const std::string& name, DWORD modemStatus);
    // Adds CE_* flags to the pending errors and raises EV_ERR (EV_BREAK for CE_BREAK). CE_RXPARITY
    // counts only while the DCB's fParity is set, as with a real driver.
    void RaiseLineErrors(const std::string& name, DWORD errors);
    // Raises events directly (for event bits with no other cause).
    void RaiseEvents(const std::string& name, DWORD events);
    // The device goes away: pending operations complete with ERROR_DEVICE_NOT_CONNECTED and every
    // later call but PurgeComm, SetCommMask and CloseHandle fails with it.
    void HangUp(const std::string& name);
    void SetWriteMode(const std::string& name, WriteMode mode);
    // Completes held writes (WriteMode::Hold) as transmitted.
    void ReleaseWrites(const std::string& name);

    // ---- inspection ----
    std::vector<Call> Calls() const;
    std::vector<Call> Calls(std::string_view function) const;
    std::vector<std::string> CallNames() const;
    void ClearCalls();
    // Bytes written to the port so far (transmitted ones), and clears them.
    std::vector<std::uint8_t> TakeWritten(const std::string& name);
    bool IsOpen(const std::string& name) const;
    DCB State(const std::string& name) const;
    COMMTIMEOUTS Timeouts(const std::string& name) const;
    DWORD Mask(const std::string& name) const;
    DWORD InputQueueSize(const std::string& name) const;
    DWORD InputCount(const std::string& name) const;
    bool WaitPending(const std::string& name) const;
    // Blocks until a WaitCommEvent is pending on the port, at most timeoutMs; true when one is.
    bool AwaitWaitPending(const std::string& name, DWORD timeoutMs) const;

    // ---- CommDriver ----
    HANDLE CreateFile(const char* name, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes) override;
    BOOL CloseHandle(HANDLE h) override;
    BOOL GetCommState(HANDLE h, DCB* dcb) override;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) override;
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) override;
    BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) override;
    BOOL SetCommMask(HANDLE h, DWORD mask) override;
    BOOL GetCommMask(HANDLE h, DWORD* mask) override;
    BOOL WaitCommEvent(HANDLE h, DWORD* eventMask, OVERLAPPED* overlapped) override;
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written,
                   OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override;
    BOOL CancelIo(HANDLE h) override;
    BOOL PurgeComm(HANDLE h, DWORD flags) override;
    BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) override;
    BOOL GetCommModemStatus(HANDLE h, DWORD* modemStatus) override;
    BOOL EscapeCommFunction(HANDLE h, DWORD function) override;
    BOOL SetCommBreak(HANDLE h) override;
    BOOL ClearCommBreak(HANDLE h) override;
    BOOL TransmitCommChar(HANDLE h, char c) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tv::platform
