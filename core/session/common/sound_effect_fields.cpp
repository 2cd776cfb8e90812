/*
 * Builds a key from a clip file's present state, and checks the per-mix gains of a sound effect.
 * The gain check ends at the first entry that fails, so a value with several faults reports just
 * one of them.
 */
#include "core/session/common/sound_effect_fields.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>

#include <cmath>

namespace zolv::session {

namespace {

constexpr qsizetype kMaxMixSends = 5;
constexpr qsizetype kMaxMixIdLength = 96;

bool isSendGain(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double gain = value.toDouble();
    // Minus zero compares equal to zero and passes.
    return std::isfinite(gain) && gain >= 0.0 && gain <= 1.0;
}

bool holdsControlCharacter(const QString &text)
{
    for (const QChar character : text) {
        if (character.isNull() || character.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

QString soundEffectSourceKey(const QString &path)
{
    const QFileInfo info(path);
    return info.canonicalFilePath() + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|')
        + QString::number(info.lastModified().toMSecsSinceEpoch());
}

bool parseSoundEffectMixGains(const QJsonValue &mixes, QString &error)
{
    if (mixes.isUndefined())
        return true;
    if (!mixes.isObject() || mixes.toObject().size() > kMaxMixSends) {
        error = QStringLiteral("音效 mixes 需要最多 5 个混音组增益");
        return false;
    }
    const QJsonObject sends = mixes.toObject();
    for (auto it = sends.begin(); it != sends.end(); ++it) {
        const QString id = it.key();
        // Tested ahead of the trim comparison, which an id ending in a line feed would fail too,
        // so that such an id gets the message about the id alone.
        if (holdsControlCharacter(id)) {
            error = QStringLiteral("音效 mixes 混音组 ID 无效");
            return false;
        }
        if (id.isEmpty() || id.size() > kMaxMixIdLength || id != id.trimmed() || !isSendGain(it.value())) {
            error = QStringLiteral("音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益");
            return false;
        }
    }
    return true;
}

} // namespace zolv::session
