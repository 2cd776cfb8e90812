#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The ownership record ("eqOwnership") of an equaliser that the system set up itself, from a
// factory template or by smart tuning. It holds a fingerprint of the whole entry as it was then;
// while the fingerprint still matches, the system may retune, reset, pause and resume the
// equaliser. Any user change breaks the fingerprint or drops the record, and the entry is the
// user's from then on. Pure functions over JSON values; any thread.
//
// Smart tuning's code knows two of these by other names: isValidEqOwnership is its shape check
// isWellFormedEqOwnership, eqOwnershipHolds its isAutomaticallyOwnedEqualizer (also called
// isEqOwnershipCurrent).

namespace zolv::session {

// Lower-case hexadecimal SHA-256 of the entry's compact JSON (sorted keys) without its
// "eqOwnership" member, so rewriting the record never changes the fingerprint.
QString eqOwnershipFingerprint(const QJsonObject &effect);

// The entry with its "eqOwnership" replaced by {"version": 1, "origin", "fingerprint"} and,
// only when pausedByMatcher is set, "pausedByMatcher": true. Callers make every other change to
// the entry first.
QJsonObject makeEqOwnership(QJsonObject effect, const QString &origin, bool pausedByMatcher);

// Shape check of a record: exactly "fingerprint", "origin", "version" and optionally
// "pausedByMatcher" (only true); origin 1 to 64 characters; version a whole number from 1 to
// 1000; fingerprint 64 characters from 0-9 and a-f. Does not compare the fingerprint.
bool isValidEqOwnership(const QJsonValue &value);

// Whether the entry is an equaliser whose record still holds: enabled (or an "oss.equalizer"
// paused by the matcher), a "free.equalizer8" with its own "enabled" parameter on, no locked
// parameters, a well-formed record of version 1 from "factory" or "smartTuning", and a
// fingerprint that matches the entry as it stands.
bool eqOwnershipHolds(const QJsonObject &effect);

// A copy of the chain in which every object element has lost its "eqOwnership".
QJsonArray stripEqOwnership(const QJsonArray &effects);

} // namespace zolv::session
