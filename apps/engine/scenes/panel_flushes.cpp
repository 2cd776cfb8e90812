#include "apps/engine/scenes/panel_flushes.h"

#include "core/audio/voice/voice_chain.h"

namespace zolv::engine {

namespace {

constexpr std::uint8_t kLiveStrip = 1;

bool mutesDiffer(const session::MixTargetSettings &a, const session::MixTargetSettings &b)
{
    return a.muted != b.muted || a.micMuted != b.micMuted || a.musicMuted != b.musicMuted
        || a.systemMuted != b.systemMuted || a.effectsMuted != b.effectsMuted;
}

} // namespace

PanelFlushes panelFlushes(const session::MixSettings &current, const session::MixSettings &next)
{
    PanelFlushes flags;
    flags.previewChanged = next.previewLive != current.previewLive;
    flags.outputMuteEngaging = !current.outputMuted && next.outputMuted;
    flags.liveMutesChanged = mutesDiffer(next.live, current.live);
    const bool monitorPlaysChange = mutesDiffer(next.monitor, current.monitor) || flags.previewChanged;
    // With preview-live on the monitor plays the live mix, so live mutes reach it too.
    flags.monitorFlush = monitorPlaysChange || (flags.liveMutesChanged && next.previewLive)
        || next.sidechainAudition != current.sidechainAudition;
    return flags;
}

void takeIntoVoiceChain(audio::VoiceChain &chain, const session::MixSettings &next, const PanelFlushes &flags,
                        bool &flushMonitor, bool &flushLive)
{
    const std::int32_t monitorLatency = chain.latencyFrames();
    const std::int32_t liveLatency = chain.channelLatencyFrames(kLiveStrip);
    chain.applySettings(next);
    flushMonitor = flags.monitorFlush || chain.latencyFrames() != monitorLatency;
    flushLive = flags.liveMutesChanged || chain.channelLatencyFrames(kLiveStrip) != liveLatency;
}

} // namespace zolv::engine
