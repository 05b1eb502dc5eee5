// The main window against the reader simulator on a real pseudo-terminal: the handshake, polling,
// tag events, reads, writes, the fixation-time forms, found tags, the fall-back after silence, the
// traffic log on disk, and bad input.

#include "app/program/application.h"
#include "app/program/reader_sim_process.h"
#include "app/window/link_lamp.h"
#include "app/window/main_window.h"
#include "link/exchange_data.h"
#include "platform/cp1251.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"
#include "widgets/spin_edit.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace tv::app;
using namespace tv::link;

namespace {

TApplication* g_app = nullptr;

// Runs the event loop until the condition holds and gives false once the deadline passes, never
// failing the test itself, so each caller wraps it in QVERIFY. The condition is checked before the
// deadline, so one that already holds returns true at once, even with a timeout of 0. Events are
// handled in 10 ms slices plus a 5 ms qWait, which lets the window's timer, port reads and paints
// go on while it waits.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// Unlike a plain sleep, qWait keeps handling events, so the window goes on ticking, polling and
// painting during the pause.
void Pause(int ms)
{
    QTest::qWait(ms);
}

// Records the lamp state each time the lamp is painted, with the number of text-pane lines then
// (which tells whether a tag event came in between two paints).
class LampPaints : public QObject {
public:
    // Installs itself as the lamp's event filter and keeps references to the exchange data and the
    // pane. Both belong to form_, which lives until cleanup, so they outlive this object, which is
    // a local of the test method.
    LampPaints(QWidget* lamp, const ExchangeData& data, const QPlainTextEdit& memo) : data_(data), memo_(memo)
    {
        lamp->installEventFilter(this);
    }
    // One entry per paint, in paint order: the LinkLamp value at that moment and the pane's block
    // count.
    std::vector<std::pair<int, int>> paints;

    // True once a red paint was followed by one without a new tag event in between; that one
    // must show the listening lamp.
    bool RedThenNext(int* next) const
    {
        // Compares each paint with the next; the bound i + 1 < size means an empty list or a
        // single paint finds nothing. Example: {(llTagEvent, 3), (llListening, 3)} sets *next to
        // llListening and gives true. With {(llTagEvent, 3), (llTagEvent, 5)} the count rose, so a
        // new event came in between, and the pair is skipped.
        for (std::size_t i = 0; i + 1 < paints.size(); ++i) {
            if (paints[i].first == llTagEvent && paints[i + 1].second == paints[i].second) {
                *next = paints[i + 1].first;
                return true;
            }
        }
        return false;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The filter sees the Paint event before the lamp's own handler, so the state recorded is
        // the one this paint draws. Returning false lets the paint go ahead.
        if (event->type() == QEvent::Paint)
            paints.emplace_back(data_.LinkLamp, memo_.document()->blockCount());
        return false;
    }

private:
    const ExchangeData& data_;
    const QPlainTextEdit& memo_;
};

} // namespace

// Each test starts a reader simulator that writes the bytes it receives and sends to a trace file.
// It then opens the window on the simulator's pseudo-terminal and checks labels, text-pane lines
// and trace lines. Errors that leave the window's handlers are collected in errors_ instead of
// being shown.
class WindowEndToEndTest : public QObject {
    Q_OBJECT

private:
    // Also the process's current directory from initTestCase on, so the window's Vexa_*.log files
    // and the ini file are created here.
    QTemporaryDir dir_;
    std::unique_ptr<ReaderSimProcess> sim_;
    std::unique_ptr<TForm1> form_;
    // Given a new name at each StartSim, so after a restart Trace() reads the new simulator's
    // file.
    QString tracePath_;
    QStringList errors_;

    void StartSim(QStringList args)
    {
        // The name carries the current time in milliseconds, which tells apart the two starts in
        // readerKilledMidExchange.
        tracePath_ = dir_.filePath(QString("trace%1.txt").arg(QDateTime::currentMSecsSinceEpoch()));
        args << "--trace" << tracePath_;
        sim_ = std::make_unique<ReaderSimProcess>();
        sim_->Start(args);
    }

