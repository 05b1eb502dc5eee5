/*
 * RecordingView answers the exchange's queries from public fields a test sets beforehand, and
 * stores each setter call in fields a test inspects afterwards. RecordingPort keeps each Write as
 * its own byte vector and serves Read from a queue the test fills. The log is a list whose last
 * element is the unfinished line, so text extends that line and a log line closes it. Each repaint
 * takes a snapshot of the lamp through the data pointer, which the fixture sets.
 */
#pragma once
// A window and a port that record what the exchange does to them, for tests of the logic alone.

#include "app/exchange/exchange_view.h"
#include "link/exchange_data.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tv::app::test {

class RecordingView : public ExchangeView {
public:
    bool search = true;
    bool send999 = false;
    bool send999Enabled = true;
    bool autoSerial = true;
    bool log = false;
    std::string period = "10";
    std::map<Label, std::string> labels;
    std::string serialText, periodText, powerText;
    std::uint32_t newId = 1;
    std::vector<std::string> memo;
    std::vector<std::string> logFile{""}; // last element: the line being written
    std::function<void()> onLogWrite;     // lets a test make the log fail
    std::vector<link::TLinkLamp> repaints;
    const link::ExchangeData* data = nullptr; // for the lamp state seen at each repaint

    bool SearchChecked() const override { return search; }
    bool Send999Checked() const override { return send999; }
    bool AutoSerialChecked() const override { return autoSerial; }
    bool LogChecked() const override { return log; }
    // Disabling also clears the checked flag; enabling leaves that flag unchanged.
    void DisableSend999() override { send999 = false; send999Enabled = false; }
    void EnableSend999() override { send999Enabled = true; }
    std::string PeriodText() const override { return period; }
    void SetLabel(Label label, const std::string& text) override { labels[label] = text; }
    void SetSerialText(const std::string& text) override { serialText = text; }
    void SetPeriodText(const std::string& text) override { periodText = text; }
    void SetPowerText(const std::string& text) override { powerText = text; }
    void SetNewId(std::uint32_t id) override { newId = id; }
    int MemoLineCount() const override { return static_cast<int>(memo.size()); }
    void ClearMemo() override { memo.clear(); }
    void AppendMemoLine(const std::string& line) override { memo.push_back(line); }
    void WriteLogLine(const std::string& line) override
    {
        // The hook runs before any text is added, so a throwing hook leaves the log unchanged.
        if (onLogWrite)
            onLogWrite();
        // Example: WriteLogText("a") then WriteLogLine("b") leaves {"ab", ""}, and LogLines
        // returns {"ab"}.
        logFile.back() += line;
        logFile.push_back("");
    }
    void WriteLogText(const std::string& text) override
    {
        if (onLogWrite)
            onLogWrite();
        logFile.back() += text;
    }
    // Without a data pointer every repaint records llNoLink.
    void RepaintLamp() override { repaints.push_back(data ? data->LinkLamp : link::llNoLink); }
    // A fixed time and 5 ms keep the formatted output the same from run to run.
    std::string TimeOfDayText(int* milliseconds) const override
    {
        *milliseconds = 5;
        return "14:05:09";
    }

    // The log's complete lines.
    std::vector<std::string> LogLines() const { return {logFile.begin(), logFile.end() - 1}; }
};

class RecordingPort : public ExchangePort {
public:
    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<std::uint8_t> input;
    std::size_t lastReadRequest = 0;
    bool failWrites = false;

    void Write(const std::uint8_t* bytes, std::size_t size) override
    {
        // The throw comes before recording, so writes holds only frames that went out.
        if (failWrites)
            throw std::runtime_error("WriteFile function failed");
        writes.emplace_back(bytes, bytes + size);
    }
    std::size_t Read(std::uint8_t* buffer, std::size_t size) override
    {
        // The requested size is kept even when fewer bytes are available.
        lastReadRequest = size;
        std::size_t n = 0;
        // Returns fewer than size once the queue runs dry, and zero when it is empty.
        while (n < size && !input.empty()) {
            buffer[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
};

} // namespace tv::app::test
