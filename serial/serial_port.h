#pragma once
// The serial port component: its configuration, the open and close sequences with their events,
// the event thread that announces what the device reports, reading, writing and the device
// queries. It talks to the device through a CommDriver (termios on Linux unless another driver is
// given, e.g. the simulated one in tests).
//
// Threads: the port is used from one thread, the GUI thread in the application (constructor,
// setters, OpenPort/ClosePort, reading, writing, queries). Handlers run on the GUI thread with
// smThreadSync and smWindowSync, on the event thread with smNone. ClosePort (and everything that
// calls it) may run inside a handler: the close then completes at once and the event thread, which
// waits for that handler, ends after it (it is joined at the next open or at destruction). A port
// must not be destroyed inside its own handler.
//
// Ownership: the owner (a QObject parent) frees the port; the port owns its four setting objects,
// its event thread and its notify object. A port that is destroyed closes itself; one that its
// owner deletes closes without running any handler, since the handlers belong to the owner.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm/comm_device.h"
#include "serial/serial_error.h"
#include "serial/serial_types.h"

namespace tv::serial {

class TCustomSerialPort;
class TSerialThread;
class NotifyWindow;

// Objects that copy their values from another of the same class (Assign); another class fails
// with tv::EConvertError "Cannot assign a <source> to a <destination>".
class TPersistent {
public:
    virtual ~TPersistent() = default;
    virtual void Assign(const TPersistent& source);
    virtual const char* ClassName() const = 0;

protected:
    TPersistent() = default;
    TPersistent(const TPersistent&) = default;
    TPersistent& operator=(const TPersistent&) = default;
    // Copies source's values into this object when it knows its class; false when not.
    virtual bool CopyFrom(const TPersistent& source) = 0;
};

// Parity settings. Each setter stores and, while the port is open, applies the line settings.
class TSerialParity : public TPersistent {
public:
    explicit TSerialParity(TCustomSerialPort* port) : port_(port) {}
    const char* ClassName() const override { return "TSerialParity"; }

    TParityBits Bits() const { return bits_; }
    void SetBits(TParityBits value);
    // The device checks received parity.
    bool Check() const { return check_; }
    void SetCheck(bool value);
    // Bytes with a parity error are replaced by ReplaceChar (only together with Check).
    bool Replace() const { return replace_; }
    void SetReplace(bool value);
    char ReplaceChar() const { return replaceChar_; }
    void SetReplaceChar(char value);

protected:
    bool CopyFrom(const TPersistent& source) override;

private:
    TCustomSerialPort* port_; // not owned
    TParityBits bits_ = prNone;
    bool check_ = false;
    bool replace_ = false;
    char replaceChar_ = 0;
};

// Flow control settings; FlowControl() is a summary derived from four of them.
class TSerialFlowControl : public TPersistent {
public:
    explicit TSerialFlowControl(TCustomSerialPort* port) : port_(port) {}
    const char* ClassName() const override { return "TSerialFlowControl"; }

    bool OutCTSFlow() const { return outCTSFlow_; }
    void SetOutCTSFlow(bool value);
    bool OutDSRFlow() const { return outDSRFlow_; }
    void SetOutDSRFlow(bool value);
    TDTRFlowControl ControlDTR() const { return controlDTR_; }
    void SetControlDTR(TDTRFlowControl value);
    TRTSFlowControl ControlRTS() const { return controlRTS_; }
    void SetControlRTS(TRTSFlowControl value);
    bool XonXoffOut() const { return xonXoffOut_; }
    void SetXonXoffOut(bool value);
    bool XonXoffIn() const { return xonXoffIn_; }
    void SetXonXoffIn(bool value);
    bool DSRSensitivity() const { return dsrSensitivity_; }
    void SetDSRSensitivity(bool value);
    bool TxContinueOnXoff() const { return txContinueOnXoff_; }
    void SetTxContinueOnXoff(bool value);
    char XonChar() const { return xonChar_; }
    void SetXonChar(char value);
    char XoffChar() const { return xoffChar_; }
    void SetXoffChar(char value);

