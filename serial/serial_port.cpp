/*
 * Implements the serial port component on top of a CommDriver. The setting objects store values
 * through StoreAndApply and call back into the port, whose Apply methods build the device
 * structures and make one driver call each, only while connected and not loading. OpenPort opens
 * the device, applies all settings, and starts an event thread (plus a notify object with
 * smWindowSync) when any event is wanted; ClosePort undoes this after reporting the signals as
 * off. Device event bits are mapped to TSerialEvent through one table and performed by
 * PerformEvent, whose Do methods call the assigned handlers. Reads and writes are overlapped
 * transfers started and awaited through a TransferRecord.
 */
#include "serial/serial_port.h"

#include <array>

#include "serial/exception_reporter.h"
#include "serial/notify_window.h"
#include "serial/serial_thread.h"

namespace tv::serial {

using namespace tv::platform;

namespace {

// Indexed by the TBaudRate value in ApplyLineSettings; brCustom bypasses the table and uses the
// custom rate.
constexpr std::array<DWORD, 16> kBaudRates = {0,         CBR_110,    CBR_300,    CBR_600,    CBR_1200,  CBR_2400,
                                              CBR_4800,  CBR_9600,   CBR_14400,  CBR_19200,  CBR_38400, CBR_56000,
                                              CBR_57600, CBR_115200, CBR_128000, CBR_256000};

struct EventBit {
    TSerialEvent event;
    DWORD bit;
};
// This one table drives both mask conversions and the order in which NotifyProcedure looks events
// up.
constexpr std::array<EventBit, 10> kEventBits = {{{evRxChar, EV_RXCHAR},
                                                  {evTxEmpty, EV_TXEMPTY},
                                                  {evRxFlag, EV_RXFLAG},
                                                  {evRing, EV_RING},
                                                  {evBreak, EV_BREAK},
                                                  {evCTS, EV_CTS},
                                                  {evDSR, EV_DSR},
                                                  {evError, EV_ERR},
                                                  {evRLSD, EV_RLSD},
                                                  {evRx80Full, EV_RX80FULL}}};

struct ErrorBit {
    DWORD flag;
    TSerialError error;
};
// Maps the device's line error flags to TSerialError; LineErrors walks it in this order.
constexpr std::array<ErrorBit, 8> kErrorBits = {{{CE_FRAME, ceFrame},
                                                 {CE_RXPARITY, ceRxParity},
                                                 {CE_OVERRUN, ceOverrun},
                                                 {CE_RXOVER, ceRxOver},
                                                 {CE_TXFULL, ceTxFull},
                                                 {CE_BREAK, ceBreak},
                                                 {CE_IOE, ceIO},
                                                 {CE_MODE, ceMode}}};

// Must be called right after the failing driver call, before anything else can change the last
// error.
std::int32_t LastError() { return static_cast<std::int32_t>(GetLastError()); }

} // namespace

// Example: a set holding evRxChar and evCTS gives EV_RXCHAR | EV_CTS; an empty set gives 0.
DWORD EventsToMask(TSerialEvents events) {
    DWORD mask = 0;
    for (const EventBit& e : kEventBits)
        if (events.Contains(e.event)) mask |= e.bit;
    return mask;
}

// Mask bits with no row in kEventBits add nothing to the set.
TSerialEvents MaskToEvents(DWORD mask) {
    TSerialEvents events;
    for (const EventBit& e : kEventBits)
        if ((mask & e.bit) != 0) events.Include(e.event);
    return events;
}

// ---- TPersistent ----

void TPersistent::Assign(const TPersistent& source) {
    // CopyFrom returns false for a source of another class, e.g. assigning a TSerialBuffer to a
    // TSerialParity raises "Cannot assign a TSerialBuffer to a TSerialParity".
    if (!CopyFrom(source))
        throw tv::EConvertError(std::string("Cannot assign a ") + source.ClassName() + " to a " + ClassName());
}

// ---- TSerialParity ----

namespace {
// A value the device cannot take (an enumeration value out of range, read from a stored number;
// a rate below one baud) is refused before anything is stored, as an invalid line setting.
[[noreturn]] void RefuseSetting(const std::string& what) {
    // The code is ERROR_INVALID_PARAMETER, so the message carries it like any device failure.
    throw ESerialPort(kErrSetCommState, static_cast<std::int32_t>(ERROR_INVALID_PARAMETER), "invalid setting: " + what);
}

template <typename E>
void CheckRange(E value, E last, const char* type) {
    // The unsigned cast also turns a negative underlying value into a huge one, so values below
    // the first enumerator are refused as well.
    if (static_cast<unsigned>(value) > static_cast<unsigned>(last))
        RefuseSetting(std::to_string(static_cast<unsigned>(value)) + " is not a valid " + type + " value");
}

// Stores value in field when it differs and runs apply then; the common shape of every setter.
template <typename T, typename Apply>
void StoreAndApply(T& field, T value, Apply apply) {
    // An equal value makes no device call. The field is stored before apply runs so that apply
    // reads the new value; if apply raises, the new value stays stored.
    if (field == value) return;
    field = value;
    apply();
}
} // namespace

void TSerialParity::SetBits(TParityBits value) {
    // The range is checked before storing, so an invalid value leaves bits_ unchanged.
    CheckRange(value, prSpace, "TParityBits");
    StoreAndApply(bits_, value, [this] { port_->ApplyLineSettings(); });
}
void TSerialParity::SetCheck(bool value) { StoreAndApply(check_, value, [this] { port_->ApplyLineSettings(); }); }
void TSerialParity::SetReplace(bool value) { StoreAndApply(replace_, value, [this] { port_->ApplyLineSettings(); }); }
void TSerialParity::SetReplaceChar(char value) {
    StoreAndApply(replaceChar_, value, [this] { port_->ApplyLineSettings(); });
}

bool TSerialParity::CopyFrom(const TPersistent& source) {
    // Copies fields without applying them; the port's SetParity applies the whole group once
    // afterwards.
    const auto* s = dynamic_cast<const TSerialParity*>(&source);
    if (s == nullptr) return false;
    bits_ = s->bits_;
    check_ = s->check_;
    replace_ = s->replace_;
    replaceChar_ = s->replaceChar_;
    return true;
}

// ---- TSerialFlowControl ----

void TSerialFlowControl::Changed() { port_->ApplyLineSettings(); }
void TSerialFlowControl::SetOutCTSFlow(bool value) { StoreAndApply(outCTSFlow_, value, [this] { Changed(); }); }
void TSerialFlowControl::SetOutDSRFlow(bool value) { StoreAndApply(outDSRFlow_, value, [this] { Changed(); }); }
void TSerialFlowControl::SetControlDTR(TDTRFlowControl value) {
    CheckRange(value, dtrHandshake, "TDTRFlowControl");
    StoreAndApply(controlDTR_, value, [this] { Changed(); });
}
void TSerialFlowControl::SetControlRTS(TRTSFlowControl value) {
    CheckRange(value, rtsToggle, "TRTSFlowControl");
    StoreAndApply(controlRTS_, value, [this] { Changed(); });
}
void TSerialFlowControl::SetXonXoffOut(bool value) { StoreAndApply(xonXoffOut_, value, [this] { Changed(); }); }
void TSerialFlowControl::SetXonXoffIn(bool value) { StoreAndApply(xonXoffIn_, value, [this] { Changed(); }); }
void TSerialFlowControl::SetDSRSensitivity(bool value) {
    StoreAndApply(dsrSensitivity_, value, [this] { Changed(); });
}
void TSerialFlowControl::SetTxContinueOnXoff(bool value) {
    StoreAndApply(txContinueOnXoff_, value, [this] { Changed(); });
}
void TSerialFlowControl::SetXonChar(char value) { StoreAndApply(xonChar_, value, [this] { Changed(); }); }
void TSerialFlowControl::SetXoffChar(char value) { StoreAndApply(xoffChar_, value, [this] { Changed(); }); }

TFlowControl TSerialFlowControl::FlowControl() const {
    // Example: RTS handshake with CTS flow and both XON/XOFF directions off reports fcHardware;
    // any mix outside the three patterns reports fcCustom.
    if (controlRTS_ == rtsHandshake && outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_) return fcHardware;
    if (controlRTS_ == rtsDisable && !outCTSFlow_ && xonXoffIn_ && xonXoffOut_) return fcSoftware;
    if (controlRTS_ == rtsDisable && !outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_) return fcNone;
    return fcCustom;
}

void TSerialFlowControl::SetFlowControl(TFlowControl value) {
    CheckRange(value, fcCustom, "TFlowControl");
    // The four fields are reset first, so a scheme never keeps parts of an earlier one.
    if (value != fcCustom) {
        controlRTS_ = rtsDisable;
        outCTSFlow_ = false;
        xonXoffIn_ = false;
        xonXoffOut_ = false;
        if (value == fcHardware) {
            controlRTS_ = rtsHandshake;
            outCTSFlow_ = true;
        } else if (value == fcSoftware) {
            xonXoffIn_ = true;
            xonXoffOut_ = true;
        }
    }
    // Applied even when nothing changed, so setting fcCustom re-sends the current line settings
    // while open.
    Changed();
}

bool TSerialFlowControl::CopyFrom(const TPersistent& source) {
    const auto* s = dynamic_cast<const TSerialFlowControl*>(&source);
    if (s == nullptr) return false;
    outCTSFlow_ = s->outCTSFlow_;
    outDSRFlow_ = s->outDSRFlow_;
    controlDTR_ = s->controlDTR_;
    controlRTS_ = s->controlRTS_;
    xonXoffOut_ = s->xonXoffOut_;
    xonXoffIn_ = s->xonXoffIn_;
    dsrSensitivity_ = s->dsrSensitivity_;
    txContinueOnXoff_ = s->txContinueOnXoff_;
    xonChar_ = s->xonChar_;
    xoffChar_ = s->xoffChar_;
    return true;
}

// ---- TSerialTimeouts ----

void TSerialTimeouts::Set(std::int32_t& field, std::int32_t value) {
    // All five fields share this setter, so any time-out change sends the whole COMMTIMEOUTS while
    // open.
    StoreAndApply(field, value, [this] { port_->ApplyTimeoutSettings(); });
}
void TSerialTimeouts::SetReadInterval(std::int32_t value) { Set(readInterval_, value); }
void TSerialTimeouts::SetReadTotalMultiplier(std::int32_t value) { Set(readTotalMultiplier_, value); }
void TSerialTimeouts::SetReadTotalConstant(std::int32_t value) { Set(readTotalConstant_, value); }
void TSerialTimeouts::SetWriteTotalMultiplier(std::int32_t value) { Set(writeTotalMultiplier_, value); }
void TSerialTimeouts::SetWriteTotalConstant(std::int32_t value) { Set(writeTotalConstant_, value); }

bool TSerialTimeouts::CopyFrom(const TPersistent& source) {
    const auto* s = dynamic_cast<const TSerialTimeouts*>(&source);
    if (s == nullptr) return false;
    readInterval_ = s->readInterval_;
    readTotalMultiplier_ = s->readTotalMultiplier_;
    readTotalConstant_ = s->readTotalConstant_;
    writeTotalMultiplier_ = s->writeTotalMultiplier_;
    writeTotalConstant_ = s->writeTotalConstant_;
    return true;
}

// ---- TSerialBuffer ----

void TSerialBuffer::Set(std::int32_t& field, std::int32_t value) {
    // The device wants even queue sizes.
    if (value > 0 && value % 2 != 0) --value;
    // Only positive odd values are lowered (1025 to 1024); 0 and negative values are stored as
    // given.
    StoreAndApply(field, value, [this] { port_->ApplyBufferSizes(); });
}
void TSerialBuffer::SetInputSize(std::int32_t value) { Set(inputSize_, value); }
void TSerialBuffer::SetOutputSize(std::int32_t value) { Set(outputSize_, value); }

bool TSerialBuffer::CopyFrom(const TPersistent& source) {
    const auto* s = dynamic_cast<const TSerialBuffer*>(&source);
    if (s == nullptr) return false;
    inputSize_ = s->inputSize_;
    outputSize_ = s->outputSize_;
    return true;
}

// ---- TransferRecord ----

TransferRecord::TransferRecord() : event(true, true) { overlapped.hEvent = &event; }
TransferRecord::~TransferRecord() = default;

// ---- TCustomSerialPort: construction ----

namespace {
std::shared_ptr<CommDriver> DefaultDriver() {
    // Created once on first use and shared by every port constructed without a driver; the static
    // initialisation happens only once even across threads.
    static std::shared_ptr<CommDriver> driver = CreatePosixCommDriver();
    return driver;
}
} // namespace

// The four setting objects receive this port so that their setters can apply to it.
TCustomSerialPort::TCustomSerialPort(QObject* owner, std::shared_ptr<CommDriver> driver)
    : QObject(owner),
      driver_(driver ? std::move(driver) : DefaultDriver()),
      parity_(std::make_unique<TSerialParity>(this)),
      flowControl_(std::make_unique<TSerialFlowControl>(this)),
      timeouts_(std::make_unique<TSerialTimeouts>(this)),
      buffer_(std::make_unique<TSerialBuffer>(this)) {}

// ClosePort runs the close handlers unless they were silenced above, and ReapRetiredThreads joins
// threads that were stopped inside a delivery.
TCustomSerialPort::~TCustomSerialPort() {
    // Deleted together with its owner (the owner's ~QObject deletes its children): the owner's
    // own members are gone by now, and every handler is a call into the owner. The device is
    // closed all the same, in silence.
    if (OwnerBeingDestroyed()) handlersSilenced_.store(true);
    try {
        ClosePort();
        ReapRetiredThreads();
    } catch (...) {
        // A destructor cannot raise; the port is released below all the same.
        ReportException(std::current_exception());
        // The fallback frees the thread, the notify object and the handle directly, without the
        // close sequence that failed.
        eventThread_.reset();
        notifyWindow_.reset();
        if (deviceHandle_ != INVALID_HANDLE_VALUE) driver_->CloseHandle(deviceHandle_);
    }
}

bool TCustomSerialPort::OwnerBeingDestroyed() const {
    // While an owner deletes its children it takes each out of its list first, but the child
    // still names it as parent; in no other state does a child miss from its parent's list.
    const QObject* owner = parent();
    return owner != nullptr && !owner->children().contains(const_cast<TCustomSerialPort*>(this));
}

[[noreturn]] void TCustomSerialPort::Raise(std::int32_t errorNumber) {
    // Both the system code and the driver's detail are captured at the moment of the throw.
    throw ESerialPort(errorNumber, LastError(), LastErrorDetail());
}

// ---- open and close ----

void TCustomSerialPort::SetConnected(bool value) {
    // While loading, only the wish is recorded; Loaded opens the port later.
    if (loading_) {
        connected_ = value;
        return;
    }
    if (value == connected_) return;
    if (value)
        OpenPort();
    else
        ClosePort();
}

void TCustomSerialPort::OpenPort() {
    if (connected_) return;
    // Threads stopped from inside their own delivery are joined here before a new thread can be
    // created.
    ReapRetiredThreads();
    DoBeforeOpen();
    OpenDevice();
    // Set before the settings are applied because each Apply method returns at once while not
    // connected.
    connected_ = true;
    try {
        ApplyAllSettings();
    } catch (...) {
        // A refused setting undoes the open, so the port never stays connected with half its
        // configuration.
        CloseDevice();
        connected_ = false;
        throw;
    }
    // With no events wanted, no thread or notify object is made and ClosePort has no thread to
    // stop.
    if (events_.Empty()) {
        threadRunning_ = false;
    } else {
        // The notify object exists before the thread that delivers through it.
        if (syncMethod_ == smWindowSync)
            notifyWindow_ = std::make_unique<NotifyWindow>(
                [this](std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam, bool inSend,
                       const std::function<void()>& reply) {
                    return NotifyProcedure(msg, wParam, lParam, inSend, reply);
                });
        eventThread_ = std::make_unique<TSerialThread>(this);
        threadRunning_ = true;
    }
    DoAfterOpen();
    // After the open handlers, the current CTS, DSR and RLSD states are reported once each, so
    // handlers start from the real line state.
    DoCTSChange(ModemSignals().CTS);
    DoDSRChange(ModemSignals().DSR);
    DoRLSDChange(ModemSignals().RLSD);
}

void TCustomSerialPort::ClosePort() {
    if (!connected_) return;
    // The signals are reported off before the close handlers and before any device work.
    DoCTSChange(false);
    DoDSRChange(false);
    DoRLSDChange(false);
    DoBeforeClose();
    // If the abort is refused the exception leaves here and the port stays open, with its thread
    // still running.
    AbortTransfers();
    if (threadRunning_) {
        // The thread is stopped, or retired, before the notify object it delivers through and the
        // device handle are released.
        StopEventThread();
        threadRunning_ = false;
        notifyWindow_.reset();
    }
    CloseDevice();
    connected_ = false;
    DoAfterClose();
}

void TCustomSerialPort::StopEventThread() {
    if (!eventThread_) return;
    // The stop is requested first so that, even when retired, the thread ends on its own.
    eventThread_->RequestStop();
    if (eventThread_->DeliveringHere()) {
        // Closed from inside a delivery: the thread waits for this very handler, so waiting for
        // the thread here would never end. It stops by itself once the handler has returned.
        retiredThreads_.push_back(std::move(eventThread_));
        return;
    }
    eventThread_.reset(); // waits for the end, running pending deliveries meanwhile
}

void TCustomSerialPort::ReapRetiredThreads() {
    // Joining a thread from inside its own delivery would wait for ourselves; such a one stays
    // until the next chance.
    std::erase_if(retiredThreads_, [](const std::unique_ptr<TSerialThread>& t) {
        // A thread is joined only when neither the calling thread is that thread nor a delivery
        // from it is running.
        return !t->IsCurrentThread() && !t->DeliveringHere();
    });
}

void TCustomSerialPort::OpenDevice() {
    const std::string path = "\\\\.\\" + port_;
    // Share mode 0 asks for the device alone; the overlapped flag is what BeginRead, BeginWrite
    // and WaitTransfer rely on.
    deviceHandle_ =
        driver_->CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    if (deviceHandle_ == INVALID_HANDLE_VALUE) Raise(kErrOpen);
}

void TCustomSerialPort::CloseDevice() {
    if (deviceHandle_ == INVALID_HANDLE_VALUE) return;
    driver_->CloseHandle(deviceHandle_);
    deviceHandle_ = INVALID_HANDLE_VALUE;
}

void TCustomSerialPort::ApplyAllSettings() {
    // Queue sizes go first because the line settings derive XonLim and XoffLim from the input
    // size.
    ApplyBufferSizes();
    ApplyLineSettings();
    ApplyTimeoutSettings();
}

void TCustomSerialPort::Loaded() {
    loading_ = false;
    if (!connected_) return;
    // Cleared so that OpenPort's early return for an open port does not skip the real open.
    connected_ = false;
    try {
        OpenPort();
    } catch (...) {
        ReportException(std::current_exception());
    }
}

// ---- apply steps ----

void TCustomSerialPort::ApplyLineSettings() {
    if (!connected_ || loading_) return;
    DCB dcb;
    dcb.DCBlength = sizeof(DCB);
    // brCustom takes the custom rate; any other value indexes kBaudRates.
    dcb.BaudRate = baudRate_ == brCustom ? static_cast<DWORD>(customBaudRate_) : kBaudRates[baudRate_];
    dcb.fBinary = 1;
    dcb.fParity = parity_->Check() ? 1 : 0;
    dcb.fOutxCtsFlow = flowControl_->OutCTSFlow() ? 1 : 0;
    dcb.fOutxDsrFlow = flowControl_->OutDSRFlow() ? 1 : 0;
    dcb.fDtrControl = flowControl_->ControlDTR();
    dcb.fDsrSensitivity = flowControl_->DSRSensitivity() ? 1 : 0;
    dcb.fTXContinueOnXoff = flowControl_->TxContinueOnXoff() ? 1 : 0;
    dcb.fOutX = flowControl_->XonXoffOut() ? 1 : 0;
    dcb.fInX = flowControl_->XonXoffIn() ? 1 : 0;
    // Replacing is only set when parity checking is on, matching the rule given for Replace.
    dcb.fErrorChar = parity_->Check() && parity_->Replace() ? 1 : 0;
    dcb.fNull = discardNull_ ? 1 : 0;
    dcb.fRtsControl = flowControl_->ControlRTS();
    dcb.fAbortOnError = 0;
    // Both flow limits are a quarter of the input queue: 256 bytes with the default size of 1024.
    dcb.XonLim = static_cast<WORD>(buffer_->InputSize() / 4);
    dcb.XoffLim = static_cast<WORD>(buffer_->InputSize() / 4);
    // The data bits value is counted from five, so each step of TDataBits adds one bit to the byte
    // size.
    dcb.ByteSize = static_cast<BYTE>(5 + dataBits_);
    dcb.Parity = parity_->Bits();
    dcb.StopBits = stopBits_;
    dcb.XonChar = flowControl_->XonChar();
    dcb.XoffChar = flowControl_->XoffChar();
    dcb.ErrorChar = dcb.fErrorChar ? parity_->ReplaceChar() : 0;
    dcb.EvtChar = eventChar_;
    if (!driver_->SetCommState(deviceHandle_, &dcb)) Raise(kErrSetCommState);
}

void TCustomSerialPort::ApplyTimeoutSettings() {
    if (!connected_ || loading_) return;
    COMMTIMEOUTS t;
    // The signed values are cast to DWORD, so -1 is sent as all ones.
    t.ReadIntervalTimeout = static_cast<DWORD>(timeouts_->ReadInterval());
    t.ReadTotalTimeoutMultiplier = static_cast<DWORD>(timeouts_->ReadTotalMultiplier());
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeouts_->ReadTotalConstant());
    t.WriteTotalTimeoutMultiplier = static_cast<DWORD>(timeouts_->WriteTotalMultiplier());
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts_->WriteTotalConstant());
    if (!driver_->SetCommTimeouts(deviceHandle_, &t)) Raise(kErrSetCommTimeouts);
}

