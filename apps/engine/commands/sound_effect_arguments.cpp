#include "apps/engine/commands/sound_effect_arguments.h"

#include "apps/engine/control/control_reply.h"
#include "core/session/common/sound_effect_fields.h"

#include <QSet>

namespace zolv::engine {

namespace {

const QSet<QString> kSoundEffectKeys{
    QStringLiteral("id"),      QStringLiteral("path"),    QStringLiteral("gain"),   QStringLiteral("monitor"),
    QStringLiteral("live"),    QStringLiteral("mixes"),   QStringLiteral("preview"), QStringLiteral("loop"),
    QStringLiteral("action"),  QStringLiteral("start"),   QStringLiteral("end"),    QStringLiteral("fadeInMs"),
    QStringLiteral("fadeOutMs")};

} // namespace

std::optional<QJsonObject> checkSoundEffectArguments(const QJsonObject &args)
{
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!kSoundEffectKeys.contains(it.key()))
            return makeResult(false, QStringLiteral("不支持的音效参数：") + it.key());
    }
    QString error;
    if (!session::parseSoundEffectMixGains(args.value(QStringLiteral("mixes")), error))
        return makeResult(false, error);
    return std::nullopt;
}

} // namespace zolv::engine
