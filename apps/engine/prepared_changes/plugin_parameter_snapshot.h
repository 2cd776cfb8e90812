#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace zolv::engine {

inline constexpr int kMaxSnapshotParameters = 16384;

// A JSON string that is the canonical decimal text of an unsigned 64-bit number (no sign, no
// leading zero, no space); nullopt otherwise.
std::optional<std::uint64_t> parseDecimalId(const QJsonValue &value);

// Checks a plug-in's parameter snapshot {"parameterRevision", "parameters": [...]} and, on success,
// replaces `values` with its writable values keyed by the decimal parameter id. With `requested`
// defined, that parameter must exist, be writable and hold a valid value. On failure `error` holds
// the reason and `values` is left as it was.
bool pluginParameterSnapshot(const QJsonObject &snapshot, QJsonObject &values, QString &error,
                             const QJsonValue &requested = QJsonValue(QJsonValue::Undefined));

// The "effect.update" request that replaces the "parameters" of the effect with this id, naming the
// channel, send or mix that holds it (the first match); empty when no chain holds the effect.
QJsonObject buildEffectParameterPatch(const QJsonObject &document, const QString &effectId,
                                      const QJsonObject &parameters);

} // namespace zolv::engine
