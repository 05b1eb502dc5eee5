// Saves a picture of the main window talking to the reader simulator: the port open, a tag in
// configuration mode read, a tag event and a found-tags list in the text pane.
// Usage: tv_app_window_screenshot OUTPUT.png  (run under a display, e.g. xvfb-run -a).

#include "app/program/application.h"
#include "app/program/reader_sim_process.h"
#include "app/window/main_window.h"
#include "widgets/combo_box.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

void Wait(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QString output = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1]));
    tv::app::TApplication app(argc, argv);
    QTemporaryDir work;
    QDir::setCurrent(work.path());

    tv::app::ReaderSimProcess sim;
    sim.Start({"--tags", "3", "--config-tags", "1", "--rate", "0.3", "--version", "2.3.1"});
    tv::app::MainWindowOptions options;
    options.CodegramIniPath = (work.path() + "/tazlin_veda.ini").toStdString();
    tv::app::TForm1 form(options);
    form.PortCBox1->SetText(sim.PortPath());
    form.show();
    form.ButtonOP->click();
    Wait(3000);
    form.Button10->click();
    Wait(1500);
    form.BSchit_read->click();
    Wait(2500);
    form.ShowWaitingTexts(); // a grab renders the controls as they stand
    const QPixmap picture = form.grab();
    if (!picture.save(output, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %dx%d\n", argv[1], picture.width(), picture.height());
    form.close();
    return 0;
}
