#include "crash/capture/freeze_probe_qt.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace tv::crash {

namespace {

// Lives in the watched thread. Its slot is invoked by name, so nothing the watchdog's thread makes
// or frees is touched by the watched one: a functor's slot object would be, with its reference
// count inside Qt, where the thread sanitizer cannot see the ordering.
class ProbeAnswerer : public QObject {
    Q_OBJECT
public:
    ProbeAnswerer(FreezeWatchdog& watchdog, QObject* parent) : QObject(parent), watchdog_(watchdog) {}

public slots:
    void answer() { watchdog_.Answer(); }

private:
    FreezeWatchdog& watchdog_;
};

} // namespace

std::function<void()> EventLoopProbe(FreezeWatchdog& watchdog, QObject* receiver) {
    // A child of the receiver: same thread, same life.
    QPointer<QObject> answerer(new ProbeAnswerer(watchdog, receiver));
    return [answerer] {
        if (answerer)
            QMetaObject::invokeMethod(answerer.data(), "answer", Qt::QueuedConnection);
    };
}

} // namespace tv::crash

#include "freeze_probe_qt.moc"
