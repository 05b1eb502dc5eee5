#pragma once
// The serial devices of this machine, for the port selector's list.

#include <QString>
#include <QStringList>

namespace tv::app {

// The paths of /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* that exist under devDir (normally
// "/dev"), each kind in numeric order (ttyS2 before ttyS10).
QStringList FindSerialDevices(const QString& devDir = "/dev");

} // namespace tv::app
