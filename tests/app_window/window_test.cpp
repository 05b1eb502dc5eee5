// The main window on its own (no reader): its controls as the technician first sees them, the
// port's settings, the buttons' effect on the exchange record, the key filter of the serial
// field, the lamp's colours, the traffic log's failed opening and the way to the codegram dialog.

#include "app/codegram/codegram_dialog.h"
#include "app/program/application.h"
#include "app/window/link_lamp.h"
#include "app/window/main_window.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"
#include "widgets/spin_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace tv::app;
using namespace tv::link;

namespace {
TApplication* g_app = nullptr;
}

class WindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<TForm1> form_;
    QStringList errors_;

private slots:
    void initTestCase()
    {
        g_app->SetExceptionHandler(
            [this](const QString& className, const QString& message) { errors_ << className + ": " + message; });
    }

    void init()
    {
        errors_.clear();
        MainWindowOptions options;
        options.CodegramIniPath = dir_.filePath("tazlin_veda.ini").toStdString();
        options.ExtraPorts = {"/dev/ttyUSB0"};
        form_ = std::make_unique<TForm1>(options);
        form_->show();
    }

    void cleanup() { form_.reset(); }

    void startState_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        auto row = [](const char* name, const char* text, bool enabled) {
            QTest::newRow(name) << QString(name) << QString(text) << enabled;
        };
        row("GroupBox4", "Считыватель", true);
        row("ButtonOP", "Open Port", true);
        row("CBoxFind", "Поиск меток", true);
        row("CBox999", "Отсылка 999999999", true);
        row("BSchit_Set", "Установить", true);
        row("GroupBox1", "Найдена метка", true);
        row("GroupBox2", "Настройка метки", true);
        row("CBoxAutoSer", "Автопоиск Сер. Номера", true);
        row("EditSer", "", true);
        row("EditTime", "10", true);
        row("EditPower", "255", true);
        row("Button10", "Считать", false);
        row("BMET_set", "Установить", false);
        row("GroupBox5", "Работа считывателя", true);
        row("BSchit_read", "Запос найденных меток", true);
        row("LogOn", "Записывать LOG", true);
        row("Button1", "Очистить", true);
        for (const char* label : {"LRF_ver", "L999", "LSchit_Time", "LMET_ser1", "LMET_ver", "LMET_ID1",
                                  "LMET_time", "LMET_power", "LMET_level", "LMET_Regim", "LMET_ID2"})
            row(label, "---", true);
    }

    void startState()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QWidget* w = form_->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QString shown;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            shown = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            shown = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            shown = e->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            shown = g->title();
        QCOMPARE(shown, text);
        QCOMPARE(w->isEnabled(), enabled);
    }

    void startValues()
    {
        QCOMPARE(form_->windowTitle(), QString("Конфигуратор метки"));
        QVERIFY(form_->CBoxFind->isChecked());
        QVERIFY(!form_->CBox999->isChecked());
        QVERIFY(form_->CBoxAutoSer->isChecked());
        QVERIFY(!form_->LogOn->isChecked());
        QCOMPARE(form_->SEditSchit_Time->Value(), 0.0);
        QCOMPARE(form_->SEditSchit_Time->MaxValue(), 30.0);
        QCOMPARE(form_->SEditID->Value(), 1.0);
        QCOMPARE(form_->SEditID->MaxValue(), 4294967294.0);
        QCOMPARE(form_->PortCBox1->Text(), QString("COM1"));
        QStringList ports;
        for (int i = 1; i <= 10; ++i)
            ports << QString("COM%1").arg(i);
        QCOMPARE(form_->PortCBox1->Items(), ports << "/dev/ttyUSB0");
        QCOMPARE(form_->PaintBox1->size(), QSize(49, 49));
        QVERIFY(form_->width() >= 782 && form_->height() >= 453);
        QCOMPARE(form_->Timer1->interval(), 250);
        QVERIFY(!form_->Timer1->isActive());
        QCOMPARE(form_->Exchange().ExchangeState, esClosed);
        // The codegram: no INI file yet, so the factory template.
        QCOMPARE(form_->Codegram().Size, std::uint8_t{18});
        QCOMPARE(form_->Codegram().IDpos, std::uint8_t{11});
        QVERIFY(!form_->CodegramDialog().isVisible());

        const tv::serial::TSerialPort& port = *form_->Comm1;
        QCOMPARE(port.BaudRate(), tv::serial::br19200);
        QCOMPARE(port.StopBits(), tv::serial::sbTwoStopBits);
        QCOMPARE(port.DataBits(), tv::serial::dbEight);
        QCOMPARE(port.Parity().Bits(), tv::serial::prNone);
        QCOMPARE(port.FlowControl().FlowControl(), tv::serial::fcNone);
        QCOMPARE(port.FlowControl().ControlDTR(), tv::serial::dtrDisable);
        QVERIFY(port.Events() == (tv::serial::TSerialEvents{tv::serial::evRxChar, tv::serial::evTxEmpty,
                                                          tv::serial::evRxFlag}));
        QVERIFY(!port.Connected());
    }

    // Only digits and Backspace reach the serial field; pasting by key is refused too.
    void serialFieldKeyFilter()
    {
        QApplication::clipboard()->setText("77");
        form_->EditSer->setFocus();
        QTest::keyClicks(form_->EditSer, "12a 3-");
        QTest::keyClick(form_->EditSer, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form_->EditSer->text(), QString("123"));
        QTest::keyClick(form_->EditSer, Qt::Key_Backspace);
        QCOMPARE(form_->EditSer->text(), QString("12"));
    }

    // With the port closed the buttons only fill the record; the power field follows the clipping.
    void tagWritePreparation_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("power");
        QTest::addColumn<int>("tagSerial");
        QTest::addColumn<int>("tagPower");
        QTest::addColumn<QString>("powerAfter");
        QTest::newRow("empty serial") << "" << "255" << 65535 << 255 << "255";
        QTest::newRow("300") << "70000" << "300" << 70000 << 255 << "255";
        QTest::newRow("256") << "1" << "256" << 1 << 255 << "255";
        QTest::newRow("-1") << "1" << "-1" << 1 << 255 << "-1";
        QTest::newRow("-2") << "1" << "-2" << 1 << 254 << "-2";
        QTest::newRow("hex") << "$10" << "0x0A" << 16 << 10 << "0x0A";
    }

    void tagWritePreparation()
    {
        QFETCH(QString, serial);
        QFETCH(QString, power);
        QFETCH(int, tagSerial);
        QFETCH(int, tagPower);
        QFETCH(QString, powerAfter);
        form_->EditSer->setText(serial);
        form_->EditPower->setText(power);
        form_->SEditID->SetValue(123456);
        form_->BMET_setClick();
        const ExchangeData& d = form_->Exchange();
        QCOMPARE(d.TagSerial, tagSerial);
        QCOMPARE(int{d.TagPower}, tagPower);
        QCOMPARE(d.TagId, 123456u);
        QCOMPARE(d.TagPeriod, 10);
        QCOMPARE(int{d.OutCodegram.Count}, 18);
        QCOMPARE(int{d.OutCodegram.Bytes[11]}, 0x40);
        QCOMPARE(d.ExchangeState, esWriteTag);
        QCOMPARE(form_->EditPower->text(), powerAfter);
    }

    // A conversion error stops the preparation: earlier fields keep their new values, the state
    // stays, and through the button it reaches the user.
    void conversionErrorThroughTheButton()
    {
        form_->EditSer->setText("5");
        form_->EditTime->setText("ten");
        form_->BMET_set->setEnabled(true);
        QTest::mouseClick(form_->BMET_set, Qt::LeftButton);
        QCOMPARE(errors_, QStringList{"tv::EConvertError: 'ten' is not a valid integer value"});
        QCOMPARE(form_->Exchange().TagSerial, 5);
        QCOMPARE(form_->Exchange().ExchangeState, esClosed);
        QCOMPARE(int{form_->Exchange().OutCodegram.Count}, 0);
    }

    void readerButtonsWithThePortClosed()
    {
        form_->SEditSchit_Time->SetValue(12);
        QTest::mouseClick(form_->BSchit_Set, Qt::LeftButton);
        QCOMPARE(form_->Exchange().FixTime, 12);
        QCOMPARE(form_->Exchange().ExchangeState, esSetFixTime);
        form_->Exchange().ReaderVersion.V2 = 2;
        QTest::mouseClick(form_->BSchit_Set, Qt::LeftButton);
        QCOMPARE(form_->Exchange().ExchangeState, esSetFixTime999);
        QTest::mouseClick(form_->BSchit_read, Qt::LeftButton);
        QCOMPARE(form_->Exchange().ExchangeState, esFoundTags);
        QVERIFY(errors_.isEmpty());
    }

    void clearButton()
    {
        form_->Memo1->appendPlainText("a");
        form_->Memo1->appendPlainText("b");
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(form_->Memo1->toPlainText().isEmpty());
    }

    void lampColours_data()
    {
        QTest::addColumn<int>("lamp");
        QTest::addColumn<bool>("phase");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("words"); // the tool tip and the accessible name say the state
        QTest::newRow("no link") << int{llNoLink} << true << QColor(128, 128, 128) << "Связи со считывателем нет";
        QTest::newRow("listening, phase set") << int{llListening} << true << QColor(255, 255, 0)
                                              << "Считыватель на связи, метки не слышны";
        QTest::newRow("listening, phase clear") << int{llListening} << false << QColor(255, 255, 255)
                                                << "Считыватель на связи, метки не слышны";
        QTest::newRow("tag config") << int{llTagConfig} << false << QColor(0, 255, 0)
                                    << "Ответила метка в режиме настройки";
        QTest::newRow("tag event") << int{llTagEvent} << false << QColor(255, 0, 0) << "Событие метки";
        QTest::newRow("other") << 9 << true << QColor(255, 255, 255) << "Состояние связи неизвестно";
    }

    void lampColours()
    {
        QFETCH(int, lamp);
        QFETCH(bool, phase);
        QFETCH(QColor, colour);
        QFETCH(QString, words);
        form_->Exchange().LinkLamp = static_cast<TLinkLamp>(lamp);
        form_->Exchange().BlinkPhase = phase;
        const QImage image = form_->PaintBox1->grab().toImage();
        QCOMPARE(image.pixelColor(24, 24), colour);
        QCOMPARE(image.pixelColor(1, 1), colour);
        for (const QPoint p : {QPoint(0, 0), QPoint(48, 48), QPoint(0, 30), QPoint(48, 10)})
            QCOMPARE(image.pixelColor(p), QColor(Qt::black));
        QCOMPARE(form_->PaintBox1->toolTip(), words);
        QCOMPARE(form_->PaintBox1->accessibleName(), "Связь: " + words);
    }

    // A program started from the desktop menu runs in the home folder: the log's check box says
    // where the file goes.
    void logCheckBoxNamesTheFolder()
    {
        QVERIFY2(form_->LogOn->toolTip().contains(QDir::currentPath()), qPrintable(form_->LogOn->toolTip()));
    }

    // The tick paints the lamp at once, even right after the window's own repaint: a red lamp is
    // painted on the first tick after a tag event and replaced on the next.
    void tickPaintsTheLampAtOnce()
    {
        struct Recorder : QObject {
            const ExchangeData* data;
            std::vector<int> states;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint)
                    states.push_back(data->LinkLamp);
                return false;
            }
        } recorder;
        recorder.data = &form_->Exchange();
        QTest::qWait(100);
        form_->PaintBox1->installEventFilter(&recorder);
        form_->Exchange().LinkLamp = llTagEvent;
        form_->repaint();
        recorder.states.clear();
        form_->Timer1Timer();
        form_->Timer1Timer();
        QCOMPARE(recorder.states, (std::vector<int>{llTagEvent, llListening}));
        form_->PaintBox1->removeEventFilter(&recorder);
    }

    // A log that cannot be opened: the user is told, the box stays checked, the exchange goes on.
    void logThatCannotBeOpened()
    {
        const QString cwd = QDir::currentPath();
        {
            QTemporaryDir gone;
            QDir::setCurrent(gone.path());
        }
        QTest::mouseClick(form_->LogOn, Qt::LeftButton);
        QTRY_COMPARE(errors_.size(), 1);
        QVERIFY2(errors_[0].startsWith("tv::EInOutError: Unable to open log file Vexa_"), qPrintable(errors_[0]));
        QVERIFY(form_->LogOn->isChecked());
        QTest::mouseClick(form_->LogOn, Qt::LeftButton);
        QVERIFY(!form_->LogOn->isChecked());
        QDir::setCurrent(cwd);
        QCOMPARE(errors_.size(), 1);
    }

    // The codegram dialog is one click away, filled from the template.
    void codegramDialogReachable()
    {
        form_->Codegram().Size = 20;
        bool shown = false;
        QTimer::singleShot(100, [&] {
            TForm3& dialog = form_->CodegramDialog();
            shown = dialog.isVisible() && dialog.isModal() && dialog.SpinEdit2->Value() == 20.0;
            dialog.reject();
        });
        QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
        QVERIFY(shown);
        QVERIFY(!form_->CodegramDialog().isVisible());
    }
};

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    g_app = &app;
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