void TCustomSerialPort::ApplyBufferSizes() {
    if (!connected_ || loading_) return;
    if (!driver_->SetupComm(deviceHandle_, static_cast<DWORD>(buffer_->InputSize()),
                            static_cast<DWORD>(buffer_->OutputSize())))
        Raise(kErrSetupComm);
}

// ---- setters ----

void TCustomSerialPort::SetBaudRate(TBaudRate value) {
    CheckRange(value, br256000, "TBaudRate");
    // The range check happens before storing, so a refused value leaves the setting and the device
    // as they were.
    StoreAndApply(baudRate_, value, [this] { ApplyLineSettings(); });
}
void TCustomSerialPort::SetCustomBaudRate(std::int32_t value) {
    // Zero and negative rates are refused; any positive value is passed through unchecked.
    if (value <= 0) RefuseSetting("a baud rate of " + std::to_string(value));
    StoreAndApply(customBaudRate_, value, [this] { ApplyLineSettings(); });
}
void TCustomSerialPort::SetStopBits(TStopBits value) {
    CheckRange(value, sbTwoStopBits, "TStopBits");
    StoreAndApply(stopBits_, value, [this] { ApplyLineSettings(); });
}
void TCustomSerialPort::SetDataBits(TDataBits value) {
    CheckRange(value, dbEight, "TDataBits");
    StoreAndApply(dataBits_, value, [this] { ApplyLineSettings(); });
}
void TCustomSerialPort::SetDiscardNull(bool value) {
    StoreAndApply(discardNull_, value, [this] { ApplyLineSettings(); });
}
void TCustomSerialPort::SetEventChar(char value) {
    StoreAndApply(eventChar_, value, [this] { ApplyLineSettings(); });
}

