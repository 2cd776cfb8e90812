/*
 * Puts the compressor threshold and the automatically owned equalisers of a single-microphone
 * channel back to their defaults and returns the whole document normalised. All edits happen on
 * copies: JSON values read from a container are detached from it, so each change is written back
 * outwards, from parameters to effect, chain, channel and document. The output is cleared at the
 * start and filled only after the last check, so it stays empty on failure. It must not be the
 * same object as the input, which is read after that clearing.
 */
#include "apps/engine/tuning/control/smart_defaults.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/effects/effect_record.h"

#include <QJsonArray>

#include <cmath>

namespace zolv::engine {

namespace {

const QString kSingleMicrophone = QStringLiteral("请选择单一麦克风所属通道恢复智能参数默认");

QJsonObject catalogDefaults(const QString &typeId)
{
    // Entries not marked available are passed over. An empty result means there are no usable
    // defaults, and the caller treats it as an error.
    for (const QJsonValue &value : session::effectCatalog().value(QStringLiteral("effects")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("typeId")).toString() == typeId && entry.value(QStringLiteral("available")).toBool())
            return entry.value(QStringLiteral("defaults")).toObject();
    }
    return {};
}

int indexById(const QJsonArray &array, const QString &id)
{
    for (int i = 0; i < array.size(); ++i) {
        if (array.at(i).toObject().value(QStringLiteral("id")).toString() == id)
            return i;
    }
    return -1;
}

} // namespace

bool restoreSmartDefaults(const QJsonObject &document, const QString &channelId, QJsonObject &output, QString &error)
{
    output = {};
    // This run only proves that the input can be normalised; the scratch result is dropped and the
    // edits start from the input itself.
    QJsonObject scratch = session::defaultSessionDocument();
    if (!session::normalizeSessionDocument(scratch, document, error))
        return false;
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    const int channelIndex = indexById(channels, channelId);
    if (channelIndex < 0) {
        error = QStringLiteral("所选麦克风通道不存在");
        return false;
    }
    QJsonObject channel = channels.at(channelIndex).toObject();
    const QJsonArray sourceIds = channel.value(QStringLiteral("sourceIds")).toArray();
    // Both an empty channel and one with several sources are refused.
    if (sourceIds.size() != 1) {
        error = kSingleMicrophone;
        return false;
    }
    const QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
    const int sourceIndex = indexById(sources, sourceIds.at(0).toString());
    // An id without a source becomes an empty object, which fails the kind test below and gets the
    // same message.
    const QJsonObject source = sourceIndex < 0 ? QJsonObject() : sources.at(sourceIndex).toObject();
    if (source.value(QStringLiteral("kind")).toString() != QLatin1String("device")
        || source.value(QStringLiteral("microphone")) != QJsonValue(true)) {
        error = kSingleMicrophone;
        return false;
    }

    QJsonArray effects = channel.value(QStringLiteral("effects")).toArray();
    // Only the first compressor in the chain is considered. The flag is set before the lock test,
    // so a locked first one does not pass the reset on to a second.
    bool compressorHandled = false;
    for (int i = 0; i < effects.size(); ++i) {
        QJsonObject effect = effects.at(i).toObject();
        const QString type = effect.value(QStringLiteral("type")).toString();
        if (!compressorHandled && (type == QLatin1String("compressor") || type == QLatin1String("oss.compressor"))) {
            compressorHandled = true;
            const QString key = type == QLatin1String("compressor") ? QStringLiteral("thresholdDb") : QStringLiteral("al");
            if (effect.value(QStringLiteral("lockedParameterIds")).toArray().contains(QJsonValue(key)))
                continue;
            // A missing or non-finite default ends the whole restore instead of skipping the
            // effect; changes made so far exist only in the local copies.
            const QJsonValue threshold = session::builtinEffectDefaults(type).value(key);
            if (!threshold.isDouble() || !std::isfinite(threshold.toDouble())) {
                error = QStringLiteral("压缩器默认阈值不可用，原参数保持不变");
                return false;
            }
            QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
            // Only the threshold is replaced; the compressor's other parameters keep their values.
            parameters.insert(key, threshold);
            effect.insert(QStringLiteral("parameters"), parameters);
            effects.replace(i, effect);
        } else if ((type == QLatin1String("free.equalizer8") || type == QLatin1String("oss.equalizer"))
                   && session::eqOwnershipHolds(effect)) {
            // Here the whole parameter set is replaced, for every equaliser whose ownership holds.
            // Others stay as they are.
            const QJsonObject defaults = catalogDefaults(type);
            if (defaults.isEmpty()) {
                error = QStringLiteral("智能均衡器默认参数不可用，原参数保持不变");
                return false;
            }
            effect.insert(QStringLiteral("parameters"), defaults);
            // The origin is read from the old record and handed on, and the ownership is rebuilt
            // only once the defaults are in the effect.
            const QString origin = effect.value(QStringLiteral("eqOwnership")).toObject().value(QStringLiteral("origin")).toString();
            effects.replace(i, session::makeEqOwnership(effect, origin, false));
        }
    }
    // A chain without a matching effect gets here unchanged, and the call still succeeds.
    channel.insert(QStringLiteral("effects"), effects);
    channels.replace(channelIndex, channel);
    QJsonObject changed = document;
    changed.insert(QStringLiteral("channels"), channels);
    // The edited document is normalised afresh from the defaults, and a failure here still leaves
    // the output empty.
    QJsonObject normalised = session::defaultSessionDocument();
    if (!session::normalizeSessionDocument(normalised, changed, error))
        return false;
    output = normalised;
    // Clears any text the caller's string held before, so success comes with an empty error.
    error = QString();
    return true;
}

} // namespace zolv::engine
