// The program around the window: its command line, the port list, the application's handling of
// errors that leave an event handler, and start-up and shutdown of the real executable.

#include "app/program/application.h"
#include "app/program/command_line.h"
#include "app/program/serial_devices.h"
#include "platform/exception.h"

#include <QApplication>
#include <QDir>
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