void TCustomSerialPort::SetPort(const std::string& value) {
    // An equal name does nothing, even while open.
    if (port_ == value) return;
    port_ = value;
    if (connected_ && !loading_) {
        // If the reopen fails, the port stays closed under the new name.
        ClosePort();
        OpenPort();
    }
}

void TCustomSerialPort::SetSyncMethod(TSyncMethod value) {
    // Not a device setting: a value outside the enumeration is a conversion error.
    if (static_cast<unsigned>(value) > static_cast<unsigned>(smNone))
        throw tv::EConvertError(std::to_string(static_cast<unsigned>(value)) + " is not a valid TSyncMethod value");
    if (value == syncMethod_) return;
    // Passes -1 because no device call failed, so the message carries no code.
    if (connected_ && !loading_) throw ESerialPort(kErrConnected, -1);
    syncMethod_ = value;
}

void TCustomSerialPort::SetParity(const TPersistent& value) {
    // Assign copies the values without applying them; the group is applied once below, while open.
    parity_->Assign(value);
    ApplyLineSettings();
}
void TCustomSerialPort::SetFlowControl(const TPersistent& value) {
    flowControl_->Assign(value);
    ApplyLineSettings();
}
void TCustomSerialPort::SetTimeouts(const TPersistent& value) {
    timeouts_->Assign(value);
    ApplyTimeoutSettings();
}
void TCustomSerialPort::SetBuffer(const TPersistent& value) {
    buffer_->Assign(value);
    ApplyBufferSizes();
}

