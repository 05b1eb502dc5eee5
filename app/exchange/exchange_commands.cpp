/*
 * Sets the exchange record's state, and FixTime where needed, for the sequencer to act on.
 */
#include "app/exchange/exchange_commands.h"

#include <cmath>
#include <limits>

namespace tv::app {

using namespace tv::link;

void PortOpened(ExchangeData& data)
{
    data.ExchangeState = esConnect;
}

void PortClosed(ExchangeData& data)
{
    data.ExchangeState = esClosed;
    data.LinkLamp = llNoLink;
}

void RequestReadTag(ExchangeData& data)
{
    data.ExchangeState = esReadTag;
}

void RequestFoundTags(ExchangeData& data)
{
    data.ExchangeState = esFoundTags;
}

void RequestFixTime(ExchangeData& data, double minutes)
{
    // The spin edit keeps the value within 0..30; clamp anyway so the conversion is defined.
    double rounded = std::nearbyint(minutes);
    // NaN fails this comparison and, like values below the int32 range, becomes 0; 2.5 rounds to 2
    // under the default rounding mode.
    if (!(rounded >= std::numeric_limits<std::int32_t>::min()))
        rounded = 0;
    if (rounded > std::numeric_limits<std::int32_t>::max())
        rounded = std::numeric_limits<std::int32_t>::max();
    data.FixTime = static_cast<std::int32_t>(rounded);
    // A V2 of 1 picks the short form, 2 or more the long one.
    data.ExchangeState = data.ReaderVersion.V2 < 2 ? esSetFixTime : esSetFixTime999;
}

} // namespace tv::app
