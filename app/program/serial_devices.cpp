/*
 * Builds the port selector's list from three sources. FindSerialDevices scans a device directory,
 * SystemSerialPorts reads Qt's serial port information, and SerialByIdNames maps each device to a
 * by-id link. PortListItems merges them: COM1..COM10 first, then each other path once.
 * CurrentPortList reads all three afresh on each call, so newly plugged devices appear.
 */
#include "app/program/serial_devices.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

namespace tv::app {

QStringList FindSerialDevices(const QString& devDir)
{
    QStringList found;
    const QDir dir(devDir);
    // Groups come in this prefix order and each is sorted by number, so ttyS2 comes before ttyS10,
    // where a plain string sort would reverse them.
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
        const QString p = prefix;
        // Device nodes are not regular files; QDir::System is what lists them.
        QStringList names = dir.entryList({p + "*"}, QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        // Only the prefix and a number: ttyS1, not ttySX or ttyS1.lock.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const QString& n) {
                                       bool ok = false;
                                       // An empty remainder also fails, so a bare "ttyS" is
                                       // dropped.
                                       n.mid(p.size()).toUInt(&ok);
                                       return !ok;
                                   }),
                    names.end());
        std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
            return a.mid(p.size()).toUInt() < b.mid(p.size()).toUInt();
        });
        for (const QString& n : names)
            found << dir.filePath(n);
    }
    return found;
}

QMap<QString, QString> SerialByIdNames(const QString& byIdDir)
{
    QMap<QString, QString> names;
    const QDir dir(byIdDir);
    // Name order decides which alias is kept for a device.
    for (const QFileInfo& link : dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        // Follows the link to the device; a dangling link gives an empty path and is skipped.
        const QString target = link.canonicalFilePath();
        // The first name in order wins when a device has several (if00 before if01).
        if (!target.isEmpty() && !names.contains(target))
            names.insert(target, link.absoluteFilePath());
    }
    return names;
}

namespace {

// Joins manufacturer, description (when different), USB IDs and by-id path with ", "; e.g.
// manufacturer "M", description "D", IDs 0x1a and 0x2b give "M D (USB 001a:002b)".
QString Describe(const QString& path, const SerialPortRecord* port, const QMap<QString, QString>& byId)
{
    QStringList parts;
    if (port != nullptr) {
        QString what = port->Manufacturer;
        if (!port->Description.isEmpty() && port->Description != port->Manufacturer)
            what += (what.isEmpty() ? "" : " ") + port->Description;
        // Both IDs are needed; one alone is left out.
        if (port->VendorId && port->ProductId)
            what += QString(what.isEmpty() ? "USB %1:%2" : " (USB %1:%2)")
                        .arg(*port->VendorId, 4, 16, QChar('0'))
                        .arg(*port->ProductId, 4, 16, QChar('0'));
        if (!what.isEmpty())
            parts << what;
    }
    if (const auto it = byId.find(path); it != byId.end())
        parts << it.value();
    return parts.join(", ");
}

} // namespace

QList<widgets::ComboItem> PortListItems(const QStringList& devices, const QList<SerialPortRecord>& ports,
                                        const QMap<QString, QString>& byId)
{
    const auto recordOf = [&](const QString& path) -> const SerialPortRecord* {
        for (const SerialPortRecord& port : ports)
            if (port.Location == path)
                return &port;
        return nullptr;
    };
    QList<widgets::ComboItem> items;
    QStringList listed;
    // All ten COM entries are always listed; COM3 stands for /dev/ttyS2 and has an empty
    // description when that device is neither scanned nor reported.
    for (int n = 1; n <= 10; ++n) {
        // COMn stands for /dev/ttyS(n-1): its path is the description and is not listed again.
        const QString path = QString("/dev/ttyS%1").arg(n - 1);
        QString description;
        if (devices.contains(path) || recordOf(path) != nullptr) {
            const QString what = Describe(path, recordOf(path), byId);
            description = what.isEmpty() ? path : path + ", " + what;
            listed << path;
        }
        items.push_back({QString("COM%1").arg(n), description});
    }
    // The remaining paths are scanned devices in scan order, then Qt-only locations sorted; listed
    // keeps each path, including /dev/ttyS0..9 already shown as COM, from appearing twice.
    QStringList rest = devices;
    QStringList others;
    for (const SerialPortRecord& port : ports)
        if (!port.Location.isEmpty() && !devices.contains(port.Location))
            others << port.Location;
    others.sort();
    rest << others;
    for (const QString& path : rest) {
        if (listed.contains(path))
            continue;
        listed << path;
        items.push_back({path, Describe(path, recordOf(path), byId)});
    }
    return items;
}

QList<SerialPortRecord> SystemSerialPorts()
{
    QList<SerialPortRecord> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SerialPortRecord port;
        port.Location = info.systemLocation();
        port.Description = info.description();
        port.Manufacturer = info.manufacturer();
        port.SerialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            port.VendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.ProductId = info.productIdentifier();
        ports.push_back(port);
    }
    return ports;
}

QList<widgets::ComboItem> CurrentPortList()
{
    return PortListItems(FindSerialDevices(), SystemSerialPorts(), SerialByIdNames());
}

} // namespace tv::app
