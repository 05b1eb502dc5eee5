#include "app/window/main_window.h"

#include "app/codegram/codegram_dialog.h"
#include "app/codegram/codegram_storage.h"
#include "app/exchange/exchange_commands.h"
#include "app/exchange/exchange_texts.h"
#include "app/trafficlog/traffic_log.h"
#include "app/window/error_sink.h"
#include "app/window/link_lamp.h"
#include "app/window/link_lost.h"
#include "app/window/pane_lines.h"
#include "app/window/serial_exchange_port.h"
#include "link/command_frames.h"
#include "platform/exception.h"
#include "serial/exception_reporter.h"
#include "serial/serial_port.h"
#include "widgets/combo_box.h"
#include "widgets/key_filter.h"
#include "widgets/spin_edit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <ctime>

namespace tv::app {

namespace {

QString Q(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string S(const QString& text)
{
    return text.toUtf8().toStdString();
}

// A label whose text changes with every report. Its size is fixed to the widest text it shows,
// so a new text repaints the label alone instead of laying out its group again (hundreds of times
// a second at the line's full rate).
QLabel* ValueLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(kNoValue, parent);
    label->setObjectName(name);
    const QFontMetrics metrics(label->font());
    int width = 0;
    for (const char* widest : {"4294967294 (FFFFFFFE)", "Конфигурирование", "-204 дБм", "255.255.255"})
        width = std::max(width, metrics.horizontalAdvance(QString::fromUtf8(widest)));
    label->setFixedSize(width + 4, metrics.height() + 2);
    return label;
}

// A check box with its text on the left of the box.
QCheckBox* LeftTextCheckBox(const char* name, const QString& text, bool checked, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    box->setLayoutDirection(Qt::RightToLeft);
    box->setChecked(checked);
    return box;
}

QPushButton* Button(const char* name, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

} // namespace

TForm1::TForm1(const MainWindowOptions& options, QWidget* parent) : QWidget(parent)
{
    setObjectName("Form1");
    setWindowTitle("Конфигуратор метки");

    Comm1 = std::make_unique<serial::TSerialPort>();
    Comm1->setObjectName("Comm1");
    Comm1->SetBaudRate(serial::br19200);
    Comm1->SetStopBits(serial::sbTwoStopBits);
    Comm1->SetEvents({serial::evRxChar, serial::evTxEmpty, serial::evRxFlag});
    Comm1->OnRxChar = [this](QObject*, std::int32_t count) {
        // An error here would end the port's event thread and with it every later receive
        // notification. Hand it to the event loop instead, so that it reaches the user the way a
        // button's error does and receiving goes on; a failing port is closed there.
        try {
            Comm1RxChar(count);
        } catch (...) {
            QMetaObject::invokeMethod(
                this,
                [this, error = std::current_exception()] { Guarded([&] { CloseLostLink(error); }); },
                Qt::QueuedConnection);
        }
    };
    // A device that hangs up makes the port's event thread fail on its own, outside any handler of
    // ours. That failure closes the port like a failing write does; the port component's other
    // errors go on to whoever took them before.
    previousReporter_ = serial::SetExceptionReporter([this](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const serial::ESerialPort&) {
            QMetaObject::invokeMethod(
                this, [this, error] { Guarded([&] { CloseLostLink(error); }); }, Qt::QueuedConnection);
        } catch (...) {
            if (previousReporter_)
                previousReporter_(error);
            else
                serial::ReportExceptionByDefault(error);
        }
    });
    portAccess_ = std::make_unique<SerialExchangePort>(*Comm1);
    log_ = std::make_unique<TrafficLog>();
    // A log that cannot be opened leaves the box checked and the exchange going; the user is told
    // through the application's error handling, after the click has been handled.
    log_->SetErrorHandler([this](const std::string& message) {
        QMetaObject::invokeMethod(
            this,
            [message] { ReportException(std::make_exception_ptr(tv::EInOutError(message, 0))); },
            Qt::QueuedConnection);
    });
    ExchangeView& view = *this;
    sequencer_ = std::make_unique<ExchangeSequencer>(ExchangeData_, view, *portAccess_);
    decoder_ = std::make_unique<ResponseDecoder>(ExchangeData_, Codegram_, Parser_, view, *portAccess_);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(250);
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, [this] {
        Guarded([this] {
            try {
                Timer1Timer();
            } catch (const serial::ESerialPort&) {
                CloseLostLink(std::current_exception());
            }
        });
    });

