#pragma once
// What the exchange sequencer and the response decoder need of the main window and its port,
// kept narrow so that the logic runs against a test double or the real window alike. All calls
// happen on the GUI thread. Texts are UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv::app {

// The labels the exchange writes, named after the window's components.
enum class Label {
    LRF_ver,
    LSchit_Time,
    L999,
    LMET_ser1,
    LMET_ver,
    LMET_ID1,
    LMET_ID2,
    LMET_time,
    LMET_power,
    LMET_level,
    LMET_Regim,
};

class ExchangeView {
public:
    virtual ~ExchangeView() = default;

    // Check boxes read by the exchange: CBoxFind, CBox999, CBoxAutoSer, LogOn.
    virtual bool SearchChecked() const = 0;
    virtual bool Send999Checked() const = 0;
    virtual bool AutoSerialChecked() const = 0;
    virtual bool LogChecked() const = 0;
    // CBox999 for readers without the option: unchecked and disabled; with it: enabled, mark kept.
    virtual void DisableSend999() = 0;
    virtual void EnableSend999() = 0;

    // Text of EditTime (the period the user typed), quoted in the write confirmation.
    virtual std::string PeriodText() const = 0;

    virtual void SetLabel(Label label, const std::string& text) = 0;
    // The edit fields a tag-configuration report fills: EditSer, EditTime, EditPower, SEditID.
    virtual void SetSerialText(const std::string& text) = 0;
    virtual void SetPeriodText(const std::string& text) = 0;
    virtual void SetPowerText(const std::string& text) = 0;
    virtual void SetNewId(std::uint32_t id) = 0;

    // Memo1: number of lines, clearing, appending one line.
    virtual int MemoLineCount() const = 0;
    virtual void ClearMemo() = 0;
    virtual void AppendMemoLine(const std::string& line) = 0;

    // The traffic log, called only while LogChecked(): a text with and without a line end.
    virtual void WriteLogLine(const std::string& line) = 0;
    virtual void WriteLogText(const std::string& text) = 0;

    // Repaints the link lamp at once.
    virtual void RepaintLamp() = 0;

    // The time of day for a tag event: the long time format's text and the milliseconds (0..999).
    virtual std::string TimeOfDayText(int* milliseconds) const = 0;
};

// The port as the exchange uses it. Both calls raise the port's error on failure.
class ExchangePort {
public:
    virtual ~ExchangePort() = default;
    // Hands the bytes to the driver; returns when they are handed over.
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
    // Reads up to size bytes that are already waiting; returns how many were read.
    virtual std::size_t Read(std::uint8_t* buffer, std::size_t size) = 0;
};

} // namespace tv::app