    // The port name is set before the click, so the open uses it. An open that fails does not fail
    // the test here: its error reaches errors_ through the application's handler, as
    // portThatCannotBeOpened checks.
    void OpenWindow(const QString& port)
    {
        MainWindowOptions options;
        options.CodegramIniPath = dir_.filePath("tazlin_veda.ini").toStdString();
        form_ = std::make_unique<TForm1>(options);
        form_->show();
        form_->PortCBox1->SetText(port);
        QTest::mouseClick(form_->ButtonOP, Qt::LeftButton);
    }

    void StartAll(const QStringList& simArgs)
    {
        StartSim(simArgs);
        OpenWindow(sim_->PortPath());
        // Checked at once after the click, so opening is done within the click's handling. On
        // failure, the collected errors are shown as the reason.
        QVERIFY2(form_->Comm1->Connected(), qPrintable(errors_.join("; ")));
    }

    // Reads the whole file on each call; a file that does not exist yet gives an empty list.
    // Skipping empty parts keeps the trailing newline from adding an empty entry.
    QStringList Trace() const
    {
        QFile f(tracePath_);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    bool TraceHas(const QString& line) const { return Trace().contains(line); }

    // Splitting an empty string would give one empty element, so an empty pane is turned into an
    // empty list, which the isEmpty checks rely on.
    QStringList MemoLines() const
    {
        const QString text = form_->Memo1->toPlainText();
        return text.isEmpty() ? QStringList{} : text.split('\n');
    }

    ExchangeData& Data() { return form_->Exchange(); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QDir::setCurrent(dir_.path());
        // Every error that leaves a handler during the run becomes "class: message" in errors_.
        // init clears the list before each test.
        g_app->SetExceptionHandler([this](const QString& className, const QString& message) {
            errors_ << className + ": " + message;
        });
    }

    void init() { errors_.clear(); }

    // The window is closed before it is destroyed, so its close handling runs while the simulator
    // still exists; the simulator goes last.
    void cleanup()
    {
        if (form_)
            form_->close();
        form_.reset();
        sim_.reset();
    }

    // Probe, acknowledgement, information request, then a poll every fourth tick; a tag in
    // configuration mode answers the polls.
    void handshakeThenPollsOnceASecond()
    {
        StartAll({"--tags", "1", "--config-tags", "1", "--rate", "0", "--version", "1.2.5"});
        QVERIFY(WaitFor([&] { return form_->LRF_ver->text() == "1.2.5"; }, 5000));
        QCOMPARE(form_->LSchit_Time->text(), QString("10"));
        QCOMPARE(form_->L999->text(), QString("Вкл"));
        QVERIFY(form_->CBox999->isEnabled());
        QCOMPARE(form_->ButtonOP->text(), QString("Close Port"));
        QVERIFY(!form_->PortCBox1->isEnabled());
        QVERIFY(form_->Button10->isEnabled() && form_->BMET_set->isEnabled());
        QVERIFY(WaitFor([&] { return form_->LMET_Regim->text() == "Конфигурирование"; }, 3000));
        QCOMPARE(Data().LinkLamp, llTagConfig);
        QCOMPARE(form_->LMET_ser1->text(), QString("1001"));
        QCOMPARE(form_->EditSer->text(), QString("1001")); // the automatic serial
        QCOMPARE(form_->LMET_ID1->text(), QString("123456 (0001E240)"));
        QCOMPARE(form_->LMET_ID2->text(), QString("123456 (0001E240)"));

        // One poll per four ticks of 250 ms. Under load the timer may fire late, so the count is
        // checked against the ticks that really ran.
        const int pollsBefore = static_cast<int>(Trace().count("RX 54 01 02"));
        // The exchange data's own tick counter, read before and after the pause.
        const std::uint32_t ticksBefore = Data().TickCount;
        QElapsedTimer clock;
        clock.start();
        Pause(4100);
        const int ticks = static_cast<int>(Data().TickCount - ticksBefore);
        // Nominally 4100 ms gives 16 ticks. The lower bound of 8 allows for a slow timer, and the
        // upper bound is the elapsed time over 250 ms plus one. Example: 4100 ms allows at most
        // 4100 / 250 + 1 = 17 ticks.
        QVERIFY2(ticks >= 8 && ticks <= clock.elapsed() / 250 + 1, qPrintable(QString::number(ticks)));
        QTest::qWait(100); // the last poll's line in the trace
        const QStringList trace = Trace();
        // Polls are counted only in the pause's window and must be within one of a quarter of the
        // ticks. Example: 16 ticks allow 3 to 5 polls.
        const int polls = static_cast<int>(trace.count("RX 54 01 02")) - pollsBefore;
        QVERIFY2(polls >= ticks / 4 - 1 && polls <= ticks / 4 + 1,
                 qPrintable(QString("%1 polls in %2 ticks").arg(polls).arg(ticks)));
        // The trace starts with the handshake in order: the probe received, the acknowledgement
        // sent, then the information request.
        QCOMPARE(trace.value(0), QString("RX 35"));
        QCOMPARE(trace.value(1), QString("TX 53"));
        QCOMPARE(trace.value(2), QString("RX 54 01 01"));
        // Nothing but polls once the handshake is done.
        QCOMPARE(trace.count("RX 35"), 1);
        QVERIFY(MemoLines().isEmpty());
        QVERIFY(errors_.isEmpty());
    }

    void tagEventShowsLabelsLinesAndARedTick()
    {
        StartAll({"--tags", "1", "--config-tags", "none", "--rate", "0.7"});
        LampPaints paints(form_->PaintBox1, Data(), *form_->Memo1);
        // A tag event writes two lines, so two lines mean the first event is in.
        QVERIFY(WaitFor([&] { return MemoLines().size() >= 2; }, 5000));
        QCOMPARE(form_->LMET_ID1->text(), QString("123456 (0001E240)"));
        QVERIFY(form_->LMET_level->text().endsWith(" дБм"));
        QCOMPARE(form_->LMET_Regim->text(), QString("Работа"));
        for (QLabel* l : {form_->LMET_ver, form_->LMET_ser1, form_->LMET_time, form_->LMET_power})
            QCOMPARE(l->text(), QString("---"));
        const QStringList lines = MemoLines();
        QCOMPARE(lines[0], QString("Сработала метка ID 123456 (0001E240)"));
        QVERIFY2(QRegularExpression("^    Время \\S+\\.\\d{1,3} Уровень -\\d+ дБм$").match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));
        // Red for exactly one tick, then the listening colours.
        int next = -1;
        // Needs a red paint followed by a paint with no new lines between them. next then holds
        // the state that second paint showed.
        QVERIFY(WaitFor([&] { return paints.RedThenNext(&next); }, 8000));
        QCOMPARE(next, static_cast<int>(llListening));
        QCOMPARE(LampColor(llListening, true), QColor(255, 255, 0));
        QCOMPARE(LampColor(llListening, false), QColor(255, 255, 255));
        // The pixel at (24, 24) must have the colour for the lamp state and blink phase as they
        // stand now.
        QVERIFY(form_->PaintBox1->grab().toImage().pixelColor(24, 24) ==
                LampColor(Data().LinkLamp, Data().BlinkPhase));
    }

