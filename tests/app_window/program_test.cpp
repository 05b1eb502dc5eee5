// The program around the window: its command line, the port list, the application's handling of
// errors that leave an event handler, and start-up and shutdown of the real executable.

#include "app/program/application.h"
#include "app/program/command_line.h"
#include "app/program/serial_devices.h"
#include "app/program/shutdown_signals.h"
#include "platform/exception.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace tv::app;

namespace {

TApplication* g_app = nullptr;
QString g_program;

// The program's environment for a test: its own configuration folder, so that no user copy of the
// codegram from elsewhere is read.
QProcessEnvironment ProgramEnvironment(const QString& folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", folder + "/config");
    return env;
}

// Fields of /proc/<pid>/stat: the command name and, after it, the state and the parent.
bool ReadStat(pid_t pid, QString* name, char* state, pid_t* parent)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    *name = QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1));
    const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
    if (rest.size() < 2)
        return false;
    *state = rest[0].isEmpty() ? '?' : rest[0][0];
    *parent = static_cast<pid_t>(rest[1].toInt());
    return true;
}

// A child of parent with this command name, 0 when there is none.
pid_t ChildNamed(pid_t parent, const QString& name)
{
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&number));
        QString comm;
        char state = 0;
        pid_t ppid = 0;
        if (number && ReadStat(pid, &comm, &state, &ppid) && ppid == parent && comm == name)
            return pid;
    }
    return 0;
}

