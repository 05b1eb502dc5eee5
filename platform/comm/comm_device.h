#pragma once
// The serial device layer: the communications calls and records of the Win32 API, with their
// names and values, over backends of our own (termios on Linux, a simulated recording device for
// tests). The serial port component is written against CommDriver and does not know which backend
// runs underneath.
//
// Conventions, as on Win32:
// - Calls return BOOL (TRUE = 1 on success). On failure they set the calling thread's last error
//   (GetLastError, a Win32 code) and a readable detail (LastErrorDetail, e.g. the errno text).
// - A device is named by a HANDLE that CreateFile returns; handles are never reused, so a stale or
//   invalid handle fails with ERROR_INVALID_HANDLE.
// - Overlapped calls (ReadFile, WriteFile, WaitCommEvent) take an OVERLAPPED whose hEvent is an
//   Event of ours (required, never null). The call resets the event when it starts; it is set when
//   the operation completes, also when it completes at once. A call that fails at once (returns
//   FALSE with a code other than ERROR_IO_PENDING) leaves the event reset and the record reading
//   as pending, and never touches either again: do not wait on them after such a failure.
// - While an operation is pending, the device keeps a pointer to the OVERLAPPED (and, for
//   WaitCommEvent, to the mask variable); both must stay valid until the operation completes.
//   PurgeComm with PURGE_TXABORT/PURGE_RXABORT, SetCommMask (for a pending WaitCommEvent) and
//   CloseHandle complete pending operations before they return, so after them the caller may free
//   these records. Data of a WriteFile is copied at the call: the caller's bytes are not read later.
// - A device that goes away (USB adapter pulled, pty master closed, TIOCVHANGUP) completes its
//   pending reads, writes and wait with ERROR_DEVICE_NOT_CONNECTED; after it, writes, waits and
//   the modem and escape calls fail with that code, and reads and ClearCommError do so once the
//   bytes received before it have been handed out (until then they serve and count those).
//   PurgeComm, SetCommMask, CancelIo and CloseHandle keep working, so the port can always be closed.
// - Failed opens: ERROR_FILE_NOT_FOUND (no such device, not a terminal), ERROR_ACCESS_DENIED (in
//   use by another process or handle, or no permission: LastErrorDetail says which).
//
// Threads: every call of a driver may be made from any thread. The serial component's event thread
// calls WaitCommEvent, GetOverlappedResult, SetCommMask and PurgeComm while the GUI thread reads,
// writes, queries and finally closes the same handle; that is supported. Calls on a handle after
// its CloseHandle fail with ERROR_INVALID_HANDLE; calls under way when it runs end first.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tv::platform {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using HANDLE = std::intptr_t;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// ---- Win32 error codes that the layer reports ----
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// ---- CreateFile arguments ----
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// ---- Wait results ----
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// ---- DCB values ----
constexpr DWORD CBR_110 = 110, CBR_300 = 300, CBR_600 = 600, CBR_1200 = 1200, CBR_2400 = 2400,
                CBR_4800 = 4800, CBR_9600 = 9600, CBR_14400 = 14400, CBR_19200 = 19200,
                CBR_38400 = 38400, CBR_56000 = 56000, CBR_57600 = 57600, CBR_115200 = 115200,
                CBR_128000 = 128000, CBR_256000 = 256000;
constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                RTS_CONTROL_TOGGLE = 3;

// ---- Event mask (SetCommMask, WaitCommEvent) ----
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;
constexpr DWORD EV_RX80FULL = 0x0400;
constexpr DWORD EV_ALL = 0x05FF; // every bit above

// ---- PurgeComm flags ----
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// ---- ClearCommError error word ----
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;
constexpr DWORD CE_TXFULL = 0x0100;
constexpr DWORD CE_IOE = 0x0400;
constexpr DWORD CE_MODE = 0x8000;

// ---- GetCommModemStatus word ----
constexpr DWORD MS_CTS_ON = 0x0010;
constexpr DWORD MS_DSR_ON = 0x0020;
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;

// ---- EscapeCommFunction ----
constexpr DWORD SETXOFF = 1, SETXON = 2, SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6,
                SETBREAK = 8, CLRBREAK = 9;

// Line settings. The flag bits sit in one 32-bit word in the Win32 order; FlagsWord() gives that
// word (0x0001 = fBinary only), SetFlagsWord() sets every flag from one.
struct DCB {
    DWORD DCBlength = sizeof(DCB);
    DWORD BaudRate = 0;
    DWORD fBinary : 1 = 0;
    DWORD fParity : 1 = 0;
    DWORD fOutxCtsFlow : 1 = 0;
    DWORD fOutxDsrFlow : 1 = 0;
    DWORD fDtrControl : 2 = 0;
    DWORD fDsrSensitivity : 1 = 0;
    DWORD fTXContinueOnXoff : 1 = 0;
    DWORD fOutX : 1 = 0;
    DWORD fInX : 1 = 0;
    DWORD fErrorChar : 1 = 0;
    DWORD fNull : 1 = 0;
    DWORD fRtsControl : 2 = 0;
    DWORD fAbortOnError : 1 = 0;
    DWORD fDummy2 : 17 = 0;
    WORD wReserved = 0;
    WORD XonLim = 0;
    WORD XoffLim = 0;
    BYTE ByteSize = 0;
    BYTE Parity = 0;
    BYTE StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    WORD wReserved1 = 0;