    // "Считать" fills the edit fields from the tag's answer; the write that follows reaches the
    // reader byte for byte and leaves three lines.
    void readThenWriteRoundTrip()
    {
        StartAll({"--tags", "1", "--config-tags", "1", "--rate", "0"});
        QVERIFY(WaitFor([&] { return form_->EditSer->text() == "1001"; }, 5000));
        form_->EditTime->setText("99");
        form_->EditPower->setText("1");
        QTest::mouseClick(form_->Button10, Qt::LeftButton);
        // The read request sent by the click has reached the simulator.
        QVERIFY(WaitFor([&] { return TraceHas("RX 54 03 03 03 E9"); }, 3000));
        QVERIFY(WaitFor([&] { return form_->EditTime->text() == "10"; }, 3000));
        QCOMPARE(form_->EditPower->text(), QString("7"));
        QCOMPARE(form_->SEditID->Value(), 123456.0);
        QCOMPARE(Data().ExchangeState, esPoll);

        form_->SEditID->SetValue(777);
        form_->EditTime->setText("20");
        form_->EditPower->setText("300");
        // Emptied so that the first three lines after the write come from the write alone.
        form_->Memo1->clear();
        QTest::mouseClick(form_->BMET_set, Qt::LeftButton);
        // Checked right after the click: the window has already turned the power of 300 into 255.
        QCOMPARE(form_->EditPower->text(), QString("255"));
        QVERIFY(WaitFor([&] { return MemoLines().size() >= 3; }, 3000));
        QCOMPARE(MemoLines().mid(0, 3),
                 (QStringList{"Записана метка сер. номер  1001", "       ID  777 (00000309)",
                              "   период  20"}));
        const QString frame = "RX 54 19 04 03 E9 00 14 FF 12 13 61 88 FF 07 20 FF FF FF FF 01 09 03 "
                              "00 00 00 00 00";
        QVERIFY2(WaitFor([&] { return TraceHas(frame); }, 3000), qPrintable(Trace().join("\n")));
        // The tag now reports its new settings.
        QVERIFY(WaitFor([&] { return form_->LMET_ID1->text() == "777 (00000309)"; }, 3000));
        QCOMPARE(form_->LMET_time->text(), QString("20"));
        QCOMPARE(form_->LMET_power->text(), QString("255"));
        QVERIFY(errors_.isEmpty());
    }

