/*
 * Parses the arguments with QCommandLineParser into a CommandLine, without needing an application
 * object. Qt's own options are registered only so the parser lets them through. Checks run in
 * order: parse errors, --help, --version, positional arguments, then the port value and the
 * --demo/--port conflict. Help and version return their text with exit code 0; every error goes
 * through fail, which prefixes the program name, appends the usage and gives exit code 2.
 */
#include "app/program/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <array>

namespace tv::app {

namespace {

// The options QGuiApplication and QApplication take out of argv themselves. The parser must know
// them only to let them through; they are not listed in our usage text.
struct QtOption {
    const char* name;
    bool takesValue;
};
// takesValue makes the parser consume the next argument, so in "-style Fusion" the word "Fusion"
// is not left over as a positional argument and rejected.
constexpr std::array kQtOptions{
    QtOption{"platform", true},   QtOption{"platformpluginpath", true}, QtOption{"platformtheme", true},
    QtOption{"plugin", true},     QtOption{"qwindowgeometry", true},    QtOption{"qwindowicon", true},
    QtOption{"qwindowtitle", true}, QtOption{"reverse", false},         QtOption{"session", true},
    QtOption{"display", true},    QtOption{"geometry", true},           QtOption{"name", true},
    QtOption{"title", true},      QtOption{"style", true},              QtOption{"stylesheet", true},
    QtOption{"widgetcount", false}, QtOption{"qmljsdebugger", true},    QtOption{"nograb", false},
    QtOption{"dograb", false},    QtOption{"visual", true},             QtOption{"ncols", true},
    QtOption{"cmap", false},
};

} // namespace

QString Usage()
{
    return "Usage: tazlin_veda [--port NAME] [--open] [--log] [--demo]\n"
           "\n"
           "The tag configurator: sets up active RF tags through a reader on a serial line.\n"
           "\n"
           "  --port NAME  put NAME into the port selector (COM1..COM10 or a device path such as\n"
           "               /dev/ttyUSB0)\n"
           "  --open       open the port once the window is up\n"
           "  --log        switch the traffic log on once the window is up (a file\n"
           "               Vexa_<date>_<time>.log in the current directory)\n"
           "  --demo       start the reader simulator on a pseudo-terminal and select its port\n"
           "  --help       show this text\n"
           "  --version    show the program's version\n"
           "\n"
           "Qt's standard options are accepted too, for example -style Fusion or -platform xcb.\n";
}

QString VersionText()
{
    return QStringLiteral("tazlin_veda " TV_PROJECT_VERSION "\n");
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    auto fail = [](const QString& error) {
        return ParsedCommandLine{std::nullopt, "tazlin_veda: " + error + "\n\n" + Usage(), 2};
    };

    QCommandLineParser parser;
    // "-style Fusion" as Qt writes its options; our own are written with two dashes.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The value name makes --port take a value; the description stays empty.
    const QCommandLineOption port("port", {}, "NAME");
    const QCommandLineOption open("open");
    const QCommandLineOption log("log");
    const QCommandLineOption demo("demo");
    const QCommandLineOption help(QStringList{"help", "h"});
    const QCommandLineOption version("version");
    parser.addOptions({port, open, log, demo, help, version});
    // The value name is set only so that value-taking Qt options swallow their argument.
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name));
        if (qt.takesValue)
            option.setValueName("VALUE");
        parser.addOption(option);
    }

    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString& name = unknown.first();
            // The parser drops the dashes from unknown names; the message gives back the form the
            // user wrote: "-foo" yields '-foo', while "--foo" or "--foo=1" yields '--foo'.
            const QString dashes = arguments.contains("-" + name) ? "-" : "--";
            return fail("unknown argument '" + dashes + name + "'");
        }
        // An error text that names port, such as a missing value after --port, gets the program's
        // own wording.
        if (parser.errorText().contains("port"))
            return fail("--port needs a port name");
        return fail(parser.errorText());
    }
    // Help is checked before version, so with both given the usage is printed.
    if (parser.isSet(help))
        return ParsedCommandLine{std::nullopt, Usage(), 0};
    if (parser.isSet(version))
        return ParsedCommandLine{std::nullopt, VersionText(), 0};
    // The parser takes the first argument as the program name, so only real extra words land here.
    if (!parser.positionalArguments().isEmpty())
        return fail("unknown argument '" + parser.positionalArguments().first() + "'");

    CommandLine options;
    if (parser.isSet(port)) {
        const QString name = parser.value(port);
        // "--port=" parses with an empty value and is rejected like a missing one.
        if (name.isEmpty())
            return fail("--port needs a port name");
        options.Port = name;
    }
    options.Open = parser.isSet(open);
    options.Log = parser.isSet(log);
    options.Demo = parser.isSet(demo);
    // Checked after everything else parsed, so "--demo --port X" fails with exit code 2.
    if (options.Demo && options.Port)
        return fail("--demo chooses the port itself; leave out --port");
    return ParsedCommandLine{options, {}, 0};
}

} // namespace tv::app
