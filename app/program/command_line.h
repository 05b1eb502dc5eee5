#pragma once
// The command line: tazlin_veda [--port NAME] [--open] [--log] [--demo] [--help] [--version], and
// Qt's standard options (-style Fusion, -platform xcb, ...), which the application object takes.
// Parsed before the application exists, so --help, --version and mistakes need no display.

#include <QString>
#include <QStringList>

#include <optional>

namespace tv::app {

struct CommandLine {
    std::optional<QString> Port; // the port selector's text
    bool Open = false;           // press "Open Port" once the window is up
    bool Log = false;            // check "Записывать LOG" once the window is up
    bool Demo = false;           // start the reader simulator and select its port
};

// The outcome of parsing: the options, or the text to print and the exit code (--help: usage on
// standard output and 0; --version: the version on standard output and 0; a mistake: the error
// and usage on standard error and 2).
struct ParsedCommandLine {
    std::optional<CommandLine> Options;
    QString Output;
    int ExitCode = 0;
};

ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// The usage text.
QString Usage();

// "tazlin_veda 1.0.0": the project's version as the build gives it.
QString VersionText();

} // namespace tv::app