    // fcHardware, fcSoftware, fcNone when the fields match that scheme, else fcCustom. Setting
    // fcCustom changes nothing; the others first clear RTS handshake, CTS flow and XON/XOFF and
    // then set their scheme. Either way the line settings are applied once while open.
    TFlowControl FlowControl() const;
    void SetFlowControl(TFlowControl value);

protected:
    bool CopyFrom(const TPersistent& source) override;

private:
    void Changed();
    TCustomSerialPort* port_; // not owned
    bool outCTSFlow_ = false;
    bool outDSRFlow_ = false;
    TDTRFlowControl controlDTR_ = dtrDisable;
    TRTSFlowControl controlRTS_ = rtsDisable;
    bool xonXoffOut_ = false;
    bool xonXoffIn_ = false;
    bool dsrSensitivity_ = false;
    bool txContinueOnXoff_ = false;
    char xonChar_ = 0x11;
    char xoffChar_ = 0x13;
};

// Read and write time-outs in milliseconds; -1 is handed to the device as all ones (MAXDWORD).
class TSerialTimeouts : public TPersistent {
public:
    explicit TSerialTimeouts(TCustomSerialPort* port) : port_(port) {}
    const char* ClassName() const override { return "TSerialTimeouts"; }

    std::int32_t ReadInterval() const { return readInterval_; }
    void SetReadInterval(std::int32_t value);
    std::int32_t ReadTotalMultiplier() const { return readTotalMultiplier_; }
    void SetReadTotalMultiplier(std::int32_t value);
    std::int32_t ReadTotalConstant() const { return readTotalConstant_; }
    void SetReadTotalConstant(std::int32_t value);
    std::int32_t WriteTotalMultiplier() const { return writeTotalMultiplier_; }
    void SetWriteTotalMultiplier(std::int32_t value);
    std::int32_t WriteTotalConstant() const { return writeTotalConstant_; }
    void SetWriteTotalConstant(std::int32_t value);

protected:
    bool CopyFrom(const TPersistent& source) override;

private:
    void Set(std::int32_t& field, std::int32_t value);
    TCustomSerialPort* port_; // not owned
    std::int32_t readInterval_ = -1;
    std::int32_t readTotalMultiplier_ = 0;
    std::int32_t readTotalConstant_ = 0;
    std::int32_t writeTotalMultiplier_ = 100;
    std::int32_t writeTotalConstant_ = 1000;
};

// Queue sizes in bytes. An odd positive value is stored one lower (1025 -> 1024).
class TSerialBuffer : public TPersistent {
public:
    explicit TSerialBuffer(TCustomSerialPort* port) : port_(port) {}
    const char* ClassName() const override { return "TSerialBuffer"; }

    std::int32_t InputSize() const { return inputSize_; }
    void SetInputSize(std::int32_t value);
    std::int32_t OutputSize() const { return outputSize_; }
    void SetOutputSize(std::int32_t value);

protected:
    bool CopyFrom(const TPersistent& source) override;

private:
    void Set(std::int32_t& field, std::int32_t value);
    TCustomSerialPort* port_; // not owned
    std::int32_t inputSize_ = 1024;
    std::int32_t outputSize_ = 1024;
};

// One overlapped transfer: its record with an event of its own, and whether it reads or writes.
// Created by NewTransferRecord, released by FreeTransferRecord; the creator owns it.
struct TransferRecord {
    enum Kind : std::uint8_t { Write = 0, Read = 1 };
    TransferRecord();
    ~TransferRecord();
    platform::Event event;
    platform::OVERLAPPED overlapped;
    Kind kind = Write;
};

// The lines ModemSignals reports.
struct TModemSignals {
    bool CTS = false;
    bool DSR = false;
    bool Ring = false;
    bool RLSD = false;
    friend bool operator==(const TModemSignals&, const TModemSignals&) = default;
};

// Device event mask <-> event set, member by member; unknown mask bits are ignored.
platform::DWORD EventsToMask(TSerialEvents events);
TSerialEvents MaskToEvents(platform::DWORD mask);

class TCustomSerialPort : public QObject {
    Q_OBJECT
public:
    // driver: the device layer to use; null means the termios driver shared by all ports.
    explicit TCustomSerialPort(QObject* owner = nullptr, std::shared_ptr<platform::CommDriver> driver = nullptr);
    ~TCustomSerialPort() override;
    TCustomSerialPort(const TCustomSerialPort&) = delete;
    TCustomSerialPort& operator=(const TCustomSerialPort&) = delete;

