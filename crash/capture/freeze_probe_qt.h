#pragma once
// The freeze watchdog's probe for a Qt event loop: a queued call, posted to the receiver's thread,
// that answers the watchdog when that thread's event loop gets to it.

#include "crash/capture/freeze_watchdog.h"

#include <functional>

class QObject;

namespace tv::crash {

// The receiver lives in the watched thread (the application object, for the GUI thread) and must
// outlive the watchdog's run; the watchdog must outlive the calls still queued (stop it before the
// event loop's last round, or keep it until the receiver is gone).
std::function<void()> EventLoopProbe(FreezeWatchdog& watchdog, QObject* receiver);

} // namespace tv::crash
