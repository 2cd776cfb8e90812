// Backend: asking the engine to prepare sounds ahead of their first play, and taking over the
// engine's analysis of their files. The engine's records arrive as the state's "preparedEffects";
// a record whose source key differs from the file as it is now describes an older file. GUI thread only.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/sound_board/sound_library.h"
#include "core/session/common/sound_effect_fields.h"

#include <QFileInfo>
#include <QJsonValue>

#include <cmath>

namespace zolv::desktop {

namespace {

bool isNumberEntry(const QVariant &value)
{
    return QJsonValue::fromVariant(value).isDouble();
}

} // namespace

// Sends a request only if no record of the current file is ready or on its way, so repeated calls
// are cheap. Failed and unloaded records, and those of an older file, lead to a new request.
void Backend::prepareEffect(int index)
{
    if (index < 0 || !requireAudioMutation(false))
        return;
    if (index >= m_effects.size() || !connected())
        return;
    const QVariantMap item = m_effects.at(index).toMap();
    const QString path = item.value(QStringLiteral("path")).toString();
    const QString sourceKey = session::soundEffectSourceKey(path);
    for (const QVariantMap &entry : preparedEntriesOf(m_engineState, item)) {
        const QString status = entry.value(QStringLiteral("status")).toString();
        if (entry.value(QStringLiteral("sourceKey")).toString() == sourceKey
            && (status == QLatin1String("ready") || status == QLatin1String("queued") || status == QLatin1String("preparing")))
            return;
    }
    // Checked after the records, just before a request would go out; the engine is not asked for a
    // file that is not there.
    if (!QFileInfo(path).isFile()) {
        setError(tr("音效素材不存在，请重新导入"));
        return;
    }
    command(QStringLiteral("effectPrepare"), {{QStringLiteral("id"), item.value(QStringLiteral("id"))}, {QStringLiteral("path"), path}});
}

void Backend::prepareEffectHotkeys()
{
    if (!audioMutationsEnabled())
        return;
    for (int i = 0; i < m_effects.size(); ++i) {
        const int id = soundItemId(m_effects.at(i).toMap());
        // The setting is keyed by the sound's id while prepareEffect takes the list position; the
        // two differ once sounds are moved or removed.
        if (!m_settings.value(QStringLiteral("hotkeys/effect") + QString::number(id)).toString().trimmed().isEmpty())
            prepareEffect(i);
    }
}

void Backend::prepareAvailableEffects()
{
    for (int i = 0; i < m_effects.size(); ++i) {
        const QVariantMap item = m_effects.at(i).toMap();
        // The file is tested here too, so that a missing one is passed over quietly and not
        // reported by prepareEffect.
        if (item.value(QStringLiteral("available")).toBool() && QFileInfo(item.value(QStringLiteral("path")).toString()).isFile())
            prepareEffect(i);
    }
}

// Ends the "analysisPending" state of sounds whose analysis has arrived or failed. The suggested
// gain is checked but not applied; that is left to applyEffectAnalysis.
void Backend::reconcileEffectAnalysis()
{
    if (!audioMutationsEnabled())
        return;
    // Changes collect in a copy and are saved once at the end, so m_effects changes only if the
    // save succeeds.
    QVariantList working = m_effects;
    bool changed = false;
    for (QVariant &value : working) {
        QVariantMap item = value.toMap();
        if (!item.value(QStringLiteral("analysisPending")).toBool())
            continue;
        const QString sourceKey = session::soundEffectSourceKey(item.value(QStringLiteral("path")).toString());
        for (const QVariantMap &entry : preparedEntriesOf(m_engineState, item)) {
            const QString status = entry.value(QStringLiteral("status")).toString();
            const QVariantMap analysis = entry.value(QStringLiteral("analysis")).toMap();
            const double suggestedGain = QJsonValue::fromVariant(analysis.value(QStringLiteral("suggestedGain"))).toDouble(0);
            // An unloaded sound still counts, as its analysis remains valid for the file. The
            // source key ties the figures to the file as it is now.
            if ((status == QLatin1String("ready") || status == QLatin1String("unloaded")) && !analysis.isEmpty()
                && std::isfinite(suggestedGain) && suggestedGain >= 0.0 && suggestedGain <= 1.0
                && entry.value(QStringLiteral("sourceKey")).toString() == sourceKey) {
                item.insert(QStringLiteral("analysisPending"), false);
                changed = true;
            } else if (status == QLatin1String("failed")) {
                // A failure ends the wait as well; with the flag still set, each further pass
                // would report the same error.
                item.insert(QStringLiteral("analysisPending"), false);
                changed = true;
                setEffectPlaybackError(entry.value(QStringLiteral("error")).toString());
            }
        }
        // item is a copy of the list element, so it has to be written back.
        value = item;
    }
    if (changed)
        saveSoundLibrary(working);
}

// Takes the engine's suggestions over as an ordinary edit through configureEffect, which checks
// the gain's range, clears "analysisPending" and saves.
void Backend::applyEffectAnalysis(int index, bool trimSilence)
{
    if (index < 0 || !requireAudioMutation(false) || index >= m_effects.size())
        return;
    const QVariantMap item = m_effects.at(index).toMap();
    const QList<QVariantMap> entries = preparedEntriesOf(m_engineState, item);
    const QVariantMap analysis = entries.isEmpty() ? QVariantMap() : entries.first().value(QStringLiteral("analysis")).toMap();
    // The order matters: an analysis that is not empty proves there is a first record, so
    // entries.first() is not reached on an empty list.
    if (analysis.isEmpty()
        || entries.first().value(QStringLiteral("sourceKey")).toString()
               != session::soundEffectSourceKey(item.value(QStringLiteral("path")).toString())) {
        setError(tr("尚无当前素材的有效分析，请先准备素材"));
        return;
    }
    QVariantMap values{{QStringLiteral("gain"), analysis.value(QStringLiteral("suggestedGain"))}};
    if (trimSilence) {
        const QVariant start = analysis.value(QStringLiteral("suggestedStart"));
        // NAN stands for a missing or non-numeric suggestion and fails the finite test below.
        const double suggestedStart = isNumberEntry(start) ? start.toDouble() : NAN;
        const double end = item.value(QStringLiteral("end")).toDouble();
        // An end of 0 means the end of the file and sets no limit. With an end of 2.0 a suggested
        // start of 1.5 is taken, while 2.0 is refused because nothing would be left to play.
        if (!std::isfinite(suggestedStart) || suggestedStart < 0.0 || (end > 0.0 && !(suggestedStart < end))) {
            setError(tr("建议起点超出当前裁剪区间，请先调整结束位置"));
            return;
        }
        values.insert(QStringLiteral("start"), suggestedStart);
    }
    configureEffect(index, values);
}

} // namespace zolv::desktop
