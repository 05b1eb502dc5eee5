#include "crash/capture/freeze_probe_qt.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace tv::crash {

std::function<void()> EventLoopProbe(FreezeWatchdog& watchdog, QObject* receiver) {
    QPointer<QObject> target(receiver);
    return [&watchdog, target] {
        if (target)
            QMetaObject::invokeMethod(
                target.data(), [&watchdog] { watchdog.Answer(); }, Qt::QueuedConnection);
    };
}

} // namespace tv::crash
