#include "app/exchange/response_decoder.h"

#include "app/exchange/exchange_texts.h"
#include "link/command_frames.h"
#include "link/reports.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

namespace tv::app {

using namespace tv::link;

void ResponseDecoder::OnRxChar(std::int32_t count)
{
    if (count < 1)
        return;
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(count), buffer_.size());
    const std::size_t got = port_.Read(buffer_.data(), wanted);
    if (got < 1)
        return;
    HandleBytes(buffer_.data(), std::min(got, wanted));
}

void ResponseDecoder::HandleBytes(const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[i];
        // Each byte is taken under the state left by the one before: a report may move it.
        switch (data_.ExchangeState) {
        case esConnect:
            if (byte == kConnectAck) {
                parser_.Reset();
                data_.ExchangeState = esReaderInfo;
            }
            break;
        case esPoll:
        case esReadTag:
        case esWriteTag:
        case esReaderInfo:
        case esFoundTags:
            if (parser_.Feed(byte)) {
                parser_.Reset();
                HandleReport();
            }
            break;
        case esClosed:
        case esSetFixTime:
        case esSetFixTime999:
            break;
        }
    }
}

void ResponseDecoder::HandleReport()
{
    const Report report = ParseReport(parser_.RxPayload, parser_.RxLength, codegram_.IDpos);
    std::visit(
        [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ReaderInfoReport>) {
                view_.SetLabel(Label::LRF_ver, VersionText(r.Version));
                if (!r.FixTime) {
                    view_.SetLabel(Label::LSchit_Time, kNoValue);
                    view_.SetLabel(Label::L999, kNoValue);
                    data_.ReaderVersion = TVersion{};
                } else {
                    data_.ReaderVersion = r.Version;
                    view_.SetLabel(Label::LSchit_Time, std::to_string(*r.FixTime));
                    if (r.Version.V2 < 2) {
                        view_.DisableSend999();
                        view_.SetLabel(Label::L999, kNoValue);
                    } else {
                        view_.EnableSend999();
                        // A reader that leaves out the flags byte says nothing about the option.
                        view_.SetLabel(Label::L999,
                                       !r.Flags ? kNoValue : Sending999Off(*r.Flags) ? kOff : kOn);
                    }
                }
                // The answer to the information request; a report that comes while a command
                // waits for its tick leaves that command alone.
                if (data_.ExchangeState == esReaderInfo)
                    data_.ExchangeState = esPoll;
            } else if constexpr (std::is_same_v<T, TagEventReport>) {
                data_.MissCount = 0;
                data_.LinkLamp = llTagEvent;
                view_.SetLabel(Label::LMET_ver, kNoValue);
                view_.SetLabel(Label::LMET_ser1, kNoValue);
                view_.SetLabel(Label::LMET_ID1, TagIdText(r.Id));
                view_.SetLabel(Label::LMET_time, kNoValue);
                view_.SetLabel(Label::LMET_power, kNoValue);
                view_.SetLabel(Label::LMET_Regim, kModeWorking);
                view_.SetLabel(Label::LMET_level, LevelText(r.Level));
                // A reader sends tag events unasked, as often as its tags transmit. They answer
                // nothing, so they move no state: a pending write, found-tags request or read goes
                // on, and so does the information request after the acknowledgement (the reader's
                // version picks the fixation-time command).
                int ms = 0;
                const std::string time = view_.TimeOfDayText(&ms);
                const std::string first = TagEventLine(r.Id);
                const std::string second = TagEventTimeLine(time, ms, r.Level);
                view_.AppendMemoLine(first);
                view_.AppendMemoLine(second);
                if (view_.LogChecked()) {
                    view_.WriteLogText(first);
                    view_.WriteLogLine(second);
                }
            } else if constexpr (std::is_same_v<T, TagConfigReport>) {
                data_.MissCount = 0;
                data_.LinkLamp = llTagConfig;
                if (data_.ExchangeState == esReadTag) {
                    data_.TagPeriod = r.Period;
                    data_.TagPower = r.Power;
                    view_.SetPeriodText(std::to_string(r.Period));
                    view_.SetPowerText(std::to_string(r.Power));
                    // A report too short for the ID leaves the ID fields as they are.
                    if (r.Id) {
                        data_.TagId = *r.Id;
                        view_.SetNewId(*r.Id);
                    }
                    data_.ExchangeState = esPoll;
                }
                if (view_.AutoSerialChecked()) {
                    data_.TagSerial = r.Serial;
                    view_.SetSerialText(std::to_string(r.Serial));
                }
                view_.SetLabel(Label::LMET_ver, VersionText(r.Firmware));
                view_.SetLabel(Label::LMET_ser1, std::to_string(r.Serial));
                const std::string idText = r.Id ? TagIdText(*r.Id) : std::string(kNoValue);
                view_.SetLabel(Label::LMET_ID1, idText);
                view_.SetLabel(Label::LMET_ID2, idText);
                view_.SetLabel(Label::LMET_time, std::to_string(r.Period));
                view_.SetLabel(Label::LMET_power, std::to_string(r.Power));
                view_.SetLabel(Label::LMET_level, LevelText(r.Level));
                view_.SetLabel(Label::LMET_Regim, kModeConfig);
            } else if constexpr (std::is_same_v<T, FoundTagsReport>) {
                data_.MissCount = 0;
                const bool log = view_.LogChecked();
                auto line = [&](const std::string& text) {
                    view_.AppendMemoLine(text);
                    if (log)
                        view_.WriteLogLine(text);
                };
                line(kFoundTagsHeaderLine);
                // A last group cut short is not an ID; with no whole ID the list is empty.
                if (r.Ids.empty())
                    line(kNoFoundTagsLine);
                for (std::uint32_t id : r.Ids)
                    line(FoundTagLine(id));
            }
        },
        report);
}

} // namespace tv::app
