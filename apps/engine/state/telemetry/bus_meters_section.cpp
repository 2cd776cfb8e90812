/*
 * Writes the meters of both buses as JSON text, keeping one cached object per bus. Output levels
 * are put in fresh on each call and kept out of the comparison, so their movement alone does not
 * cause a rebuild.
 */
#include "apps/engine/state/telemetry/bus_meters_section.h"

#include "apps/engine/state/sections/audio_path_state.h"

#include <cstring>
#include <type_traits>

namespace zolv::engine {

// Readings of equal bytes are equal readings; a negative zero only costs one more writing.
static_assert(std::is_trivially_copyable_v<audio::VoiceChainMeterBlock>);

JsonTextObject BusMetersSection::busObject(Bus &bus, const audio::VoiceChainMeterBlock &block, bool modulesMetered)
{
    audio::VoiceChainMeterBlock others = block;
    // Clearing the levels on both sides of the comparison makes it blind to them.
    others.output = {};
    if (!bus.written || bus.modulesMetered != modulesMetered || std::memcmp(&others, &bus.others, sizeof others) != 0) {
        bus.object = busMeterObject(block, modulesMetered);
        bus.others = others;
        bus.modulesMetered = modulesMetered;
        bus.written = true;
        ++m_builds;
    }
    // Works on a copy, so the cached object does not take on this call's levels.
    JsonTextObject object = bus.object;
    insertBusOutput(object, block.output);
    return object;
}

QByteArray BusMetersSection::text(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                                  bool modulesMetered)
{
    JsonTextObject meters;
    meters.insert(QStringLiteral("monitor"), busObject(m_monitor, monitor, modulesMetered));
    meters.insert(QStringLiteral("live"), busObject(m_live, live, modulesMetered));
    return meters.text();
}

} // namespace zolv::engine
