#pragma once
// What the window's buttons and the port's open and close do to the exchange record. None of
// them sends anything: the sequencer sends at one of its next ticks. GUI thread only.

#include "link/exchange_data.h"

namespace tv::app {

// After the port opened: the handshake starts. MissCount, TickCount and BlinkPhase keep their values.
void PortOpened(link::ExchangeData& data);
// After the port closed: nothing more is sent, the lamp goes grey (the caller repaints it).
void PortClosed(link::ExchangeData& data);
// "Считать": repeat the read request for the current TagSerial until a tag answers.
void RequestReadTag(link::ExchangeData& data);
// "Запос найденных меток".
void RequestFoundTags(link::ExchangeData& data);
// The reader's "Установить": FixTime is the field's value rounded to the nearest integer (ties to
// even); the long command form goes to readers whose version byte V2 is 2 or more.
void RequestFixTime(link::ExchangeData& data, double minutes);

} // namespace tv::app
