#pragma once

#include "core/session/settings/mix_settings.h"

namespace zolv::audio {
class VoiceChain;
}

namespace zolv::engine {

// What a change from the current panel block to the next one asks of the outputs: the monitor and
// live lanes are restarted only when a mute they play, the preview copy or the side-chain audition
// changed, or the latency of their voice strip moved.
struct PanelFlushes {
    bool previewChanged = false;
    bool outputMuteEngaging = false;
    bool liveMutesChanged = false;
    bool monitorFlush = false;
};

// The flags of the change by the settings alone, before any latency is known. Plain function.
PanelFlushes panelFlushes(const session::MixSettings &current, const session::MixSettings &next);

// The control voice chain takes next; flushMonitor and flushLive become the engine's flush
// arguments: the flags above, or the monitor's or the live strip's latency changed with it.
// The chain's owner thread (the engine's main thread).
void takeIntoVoiceChain(audio::VoiceChain &chain, const session::MixSettings &next, const PanelFlushes &flags,
                        bool &flushMonitor, bool &flushLive);

} // namespace zolv::engine
