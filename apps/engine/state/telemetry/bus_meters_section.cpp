#include "apps/engine/state/telemetry/bus_meters_section.h"

#include "apps/engine/state/sections/audio_path_state.h"

#include <cstring>
#include <type_traits>

namespace zolv::engine {

// Readings of equal bytes are equal readings; a negative zero only costs one more writing.
static_assert(std::is_trivially_copyable_v<audio::VoiceChainMeterBlock>);

JsonTextObject BusMetersSection::busObject(Bus &bus, const audio::VoiceChainMeterBlock &block)
{
    audio::VoiceChainMeterBlock others = block;
    others.output = {};
    if (!bus.written || std::memcmp(&others, &bus.others, sizeof others) != 0) {
        bus.object = busMeterObject(block);
        bus.others = others;
        bus.written = true;
        ++m_builds;
    }
    JsonTextObject object = bus.object;
    insertBusOutput(object, block.output);
    return object;
}

QByteArray BusMetersSection::text(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live)
{
    JsonTextObject meters;
    meters.insert(QStringLiteral("monitor"), busObject(m_monitor, monitor));
    meters.insert(QStringLiteral("live"), busObject(m_live, live));
    return meters.text();
}

} // namespace zolv::engine
