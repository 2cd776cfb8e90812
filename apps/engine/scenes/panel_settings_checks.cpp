#include "apps/engine/scenes/panel_settings_checks.h"

namespace zolv::engine {

namespace {

// Bell, low shelf and high shelf: the shapes a band's dynamics can drive.
constexpr std::int32_t kLastDynamicBandType = 2;

// "Not below" written so that NaN on either side passes.
bool notBelow(float low, float high)
{
    return low >= high;
}

bool checkTarget(const session::VoiceChainSettings &voice, QString &error)
{
    if (notBelow(voice.gateSidechainHPHz, voice.gateSidechainLPHz) || notBelow(voice.reverbLowCutHz, voice.reverbHighCutHz)) {
        error = QStringLiteral("低切频率必须低于高切频率");
        return false;
    }
    for (std::size_t band = 0; band < voice.eqDynamic.size(); ++band) {
        if (voice.eqDynamic[band] && (voice.eqType[band] < 0 || voice.eqType[band] > kLastDynamicBandType)) {
            error = QStringLiteral("动态 EQ 仅支持 Bell 与 Shelf 滤波器");
            return false;
        }
    }
    return true;
}

} // namespace

bool checkPanelCrossFields(const session::MixSettings &settings, QString &error)
{
    return checkTarget(settings.monitor.voice, error) && checkTarget(settings.live.voice, error);
}

} // namespace zolv::engine
