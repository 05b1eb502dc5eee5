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

QString LampStateText(int linkLamp)
{
    switch (linkLamp) {
    case link::llNoLink:
        return "Связи со считывателем нет";
    case link::llListening:
        return "Считыватель на связи, метки не слышны";
    case link::llTagConfig:
        return "Ответила метка в режиме настройки";
    case link::llTagEvent:
        return "Событие метки";
    default:
        return "Состояние связи неизвестно";
    }
}

LinkLampBox::LinkLampBox(const link::ExchangeData& exchange, QWidget* parent) : QWidget(parent), data_(exchange)
{
    setObjectName("PaintBox1");
    setFixedSize(49, 49);
    DescribeState(data_.LinkLamp);
}

void LinkLampBox::DescribeState(int linkLamp)
{
    // The state changes far less often than the lamp is painted.
    if (linkLamp == described_)
        return;
    described_ = linkLamp;
    const QString words = LampStateText(linkLamp);
    setToolTip(words);
    setAccessibleName("Связь: " + words);
}

void LinkLampBox::paintEvent(QPaintEvent*)
{
    // What is painted is what the words say.
    DescribeState(data_.LinkLamp);
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(LampColor(data_.LinkLamp, data_.BlinkPhase));
    // A one-pixel pen draws right and below its rectangle: stay inside the box.
    painter.drawRect(0, 0, width() - 1, height() - 1);
}

} // namespace tv::app