    void fixTimeForm_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("send999");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("old reader") << "1.1.0" << false << "RX 54 04 07 5A A5 05"
                                    << QStringList{"Записано время фиксации меток 5"};
        QTest::newRow("new reader, 999 on")
            << "1.2.5" << true << "RX 54 05 07 5A A5 05 00"
            << QStringList{"Записано время фиксации меток 5", "Записано Отсылка 999999999: Вкл"};
        QTest::newRow("new reader, 999 off")
            << "3.4.0" << false << "RX 54 05 07 5A A5 05 01"
            << QStringList{"Записано время фиксации меток 5", "Записано Отсылка 999999999: Откл"};
    }

    void fixTimeForm()
    {
        QFETCH(QString, version);
        QFETCH(bool, send999);
        QFETCH(QString, frame);
        QFETCH(QStringList, lines);
        StartAll({"--tags", "0", "--version", version});
        QVERIFY(WaitFor([&] { return form_->LRF_ver->text() == version; }, 5000));
        QCOMPARE(form_->CBox999->isEnabled(), version != "1.1.0");
        // The check box is set only when the reader version enables it; for "1.1.0" send999 stays
        // unused.
        if (form_->CBox999->isEnabled())
            form_->CBox999->setChecked(send999);
        form_->SEditSchit_Time->SetValue(5);
        QTest::mouseClick(form_->BSchit_Set, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return TraceHas(frame); }, 3000));
        QVERIFY(WaitFor([&] { return MemoLines().size() >= lines.size(); }, 2000));
        QCOMPARE(MemoLines().mid(0, static_cast<int>(lines.size())), lines);
        // The reader's new settings are read back.
        QVERIFY(WaitFor([&] { return form_->LSchit_Time->text() == "5"; }, 3000));
        if (version != "1.1.0")
            QCOMPARE(form_->L999->text(), QString(send999 ? "Вкл" : "Откл"));
    }

    void foundTagsLines()
    {
        StartAll({"--tags", "2", "--config-tags", "none", "--rate", "0"});
        // The version label leaves "---" once the reader has answered the information request.
        QVERIFY(WaitFor([&] { return form_->LRF_ver->text() != "---"; }, 5000));
        QTest::mouseClick(form_->BSchit_read, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return MemoLines().size() >= 4; }, 3000));
        QCOMPARE(MemoLines(), (QStringList{"Запрос найденных меток", "Найдены метки с ID:",
                                           "  0001E240", "  0001E241"}));
        QVERIFY(TraceHas("RX 54 01 33"));
    }

    // Polls that nobody answers: after the handshake's own misses, four silent seconds lead back
    // to the probe, with the tag labels blanked.
    void silenceFallsBackToHandshake()
    {
        StartAll({"--tags", "1", "--config-tags", "1", "--rate", "0"});
        QVERIFY(WaitFor([&] { return form_->LMET_Regim->text() == "Конфигурирование"; }, 5000));
        // With nothing polled, nothing answers, so the silence runs from here.
        form_->CBoxFind->setChecked(false); // no more polls, so no more answers
        // Allows 9 s for the silent seconds that come before the fall-back.
        QVERIFY(WaitFor([&] { return Data().ExchangeState == esConnect; }, 9000));
        QCOMPARE(form_->LMET_Regim->text(), QString("---"));
        QCOMPARE(form_->LMET_ID1->text(), QString("---"));
        QVERIFY(WaitFor([&] { return Data().ExchangeState == esPoll; }, 3000));
        // A second probe in the trace shows the handshake started over.
        QVERIFY(Trace().count("RX 35") >= 2);
    }

    void trafficLogOnDiskInWindows1251()
    {
        // At a rate of 2, tag events arrive while the log is on.
        StartAll({"--tags", "1", "--config-tags", "none", "--rate", "2"});
        QTest::mouseClick(form_->LogOn, Qt::LeftButton);
        QVERIFY(form_->LogOn->isChecked());
        QVERIFY(WaitFor([&] { return MemoLines().size() >= 4; }, 5000));
        QTest::mouseClick(form_->BSchit_read, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return MemoLines().contains("  0001E240"); }, 3000));
        // The log is turned off again before the pane and the file are read.
        QTest::mouseClick(form_->LogOn, Qt::LeftButton);
        const QStringList memo = MemoLines();

        const QStringList logs = QDir(dir_.path()).entryList({"Vexa_*.log"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile f(dir_.filePath(logs[0]));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Every memo line is in the file; a tag event's two lines are one line there.
        std::string expected;
        // The expected file content is built from the pane. A line starting with "Сработала" is
        // joined with the line after it, and each resulting line ends in CRLF. This expects every
        // such line to be followed by its second line in the pane.
        for (qsizetype i = 0; i < memo.size(); ++i) {
            if (memo[i].startsWith("Сработала")) {
                expected += memo[i].toStdString() + memo[i + 1].toStdString() + "\r\n";
                ++i;
            } else {
                expected += memo[i].toStdString() + "\r\n";
            }
        }
        // The whole file must equal that text converted from UTF-8 to Windows-1251.
        QCOMPARE(bytes, QByteArray::fromStdString(tv::platform::Utf8ToCp1251(expected)));
        QVERIFY(bytes.contains("\xD1\xF0\xE0\xE1\xEE\xF2\xE0\xEB\xE0")); // "Сработала" in 1251
    }

    void nonIntegerFieldSendsNothing_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QString>("power");
        QTest::addColumn<QString>("error");
        QTest::newRow("serial") << "12a" << "10" << "255" << "'12a' is not a valid integer value";
        QTest::newRow("period") << "" << "1.5" << "255" << "'1.5' is not a valid integer value";
        QTest::newRow("power") << "" << "10" << "abc" << "'abc' is not a valid integer value";
        // A value past the 32-bit range, which must be refused like the letters.
        QTest::newRow("overflow") << "4294967296" << "10" << "1"
                                  << "'4294967296' is not a valid integer value";
    }

    void nonIntegerFieldSendsNothing()
    {
        QFETCH(QString, serial);
        QFETCH(QString, period);
        QFETCH(QString, power);
        QFETCH(QString, error);
        // No tags, so no tag answers add lines to the pane or the trace.
        StartAll({"--tags", "0"});
        QVERIFY(WaitFor([&] { return Data().ExchangeState == esPoll; }, 5000));
        form_->EditSer->setText(serial); // as if pasted: typing would refuse the letters
        form_->EditTime->setText(period);
        form_->EditPower->setText(power);
        QTest::mouseClick(form_->BMET_set, Qt::LeftButton);
        // Exactly one error, with its class, and the exchange stays in polling.
        QCOMPARE(errors_, QStringList{"tv::EConvertError: " + error});
        QCOMPARE(Data().ExchangeState, esPoll);
        // More than four 250 ms ticks, so a write that went out anyway would be in the trace.
        Pause(1300);
        for (const QString& line : Trace())
            QVERIFY2(!line.startsWith("RX 54") || line.mid(9, 2) != "04", qPrintable(line));
        QVERIFY(MemoLines().isEmpty());
    }

    void portThatCannotBeOpened()
    {
        // A path in the temporary folder that was never created, so opening it fails.
        OpenWindow(dir_.filePath("no-such-tty"));
        // The numbered message, and on a line of its own the reason the user can act on.
        QCOMPARE(errors_, QStringList{"tv::serial::ESerialPort: Unable to open com port (win error code: 2)\n"
                                      "no such device: No such file or directory"});
        QCOMPARE(form_->ButtonOP->text(), QString("Open Port"));
        QVERIFY(form_->PortCBox1->isEnabled());
        QVERIFY(!form_->Button10->isEnabled());
        QVERIFY(!form_->BMET_set->isEnabled());
        QVERIFY(!form_->Timer1->isActive());
        QCOMPARE(Data().ExchangeState, esClosed);
    }

    // The reader vanishes mid-exchange: errors reach the user, and the window can still close the
    // port and open another.
    void readerKilledMidExchange()
    {
        StartAll({"--tags", "1", "--config-tags", "1", "--rate", "0"});
        QVERIFY(WaitFor([&] { return Data().ExchangeState == esPoll; }, 5000));
        // The simulator is killed while polling goes on; the pause lets the window meet the broken
        // port.
        sim_->Kill();
        Pause(1500);
        QVERIFY(form_->isVisible());
        QTest::mouseClick(form_->ButtonOP, Qt::LeftButton);
        QCOMPARE(form_->ButtonOP->text(), QString("Open Port"));
        QVERIFY(!form_->Comm1->Connected());
        QVERIFY(!form_->Timer1->isActive());
        QCOMPARE(Data().LinkLamp, llNoLink);

        // Errors from the killed reader are dropped so the check at the end covers only the new
        // port.
        errors_.clear();
        StartSim({"--tags", "1", "--config-tags", "1", "--rate", "0"});
        form_->PortCBox1->SetText(sim_->PortPath());
        QTest::mouseClick(form_->ButtonOP, Qt::LeftButton);
        QVERIFY2(form_->Comm1->Connected(), qPrintable(errors_.join("; ")));
        // A poll in the new simulator's trace shows the exchange started over on the new port.
        QVERIFY(WaitFor([&] { return TraceHas("RX 54 01 02"); }, 5000));
        QVERIFY(WaitFor([&] { return form_->LMET_Regim->text() == "Конфигурирование"; }, 3000));
        QVERIFY(errors_.isEmpty());
    }

    // Closing the window stores the codegram and closes the port and the log.
    void closingStoresCodegramAndClosesPortAndLog()
    {
        StartAll({"--tags", "0"});
        QTest::mouseClick(form_->LogOn, Qt::LeftButton);
        // Values changed in memory before the close; the ini file must then hold them.
        form_->Codegram().Size = 4;
        form_->Codegram().IDpos = 0;
        form_->close();
        QVERIFY(!form_->Comm1->Connected());
        QFile ini(dir_.filePath("tazlin_veda.ini"));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray text = ini.readAll();
        QVERIFY2(text.contains("Data=136188FF") && text.contains("Size=4") && text.contains("IDpos=0"),
                 text.constData());
    }
};

int main(int argc, char** argv)
{
    // The application object exists before any test runs, and g_app is set before qExec, so
    // initTestCase can install the error handler.
    TApplication app(argc, argv);
    g_app = &app;
    WindowEndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_end_to_end_test.moc"