    BuildControls(options);

    // FormCreate.
    ExchangeData_.ReaderVersion = {};
    const CodegramFiles files = options.CodegramIniPath.empty()
                                    ? DefaultCodegramFiles()
                                    : CodegramFiles{options.CodegramIniPath, options.CodegramIniPath};
    if (const auto problem = CodegramFileProblem(files.Read)) {
        // Not a file to read or to overwrite: the factory template, no store at the close, and
        // the user told once the window is up.
        Codegram_ = link::DefaultCodegramTemplate();
        QMetaObject::invokeMethod(
            this, [message = *problem] { ReportException(std::make_exception_ptr(ECodegramError(message))); },
            Qt::QueuedConnection);
    } else {
        Codegram_ = LoadCodegram(files.Read);
        iniPath_ = files.Store;
    }

    Form3 = std::make_unique<TForm3>(Codegram_, this);
}

TForm1::~TForm1()
{
    // Normally FormClose ran with the close event; a destructor must not throw.
    try {
        FormClose();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tazlin_veda: closing: %s\n", e.what());
    }
    // The port is closed, so its event thread no longer reports.
    serial::SetExceptionReporter(std::move(previousReporter_));
}

void TForm1::BuildControls(const MainWindowOptions& options)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* panel1 = new QFrame(this);
    Panel1 = panel1;
    panel1->setObjectName("Panel1");
    panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel1->setMinimumWidth(449);
    // The groups keep the width their texts need; the text pane takes what is left.
    panel1->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    outer->addWidget(panel1, 0);
    auto* left = new QGridLayout(panel1);
    left->setContentsMargins(8, 8, 8, 8);
    left->setHorizontalSpacing(7);
    left->setVerticalSpacing(7);

    // Reader group.
    GroupBox4 = new QGroupBox("Считыватель", panel1);
    GroupBox4->setObjectName("GroupBox4");
    {
        auto* g = new QGridLayout(GroupBox4);
        g->setHorizontalSpacing(8);
        g->setVerticalSpacing(4);
        PortCBox1 = new widgets::ComboBox(GroupBox4);
        PortCBox1->setObjectName("PortCBox1");
        QStringList ports;
        for (int i = 1; i <= 10; ++i)
            ports << QString("COM%1").arg(i);
        ports << options.ExtraPorts;
        PortCBox1->SetItems(ports);
        PortCBox1->SetText("COM1");
        PortCBox1->SetItemsSource(options.ListPorts);
        ButtonOP = Button("ButtonOP", "Open Port", GroupBox4);
        PaintBox1 = new LinkLampBox(ExchangeData_, GroupBox4);
        CBoxFind = LeftTextCheckBox("CBoxFind", "Поиск меток", true, GroupBox4);
        LRF_ver = ValueLabel("LRF_ver", GroupBox4);
        CBox999 = LeftTextCheckBox("CBox999", "Отсылка 999999999", false, GroupBox4);
        L999 = ValueLabel("L999", GroupBox4);
        LSchit_Time = ValueLabel("LSchit_Time", GroupBox4);
        SEditSchit_Time = new widgets::SpinEdit(GroupBox4);
        SEditSchit_Time->setObjectName("SEditSchit_Time");
        SEditSchit_Time->SetLimits(0, 30);
        SEditSchit_Time->SetMaxLength(2);
        SEditSchit_Time->SetValue(0);
        SEditSchit_Time->setMinimumWidth(48);
        BSchit_Set = Button("BSchit_Set", "Установить", GroupBox4);

        g->addWidget(PortCBox1, 0, 0);
        g->addWidget(ButtonOP, 1, 0);
        g->addWidget(CBoxFind, 2, 0, Qt::AlignLeft);
        g->addWidget(PaintBox1, 0, 1, 2, 1, Qt::AlignCenter);
        g->addWidget(new QLabel("Версия считывателя:", GroupBox4), 0, 2);
        g->addWidget(LRF_ver, 0, 3, 1, 2);
        g->addWidget(CBox999, 1, 2, Qt::AlignLeft);
        g->addWidget(L999, 1, 3, 1, 2);
        g->addWidget(new QLabel("Время фиксации меток (мин):", GroupBox4), 2, 2);
        g->addWidget(LSchit_Time, 2, 3, 1, 2);
        g->addWidget(new QLabel("Новое время (мин):", GroupBox4), 3, 2);
        g->addWidget(SEditSchit_Time, 3, 3);
        g->addWidget(BSchit_Set, 3, 4);
        g->addWidget(new QWidget(GroupBox4), 3, 0, 1, 2);
        g->setColumnStretch(4, 1);
    }
    left->addWidget(GroupBox4, 0, 0, 1, 2);

    // Found tag.
    GroupBox1 = new QGroupBox("Найдена метка", panel1);
    GroupBox1->setObjectName("GroupBox1");
    {
        auto* g = new QGridLayout(GroupBox1);
        g->setVerticalSpacing(6);
        const std::pair<const char*, QLabel**> rows[] = {
            {"Сер. номер:", &LMET_ser1}, {"Версия ПО:", &LMET_ver},
            {"ID метки:", &LMET_ID1},    {"Период (сек):", &LMET_time},
            {"Мощность:", &LMET_power},  {"Уровень сигнала:", &LMET_level},
            {"Режим:", &LMET_Regim}};
        const char* names[] = {"LMET_ser1", "LMET_ver", "LMET_ID1", "LMET_time",
                               "LMET_power", "LMET_level", "LMET_Regim"};
        int row = 0;
        for (const auto& [caption, target] : rows) {
            // ID and mode texts are long: their value goes on a line of its own.
            *target = ValueLabel(names[row], GroupBox1);
            g->addWidget(new QLabel(caption, GroupBox1), 2 * row, 0, Qt::AlignLeft);
            g->addWidget(*target, 2 * row + 1, 0, Qt::AlignLeft);
            ++row;
        }
        g->setRowStretch(2 * row, 1);
    }
    left->addWidget(GroupBox1, 1, 0, 2, 1);

    // Tag settings.
    GroupBox2 = new QGroupBox("Настройка метки", panel1);
    GroupBox2->setObjectName("GroupBox2");
    {
        auto* g = new QGridLayout(GroupBox2);
        g->setVerticalSpacing(5);
        EditSer = new QLineEdit(GroupBox2);
        EditSer->setObjectName("EditSer");
        widgets::InstallKeyFilter(EditSer, widgets::DigitsAndBackspace);
        CBoxAutoSer = LeftTextCheckBox("CBoxAutoSer", "Автопоиск Сер. Номера", true, GroupBox2);
        LMET_ID2 = ValueLabel("LMET_ID2", GroupBox2);
        SEditID = new widgets::SpinEdit(GroupBox2);
        SEditID->setObjectName("SEditID");
        SEditID->SetLimits(1, 4294967294.0);
        SEditID->SetMaxLength(10);
        SEditID->SetValue(1);
        EditTime = new QLineEdit("10", GroupBox2);
        EditTime->setObjectName("EditTime");
        EditPower = new QLineEdit("255", GroupBox2);
        EditPower->setObjectName("EditPower");
        Button10 = Button("Button10", "Считать", GroupBox2);
        BMET_set = Button("BMET_set", "Установить", GroupBox2);
        SpeedButton1 = new QToolButton(GroupBox2);
        SpeedButton1->setObjectName("SpeedButton1");
        SpeedButton1->setText("Кодограмма…");
        SpeedButton1->setToolTip("Длина кодограммы, положение ID и её байты");

        g->addWidget(new QLabel("Сер. Номер:", GroupBox2), 0, 0);
        g->addWidget(EditSer, 0, 1);
        g->addWidget(CBoxAutoSer, 1, 0, 1, 2, Qt::AlignLeft);
        g->addWidget(new QLabel("ID метки:", GroupBox2), 2, 0);
        g->addWidget(LMET_ID2, 2, 1);
        g->addWidget(new QLabel("Новый ID:", GroupBox2), 3, 0);
        g->addWidget(SEditID, 3, 1);
        g->addWidget(new QLabel("Период (сек):", GroupBox2), 4, 0);
        g->addWidget(EditTime, 4, 1);
        g->addWidget(new QLabel("Мощность:", GroupBox2), 5, 0);
        g->addWidget(EditPower, 5, 1);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(Button10);
        buttons->addWidget(BMET_set);
        g->addLayout(buttons, 6, 0, 1, 2);
        g->addWidget(SpeedButton1, 7, 0, 1, 2, Qt::AlignRight);
        g->setColumnStretch(1, 1);
    }
    left->addWidget(GroupBox2, 1, 1);

    GroupBox5 = new QGroupBox("Работа считывателя", panel1);
    GroupBox5->setObjectName("GroupBox5");
    {
        auto* g = new QHBoxLayout(GroupBox5);
        BSchit_read = Button("BSchit_read", "Запос найденных меток", GroupBox5);
        g->addWidget(BSchit_read);
    }
    left->addWidget(GroupBox5, 2, 1);
    left->setRowStretch(1, 1);
    left->setColumnStretch(0, 1);
    left->setColumnStretch(1, 1);

    // Right-hand side: the text pane above a strip with the log switch and "Очистить".
    Panel3 = new QWidget(this);
    Panel3->setObjectName("Panel3");
    outer->addWidget(Panel3, 1);
    auto* right = new QVBoxLayout(Panel3);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    Memo1 = new QPlainTextEdit(Panel3);
    Memo1->setObjectName("Memo1");
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setUndoRedoEnabled(false);
    Memo1->setTabChangesFocus(true);
    memoLines_ = new PaneLines(Memo1);
    right->addWidget(Memo1, 1);
    Panel4 = new QWidget(Panel3);
    Panel4->setObjectName("Panel4");
    Panel4->setFixedHeight(39);
    auto* strip = new QHBoxLayout(Panel4);
    strip->setContentsMargins(8, 0, 8, 0);
    LogOn = new QCheckBox("Записывать LOG", Panel4);
    LogOn->setObjectName("LogOn");
    // Started from the desktop menu, the current folder is the home folder: say where logs go.
    LogOn->setToolTip("Файл Vexa_<дата>_<время>.log в папке " + QDir::toNativeSeparators(QDir::currentPath()));
    Button1 = Button("Button1", "Очистить", Panel4);
    Button1->setFixedSize(137, 25);
    strip->addWidget(LogOn);
    strip->addStretch(1);
    strip->addWidget(Button1);
    right->addWidget(Panel4);

    const QSize hint = sizeHint();
    resize(std::max(782, hint.width()), std::max(453, hint.height()));
    ShowPortState(false);

    auto on = [this](auto* sender, auto signal, void (TForm1::*handler)()) {
        connect(sender, signal, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    };
    on(ButtonOP, &QPushButton::clicked, &TForm1::ButtonOPClick);
    on(Button10, &QPushButton::clicked, &TForm1::Button10Click);
    on(BMET_set, &QPushButton::clicked, &TForm1::BMET_setClick);
    on(BSchit_Set, &QPushButton::clicked, &TForm1::BSchit_SetClick);
    on(BSchit_read, &QPushButton::clicked, &TForm1::BSchit_readClick);
    on(Button1, &QPushButton::clicked, &TForm1::Button1Click);
    on(LogOn, &QCheckBox::clicked, &TForm1::LogOnClick);
    on(SpeedButton1, &QToolButton::clicked, &TForm1::SpeedButton1Click);

    // The keyboard reaches every control: Enter clicks the focused button, and Tab leaves the text
    // pane instead of typing into it.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (!qobject_cast<QCheckBox*>(button))
            widgets::EnterClicksButton(button);
}

