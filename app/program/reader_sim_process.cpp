/*
 * Runs reader-sim as a child QProcess and learns its pseudo-terminal path from the first line it
 * prints. FindReaderSim picks the program; Start launches it, blocks up to timeoutMs for that line
 * and keeps it in portPath_; later output is read and dropped. The destructor calls Stop, so the
 * child is ended with the object.
 */
#include "app/program/reader_sim_process.h"

#include "platform/exception.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace tv::app {

QString FindReaderSim()
{
    // The variable overrides the search without any check; a bad path only shows up as a start
    // failure in Start.
    const QString env = qEnvironmentVariable("TV_READER_SIM");
    if (!env.isEmpty())
        return env;
    const QString bin = QCoreApplication::applicationDirPath();
    // The first candidate that is an executable regular file wins; the canonical path resolves the
    // ".." segments.
    for (const QString& candidate :
         {bin + "/../../tools/reader-sim", bin + "/../tools/reader-sim", bin + "/reader-sim"}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return QStandardPaths::findExecutable("reader-sim");
}

ReaderSimProcess::ReaderSimProcess(QObject* parent) : QObject(parent)
{
    // Whatever it prints after the port path (nothing, normally) is not ours to keep.
    connect(&process_, &QProcess::readyReadStandardOutput, this,
            [this] {
                // Until portPath_ is set, output stays buffered so that Start can read its first
                // line.
                if (!portPath_.isEmpty())
                    process_.readAllStandardOutput();
            });
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setReadChannel(QProcess::StandardOutput);
}

ReaderSimProcess::~ReaderSimProcess()
{
    Stop();
}

void ReaderSimProcess::Start(const QStringList& arguments, int timeoutMs, QString program)
{
    if (program.isEmpty())
        program = FindReaderSim();
    if (program.isEmpty())
        throw tv::Exception("reader-sim not found: build it (tools/reader_sim) or set TV_READER_SIM");
    // Replaces the constructor's SeparateChannels: the simulator's standard error goes straight to
    // ours and only standard output is read.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The simulator ends with us, also when we are killed and cannot stop it. The check after
    // the request covers a parent that died between the fork and the request.
    process_.setChildProcessModifier([parent = ::getpid()] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Runs in the child between fork and exec.
        if (::getppid() != parent)
            ::raise(SIGTERM);
    });
    process_.start(program, arguments);
    if (!process_.waitForStarted(timeoutMs))
        throw tv::Exception("cannot start " + program.toStdString() + ": " +
                            process_.errorString().toStdString());
    // One deadline for the whole wait, so repeated partial reads cannot stretch it past timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    while (!process_.canReadLine()) {
        if (process_.state() == QProcess::NotRunning || deadline.hasExpired() ||
            !process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // A process that exited or a wait that ended may still have left a whole line
            // buffered; only a missing line fails, and the child is stopped before the throw.
            if (!process_.canReadLine()) {
                Stop();
                throw tv::Exception("reader-sim did not name its port");
            }
        }
    }
    portPath_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
}

void ReaderSimProcess::Stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    // Up to 3000 ms for each of terminate and kill, so a stubborn child can hold this for about 6
    // seconds.
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void ReaderSimProcess::Kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(3000);
}

} // namespace tv::app
