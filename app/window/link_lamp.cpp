#include "app/window/link_lamp.h"

#include <QPainter>

namespace tv::app {

QColor LampColor(int linkLamp, bool blinkPhase)
{
    switch (linkLamp) {
    case link::llNoLink:
        return QColor(128, 128, 128);
    case link::llListening:
        return blinkPhase ? QColor(255, 255, 0) : QColor(255, 255, 255);
    case link::llTagConfig:
        return QColor(0, 255, 0);
    case link::llTagEvent:
        return QColor(255, 0, 0);
    default:
        return QColor(255, 255, 255);
    }
}

LinkLampBox::LinkLampBox(const link::ExchangeData& exchange, QWidget* parent) : QWidget(parent), data_(exchange)
{
    setObjectName("PaintBox1");
    setFixedSize(49, 49);
}

void LinkLampBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(LampColor(data_.LinkLamp, data_.BlinkPhase));
    // A one-pixel pen draws right and below its rectangle: stay inside the box.
    painter.drawRect(0, 0, width() - 1, height() - 1);
}

} // namespace tv::app