    // ---- open and close ----
    void OpenPort();
    // Raises ESerialPort 5 when the device refuses to abort its transfers; the port stays open.
    void ClosePort();
    bool Connected() const { return connected_.load(); }
    void SetConnected(bool value);

    // ---- settings ----
    // A value outside its enumeration, or a CustomBaudRate below 1, is refused with ESerialPort 7
    // (code 87, "invalid setting: ...") before anything is stored, open or not.
    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate value);
    std::int32_t CustomBaudRate() const { return customBaudRate_; }
    void SetCustomBaudRate(std::int32_t value);
    // "COM1".."COMn" or a device path ("/dev/ttyUSB0", a pseudo-terminal). Changing it while open
    // closes and reopens the port.
    const std::string& Port() const { return port_; }
    void SetPort(const std::string& value);
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits value);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits value);
    bool DiscardNull() const { return discardNull_; }
    void SetDiscardNull(bool value);
    char EventChar() const { return eventChar_; }
    void SetEventChar(char value);
    // Takes effect at the next OpenPort.
    TSerialEvents Events() const { return events_; }
    void SetEvents(TSerialEvents value) { events_ = value; }
    TSyncMethod SyncMethod() const { return syncMethod_; }
    // Raises ESerialPort 14 while open (the value stays).
    void SetSyncMethod(TSyncMethod value);

    // The setting objects belong to the port; Set* copies the given object's values and applies
    // its group once while open.
    TSerialParity& Parity() { return *parity_; }
    const TSerialParity& Parity() const { return *parity_; }
    void SetParity(const TPersistent& value);
    TSerialFlowControl& FlowControl() { return *flowControl_; }
    const TSerialFlowControl& FlowControl() const { return *flowControl_; }
    void SetFlowControl(const TPersistent& value);
    TSerialTimeouts& Timeouts() { return *timeouts_; }
    const TSerialTimeouts& Timeouts() const { return *timeouts_; }
    void SetTimeouts(const TPersistent& value);
    TSerialBuffer& Buffer() { return *buffer_; }
    const TSerialBuffer& Buffer() const { return *buffer_; }
    void SetBuffer(const TPersistent& value);

    // ---- loading from stored properties ----
    // Between BeginLoading and Loaded every setter only stores (Connected records the wish). Loaded
    // then opens the port when Connected was set; an exception from that open goes to the
    // exception reporter instead of the caller.
    void BeginLoading() { loading_ = true; }
    void Loaded();
    bool Loading() const { return loading_; }

    // ---- reading and writing (block the caller until the transfer completes) ----
    // Returns the bytes written; ESerialPort 2 when the device fails the write.
    std::int32_t WriteBytes(const void* bytes, std::int32_t count);
    // Returns the bytes read, at most count, possibly 0 (with the default time-outs it returns at
    // once with what has arrived); ESerialPort 3 when the read fails, 10 when the queue query
    // after a read that got nothing fails. Bytes that were read are always returned with their
    // count: a query that fails after them (the device hung up) shows again at the next call.
    std::int32_t ReadBytes(void* buffer, std::int32_t count);
    std::unique_ptr<TransferRecord> NewTransferRecord();
    void FreeTransferRecord(std::unique_ptr<TransferRecord>& record);
    // bytes must stay untouched until WaitTransfer has returned.
    std::int32_t BeginWrite(const void* bytes, std::int32_t count, TransferRecord* record);
    std::int32_t BeginRead(void* buffer, std::int32_t count, TransferRecord* record);
    std::int32_t WaitTransfer(TransferRecord* record);
    // Ends the pending transfers of every thread (ESerialPort 5 on failure).
    void AbortTransfers();

    // ---- queries ----
    std::int32_t InputQueueCount(); // also clears the device's pending line errors
    TModemSignals ModemSignals();
    TSerialErrors LineErrors();

    // ---- handlers (see serial_types.h); assign them on the thread that delivers ----
    TNotifyEvent OnBeforeOpen, OnAfterOpen, OnBeforeClose, OnAfterClose;
    TRxCharEvent OnRxChar;
    TNotifyEvent OnTxEmpty, OnRxFlag, OnBreak, OnRing, OnRx80Full;
    TSerialSignalEvent OnCTSChange, OnDSRChange, OnRLSDChange;
    TSerialErrorEvent OnError;

    platform::HANDLE DeviceHandle() const { return deviceHandle_; }
    bool ThreadRunning() const { return threadRunning_; }
    platform::CommDriver& Driver() const { return *driver_; }

