#include "app/program/command_line.h"

namespace tv::app {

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
           "  --help       show this text\n";
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine options;
    auto fail = [](const QString& error) {
        return ParsedCommandLine{std::nullopt, "tazlin_veda: " + error + "\n\n" + Usage(), 2};
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            return ParsedCommandLine{std::nullopt, Usage(), 0};
        } else if (arg == "--port") {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty())
                return fail("--port needs a port name");
            options.Port = arguments[++i];
        } else if (arg.startsWith("--port=")) {
            const QString name = arg.mid(7);
            if (name.isEmpty())
                return fail("--port needs a port name");
            options.Port = name;
        } else if (arg == "--open") {
            options.Open = true;
        } else if (arg == "--log") {
            options.Log = true;
        } else if (arg == "--demo") {
            options.Demo = true;
        } else {
            return fail("unknown argument '" + arg + "'");
        }
    }
    if (options.Demo && options.Port)
        return fail("--demo chooses the port itself; leave out --port");
    return ParsedCommandLine{options, {}, 0};
}

} // namespace tv::app
