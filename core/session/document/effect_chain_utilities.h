#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Small helpers shared by the effect chain validation and the edit operations. Pure functions
// over JSON values; the stage table is built once on first use. Any thread.

namespace zolv::session {

// Stage of every type id that no stage list names; also used for chain elements without a text
// "type".
inline constexpr unsigned kLastEffectChainStage = 13;

// prefix + "-" + a new random UUID (36 lower-case characters without braces).
QString makeInstanceId(const QString &prefix);

// Writes every member of source into target, replacing members of the same key; members that
// only the target has stay.
void mergeJsonObjects(QJsonObject &target, const QJsonObject &source);

// Canonical place of an effect type in a chain, 0 to 13 (exact, case-sensitive). A new effect
// without an explicit index goes after every effect of the same or a lower stage.
unsigned effectChainStage(const QString &typeId);

// Whether an "oss.matcher" whose "enabled" is true lies in [first, end).
bool hasEnabledMatcher(QJsonArray::const_iterator first, QJsonArray::const_iterator end);

// Whether value is a finite JSON number within the descriptor's "min" and "max" (inclusive;
// a bound that is not a number counts as 0, a missing bound does not limit).
bool numberWithinDescriptor(const QJsonObject &descriptor, const QJsonValue &value);

} // namespace zolv::session