void TForm1::ShowPortState(bool open)
{
    ButtonOP->setText(open ? "Close Port" : "Open Port");
    PortCBox1->setEnabled(!open);
    Button10->setEnabled(open);
    BMET_set->setEnabled(open);
}

void TForm1::ButtonOPClick()
{
    if (!Comm1->Connected()) {
        Comm1->SetPort(S(PortCBox1->Text()));
        Comm1->SetBaudRate(serial::br19200);
        Comm1->OpenPort();
        ShowPortState(true);
        PortOpened(ExchangeData_);
        Timer1->start();
    } else {
        ButtonOP->setText("Open Port");
        Timer1->stop();
        ExchangeData_.ExchangeState = link::esClosed;
        PortCBox1->setEnabled(true);
        Button10->setEnabled(false);
        BMET_set->setEnabled(false);
        Comm1->ClosePort();
        PortClosed(ExchangeData_);
        RepaintLamp();
    }
}

void TForm1::CloseLostLink(const std::exception_ptr& error)
{
    const std::string portName = Comm1->Port();
    std::string reason;
    try {
        std::rethrow_exception(error);
    } catch (const serial::ESerialPort& e) {
        reason = e.what();
    } catch (...) {
        throw; // not the port's failure: reported as it is
    }
    // Several paths may notice the same loss (the event thread, a read, the tick's write); the
    // first closes the port and tells the user, the others find it closed.
    if (!Comm1->Connected() && !Timer1->isActive())
        return;
    // Retrying every tick would repeat the same message for as long as the device stays away.
    // Closed as the user closes it, with the reader's and the tag's values blanked: none is current.
    try {
        ButtonOPClick();
    } catch (const serial::ESerialPort&) {
        // The device is gone; the close has done its part on our side.
    }
    Timer1->stop();
    PortClosed(ExchangeData_);
    ShowPortState(false);
    for (Label label : {Label::LRF_ver, Label::LSchit_Time, Label::L999, Label::LMET_ver, Label::LMET_ser1,
                        Label::LMET_ID1, Label::LMET_ID2, Label::LMET_time, Label::LMET_power, Label::LMET_level,
                        Label::LMET_Regim})
        SetLabel(label, kNoValue);
    RepaintLamp();
    throw ELinkLost("Связь со считывателем на порту " + portName + " потеряна (" + reason +
                    "). Порт закрыт; откройте его снова, когда считыватель будет подключён.");
}

