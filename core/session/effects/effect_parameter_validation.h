#pragma once

#include "core/session/effects/effect_node_spec.h"

#include <QJsonObject>
#include <QString>

namespace zolv::session {

// The one gate a parameter object passes before it reaches audio: checks it against the
// contract of its type (exact member set, JSON types, ranges, integrality and the rules that
// tie members together) and writes the native values into spec as they pass. The caller's
// object is never changed. On refusal error holds one message and spec may hold a mixture of
// new and earlier values (its kind is already written for every known type): callers discard
// a refused record. On success error is left as it was, except that a passing "voicechanger"
// object makes a non-null error text a null text. Any thread; no state between calls.
bool validateEffectParameters(const QString &type, const QJsonObject &parameters, EffectNodeSpec &spec,
                              QString &error);

} // namespace zolv::session
