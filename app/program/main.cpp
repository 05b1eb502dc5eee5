// tazlin_veda: the tag configurator. Start-up: the crash reporter first, then the application
// titled "Конфигуратор метки", the main window (which loads the codegram), the codegram dialog
// hidden, the message loop until the main window closes. Closing stores the codegram and closes
// the port and the log; the crash reporter shuts down after everything else.

#include "app/codegram/codegram_storage.h"
#include "app/program/application.h"
#include "app/program/command_line.h"
#include "app/program/reader_sim_process.h"
#include "app/program/serial_devices.h"
#include "app/program/shutdown_signals.h"
#include "app/window/main_window.h"
#include "crash/handling/exception_handler.h"
#include "crash/handling/faultlog.h"
#include "crash/handling/qt_gui_host.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "widgets/combo_box.h"

namespace {

// An installed program keeps its crash log in the user's state folder
// ($XDG_STATE_HOME/tazlin_veda, ~/.local/state/tazlin_veda); a build tree or a portable copy keeps
// it beside the program.
std::string CrashLogFolder()
{
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || !tv::app::InInstalledProgramFolder(exe))
        return {};
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path base;
    if (state != nullptr && state[0] == '/')
        base = state;
    else if (home != nullptr && home[0] == '/')
        base = std::filesystem::path(home) / ".local" / "state";
    else
        return {};
    return (base / "tazlin_veda").string();
}

// The reporter around the whole run: started before anything else, stopped after everything else.
struct FaultlogScope {
    FaultlogScope(int argc, char** argv)
    {
        tv::crash::FaultlogSetup setup;
        for (int i = 0; i < argc; ++i)
            setup.commandLine.emplace_back(argv[i]);
        setup.defaultLogFolder = CrashLogFolder();
        tv::crash::StartFaultlog(setup);
    }
    ~FaultlogScope() { tv::crash::StopFaultlog(); }
};

// The reporter's GUI while the application object lives.
struct GuiHostScope {
    tv::crash::QtGuiHost host;
    GuiHostScope() { tv::crash::SetFaultlogGuiHost(&host); }
    ~GuiHostScope() { tv::crash::SetFaultlogGuiHost(nullptr); }
};

} // namespace

int main(int argc, char** argv)
{
    const FaultlogScope faultlog(argc, argv);

    // Before the application: --help and mistakes need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const tv::app::ParsedCommandLine parsed = tv::app::ParseCommandLine(arguments);
    if (!parsed.Options) {
        std::fputs(parsed.Output.toLocal8Bit().constData(), parsed.ExitCode == 0 ? stdout : stderr);
        return parsed.ExitCode;
    }
    const tv::app::CommandLine& options = *parsed.Options;

    tv::app::TApplication app(argc, argv);
    GuiHostScope guiHost;
    // The installed desktop entry and icon: the desktop matches the window to them.
    QGuiApplication::setDesktopFileName("org.tazlinveda.TagConfigurator");
    QApplication::setWindowIcon(QIcon::fromTheme("org.tazlinveda.TagConfigurator"));

    std::unique_ptr<tv::app::ReaderSimProcess> demo;
    if (options.Demo) {
        demo = std::make_unique<tv::app::ReaderSimProcess>();
        try {
            demo->Start({});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tazlin_veda: --demo: %s\n", e.what());
            return 1;
        }
    }

    tv::app::MainWindowOptions windowOptions;
    windowOptions.ListPorts = [] { return tv::app::CurrentPortList(); };
    std::unique_ptr<tv::app::TForm1> form;
    try {
        form = std::make_unique<tv::app::TForm1>(windowOptions);
    } catch (...) {
        app.HandleCurrentException();
        return 1;
    }
    if (options.Port)
        form->PortCBox1->SetText(*options.Port);
    if (demo)
        form->PortCBox1->SetText(demo->PortPath());
    // Centred on the desktop.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        form->move(screen->availableGeometry().center() - form->rect().center());
    form->show();

    // As the user closes the window. A box open at the time (the reporter's, an error box, a
    // dialog) is answered as closed; a report in progress is saved first, then the window closes.
    tv::app::ShutdownSignals shutdownSignals([&form](int) {
        tv::app::EndModalWindows();
        tv::crash::ExceptionHandler::Instance().RunWhenNotHandling(
            [&form] { tv::app::CloseProgramWindows(form.get()); });
    });

    // Once the window is up, as if the user pressed the buttons (errors are shown the same way).
    QTimer::singleShot(0, form.get(), [&form, &options] {
        if (options.Log)
            form->LogOn->click();
        if (options.Open)
            form->ButtonOP->click();
    });

    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    const int result = app.exec();
    try {
        form.reset(); // FormClose has run with the close; this only frees
    } catch (...) {
        app.HandleCurrentException();
    }
    demo.reset();
    return result;
}
