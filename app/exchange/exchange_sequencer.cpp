/*
 * Tick is the exchange timer's step: it clears Memo1 when it is full, advances the tick counter
 * and blink phase, then sends the frame ExchangeState calls for through Send. Configuration
 * commands go through WriteLines, which echoes them to Memo1 and the log and moves the state on.
 * Each completed tick ends with a lamp repaint.
 */
#include "app/exchange/exchange_sequencer.h"

#include "app/exchange/exchange_texts.h"
#include "link/command_frames.h"
#include "link/reports.h"

namespace tv::app {

using namespace tv::link;

void ExchangeSequencer::Send(const std::vector<std::uint8_t>& frame)
{
    port_.Write(frame.data(), frame.size());
}

void ExchangeSequencer::CountMissWhileConnecting()
{
    ++data_.MissCount;
    // On the miss that takes the count from 5 to 6, the count restarts and the lamp shows no link.
    if (data_.MissCount > 5) {
        data_.MissCount = 0;
        data_.LinkLamp = llNoLink;
    }
}

// The lines go to Memo1 first, then, with logging on, to the log file. The state moves on before
// the log is written: the frame is already on the line, and a failing log must not make the
// next gated tick send the command a second time.
void ExchangeSequencer::WriteLines(std::initializer_list<std::string> lines, TExchangeState next)
{
    for (const std::string& line : lines)
        view_.AppendMemoLine(line);
    data_.ExchangeState = next;
    if (view_.LogChecked()) {
        for (const std::string& line : lines)
            view_.WriteLogLine(line);
    }
}

void ExchangeSequencer::Tick()
{
    if (view_.MemoLineCount() > kMemoLineLimit)
        view_.ClearMemo();
    // The phase flips on the tick that starts at a multiple of 4, the one after each gated tick:
    // the count going from 3 to 4 is gated, and from 4 to 5 it flips.
    if (data_.TickCount % 4 == 0)
        data_.BlinkPhase = !data_.BlinkPhase;
    ++data_.TickCount;
    const bool gated = data_.TickCount % 4 == 0;

    switch (data_.ExchangeState) {
    case esClosed:
        break;
    case esConnect:
        // The handshake states send on every tick, not only on gated ones.
        Send(BuildConnectProbe());
        CountMissWhileConnecting();
        break;
    case esReaderInfo:
        Send(BuildReaderInfoRequest());
        CountMissWhileConnecting();
        break;
    case esPoll:
        if (!gated)
            break;
        if (view_.SearchChecked())
            Send(BuildSearchPoll());
        // A miss counts even when searching is off and nothing was sent.
        ++data_.MissCount;
        if (data_.MissCount > 2)
            data_.LinkLamp = llListening;
        // On the sixth gated miss the handshake starts over and the tag labels are cleared to
        // kNoValue.
        if (data_.MissCount > 5) {
            data_.ExchangeState = esConnect;
            data_.MissCount = 0;
            for (Label label : {Label::LMET_ver, Label::LMET_ser1, Label::LMET_ID1, Label::LMET_ID2,
                                Label::LMET_time, Label::LMET_power, Label::LMET_level,
                                Label::LMET_Regim})
                view_.SetLabel(label, kNoValue);
        }
        break;
    case esReadTag:
        // The state stays as it is, so the request repeats once a second until another part of the
        // program changes it.
        if (gated)
            Send(BuildReadTagRequest(data_.TagSerial));
        break;
    case esWriteTag:
        if (!gated)
            break;
        Send(BuildTagWriteFrame(data_));
        WriteLines({WrittenTagLine(data_.TagSerial), WrittenIdLine(data_.TagId),
                    WrittenPeriodLine(view_.PeriodText())},
                   esPoll);
        break;
    case esSetFixTime:
        if (!gated)
            break;
        Send(BuildSetFixTimeShort(data_.FixTime));
        WriteLines({WrittenFixTimeLine(data_.FixTime)}, esReaderInfo);
        break;
    case esSetFixTime999: {
        if (!gated)
            break;
        const bool send999 = view_.Send999Checked();
        Send(BuildSetFixTimeLong(data_.FixTime, send999));
        WriteLines({WrittenFixTimeLine(data_.FixTime), Written999Line(send999)}, esReaderInfo);
        break;
    }
    case esFoundTags:
        if (!gated)
            break;
        Send(BuildFoundTagsRequest());
        WriteLines({kFoundTagsRequestLine}, esPoll);
        break;
    }

    view_.RepaintLamp();
    // The tag-event colour is shown for one repaint, then the lamp falls back to listening.
    if (data_.LinkLamp == llTagEvent)
        data_.LinkLamp = llListening;
}

} // namespace tv::app