// ---- events ----

void TCustomSerialPort::DoAfterClose() {
    // Each Do method checks both that a handler is assigned and that the owner is not being
    // destroyed.
    if (OnAfterClose && HandlersLive()) OnAfterClose(this);
}
void TCustomSerialPort::DoAfterOpen() {
    if (OnAfterOpen && HandlersLive()) OnAfterOpen(this);
}
void TCustomSerialPort::DoBeforeClose() {
    if (OnBeforeClose && HandlersLive()) OnBeforeClose(this);
}
void TCustomSerialPort::DoBeforeOpen() {
    if (OnBeforeOpen && HandlersLive()) OnBeforeOpen(this);
}
void TCustomSerialPort::DoRxChar(std::int32_t count) {
    if (OnRxChar && HandlersLive()) OnRxChar(this, count);
}
void TCustomSerialPort::DoTxEmpty() {
    if (OnTxEmpty && HandlersLive()) OnTxEmpty(this);
}
void TCustomSerialPort::DoBreak() {
    if (OnBreak && HandlersLive()) OnBreak(this);
}
void TCustomSerialPort::DoRing() {
    if (OnRing && HandlersLive()) OnRing(this);
}
void TCustomSerialPort::DoRxFlag() {
    if (OnRxFlag && HandlersLive()) OnRxFlag(this);
}
void TCustomSerialPort::DoCTSChange(bool onOff) {
    if (OnCTSChange && HandlersLive()) OnCTSChange(this, onOff);
}
void TCustomSerialPort::DoDSRChange(bool onOff) {
    if (OnDSRChange && HandlersLive()) OnDSRChange(this, onOff);
}
void TCustomSerialPort::DoError(TSerialErrors errors) {
    if (OnError && HandlersLive()) OnError(this, errors);
}
void TCustomSerialPort::DoRLSDChange(bool onOff) {
    if (OnRLSDChange && HandlersLive()) OnRLSDChange(this, onOff);
}
void TCustomSerialPort::DoRx80Full() {
    if (OnRx80Full && HandlersLive()) OnRx80Full(this);
}

