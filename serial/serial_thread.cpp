#include "serial/serial_thread.h"

#include <array>

#include "serial/exception_reporter.h"
#include "serial/main_thread_sync.h"
#include "serial/notify_window.h"
#include "serial/serial_port.h"

namespace tv::serial {
namespace {

// The thread whose delivery runs on this thread at the moment, if any.
thread_local const TSerialThread* tl_delivering = nullptr;

constexpr std::array<TSerialEvent, 10> kDeliveryOrder = {evError, evRxChar, evTxEmpty, evBreak, evRing,
                                                         evCTS,   evDSR,    evRxFlag,  evRLSD,  evRx80Full};

} // namespace

TSerialThread::TSerialThread(TCustomSerialPort* port)
    : port_(port),
      stopSignal_(std::make_unique<platform::Event>(true, false)),
      rxWanted_(port->Events().Contains(evRxChar)) {
    // The result is not examined: a device that refuses the mask shows itself in the wait.
    port_->Driver().SetCommMask(port_->DeviceHandle(), EventsToMask(port_->Events()));
    thread_ = std::thread([this] { Body(); });
}

bool TSerialThread::DeliveringHere() const { return tl_delivering == this; }

TSerialThread::~TSerialThread() {
    RequestStop();
    if (thread_.joinable()) {
        if (MainThreadSync::IsGuiThread()) MainThreadSync::WaitServicing([this] { return Finished(); });
        thread_.join();
    }
}

void TSerialThread::RequestStop() {
    stopSignal_->Set();
    std::this_thread::yield();
}

void TSerialThread::Body() {
    try {
        Loop();
    } catch (...) {
        // An exception from a delivery ends the thread; the port stays open without events and
        // the application learns of it on its GUI thread.
        ReportException(std::current_exception());
    }
    finished_.store(true, std::memory_order_release);
    MainThreadSync::Wake();
}

void TSerialThread::Loop() {
    using namespace platform;
    CommDriver& driver = port_->Driver();
    const HANDLE handle = port_->DeviceHandle();
    Event waitEvent(true, true);
    OVERLAPPED overlapped;
    overlapped.hEvent = &waitEvent;
    Event* const waitSet[2] = {stopSignal_.get(), &waitEvent};
    DWORD mask = 0;

    for (;;) {
        if (!driver.WaitCommEvent(handle, &mask, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
            // The device refuses to wait (it hung up or went away). Waiting on would either spin or
            // go silent; instead hand out what it sent before, let the error action surface the
            // failure once, then end.
            if (stopSignal_->IsSet()) break;
            if (HandOutTheRest(GetLastError(), LastErrorDetail())) continue;
            receivedEvents_ = TSerialEvents{evError};
            Dispatch();
            break;
        }
        const DWORD result = WaitForMultipleObjects(2, waitSet, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 1) {
            DWORD transferred = 0;
            if (driver.GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) {
                receivedEvents_ = MaskToEvents(mask);
                Dispatch();
                // A handler closed the port: the stop was requested while we were delivering.
                if (stopSignal_->IsSet()) break;
            }
            continue;
        }
        break; // the stop request, or a failed wait
    }
    driver.SetCommMask(handle, 0);
    driver.PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

std::int32_t TSerialThread::QueuedBytes() {
    try {
        return port_->InputQueueCount();
    } catch (const ESerialPort&) {
        return -1; // nothing left: the device answers with its failure
    }
}

bool TSerialThread::HandOutTheRest(platform::DWORD code, const std::string& detail) {
    const std::int32_t before = QueuedBytes();
    if (before <= 0) return false;
    // Through the notify object the hand-over returns before the handler has read, so whether it
    // took anything cannot be seen here; that mode reports the failure at once.
    if (rxWanted_ && port_->SyncMethod() != smWindowSync) {
        receivedEvents_ = TSerialEvents{evRxChar};
        Dispatch();
        // Taken, or the handler closed the port: the next round sees the rest or the stop.
        if (stopSignal_->IsSet() || QueuedBytes() < before) return true;
    }
    // No one takes the bytes: the device's failure must not wait behind them.
    throw ESerialPort(kErrClearCommError, static_cast<std::int32_t>(code), detail);
}

void TSerialThread::Dispatch() {
    switch (port_->SyncMethod()) {
    case smThreadSync:
        MainThreadSync::Synchronize([this] { DeliverEvents(); });
        break;
    case smWindowSync:
        PostEventMessages();
        break;
    case smNone:
        DeliverEvents();
        break;
    }
}

void TSerialThread::DeliverEvents() {
    const TSerialThread* const outer = tl_delivering;
    tl_delivering = this;
    struct Restore {
        const TSerialThread* outer;
        ~Restore() { tl_delivering = outer; }
    } restore{outer};
    const TSerialEvents events = receivedEvents_;
    for (TSerialEvent e : kDeliveryOrder) {
        // A handler may have closed the port; the rest of the batch has no device to ask.
        if (!port_->Connected()) break;
        if (events.Contains(e)) port_->PerformEvent(e);
    }
}

void TSerialThread::PostEventMessages() {
    const TSerialEvents events = receivedEvents_;
    for (TSerialEvent e : kDeliveryOrder)
        if (events.Contains(e)) port_->notifyWindow_->SendMessage(PortEventMessage, EventsToMask(TSerialEvents{e}), 0);
}

} // namespace tv::serial
