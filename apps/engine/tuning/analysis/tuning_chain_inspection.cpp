/*
 * Decides whether a capture of one microphone can stand for what the channel's first compressor
 * hears. The source is checked first, then the channel's wiring and mute switch, then the effects
 * in order up to that compressor; the first failed check writes the error and ends the pass.
 */
#include "apps/engine/tuning/analysis/tuning_chain_inspection.h"

#include "apps/engine/tuning/analysis/json_lookup.h"

#include <QJsonArray>
#include <QStringList>

namespace zolv::engine {

namespace {

const QStringList &supportedUpstreamTypes()
{
    static const QStringList types{
        QStringLiteral("gain"),          QStringLiteral("expander"),     QStringLiteral("equalizer"),
        QStringLiteral("denoise"),       QStringLiteral("free.input"),   QStringLiteral("free.equalizer8"),
        QStringLiteral("pitch"),         QStringLiteral("transform"),    QStringLiteral("oss.denoise"),
        QStringLiteral("oss.autogain"),  QStringLiteral("oss.equalizer"), QStringLiteral("oss.matcher"),
    };
    return types;
}

} // namespace

bool inspectTuningChain(const QJsonObject &document, const QString &channelId, const QString &sourceId,
                        QString &error)
{
    const QJsonObject channel = objectById(document.value(QStringLiteral("channels")).toArray(), channelId);
    const QJsonObject source = objectById(document.value(QStringLiteral("sources")).toArray(), sourceId);
    // Comparing with a JSON true is strict: a missing microphone key or the text "true" is
    // refused.
    if (source.value(QStringLiteral("kind")).toString() != QStringLiteral("device")
        || source.value(QStringLiteral("microphone")) != QJsonValue(true)) {
        error = QStringLiteral("仅支持真实麦克风输入");
        return false;
    }
    // The whole array must match, so [a, b] and [a, a] are both refused for source a.
    if (channel.value(QStringLiteral("sourceIds")) != QJsonValue(QJsonArray{sourceId})) {
        error = QStringLiteral("当前仅支持单一麦克风通道；多音源求和不能由单源分析推断，请保持原参数");
        return false;
    }
    if (channel.value(QStringLiteral("muted")) == QJsonValue(true)) {
        error = QStringLiteral("通道已静音，无法验证调音");
        return false;
    }
    for (const QJsonValue &value : channel.value(QStringLiteral("effects")).toArray()) {
        const QJsonObject effect = value.toObject();
        const QString type = effect.value(QStringLiteral("type")).toString();
        // Effects after the first compressor do not shape its input, so the scan stops: with gain,
        // compressor, vst3 the last is not looked at.
        if (type == QStringLiteral("compressor") || type == QStringLiteral("oss.compressor"))
            break;
        if (!supportedUpstreamTypes().contains(type)) {
            error = QStringLiteral("压缩器上游含暂不支持的效果 %1；保持原参数，不能假定其检测电平").arg(type);
            return false;
        }
        const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
        // A missing or empty id counts as no external sidechain and passes.
        if (!parameters.value(QStringLiteral("sidechainChannelId")).toString().isEmpty()) {
            error = QStringLiteral("外部侧链没有同步证据，保持原参数");
            return false;
        }
    }
    error = QString();
    return true;
}

} // namespace zolv::engine