    DWORD FlagsWord() const;
    void SetFlagsWord(DWORD word);
};
static_assert(sizeof(DCB) == 28, "DCB must keep the Win32 layout");
bool operator==(const DCB& a, const DCB& b);

// Time-outs of ReadFile/WriteFile in milliseconds; MAXDWORD in ReadIntervalTimeout with both read
// totals 0 means "return at once with what is there".
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;
    friend bool operator==(const COMMTIMEOUTS&, const COMMTIMEOUTS&) = default;
};

// Queue state of ClearCommError. cbInQue counts the bytes in the backend's own input queue.
struct COMSTAT {
    DWORD fCtsHold : 1 = 0;
    DWORD fDsrHold : 1 = 0;
    DWORD fRlsdHold : 1 = 0;
    DWORD fXoffHold : 1 = 0;
    DWORD fXoffSent : 1 = 0;
    DWORD fEof : 1 = 0;
    DWORD fTxim : 1 = 0;
    DWORD fReserved : 25 = 0;
    DWORD cbInQue = 0;
    DWORD cbOutQue = 0;
};

// Work a waiter can do itself while it waits on an Event whose setting depends on a device: a
// thread blocked in WaitForMultipleObjects polls the device too and serves it on the spot, which
// saves handing the data over through another thread. BeginPoll registers the waiter and names the
// descriptor and poll events (fd < 0: nothing to watch this time); EndPoll, called once for each
// BeginPoll with the poll's revents (0 when the poll failed or timed out), serves what came and
// unregisters. Thread-safe.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual void BeginPoll(int* fd, short* events) = 0;
    virtual void EndPoll(int fd, short revents) = 0;
};

// A manual- or auto-reset event. Built on an eventfd, so a waiter may poll() it together with
// descriptors of its own. The eventfd is only signalled while some thread polls it: the common
// case, a thread setting the event it is about to take itself, then costs no system call.
// Thread-safe: Set, Reset and the waits may run on any threads at once.
class Event {
public:
    Event(bool manualReset, bool initialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until the event is set, at most timeoutMs (INFINITE: no limit). An auto-reset event is
    // reset by the wait that sees it. True when the event was set.
    bool Wait(DWORD timeoutMs);

    // For a wait that polls the event with descriptors of its own: registers the poller and
    // returns the descriptor, readable while the event may be set (check with TryTake). Each
    // AddPoller is matched by one RemovePoller once the poll has returned. The descriptor is made
    // by the first call; when it cannot be made, returns -1 (errno set) and registers nothing.
    int AddPoller();
    void RemovePoller();

    // For WaitAny: takes the set state the way a waiter does (resets an auto-reset event).
    bool TryTake();

    // The device whose pending operation will set this event, served by whoever waits on it;
    // null detaches. The device attaches and detaches it; a waiter keeps its own reference for
    // the length of one poll.
    void SetSource(std::shared_ptr<EventSource> source);
    std::shared_ptr<EventSource> Source() const;

private:
    void Signal();   // mutex_ held
    void Unsignal(); // mutex_ held

    const bool manual_;
    int fd_ = -1;            // made by the first poller
    std::atomic<bool> set_;
    mutable std::mutex mutex_; // guards what follows, and keeps set_ and the eventfd in step
    int pollers_ = 0;
    bool signalled_ = false; // the eventfd counter is non-zero
    std::shared_ptr<EventSource> source_;
};

// Win32-shaped waits on Events. WaitForMultipleObjects supports waitAll = FALSE only (returns
// WAIT_FAILED with ERROR_INVALID_PARAMETER otherwise); when several are set it reports the lowest
// index. count is at most 64.
DWORD WaitForSingleObject(Event* event, DWORD timeoutMs);
DWORD WaitForMultipleObjects(DWORD count, Event* const* events, BOOL waitAll, DWORD timeoutMs);

// Transfer record of an overlapped call. Internal holds the Win32 completion code
// (ERROR_IO_PENDING while the operation runs), InternalHigh the bytes transferred; both are
// written by the device and read through GetOverlappedResult. hEvent must be set by the caller.
struct OVERLAPPED {
    std::atomic<ULONG_PTR> Internal{0};
    std::atomic<ULONG_PTR> InternalHigh{0};
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    Event* hEvent = nullptr;
};

// The calling thread's last error, as Win32's GetLastError/SetLastError. SetLastError also clears
// the detail text.
DWORD GetLastError();
void SetLastError(DWORD code);
// A readable cause of the last error for the user ("permission denied: add the user to the dialout
// group", "no such device"), or empty.
std::string LastErrorDetail();
void SetLastErrorDetail(DWORD code, std::string detail);

// The communications calls of one backend. All methods are thread-safe (see the top of the file).
class CommDriver {
public:
    virtual ~CommDriver() = default;