// Running, not ended: a zombie waiting for a reaper that never comes (a container's first process
// may not reap) has ended too.
bool Alive(pid_t pid)
{
    QString comm;
    char state = 0;
    pid_t ppid = 0;
    return ReadStat(pid, &comm, &state, &ppid) && state != 'Z' && state != 'X';
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("log");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<QString>("output"); // what the text to print begins with, when not accepted
        const QString usage = "Usage: tazlin_veda [--port NAME] [--open] [--log] [--demo]";
        QTest::newRow("nothing") << QStringList{} << true << 0 << "" << false << false << false << "";
        QTest::newRow("all") << QStringList{"--port", "/dev/ttyUSB0", "--open", "--log"} << true
                             << 0 << "/dev/ttyUSB0" << true << true << false << "";
        QTest::newRow("port=") << QStringList{"--port=COM3"} << true << 0 << "COM3" << false
                               << false << false << "";
        QTest::newRow("demo") << QStringList{"--demo", "--open"} << true << 0 << "" << true
                              << false << true << "";
        // Qt's own options pass through to the application object, with one dash or two.
        QTest::newRow("Qt options") << QStringList{"-style", "Fusion", "--open", "-reverse", "--stylesheet", "bench.qss"}
                                    << true << 0 << "" << true << false << false << "";
        QTest::newRow("help") << QStringList{"--open", "--help"} << false << 0 << "" << false
                              << false << false << usage;
        QTest::newRow("version") << QStringList{"--version"} << false << 0 << "" << false << false
                                 << false << "tazlin_veda " TV_PROJECT_VERSION "\n";
        QTest::newRow("port without name") << QStringList{"--port"} << false << 2 << "" << false
                                           << false << false << "tazlin_veda: --port needs a port name";
        QTest::newRow("unknown") << QStringList{"--baud", "9600"} << false << 2 << "" << false
                                 << false << false << "tazlin_veda: unknown argument '--baud'";
        // One dash works for ours as it does for Qt's.
        QTest::newRow("one dash") << QStringList{"-open"} << true << 0 << "" << true << false << false << "";
        QTest::newRow("unknown, one dash") << QStringList{"-nonsense"} << false << 2 << "" << false
                                           << false << false << "tazlin_veda: unknown argument '-nonsense'";
        QTest::newRow("stray word") << QStringList{"COM1"} << false << 2 << "" << false << false
                                    << false << "tazlin_veda: unknown argument 'COM1'";
        QTest::newRow("demo and port") << QStringList{"--demo", "--port", "COM1"} << false << 2
                                       << "" << false << false << false
                                       << "tazlin_veda: --demo chooses the port itself";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, accepted);
        QFETCH(int, exitCode);
        QFETCH(QString, port);
        QFETCH(bool, open);
        QFETCH(bool, log);
        QFETCH(bool, demo);
        QFETCH(QString, output);
        args.prepend("tazlin_veda");
        const ParsedCommandLine parsed = ParseCommandLine(args);
        QCOMPARE(parsed.Options.has_value(), accepted);
        QCOMPARE(parsed.ExitCode, exitCode);
        if (!accepted) {
            QVERIFY2(parsed.Output.startsWith(output), qPrintable(parsed.Output));
            // Mistakes show the usage after the error.
            if (exitCode == 2)
                QVERIFY(parsed.Output.contains("\n\nUsage: tazlin_veda [--port NAME]"));
            return;
        }
        QCOMPARE(parsed.Options->Port.value_or(""), port);
        QCOMPARE(parsed.Options->Open, open);
        QCOMPARE(parsed.Options->Log, log);
        QCOMPARE(parsed.Options->Demo, demo);
    }

    void serialDevicesInNumericOrder()
    {
        QTemporaryDir dev;
        for (const char* name : {"ttyS10", "ttyS2", "ttyACM0", "ttyUSB1", "ttySX", "ttyS1.lock",
                                 "ttyUSB0", "tty0", "console"}) {
            QFile f(dev.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QCOMPARE(FindSerialDevices(dev.path()),
                 (QStringList{dev.filePath("ttyS2"), dev.filePath("ttyS10"), dev.filePath("ttyUSB0"),
                              dev.filePath("ttyUSB1"), dev.filePath("ttyACM0")}));
    }

    // The port list from what the system reports, without udev: COM1..COM10 first, described by
    // the ttyS device they stand for; then the devices found, then the other reported ports; each
    // with its maker, product, USB identifiers and stable by-id name as far as known.
    void portListFromWhatWasFound()
    {
        const QStringList devices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS12", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                     "/dev/ttyACM0"};
        QList<SerialPortRecord> ports;
        ports.push_back({"/dev/ttyUSB0", "FT232R USB UART", "FTDI", "A50285BI", 0x0403, 0x6001});
        ports.push_back({"/dev/ttyACM0", "", "", "", 0x2341, 0x0043}); // identifiers only
        ports.push_back({"/dev/ttyS1", "", "", "", std::nullopt, std::nullopt});
        ports.push_back({"/dev/rfcomm0", "Bluetooth", "", "", std::nullopt, std::nullopt}); // not among the nodes
        const QMap<QString, QString> byId = {
            {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
            {"/dev/ttyACM0", "/dev/serial/by-id/usb-Arduino_Uno_85736323838351F0A1E1-if00"}};
        QStringList shown;
        for (const tv::widgets::ComboItem& item : PortListItems(devices, ports, byId))
            shown << item.Text + "|" + item.Description;
        QCOMPARE(shown, (QStringList{
                            "COM1|/dev/ttyS0",
                            "COM2|/dev/ttyS1",
                            "COM3|", "COM4|", "COM5|", "COM6|", "COM7|", "COM8|", "COM9|", "COM10|",
                            "/dev/ttyS12|",
                            "/dev/ttyUSB0|FTDI FT232R USB UART (USB 0403:6001), "
                            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                            "/dev/ttyUSB1|",
                            "/dev/ttyACM0|USB 2341:0043, /dev/serial/by-id/usb-Arduino_Uno_85736323838351F0A1E1-if00",
                            "/dev/rfcomm0|Bluetooth",
                        }));
        // Nothing found at all: the ten names alone.
        QCOMPARE(PortListItems({}, {}, {}).size(), 10);
    }

    // The stable names come from the links of the by-id folder, the first in order for a device.
    void serialByIdNamesFollowTheLinks()
    {
        QTemporaryDir dir;
        QFile(dir.filePath("ttyUSB3")).open(QIODevice::WriteOnly);
        QVERIFY(QDir().mkpath(dir.filePath("by-id")));
        QVERIFY(QFile::link("../ttyUSB3", dir.filePath("by-id/usb-B-if01-port0")));
        QVERIFY(QFile::link("../ttyUSB3", dir.filePath("by-id/usb-A-if00-port0")));
        QVERIFY(QFile::link("../gone", dir.filePath("by-id/usb-C-if00-port0")));
        const QString device = QFileInfo(dir.filePath("ttyUSB3")).canonicalFilePath();
        QCOMPARE(SerialByIdNames(dir.filePath("by-id")),
                 (QMap<QString, QString>{{device, QFileInfo(dir.filePath("by-id")).absoluteFilePath() +
                                                      "/usb-A-if00-port0"}}));
        QVERIFY(SerialByIdNames(dir.filePath("none")).isEmpty());
    }

    // This machine's own list, through Qt's serial port information: it is read without failing
    // and keeps its first ten names and every serial node found in /dev.
    void portListOfThisMachine()
    {
        const QList<tv::widgets::ComboItem> items = CurrentPortList();
        QVERIFY(items.size() >= 10);
        for (int n = 1; n <= 10; ++n)
            QCOMPARE(items[n - 1].Text, QString("COM%1").arg(n));
        QStringList texts;
        for (const auto& item : items)
            texts << item.Text;
        for (const QString& device : FindSerialDevices()) {
            const bool standsForCom = device.startsWith("/dev/ttyS") && device.mid(9).toInt() < 10;
            QVERIFY2(standsForCom || texts.contains(device), qPrintable(device));
        }
        for (const auto& item : items)
            qInfo("%s  %s", qPrintable(item.Text), qPrintable(item.Description));
    }

    // An error that leaves an event handler is shown with its class and message, and the loop
    // goes on with the next event.
    void errorLeavingAHandlerIsShownAndTheProgramGoesOn()
    {
        QStringList shown;
        g_app->SetExceptionHandler(
            [&](const QString& className, const QString& message) { shown << className + "|" + message; });
        bool after = false;
        QTimer::singleShot(0, [] { throw tv::EConvertError("'x' is not a valid integer value"); });
        QTimer::singleShot(0, [] { throw 42; });
        QTimer::singleShot(5, [&] { after = true; });
        QTRY_VERIFY(after);
        QCOMPARE(shown, (QStringList{"tv::EConvertError|'x' is not a valid integer value", "int|"}));
        g_app->SetExceptionHandler(nullptr);
    }

    // Without a handler of its own the application shows a plain message box with the message
    // and the class; the same error again right after its box closed goes to standard error only.
    void messageBox()
    {
        QStringList boxes;
        auto closeBox = [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes << box->objectName() + "|" + box->text() + "|" + box->informativeText();
                box->accept();
            }
        };
        QTimer closer;
        connect(&closer, &QTimer::timeout, closeBox);
        closer.start(20);
        for (int i = 0; i < 2; ++i) {
            bool after = false;
            QTimer::singleShot(0, [] { throw tv::EInOutError("I/O error 103", 103); });
            QTimer::singleShot(50, [&] { after = true; });
            QTRY_VERIFY(after);
        }
        QCOMPARE(boxes, QStringList{"ExceptionBox|I/O error 103|tv::EInOutError"});
    }

    void helpNeedsNoDisplay()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        p.setProcessEnvironment(env);
        p.start(g_program, {"--help"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().startsWith("Usage: tazlin_veda"));
        p.start(g_program, {"--nonsense"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("unknown argument '--nonsense'"));
        p.start(g_program, {"--version"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(p.readAllStandardOutput(), QByteArray("tazlin_veda " TV_PROJECT_VERSION "\n"));
    }

    // SIGTERM and SIGINT close the window as the user does: the codegram is stored, the port and
    // the log are closed, the demo reader stopped, and the program ends normally.
    void signalClosesTheWindow_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void signalClosesTheWindow()
    {
        QFETCH(int, signal);
        QTemporaryDir cwd;
        const QString ini = g_program + ".ini";
        QFile::remove(ini);
        QProcess p;
        p.setProcessEnvironment(ProgramEnvironment(cwd.path()));
        p.setWorkingDirectory(cwd.path());
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(g_program, {"--demo", "--open", "--log"});
        QVERIFY(p.waitForStarted(10000));
        // The demo reader's first tag events reach the log file.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QStringList logs = QDir(cwd.path()).entryList({"Vexa_*.log"}, QDir::Files);
                return logs.size() == 1 && QFileInfo(cwd.filePath(logs[0])).size() > 0;
            }(),
            15000);
        ::kill(static_cast<pid_t>(p.processId()), signal);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QFile stored(ini);
        QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(ini));
        QVERIFY(stored.readAll().contains("[KDGcfg]"));
        stored.close();
        QFile::remove(ini);
    }

    // A shutdown signal while a modal box waits in its own event loop: the box is ended, the
    // window closed as the user closes it, and the event loop left, whatever the box.
    void signalEndsModalWindows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("message box") << "box";
        QTest::newRow("box without an escape button") << "stubborn";
        QTest::newRow("dialog over a dialog") << "dialogs";
    }

    void signalEndsModalWindows()
    {
        QFETCH(QString, kind);
        QWidget window;
        window.show();
        bool windowClosed = false;
        struct CloseSpy : QObject {
            bool* closed;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Close)
                    *closed = true;
                return false;
            }
        } spy;
        spy.closed = &windowClosed;
        window.installEventFilter(&spy);
        ShutdownSignals shutdown([&](int) { CloseProgramWindows(&window); });

        // Should the signal not end the modal windows, the test ends them itself and fails.
        bool hung = false;
        QTimer rescue;
        rescue.setSingleShot(true);
        connect(&rescue, &QTimer::timeout, [&] {
            hung = true;
            while (QWidget* w = QApplication::activeModalWidget())
                w->hide();
        });
        rescue.start(5000);
        QTimer::singleShot(100, [] { ::raise(SIGTERM); });
        if (kind == "dialogs") {
            QDialog outer(&window);
            QTimer::singleShot(0, [&] {
                QDialog inner(&outer);
                inner.exec();
            });
            outer.exec();
        } else {
            QMessageBox box(QMessageBox::Critical, "t", "Unable to open com port", QMessageBox::Ok);
            if (kind == "stubborn") {
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
                box.setEscapeButton(static_cast<QAbstractButton*>(nullptr));
            }
            box.exec();
        }
        QVERIFY(!hung);
        QVERIFY(windowClosed);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // The same with the real program: an error box at start-up (a port that does not exist), then
    // SIGTERM. The program ends as a window close would: exit 0, the codegram stored.
    void signalWhileTheErrorBoxIsOpen()
    {
        QTemporaryDir cwd;
        const QString ini = g_program + ".ini";
        QFile::remove(ini);
        QProcess p;
        p.setProcessEnvironment(ProgramEnvironment(cwd.path()));
        p.setWorkingDirectory(cwd.path());
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(g_program, {"--port", "/dev/nonexistent", "--open"});
        QVERIFY(p.waitForStarted(10000));
        // The box comes up as soon as the window is; give it time (a signal before it would
        // prove nothing, but could not fail).
        QTest::qWait(3000);
        QCOMPARE(p.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        const bool ended = p.waitForFinished(10000);
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        QVERIFY2(ended, "the program stayed up with its error box");
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QFile stored(ini);
        QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(ini));
        QVERIFY(stored.readAll().contains("[KDGcfg]"));
        stored.close();
        QFile::remove(ini);
    }

    // --demo's simulator ends with the program, also when the program is killed outright.
    void demoReaderEndsWithAKilledProgram()
    {
        QTemporaryDir cwd;
        QProcess p;
        p.setProcessEnvironment(ProgramEnvironment(cwd.path()));
        p.setWorkingDirectory(cwd.path());
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(g_program, {"--demo"});
        QVERIFY(p.waitForStarted(10000));
        const pid_t program = static_cast<pid_t>(p.processId());
        pid_t sim = 0;
        QTRY_VERIFY_WITH_TIMEOUT((sim = ChildNamed(program, "reader-sim")) > 0, 15000);
        ::kill(program, SIGKILL);
        QVERIFY(p.waitForFinished(10000));
        const bool ended = [&] {
            for (int i = 0; i < 100; ++i) {
                if (!Alive(sim))
                    return true;
                QTest::qWait(50);
            }
            return false;
        }();
        if (!ended)
            ::kill(sim, SIGKILL);
        QVERIFY2(ended, "reader-sim outlived the killed program");
    }
};

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    g_app = &app;
    g_program = QString::fromLocal8Bit(qgetenv("TV_PROGRAM"));
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "program_test.moc"