void TCustomSerialPort::PerformEvent(TSerialEvent event) {
    switch (event) {
    case evRxChar:
        // A character event with an empty queue calls no handler; the count read also clears
        // pending line errors.
        if (const std::int32_t count = InputQueueCount(); count > 0) DoRxChar(count);
        break;
    case evTxEmpty: DoTxEmpty(); break;
    case evRxFlag: DoRxFlag(); break;
    case evRing: DoRing(); break;
    case evBreak: DoBreak(); break;
    // Signal events report the line's present state read from the device, not a toggle of the
    // previous one.
    case evCTS: DoCTSChange(ModemSignals().CTS); break;
    case evDSR: DoDSRChange(ModemSignals().DSR); break;
    case evError:
        // Errors the port ignores, such as parity errors while Check is off, can leave the set
        // empty, and then no handler runs.
        if (const TSerialErrors errors = LineErrors(); !errors.Empty()) DoError(errors);
        break;
    case evRLSD: DoRLSDChange(ModemSignals().RLSD); break;
    case evRx80Full: DoRx80Full(); break;
    }
}

std::intptr_t TCustomSerialPort::NotifyProcedure(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t,
                                                 bool inSend, const std::function<void()>& reply) {
    if (msg != TSerialThread::PortEventMessage) return 0; // the default procedure has nothing to do
    // A sent message gets its reply before the event is performed.
    if (inSend) reply();
    // A message still queued when the port closed performs nothing.
    if (!connected_) return 0;
    const TSerialEvents events = MaskToEvents(static_cast<DWORD>(wParam));
    for (const EventBit& e : kEventBits) {
        // Only the event whose bit equals wParam exactly is performed.
        if (e.bit != wParam || !events.Contains(e.event)) continue;
        try {
            PerformEvent(e.event);
        } catch (...) {
            // Each event's exception goes to the reporter so it does not escape into the message
            // loop.
            ReportException(std::current_exception());
        }
    }
    return 0;
}