void TForm1::Button10Click()
{
    RequestReadTag(ExchangeData_);
}

void TForm1::BMET_setClick()
{
    // Refused before any field is taken: a write without its ID must not go out and be confirmed.
    CheckCodegramHoldsId(Codegram_);
    const link::TagWriteFieldUpdates updates =
        link::PrepareTagWrite(ExchangeData_, Codegram_, S(EditSer->text()), S(EditTime->text()),
                              S(EditPower->text()), SEditID->Value());
    if (updates.PowerText)
        EditPower->setText(Q(*updates.PowerText));
}

void TForm1::BSchit_SetClick()
{
    RequestFixTime(ExchangeData_, SEditSchit_Time->Value());
}

void TForm1::BSchit_readClick()
{
    RequestFoundTags(ExchangeData_);
}

void TForm1::Button1Click()
{
    memoLines_->Clear();
}

void TForm1::LogOnClick()
{
    if (LogOn->isChecked()) {
        logLineStart_.clear();
        log_->Open(TrafficLogFileName(QDateTime::currentDateTime()));
    } else {
        WriteLogLineStart();
        log_->Close();
    }
}

void TForm1::SpeedButton1Click()
{
    Form3->Execute();
}

void TForm1::Timer1Timer()
{
    sequencer_->Tick();
}

