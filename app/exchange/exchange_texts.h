#pragma once
// The texts the exchange writes to the labels, Memo1 and the log (UTF-8). Literals keep their
// spaces exactly as the reader's documentation and older logs show them.

#include <cstdint>
#include <string>

namespace tv::app {

// A label with nothing to show.
inline constexpr const char* kNoValue = "---";

inline constexpr const char* kModeWorking = "Работа";
inline constexpr const char* kModeConfig = "Конфигурирование";
inline constexpr const char* kOn = "Вкл";
inline constexpr const char* kOff = "Откл";

inline constexpr const char* kFoundTagsRequestLine = "Запрос найденных меток";
inline constexpr const char* kFoundTagsHeaderLine = "Найдены метки с ID:";
inline constexpr const char* kNoFoundTagsLine = " НЕТ";

// "Записана метка сер. номер  " + serial.
std::string WrittenTagLine(std::int32_t tagSerial);
// "       ID  " + the tag ID text.
std::string WrittenIdLine(std::uint32_t tagId);
// "   период  " + the period field's text.
std::string WrittenPeriodLine(const std::string& periodText);
// "Записано время фиксации меток " + minutes.
std::string WrittenFixTimeLine(std::int32_t fixTime);
// "Записано Отсылка 999999999: " + "Вкл" / "Откл".
std::string Written999Line(bool send999);
// "Сработала метка ID " + the tag ID text.
std::string TagEventLine(std::uint32_t tagId);
// "    Время " + time + "." + milliseconds without leading zeros + " Уровень " + dBm + " дБм".
std::string TagEventTimeLine(const std::string& timeText, int milliseconds, std::int8_t level);

} // namespace tv::app
