#pragma once

#include "apps/engine/session_graph/document_effects.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zolv::engine {

// One effect of a session document with the entry whose chain holds it.
struct LocatedEffect
{
    QString ownerArray; // "channels", "sends" or "mixes"
    QJsonObject owner;
    QJsonObject effect;
};

// The first effect with this id in owner order; none for an empty or unknown id.
inline std::optional<LocatedEffect> locateEffect(const QJsonObject &document, const QString &effectId)
{
    std::optional<LocatedEffect> found;
    if (effectId.isEmpty())
        return found;
    visitDocumentEffects(document, [&](const QString &array, const QJsonObject &owner, const QJsonObject &effect) {
        if (effect.value(QStringLiteral("id")).toString() != effectId)
            return true;
        found = LocatedEffect{array, owner, effect};
        return false;
    });
    return found;
}

} // namespace zolv::engine