    // Opens a port. name may carry the "\\.\" prefix; then "COMn" (any case) means /dev/ttyS(n-1),
    // a name starting with "/" is a device path, and another plain name is looked up under /dev.
    // shareMode 0 asks for exclusive use: a port that another process or handle holds fails with
    // ERROR_ACCESS_DENIED. A name that names nothing fails with ERROR_FILE_NOT_FOUND.
    // Returns INVALID_HANDLE_VALUE on failure.
    virtual HANDLE CreateFile(const char* name, DWORD desiredAccess, DWORD shareMode,
                              DWORD creationDisposition, DWORD flagsAndAttributes) = 0;
    // Completes pending operations with ERROR_OPERATION_ABORTED, releases the port (and its lock).
    virtual BOOL CloseHandle(HANDLE h) = 0;

    virtual BOOL GetCommState(HANDLE h, DCB* dcb) = 0;
    // Invalid values (BaudRate 0, ByteSize outside 5..8, Parity > 4, StopBits > 2, XonChar equal
    // to XoffChar with XON/XOFF flow control) fail with ERROR_INVALID_PARAMETER and change nothing.
    // termios has no twin for fOutxDsrFlow, fDsrSensitivity, fTXContinueOnXoff, fAbortOnError and
    // the XON/XOFF limits (the kernel keeps its own): they are stored and reported, not enforced.
    virtual BOOL SetCommState(HANDLE h, const DCB* dcb) = 0;
    virtual BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) = 0;
    // Input queue size in bytes (0 keeps the current size); the 80 % mark of EV_RX80FULL follows
    // it. Sizes above 64 MiB fail with ERROR_INVALID_PARAMETER.
    virtual BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) = 0;

    // A new mask completes a pending WaitCommEvent at once with a mask of 0 (success).
    virtual BOOL SetCommMask(HANDLE h, DWORD mask) = 0;
    virtual BOOL GetCommMask(HANDLE h, DWORD* mask) = 0;
    // Reports events of the mask that happened since the last wait (at once, TRUE) or pends until
    // one happens (FALSE, ERROR_IO_PENDING); *eventMask is written at completion. One wait may be
    // pending per handle; a second fails with ERROR_INVALID_PARAMETER.
    virtual BOOL WaitCommEvent(HANDLE h, DWORD* eventMask, OVERLAPPED* overlapped) = 0;

    // Reads follow COMMTIMEOUTS. Without an OVERLAPPED the call waits for completion itself.
    virtual BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read,
                          OVERLAPPED* overlapped) = 0;
    virtual BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written,
                           OVERLAPPED* overlapped) = 0;
    // Result of an overlapped call: FALSE with ERROR_IO_INCOMPLETE while it runs and wait is FALSE;
    // with wait TRUE waits on hEvent. The handle is not checked (as on Win32).
    virtual BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* overlapped, DWORD* transferred,
                                     BOOL wait);
    // Aborts the handle's pending reads, writes and wait (ERROR_OPERATION_ABORTED), whichever
    // thread started them.
    virtual BOOL CancelIo(HANDLE h) = 0;

    // Works on a device that has hung up too, so that a port can always be closed.
    virtual BOOL PurgeComm(HANDLE h, DWORD flags) = 0;
    // Takes and clears the pending line errors (CE_*); fills stat when not null.
    virtual BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) = 0;
    virtual BOOL GetCommModemStatus(HANDLE h, DWORD* modemStatus) = 0;
    virtual BOOL EscapeCommFunction(HANDLE h, DWORD function) = 0;
    virtual BOOL SetCommBreak(HANDLE h) = 0;
    virtual BOOL ClearCommBreak(HANDLE h) = 0;
    virtual BOOL TransmitCommChar(HANDLE h, char c) = 0;
};

// The backend for real terminals (termios). One driver may serve any number of handles.
std::shared_ptr<CommDriver> CreatePosixCommDriver();

// Maps a port name to a device path: "\\.\COM3" and "COM3" give "/dev/ttyS2", "/dev/pts/4" stays,
// "ttyUSB0" gives "/dev/ttyUSB0". Empty when the name is empty or "COM" has no valid number.
std::string CommDevicePath(std::string_view name);

} // namespace tv::platform
