#pragma once
// The serial devices of this machine, for the port selector's list: "COM1".."COM10" first, then
// the other serial devices, each with what it is (maker and product of a USB adapter, its stable
// /dev/serial/by-id name). Read again each time the list opens, so an adapter plugged in later
// shows up.

#include "widgets/combo_box.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tv::app {

// The paths of /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* that exist under devDir (normally
// "/dev"), each kind in numeric order (ttyS2 before ttyS10).
QStringList FindSerialDevices(const QString& devDir = "/dev");

// What the system's serial port information says of one device.
struct SerialPortRecord {
    QString Location;     // "/dev/ttyUSB0"
    QString Description;  // the product ("FT232R USB UART"), may be empty
    QString Manufacturer; // "FTDI", may be empty
    QString SerialNumber;
    std::optional<quint16> VendorId, ProductId; // USB devices only
};

// The names in byIdDir (normally /dev/serial/by-id), keyed by the device each leads to
// ("/dev/ttyUSB0" -> "/dev/serial/by-id/usb-FTDI_..."); empty when the folder is missing.
QMap<QString, QString> SerialByIdNames(const QString& byIdDir = "/dev/serial/by-id");

// The port list from what was found: COM1..COM10 first (COMn described as /dev/ttyS<n-1> when that
// exists), then the devices of devices in their order, then the other ports the system reports,
// by path; no device twice. Descriptions: maker, product, USB vendor:product and the by-id name,
// as far as known.
QList<widgets::ComboItem> PortListItems(const QStringList& devices, const QList<SerialPortRecord>& ports,
                                        const QMap<QString, QString>& byId);

// The system's serial port information (Qt's, which reads udev where it runs).
QList<SerialPortRecord> SystemSerialPorts();

// PortListItems for this machine, as it is now.
QList<widgets::ComboItem> CurrentPortList();

} // namespace tv::app
