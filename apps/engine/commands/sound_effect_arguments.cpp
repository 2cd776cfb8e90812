/*
 * Turns away a sound-pad request that carries a key outside a fixed set or a malformed "mixes"
 * object. Keys are checked first, then the mix sends, and the first failure becomes the reply. The
 * values of the other keys are not examined here.
 */
#include "apps/engine/commands/sound_effect_arguments.h"

#include "apps/engine/control/control_reply.h"

#include <QSet>

#include <cmath>

namespace zolv::engine {

namespace {

constexpr qsizetype kMaxMixSends = 5;
constexpr qsizetype kMaxMixIdLength = 96;

const QSet<QString> kSoundEffectKeys{
    QStringLiteral("id"),      QStringLiteral("path"),    QStringLiteral("gain"),   QStringLiteral("monitor"),
    QStringLiteral("live"),    QStringLiteral("mixes"),   QStringLiteral("preview"), QStringLiteral("loop"),
    QStringLiteral("action"),  QStringLiteral("start"),   QStringLiteral("end"),    QStringLiteral("fadeInMs"),
    QStringLiteral("fadeOutMs")};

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

bool parseSoundEffectMixGains(const QJsonValue &mixes, QString &error)
{
    // A missing "mixes" is accepted, and so is an empty object. A JSON null is not undefined and
    // fails the object test below.
    if (mixes.isUndefined())
        return true;
    if (!mixes.isObject() || mixes.toObject().size() > kMaxMixSends) {
        error = QStringLiteral("音效 mixes 需要最多 5 个混音组增益");
        return false;
    }
    const QJsonObject sends = mixes.toObject();
    for (auto it = sends.begin(); it != sends.end(); ++it) {
        const QString id = it.key();
        if (holdsControlCharacter(id)) {
            error = QStringLiteral("音效 mixes 混音组 ID 无效");
            return false;
        }
        // For example {"a": 0.5} passes, while {" a": 0.5} fails for its leading space and {"a":
        // 1.2} for its gain.
        if (id.isEmpty() || id.size() > kMaxMixIdLength || id != id.trimmed() || !isSendGain(it.value())) {
            error = QStringLiteral("音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益");
            return false;
        }
    }
    return true;
}

std::optional<QJsonObject> checkSoundEffectArguments(const QJsonObject &args)
{
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!kSoundEffectKeys.contains(it.key()))
            return makeResult(false, QStringLiteral("不支持的音效参数：") + it.key());
    }
    QString error;
    if (!parseSoundEffectMixGains(args.value(QStringLiteral("mixes")), error))
        return makeResult(false, error);
    // An empty optional lets the request go on to its handler.
    return std::nullopt;
}

} // namespace zolv::engine