void TForm1::Comm1RxChar(std::int32_t count)
{
    decoder_->OnRxChar(count);
}

void TForm1::FormClose()
{
    if (closed_)
        return;
    closed_ = true;
    Timer1->stop();
    // The port and the log are closed even when the INI file cannot be written; the error is
    // reported after them.
    std::exception_ptr storeError;
    try {
        if (!iniPath_.empty())
            StoreCodegram(Codegram_, iniPath_);
    } catch (...) {
        storeError = std::current_exception();
    }
    Comm1->ClosePort();
    if (LogOn->isChecked()) {
        WriteLogLineStart();
        log_->Close();
    }
    if (storeError)
        std::rethrow_exception(storeError);
}

// At the line's full rate a report arrives every few milliseconds, and each would repaint the
// text pane and the labels. The window's pending repaints are therefore drawn at most every 100 ms
// (ten a second, smooth for reading); the controls' contents change at once, only their drawing is
// gathered, except the text pane's new lines, which go in right before the paint that shows them
// (PaneLines). The lamp paints itself at once where the tick asks for it and is not held back.
bool TForm1::event(QEvent* event)
{
    if (event->type() == QEvent::UpdateRequest && !lampPaintNow_) {
        constexpr auto kPaintInterval = std::chrono::milliseconds(100);
        const auto now = std::chrono::steady_clock::now();
        const auto since = now - lastPaint_;
        if (since < kPaintInterval) {
            if (!paintDeferred_) {
                paintDeferred_ = true;
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPaintInterval - since);
                QTimer::singleShot(static_cast<int>(wait.count()) + 1, this, [this] {
                    paintDeferred_ = false;
                    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
                });
            }
            return true;
        }
        lastPaint_ = now;
    }
    if (event->type() == QEvent::UpdateRequest)
        ShowWaitingTexts();
    return QWidget::event(event);
}

