/*
 * Builds the confirmation and tag-event lines by plain concatenation; tag IDs and levels are
 * formatted by link::TagIdText and link::LevelText.
 */
#include "app/exchange/exchange_texts.h"

#include "link/reports.h"

namespace tv::app {

std::string WrittenTagLine(std::int32_t tagSerial)
{
    return "Записана метка сер. номер  " + std::to_string(tagSerial);
}

std::string WrittenIdLine(std::uint32_t tagId)
{
    return "       ID  " + link::TagIdText(tagId);
}

std::string WrittenPeriodLine(const std::string& periodText)
{
    return "   период  " + periodText;
}

std::string WrittenFixTimeLine(std::int32_t fixTime)
{
    return "Записано время фиксации меток " + std::to_string(fixTime);
}

std::string Written999Line(bool send999)
{
    return std::string("Записано Отсылка 999999999: ") + (send999 ? kOn : kOff);
}

std::string TagEventLine(std::uint32_t tagId)
{
    return "Сработала метка ID " + link::TagIdText(tagId);
}

std::string TagEventTimeLine(const std::string& timeText, int milliseconds, std::int8_t level)
{
    // The milliseconds are appended unpadded, so 7 ms after "12:00:05" reads "12:00:05.7".
    return "    Время " + timeText + "." + std::to_string(milliseconds) + " Уровень " +
           link::LevelText(level);
}

} // namespace tv::app
