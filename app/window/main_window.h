#pragma once
// The main window TForm1: the reader group, the found-tag and tag-setting groups, the text pane,
// the lamp, the port Comm1 and the exchange timer Timer1. Its buttons only fill the exchange
// record and set ExchangeState; the sequencer sends at its next tick. Every control carries its
// component name as object name. GUI thread only.
//
// Errors are not caught here: a port, conversion, INI or log error leaves the handler and reaches
// the application's exception handling.

#include "app/exchange/exchange_sequencer.h"
#include "app/exchange/exchange_view.h"
#include "app/exchange/receive_parser.h"
#include "app/exchange/response_decoder.h"
#include "link/exchange_data.h"
#include "serial/exception_reporter.h"
#include "widgets/combo_box.h"

#include <QWidget>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace tv::serial {
class TSerialPort;
}
namespace tv::widgets {
class SpinEdit;
}

namespace tv::app {

class LinkLampBox;
class PaneLines;
class TForm3;
class TrafficLog;

// Where the window keeps what outlives it and what it may not find out alone.
struct MainWindowOptions {
    // The codegram INI file; empty: the default beside the program or in the user's configuration.
    std::string CodegramIniPath;
    // Extra entries for the port list after "COM1".."COM10" (the serial devices found).
    QStringList ExtraPorts;
    // When set, the whole port list (with "COM1".."COM10") is read from here each time it opens,
    // in place of the fixed list above.
    std::function<QList<widgets::ComboItem>()> ListPorts;
};

class TForm1 : public QWidget, private ExchangeView {
    Q_OBJECT
public:
    // Creates the controls and runs FormCreate (reader version cleared, codegram loaded).
    explicit TForm1(const MainWindowOptions& options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    link::ExchangeData& Exchange() { return ExchangeData_; }
    link::CodegramTemplate& Codegram() { return Codegram_; }
    const ReceiveParser& Parser() const { return Parser_; }
    serial::TSerialPort& Port() { return *Comm1; }
    // Memo1's lines as the exchange writes them: held back until the window paints; reading and
    // counting through it see the held lines too.
    PaneLines& MemoLines() { return *memoLines_; }
    // Where the codegram is stored at the close; empty when its file was refused at the start.
    const std::string& CodegramIniPath() const { return iniPath_; }
    TForm3& CodegramDialog() { return *Form3; }

    // Puts what waits for the next paint (the pane's held lines, the labels' last texts) into the
    // controls now. The window does it just before each paint; QWidget::grab renders the controls
    // as they stand, so a grab that must show the latest state calls this first.
    void ShowWaitingTexts();

    // FormClose's work: stores the codegram, closes the port and the log. Runs once, from the
    // close event (closing the window, a signal, the end of the program).
    void FormClose();

    // The event handlers, public so that automation and tests reach them as a user would.
    void ButtonOPClick();
    void Button10Click();
    void BMET_setClick();
    void BSchit_SetClick();
    void BSchit_readClick();
    void Button1Click();
    void LogOnClick();
    void SpeedButton1Click();
    void Timer1Timer();
    void Comm1RxChar(std::int32_t count);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void BuildControls(const MainWindowOptions& options);
    void ShowPortState(bool open);
    // A port error during the exchange: closes the port as "Close Port" does, blanks the values
    // and throws ELinkLost with the reason; any other error is rethrown as it is.
    void CloseLostLink(const std::exception_ptr& error);
    // Runs one log write; a failing log switches logging off with one message.
    void WriteLog(const std::function<void()>& write);

    // ExchangeView.
    bool SearchChecked() const override;
    bool Send999Checked() const override;
    bool AutoSerialChecked() const override;
    bool LogChecked() const override;
    void DisableSend999() override;
    void EnableSend999() override;
    std::string PeriodText() const override;
    void SetLabel(Label label, const std::string& text) override;
    void SetSerialText(const std::string& text) override;
    void SetPeriodText(const std::string& text) override;
    void SetPowerText(const std::string& text) override;
    void SetNewId(std::uint32_t id) override;
    int MemoLineCount() const override;
    void ClearMemo() override;
    void AppendMemoLine(const std::string& line) override;
    void WriteLogLine(const std::string& line) override;
    void WriteLogText(const std::string& text) override;
    void RepaintLamp() override;
    std::string TimeOfDayText(int* milliseconds) const override;

    QLabel* LabelFor(Label label) const;
    // Puts the label texts set since the last paint on the labels (see event()).
    void ApplyLabels();
    // Writes a log line's start that waits for its end (before the log closes).
    void WriteLogLineStart();

    link::ExchangeData ExchangeData_;
    link::CodegramTemplate Codegram_;
    ReceiveParser Parser_;
    std::string iniPath_;
    bool closed_ = false;
    // Repaints of the window are held to one per kPaintInterval (see event()).
    std::chrono::steady_clock::time_point lastPaint_{};
    bool paintDeferred_ = false;
    bool lampPaintNow_ = false;
    PaneLines* memoLines_ = nullptr; // owned by Memo1
    std::string logLineStart_;       // a log line's first text, waiting for its second
    // Label texts set since the last paint, by Label; applied just before the next one.
    static constexpr std::size_t kLabelCount = static_cast<std::size_t>(Label::LMET_Regim) + 1;
    std::array<std::string, kLabelCount> labelTexts_;
    std::array<bool, kLabelCount> labelSet_{};
    bool labelsWaiting_ = false;
    // The time-of-day text of the last second asked for (formatting it costs a time-zone check).
    mutable long long timeTextSecond_ = -1;
    mutable std::string timeText_;

    serial::ExceptionReporter previousReporter_;
    std::unique_ptr<ExchangePort> portAccess_;
    std::unique_ptr<TrafficLog> log_;
    std::unique_ptr<ExchangeSequencer> sequencer_;
    std::unique_ptr<ResponseDecoder> decoder_;

public:
    // Components, named as on the form. Owned by the window (Qt parent), except Comm1 and Form3.
    std::unique_ptr<serial::TSerialPort> Comm1;
    std::unique_ptr<TForm3> Form3;
    QTimer* Timer1 = nullptr;

    QWidget* Panel1 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    widgets::ComboBox* PortCBox1 = nullptr;
    QPushButton* ButtonOP = nullptr;
    LinkLampBox* PaintBox1 = nullptr;
    QCheckBox* CBoxFind = nullptr;
    QLabel* LRF_ver = nullptr;
    QCheckBox* CBox999 = nullptr;
    QLabel* L999 = nullptr;
    QLabel* LSchit_Time = nullptr;
    widgets::SpinEdit* SEditSchit_Time = nullptr;
    QPushButton* BSchit_Set = nullptr;

    QGroupBox* GroupBox1 = nullptr;
    QLabel* LMET_ser1 = nullptr;
    QLabel* LMET_ver = nullptr;
    QLabel* LMET_ID1 = nullptr;
    QLabel* LMET_time = nullptr;
    QLabel* LMET_power = nullptr;
    QLabel* LMET_level = nullptr;
    QLabel* LMET_Regim = nullptr;

    QGroupBox* GroupBox2 = nullptr;
    QLineEdit* EditSer = nullptr;
    QCheckBox* CBoxAutoSer = nullptr;
    QLabel* LMET_ID2 = nullptr;
    widgets::SpinEdit* SEditID = nullptr;
    QLineEdit* EditTime = nullptr;
    QLineEdit* EditPower = nullptr;
    QPushButton* Button10 = nullptr;
    QPushButton* BMET_set = nullptr;
    QToolButton* SpeedButton1 = nullptr;

    QGroupBox* GroupBox5 = nullptr;
    QPushButton* BSchit_read = nullptr;

    QWidget* Panel3 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QWidget* Panel4 = nullptr;
    QCheckBox* LogOn = nullptr;
    QPushButton* Button1 = nullptr;
};

} // namespace tv::app
