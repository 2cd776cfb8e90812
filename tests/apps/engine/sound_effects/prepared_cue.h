#pragma once

#include <QJsonArray>
#include <QJsonObject>

// The sound-effect tests' reading of a state document's "preparedEffects".
namespace zolv::testing {

// The status record of cue `id`; empty when the list has none.
inline QJsonObject preparedCue(const QJsonObject &state, int id)
{
    for (const QJsonValue &entry : state.value(QStringLiteral("preparedEffects")).toArray())
        if (entry.toObject().value(QStringLiteral("id")).toInt(-1) == id)
            return entry.toObject();
    return {};
}

} // namespace zolv::testing