void TForm1::ShowWaitingTexts()
{
    memoLines_->Flush(); // one edit for all the lines since the last paint
    ApplyLabels();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    event->accept();
    Guarded([this] { FormClose(); });
}

// ExchangeView ----------------------------------------------------------------------------------

bool TForm1::SearchChecked() const { return CBoxFind->isChecked(); }
bool TForm1::Send999Checked() const { return CBox999->isChecked(); }
bool TForm1::AutoSerialChecked() const { return CBoxAutoSer->isChecked(); }
bool TForm1::LogChecked() const { return LogOn->isChecked(); }

void TForm1::DisableSend999()
{
    CBox999->setChecked(false);
    CBox999->setEnabled(false);
}

void TForm1::EnableSend999() { CBox999->setEnabled(true); }

std::string TForm1::PeriodText() const { return S(EditTime->text()); }

QLabel* TForm1::LabelFor(Label label) const
{
    switch (label) {
    case Label::LRF_ver: return LRF_ver;
    case Label::LSchit_Time: return LSchit_Time;
    case Label::L999: return L999;
    case Label::LMET_ser1: return LMET_ser1;
    case Label::LMET_ver: return LMET_ver;
    case Label::LMET_ID1: return LMET_ID1;
    case Label::LMET_ID2: return LMET_ID2;
    case Label::LMET_time: return LMET_time;
    case Label::LMET_power: return LMET_power;
    case Label::LMET_level: return LMET_level;
    case Label::LMET_Regim: return LMET_Regim;
    }
    return LRF_ver;
}

// Labels are set for every report, hundreds of times a second; only the last text before a paint
// is ever seen. So the text waits and goes on the label just before the paint, as the pane's lines
// do; a hidden window (no paint coming) takes it at once.
void TForm1::SetLabel(Label label, const std::string& text)
{
    const auto i = static_cast<std::size_t>(label);
    labelTexts_[i] = text;
    labelSet_[i] = true;
    if (!isVisible()) {
        ApplyLabels();
        return;
    }
    if (!labelsWaiting_) {
        labelsWaiting_ = true;
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }
}