// ---- reading and writing ----

std::int32_t TCustomSerialPort::WriteBytes(const void* bytes, std::int32_t count) {
    std::unique_ptr<TransferRecord> record = NewTransferRecord();
    BeginWrite(bytes, count, record.get());
    const std::int32_t written = WaitTransfer(record.get());
    // The unique_ptr frees the record on any exception from the two calls above, so no leak
    // occurs.
    FreeTransferRecord(record); // on an exception the record's owner frees it all the same
    return written;
}

std::int32_t TCustomSerialPort::ReadBytes(void* buffer, std::int32_t count) {
    std::unique_ptr<TransferRecord> record = NewTransferRecord();
    BeginRead(buffer, count, record.get());
    const std::int32_t read = WaitTransfer(record.get());
    FreeTransferRecord(record);
    return read;
}

std::unique_ptr<TransferRecord> TCustomSerialPort::NewTransferRecord() { return std::make_unique<TransferRecord>(); }

void TCustomSerialPort::FreeTransferRecord(std::unique_ptr<TransferRecord>& record) { record.reset(); }

std::int32_t TCustomSerialPort::BeginWrite(const void* bytes, std::int32_t count, TransferRecord* record) {
    if (record == nullptr) throw ESerialPort(kErrNoTransferRecord, -1);
    record->kind = TransferRecord::Write;
    DWORD written = 0;
    // ERROR_IO_PENDING means the write was queued and WaitTransfer completes it; any other failure
    // raises error 2.
    if (!driver_->WriteFile(deviceHandle_, bytes, static_cast<DWORD>(count), &written, &record->overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        Raise(kErrWrite);
    // Only a write that completes at once reports its count here; a pending one returns 0.
    return static_cast<std::int32_t>(written);
}

std::int32_t TCustomSerialPort::BeginRead(void* buffer, std::int32_t count, TransferRecord* record) {
    if (record == nullptr) throw ESerialPort(kErrNoTransferRecord, -1);
    record->kind = TransferRecord::Read;
    DWORD read = 0;
    // As in BeginWrite, only a pending read is accepted as a non-failure.
    if (!driver_->ReadFile(deviceHandle_, buffer, static_cast<DWORD>(count), &read, &record->overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        Raise(kErrRead);
    return static_cast<std::int32_t>(read);
}

std::int32_t TCustomSerialPort::WaitTransfer(TransferRecord* record) {
    if (record == nullptr) throw ESerialPort(kErrNoTransferRecord, -1);
    DWORD transferred = 0;
    // Waits without limit for the record's event, then reads the count without waiting again;
    // either failing raises 2 or 3 according to the record's kind.
    const bool ok = WaitForSingleObject(&record->event, INFINITE) == WAIT_OBJECT_0 &&
                    driver_->GetOverlappedResult(deviceHandle_, &record->overlapped, &transferred, FALSE);
    if (!ok) Raise(record->kind == TransferRecord::Write ? kErrWrite : kErrRead);
    if (record->kind == TransferRecord::Read) {
        // Clears pending line errors. Bytes already in the caller's buffer are the caller's: when
        // the query fails after them (the device hung up), they come back with their count and
        // the failure comes with the next call, which meets the same device.
        if (transferred == 0) {
            // With nothing read there is nothing to lose, so a failing query raises error 10 to
            // the caller.
            InputQueueCount();
        } else {
            try {
                InputQueueCount();
            } catch (const ESerialPort&) {
            }
        }
    }
    return static_cast<std::int32_t>(transferred);
}

void TCustomSerialPort::AbortTransfers() {
    // Both directions are aborted in one call; failure raises error 5 and leaves the port's state
    // unchanged.
    if (!driver_->PurgeComm(deviceHandle_, PURGE_TXABORT | PURGE_RXABORT)) Raise(kErrPurge);
}

// ---- queries ----

std::int32_t TCustomSerialPort::InputQueueCount() {
    DWORD errors = 0;
    COMSTAT stat;
    // The line error word is read and discarded; only the input queue count is used.
    if (!driver_->ClearCommError(deviceHandle_, &errors, &stat)) Raise(kErrClearCommError);
    return static_cast<std::int32_t>(stat.cbInQue);
}

TSerialErrors TCustomSerialPort::LineErrors() {
    DWORD word = 0;
    COMSTAT stat;
    if (!driver_->ClearCommError(deviceHandle_, &word, &stat)) Raise(kErrClearCommError);
    TSerialErrors errors;
    for (const ErrorBit& e : kErrorBits) {
        if ((word & e.flag) == 0) continue;
        // A parity error is dropped unless the port checks parity.
        if (e.error == ceRxParity && !parity_->Check()) continue;
        errors.Include(e.error);
    }
    return errors;
}

TModemSignals TCustomSerialPort::ModemSignals() {
    DWORD status = 0;
    if (!driver_->GetCommModemStatus(deviceHandle_, &status)) Raise(kErrModemStatus);
    TModemSignals s;
    // Each signal is on when its status bit is set, and Ring is reported as well as the three
    // lines.
    s.CTS = (status & MS_CTS_ON) != 0;
    s.DSR = (status & MS_DSR_ON) != 0;
    s.Ring = (status & MS_RING_ON) != 0;
    s.RLSD = (status & MS_RLSD_ON) != 0;
    return s;
}

} // namespace tv::serial
