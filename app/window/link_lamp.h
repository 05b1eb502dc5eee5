#pragma once
// The link lamp (PaintBox1): a 49 x 49 square filled with the colour of the exchange's LinkLamp
// and outlined in black. GUI thread only.

#include "link/exchange_data.h"

#include <QColor>
#include <QWidget>

namespace tv::app {

// The fill colour for a lamp state; listening blinks white and yellow by the blink phase, and
// an unknown value shows white.
QColor LampColor(int linkLamp, bool blinkPhase);

// The lamp's state in words, for its tool tip and for screen readers.
QString LampStateText(int linkLamp);

class LinkLampBox : public QWidget {
    Q_OBJECT
public:
    // data outlives the box; it is read at every paint.
    LinkLampBox(const link::ExchangeData& exchange, QWidget* parent);

    // Paints at once (not at the next event-loop pass), as the exchange tick needs.
    void RepaintNow() { repaint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void DescribeState(int linkLamp);

    const link::ExchangeData& data_;
    int described_ = -1; // the state the tool tip and accessible name say
};

} // namespace tv::app
