// The main window on its own (no reader): its controls as the technician first sees them, the
// port's settings, the buttons' effect on the exchange record, the key filter of the serial
// field, the lamp's colours, the traffic log's failed opening and the way to the codegram dialog.

#include "app/codegram/codegram_dialog.h"
#include "app/codegram/codegram_storage.h"
#include "app/program/application.h"
#include "app/window/link_lamp.h"
#include "app/window/main_window.h"
#include "platform/private_profile.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"
#include "widgets/spin_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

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

    void cleanup()
    {
        form_.reset();
        QFile::remove(dir_.filePath("tazlin_veda.ini")); // each test starts from the factory template
    }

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

    // A template without room for the four ID bytes: the write is refused with a message before
    // anything changes, so no frame and no confirmation lines can follow.
    void tagWriteWithoutRoomForTheId_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("idPos");
        QTest::newRow("ID one past the end") << 18 << 15;
        QTest::newRow("IDpos 255") << 18 << 255;
        QTest::newRow("empty codegram") << 0 << 0;
    }

    void tagWriteWithoutRoomForTheId()
    {
        QFETCH(int, size);
        QFETCH(int, idPos);
        form_->Codegram().Size = static_cast<std::uint8_t>(size);
        form_->Codegram().IDpos = static_cast<std::uint8_t>(idPos);
        form_->Exchange().ExchangeState = esPoll;
        form_->EditSer->setText("77");
        form_->BMET_set->setEnabled(true);
        QTest::mouseClick(form_->BMET_set, Qt::LeftButton);
        QCOMPARE(errors_.size(), 1);
        QVERIFY2(errors_[0].startsWith("tv::app::ECodegramError: Метка не записана"), qPrintable(errors_[0]));
        QVERIFY2(errors_[0].contains(QString("положения %1").arg(idPos)), qPrintable(errors_[0]));
        QCOMPARE(form_->Exchange().ExchangeState, esPoll);
        QCOMPARE(form_->Exchange().TagSerial, 0);
        QCOMPARE(int{form_->Exchange().OutCodegram.Count}, 0);

        // The last position that still holds the ID is taken.
        form_->Codegram().Size = 18;
        form_->Codegram().IDpos = 14;
        QTest::mouseClick(form_->BMET_set, Qt::LeftButton);
        QCOMPARE(errors_.size(), 1);
        QCOMPARE(form_->Exchange().ExchangeState, esWriteTag);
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
        // Each tick paints the lamp before it returns: red on the first, listening on the next. A
        // window repaint still pending on a loaded machine may paint the same state once more.
        const auto paintedOnly = [](const std::vector<int>& states, int state) {
            return !states.empty() && std::all_of(states.begin(), states.end(), [&](int s) { return s == state; });
        };
        recorder.states.clear();
        form_->Timer1Timer();
        const std::vector<int> first = recorder.states;
        recorder.states.clear();
        form_->Timer1Timer();
        QVERIFY2(paintedOnly(first, llTagEvent), qPrintable(QString::number(first.size())));
        QVERIFY2(paintedOnly(recorder.states, llListening), qPrintable(QString::number(recorder.states.size())));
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

    // The window from the keyboard alone: Tab goes through the text pane without typing into it,
    // reaches "Записывать LOG" and "Очистить", and Enter or Space clicks the focused button.
    void keyboardOnlyWindow()
    {
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(dir_.path()); // the log switched on below goes there
        QApplication::setActiveWindow(form_.get());
        form_->Memo1->appendPlainText("line");
        form_->Memo1->setFocus();
        QTest::keyClick(form_->focusWidget(), Qt::Key_Tab);
        QCOMPARE(form_->Memo1->toPlainText(), QString("line"));
        QCOMPARE(form_->focusWidget(), static_cast<QWidget*>(form_->LogOn));
        QTest::keyClick(form_->focusWidget(), Qt::Key_Space);
        QTRY_VERIFY(form_->LogOn->isChecked());
        QTest::keyClick(form_->focusWidget(), Qt::Key_Tab);
        QCOMPARE(form_->focusWidget(), static_cast<QWidget*>(form_->Button1));
        QTest::keyClick(form_->focusWidget(), Qt::Key_Return);
        QVERIFY(form_->Memo1->toPlainText().isEmpty());
        QTest::keyClick(form_->focusWidget(), Qt::Key_Space); // a checked box must not be toggled off
        QCOMPARE(form_->focusWidget(), static_cast<QWidget*>(form_->Button1));
        form_->LogOn->click(); // switches the log off again

        // Enter and the keypad's Enter on the buttons that start commands.
        const struct {
            QAbstractButton* button;
            Qt::Key key;
            TExchangeState state;
        } presses[] = {{form_->BSchit_read, Qt::Key_Return, esFoundTags},
                       {form_->BSchit_Set, Qt::Key_Enter, esSetFixTime}};
        for (const auto& press : presses) {
            form_->Exchange().ExchangeState = esPoll;
            press.button->setFocus();
            QTest::keyClick(form_->focusWidget(), press.key);
            QCOMPARE(form_->Exchange().ExchangeState, press.state);
        }
        // A disabled button stays unreachable by keys too.
        form_->Exchange().ExchangeState = esPoll;
        form_->Button10->setFocus();
        QTest::keyClick(form_->Button10, Qt::Key_Return);
        QCOMPARE(form_->Exchange().ExchangeState, esPoll);
        QVERIFY(errors_.isEmpty());
        QDir::setCurrent(cwd);
    }

    // The codegram dialog from the keyboard: Enter on a focused "Отменить" or "По умодчанию" does
    // what a click does, not what "Ok" does; Enter in a field and Escape keep their meaning.
    void codegramDialogKeys_data()
    {
        QTest::addColumn<QString>("target"); // the button Tab goes to, empty: stay in the length field
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("stillOpen");
        QTest::addColumn<int>("sizeAfter"); // the template's Size once the dialog is closed
        QTest::newRow("Enter on Отменить") << "Button2" << int{Qt::Key_Return} << false << 18;
        QTest::newRow("Space on Отменить") << "Button2" << int{Qt::Key_Space} << false << 18;
        QTest::newRow("Enter on По умодчанию") << "Button3" << int{Qt::Key_Return} << true << 18;
        QTest::newRow("Enter on Ok") << "Button1" << int{Qt::Key_Return} << false << 17;
        QTest::newRow("Enter in the length field") << "" << int{Qt::Key_Return} << false << 17;
        QTest::newRow("Escape") << "" << int{Qt::Key_Escape} << false << 18;
    }

    void codegramDialogKeys()
    {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(bool, stillOpen);
        QFETCH(int, sizeAfter);
        TForm3& dialog = form_->CodegramDialog();
        bool reached = true;
        bool openAfterKey = false;
        QString lengthAfterKey;
        QTimer::singleShot(100, [&] {
            QApplication::setActiveWindow(&dialog);
            dialog.SpinEdit2->setFocus();
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Down); // the length from 18 to 17
            for (int i = 0; !target.isEmpty() && dialog.focusWidget()->objectName() != target; ++i) {
                if (i == 12) {
                    reached = false;
                    break;
                }
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
            }
            QTest::keyClick(dialog.focusWidget(), static_cast<Qt::Key>(key));
            openAfterKey = dialog.isVisible();
            lengthAfterKey = dialog.SpinEdit2->Text();
            if (dialog.isVisible())
                dialog.reject();
        });
        QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
        QVERIFY(reached);
        QCOMPARE(openAfterKey, stillOpen);
        if (target == "Button3")
            QCOMPARE(lengthAfterKey, QString("18")); // the defaults are back in the fields
        QCOMPARE(int{form_->Codegram().Size}, sizeAfter);
        form_->close();
        QCOMPARE(tv::platform::PrivateProfile(form_->CodegramIniPath()).ReadInteger("KDGcfg", "Size", -1), sizeAfter);
    }

    // A codegram "file" that is a FIFO: the window comes up with the factory template and one
    // message naming the file, and closing it neither blocks nor replaces the FIFO.
    void codegramFileThatIsAFifo()
    {
        const QString fifo = dir_.filePath("fifo.ini");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
        MainWindowOptions options;
        options.CodegramIniPath = fifo.toStdString();
        auto form = std::make_unique<TForm1>(options);
        form->show();
        QTRY_COMPARE(errors_.size(), 1);
        QVERIFY2(errors_[0].startsWith("tv::app::ECodegramError: Файл кодограммы " + fifo + " не прочитан"),
                 qPrintable(errors_[0]));
        QCOMPARE(tv::app::CodegramText(form->Codegram()), std::string(kDefaultCodegramText));
        QVERIFY(form->CodegramIniPath().empty());
        form->close();
        form.reset();
        QCOMPARE(errors_.size(), 1);
        QVERIFY(QFileInfo(fifo).isFile() == false && QFileInfo(fifo).exists());
        QFile::remove(fifo);
    }

    // The port list is read again each time it opens (Alt+Down, as from the keyboard): an adapter
    // plugged in after the start shows up with what it is; the text in the field stays.
    void portListReadWhenItOpens()
    {
        QList<tv::widgets::ComboItem> found = {{"COM1", "/dev/ttyS0"}};
        int reads = 0;
        MainWindowOptions options;
        options.CodegramIniPath = dir_.filePath("tazlin_veda.ini").toStdString();
        options.ListPorts = [&] {
            ++reads;
            return found;
        };
        auto form = std::make_unique<TForm1>(options);
        form->show();
        QCOMPARE(form->PortCBox1->Items(), QStringList{"COM1"});
        QCOMPARE(form->PortCBox1->Text(), QString("COM1"));
        form->PortCBox1->SetText("/dev/pts/7");

        found.push_back({"/dev/ttyUSB0", "FTDI FT232R USB UART (USB 0403:6001)"});
        const int before = reads;
        QApplication::setActiveWindow(form.get());
        form->PortCBox1->setFocus();
        QTest::keyClick(form->PortCBox1, Qt::Key_Down, Qt::AltModifier);
        QCOMPARE(reads, before + 1);
        QCOMPARE(form->PortCBox1->Items(), (QStringList{"COM1", "/dev/ttyUSB0"}));
        QCOMPARE(form->PortCBox1->ItemDescription(1), QString("FTDI FT232R USB UART (USB 0403:6001)"));
        // The open list shows the description after the name.
        QAbstractItemView* view = form->PortCBox1->view();
        QVERIFY(view->isVisible());
        auto* delegate = qobject_cast<tv::widgets::ComboItemDelegate*>(view->itemDelegate());
        QVERIFY(delegate);
        QCOMPARE(delegate->ShownText(view->model()->index(1, 0)),
                 QString("/dev/ttyUSB0    FTDI FT232R USB UART (USB 0403:6001)"));
        QCOMPARE(delegate->ShownText(view->model()->index(0, 0)), QString("COM1    /dev/ttyS0"));
        QTest::keyClick(view, Qt::Key_Escape);
        QCOMPARE(form->PortCBox1->Text(), QString("/dev/pts/7"));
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