void TForm1::ApplyLabels()
{
    labelsWaiting_ = false;
    for (std::size_t i = 0; i < kLabelCount; ++i) {
        if (!labelSet_[i])
            continue;
        labelSet_[i] = false;
        QLabel* target = LabelFor(static_cast<Label>(i));
        const QString value = Q(labelTexts_[i]);
        // Unchanged text costs no repaint.
        if (target->text() != value)
            target->setText(value);
    }
}

void TForm1::SetSerialText(const std::string& text) { EditSer->setText(Q(text)); }
void TForm1::SetPeriodText(const std::string& text) { EditTime->setText(Q(text)); }
void TForm1::SetPowerText(const std::string& text) { EditPower->setText(Q(text)); }
void TForm1::SetNewId(std::uint32_t id) { SEditID->SetValue(id); }

int TForm1::MemoLineCount() const { return memoLines_->LineCount(); }

void TForm1::ClearMemo() { memoLines_->Clear(); }

void TForm1::AppendMemoLine(const std::string& line) { memoLines_->Append(Q(line)); }

// A tag event's log line comes in two texts; the first waits here for the second, so the line
// costs one write. The decoder writes the two back to back; a start left over at the close is
// written as it stands.
void TForm1::WriteLogLine(const std::string& line)
{
    if (logLineStart_.empty()) {
        WriteLog([&] { log_->WriteLine(line); });
        return;
    }
    const std::string whole = std::move(logLineStart_) + line;
    logLineStart_.clear();
    WriteLog([&] { log_->WriteLine(whole); });
}

void TForm1::WriteLogText(const std::string& text) { logLineStart_ += text; }

void TForm1::WriteLogLineStart()
{
    if (logLineStart_.empty())
        return;
    const std::string start = std::move(logLineStart_);
    logLineStart_.clear();
    WriteLog([&] { log_->Write(start); });
}

// A log that cannot be written (a full disk) would fail again with every line. Logging is switched
// off instead, with one message; what reached the file stays there. The exchange goes on.
void TForm1::WriteLog(const std::function<void()>& write)
{
    // Switched off by a failed write earlier in the same report or tick.
    if (!LogOn->isChecked())
        return;
    try {
        write();
    } catch (const tv::EInOutError& e) {
        const std::string name = log_->FileName().toStdString();
        LogOn->setChecked(false);
        try {
            log_->Close();
        } catch (const tv::EInOutError&) {
            // The write has already failed; the close can add nothing the user could act on.
        }
        const std::string message = "Запись LOG в файл " + name + " остановлена: " + e.what() +
                                    ". Строки, записанные до этого, сохранены.";
        QMetaObject::invokeMethod(
            this, [message, code = e.ErrorCode] { ReportException(std::make_exception_ptr(tv::EInOutError(message, code))); },
            Qt::QueuedConnection);
    }
}

void TForm1::RepaintLamp()
{
    // The lamp's repaint reaches the window as an immediate update request, which event() lets
    // through (a red lamp is up for one tick only).
    lampPaintNow_ = true;
    PaintBox1->RepaintNow();
    lampPaintNow_ = false;
}

std::string TForm1::TimeOfDayText(int* milliseconds) const
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole milliseconds, rounded; a round-up into the next second moves the seconds too.
    const long long totalMs = static_cast<long long>(now.tv_sec) * 1000 + (now.tv_nsec + 500000) / 1000000;
    *milliseconds = static_cast<int>(totalMs % 1000);
    // Formatting checks the time zone on disk each time; the text changes once a second, so it is
    // made once a second (a change of zone then shows within the second).
    if (totalMs / 1000 != timeTextSecond_) {
        const time_t seconds = static_cast<time_t>(totalMs / 1000);
        tm local{};
        localtime_r(&seconds, &local);
        char text[64];
        // %X is the locale's time representation, the long time format of the user's settings.
        const std::size_t n = std::strftime(text, sizeof text, "%X", &local);
        timeText_.assign(text, n);
        timeTextSecond_ = totalMs / 1000;
    }
    return timeText_;
}

} // namespace tv::app
