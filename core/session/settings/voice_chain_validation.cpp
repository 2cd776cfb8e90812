/*
 * Accepts a voice chain object only when its members pass one by one and then together;
 * readVoiceChainObject decodes the values first, so the rules across members work on the filled
 * record.
 */
#include "core/session/settings/voice_chain_validation.h"

#include "core/session/settings/voice_chain_parameters.h"

#include <QJsonObject>

namespace zolv::session {

namespace {

const QString kIncompleteMessage = QStringLiteral("人声处理参数必须完整且无未知字段");
const QString kCutOffOrderMessage = QStringLiteral("低切频率必须低于高切频率");
const QString kDynamicBandMessage = QStringLiteral("动态均衡仅支持钟形与搁架");

} // namespace

bool validateVoiceChainParameters(const QJsonValue &parameters, VoiceChainSettings &settings,
                                  QString &error)
{
    if (!parameters.isObject()) {
        error = kIncompleteMessage;
        return false;
    }
    bool complete = false;
    if (!readVoiceChainObject(parameters.toObject(), settings, complete, error)) {
        // An incomplete object comes back without a text; a member that failed has already set its
        // own, which is kept.
        if (!complete)
            error = kIncompleteMessage;
        return false;
    }
    // Equal cut-offs are refused too: 120 against 120 is not below.
    if (!(settings.gateSidechainHPHz < settings.gateSidechainLPHz)
        || !(settings.reverbLowCutHz < settings.reverbHighCutHz)) {
        error = kCutOffOrderMessage;
        return false;
    }
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        // Relies on the numbering of the shapes: 0 to 2 are bell and shelves, 3 and above cannot
        // be dynamic.
        if (settings.eqDynamic[band] && settings.eqType[band] > EqualizerHighShelf) {
            error = kDynamicBandMessage;
            return false;
        }
    }
    return true;
}

} // namespace zolv::session
