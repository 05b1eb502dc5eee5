#include "app/program/serial_devices.h"

#include <QDir>

#include <algorithm>

namespace tv::app {

QStringList FindSerialDevices(const QString& devDir)
{
    QStringList found;
    const QDir dir(devDir);
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
        const QString p = prefix;
        QStringList names = dir.entryList({p + "*"}, QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        // Only the prefix and a number: ttyS1, not ttySX or ttyS1.lock.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const QString& n) {
                                       bool ok = false;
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

} // namespace tv::app
