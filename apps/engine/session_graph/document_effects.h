#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

namespace zolv::engine {

// The arrays whose entries own effect chains, in the order every session graph step visits them.
inline const std::array<QString, 3> &effectOwnerArrays()
{
    static const std::array<QString, 3> arrays{QStringLiteral("channels"), QStringLiteral("sends"),
                                               QStringLiteral("mixes")};
    return arrays;
}

// The owner type of an owner array: "channel", "send" or "mix".
inline QString effectOwnerType(const QString &ownerArray)
{
    return ownerArray == QLatin1String("mixes") ? QStringLiteral("mix") : ownerArray.chopped(1);
}

// Calls visit(ownerArray, owner, effect) for every effect in owner order (array order, then chain
// order); stops at the first false. False when a visit stopped it.
template<typename Visit>
bool visitDocumentEffects(const QJsonObject &document, Visit visit)
{
    for (const QString &array : effectOwnerArrays()) {
        for (const QJsonValue &ownerValue : document.value(array).toArray()) {
            const QJsonObject owner = ownerValue.toObject();
            for (const QJsonValue &effect : owner.value(QStringLiteral("effects")).toArray()) {
                if (!visit(array, owner, effect.toObject()))
                    return false;
            }
        }
    }
    return true;
}

// The first effect with this id in visiting order; nullopt when none has it.
inline std::optional<QJsonObject> findEffectById(const QJsonObject &document, const QString &effectId)
{
    std::optional<QJsonObject> found;
    visitDocumentEffects(document, [&](const QString &, const QJsonObject &, const QJsonObject &effect) {
        if (effect.value(QStringLiteral("id")).toString() != effectId)
            return true;
        found = effect;
        return false;
    });
    return found;
}

} // namespace zolv::engine
