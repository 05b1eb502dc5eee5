#pragma once
// The event thread of an open port: it waits for the device's events and hands each batch to the
// port's handlers as the port's SyncMethod says (on the GUI thread and waiting for them, through the
// notify object, or on this thread). It never polls: it blocks in the device wait until an event
// or the stop request arrives.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/comm/comm_device.h"
#include "serial/serial_types.h"

namespace tv::serial {

class TCustomSerialPort;

class TSerialThread {
public:
    // The window message that carries one event (its event bit in wParam) to the notify object.
    static constexpr std::uint32_t PortEventMessage = 0x0401;

    // Sets the device's event mask from the port's Events and starts the thread. Runs on the
    // thread that opens the port. The port's DeviceHandle, SyncMethod and notify object must not
    // change while the thread runs.
    explicit TSerialThread(TCustomSerialPort* port);
    // Requests the stop and waits for the thread's end. On the GUI thread the wait keeps running
    // the calls that event threads hand to the GUI thread, so a delivery under way completes here.
    ~TSerialThread();
    TSerialThread(const TSerialThread&) = delete;
    TSerialThread& operator=(const TSerialThread&) = delete;

    void RequestStop();
    // True once the thread body has returned (normally or by an exception).
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // True on a thread that is inside this thread's delivery (the GUI thread during a synchronised
    // one, the event thread itself with smNone): waiting for the end here would wait for ourselves.
    bool DeliveringHere() const;
    // True when called on the event thread itself.
    bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Body();
    void Loop();
    void Dispatch();
    // After the device failed its wait (a hang-up): while bytes it received before are queued,
    // hands them to OnRxChar; true when the handler took some (the loop comes round for the
    // rest), false when none are queued. Raises the device's failure when the bytes stay.
    bool HandOutTheRest(platform::DWORD code, const std::string& detail);
    // Bytes in the input queue, or -1 when the device does not say (it failed).
    std::int32_t QueuedBytes();
    void DeliverEvents();
    void PostEventMessages();

    TCustomSerialPort* port_; // not owned: the port owns the thread
    std::unique_ptr<platform::Event> stopSignal_;
    TSerialEvents receivedEvents_;
    const bool rxWanted_; // evRxChar was among the port's Events at open
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace tv::serial