protected:
    // The steps of opening and closing.
    virtual void OpenDevice();
    virtual void CloseDevice();
    virtual void ApplyAllSettings();

    // Raise the open/close events.
    virtual void DoAfterClose();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoBeforeOpen();
    // Raise the device events (call the handler when one is assigned).
    virtual void DoRxChar(std::int32_t count);
    virtual void DoTxEmpty();
    virtual void DoBreak();
    virtual void DoRing();
    virtual void DoRxFlag();
    virtual void DoCTSChange(bool onOff);
    virtual void DoDSRChange(bool onOff);
    virtual void DoError(TSerialErrors errors);
    virtual void DoRLSDChange(bool onOff);
    virtual void DoRx80Full();

    // Each makes one device call while open (nothing while closed or loading).
    virtual void ApplyLineSettings();
    virtual void ApplyTimeoutSettings();
    virtual void ApplyBufferSizes();

private:
    friend class TSerialParity;
    friend class TSerialFlowControl;
    friend class TSerialTimeouts;
    friend class TSerialBuffer;
    friend class TSerialThread;

    // Performs the action of one event as the event thread or the notify object delivers it.
    void PerformEvent(TSerialEvent event);
    std::intptr_t NotifyProcedure(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam, bool inSend,
                                  const std::function<void()>& reply);
    void StopEventThread();
    void ReapRetiredThreads();
    [[noreturn]] static void Raise(std::int32_t errorNumber);
    bool OwnerBeingDestroyed() const;
    // False once the owner's destruction has begun: no handler may run from then on.
    bool HandlersLive() const { return !handlersSilenced_.load(); }

    std::shared_ptr<platform::CommDriver> driver_;
    platform::HANDLE deviceHandle_ = platform::INVALID_HANDLE_VALUE;
    std::atomic<bool> connected_{false}; // read by the event thread with smNone
    std::atomic<bool> handlersSilenced_{false}; // read by the event thread with smNone
    bool loading_ = false;
    bool threadRunning_ = false;
    std::unique_ptr<TSerialThread> eventThread_;
    // Threads stopped from inside their own delivery, joined once that has returned.
    std::vector<std::unique_ptr<TSerialThread>> retiredThreads_;
    std::unique_ptr<NotifyWindow> notifyWindow_;

    TBaudRate baudRate_ = br9600;
    std::int32_t customBaudRate_ = 9600;
    std::string port_ = "COM1";
    TStopBits stopBits_ = sbOneStopBit;
    TDataBits dataBits_ = dbEight;
    bool discardNull_ = false;
    char eventChar_ = 0;
    TSerialEvents events_ = kAllSerialEvents;
    TSyncMethod syncMethod_ = smThreadSync;
    std::unique_ptr<TSerialParity> parity_;
    std::unique_ptr<TSerialFlowControl> flowControl_;
    std::unique_ptr<TSerialTimeouts> timeouts_;
    std::unique_ptr<TSerialBuffer> buffer_;
};

// The component as a form stores it: everything of TCustomSerialPort, published.
class TSerialPort : public TCustomSerialPort {
    Q_OBJECT
public:
    using TCustomSerialPort::TCustomSerialPort;
};

} // namespace tv::serial
