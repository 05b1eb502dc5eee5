#pragma once
// The project's reader simulator (reader-sim) as a child process on a pseudo-terminal: for
// --demo, and for tests and benchmarks that drive the window against a reader. GUI thread only.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tv::app {

// Where reader-sim is: $TV_READER_SIM, else beside the program's build folder
// (<bin>/../../tools/reader-sim, <bin>/../tools/reader-sim, <bin>/reader-sim), else on PATH.
// Empty when none is found.
QString FindReaderSim();

class ReaderSimProcess : public QObject {
    Q_OBJECT
public:
    explicit ReaderSimProcess(QObject* parent = nullptr);
    // Stops the simulator.
    ~ReaderSimProcess() override;

    // Starts the simulator with the given arguments and waits (at most timeoutMs) for the port
    // path it prints first. Throws tv::Exception with the reason when it cannot start.
    void Start(const QStringList& arguments, int timeoutMs = 10000, QString program = {});

    // The pseudo-terminal's slave path, for the port selector.
    const QString& PortPath() const { return portPath_; }
    bool Running() const { return process_.state() != QProcess::NotRunning; }
    qint64 ProcessId() const { return process_.processId(); }

    // SIGTERM and a wait, then SIGKILL if it does not go. Safe to call when not running.
    void Stop();
    // SIGKILL at once: a reader that vanishes in the middle of an exchange.
    void Kill();

private:
    QProcess process_;
    QString portPath_;
};

} // namespace tv::app
