#pragma once

#include "apps/engine/state/writing/json_text_object.h"
#include "core/audio/voice/voice_chain_meters.h"

#include <QByteArray>

namespace zolv::engine {

// "busMeters" as busMetersText writes it, each bus's readings but its output levels written again
// only when one of them changed: with a graph installed the engine fills in the output levels
// alone, and the rest of a bus stays as it was from one state to the next.
//
// Thread use: the Runtime's main thread.
class BusMetersSection
{
public:
    QByteArray text(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                    bool modulesMetered = true);
    // How many times a bus's other readings were written (not taken as they were) so far.
    int builds() const { return m_builds; }

private:
    struct Bus {
        bool written = false;
        bool modulesMetered = true;
        // The readings written last, their output levels left out.
        audio::VoiceChainMeterBlock others;
        JsonTextObject object;
    };
    JsonTextObject busObject(Bus &bus, const audio::VoiceChainMeterBlock &block, bool modulesMetered);

    Bus m_monitor;
    Bus m_live;
    int m_builds = 0;
};

} // namespace zolv::engine
