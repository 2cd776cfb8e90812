/*
 * Makes and checks the record that marks an equaliser entry as set up by the system.
 * makeEqOwnership stores a hash of the entry inside the entry, and eqOwnershipHolds computes the
 * hash again and compares, so any later change of another member ends the ownership without a flag
 * to maintain. The hash leaves the record itself out, as it could not otherwise be stored there.
 * isValidEqOwnership judges the shape alone and accepts records that no longer hold.
 */
#include "core/session/document/eq_ownership.h"

#include "core/session/common/field_checks.h"
#include "core/session/document/document_keys.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace zolv::session {

namespace {

const QString kVersionKey = QStringLiteral("version");
const QString kOriginKey = QStringLiteral("origin");
const QString kFingerprintKey = QStringLiteral("fingerprint");

const QString kFactoryOrigin = QStringLiteral("factory");

constexpr qsizetype kOriginMaxLength = 64;
constexpr double kMaximumVersion = 1000.0;
// A SHA-256 digest has 32 bytes, each written as two hexadecimal digits.
constexpr qsizetype kFingerprintLength = 64;
constexpr int kWrittenVersion = 1;

} // namespace

QString eqOwnershipFingerprint(const QJsonObject &effect)
{
    QJsonObject copy = effect;
    copy.remove(kOwnershipKey);
    // QJsonObject keeps its keys sorted, so the order in which members were inserted does not
    // change the text or the hash.
    const QByteArray compact = QJsonDocument(copy).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(compact, QCryptographicHash::Sha256).toHex());
}

QJsonObject makeEqOwnership(QJsonObject effect, const QString &origin, bool pausedByMatcher)
{
    QJsonObject record{
        {kVersionKey, kWrittenVersion},
        {kOriginKey, origin},
        {kFingerprintKey, eqOwnershipFingerprint(effect)},
    };
    if (pausedByMatcher)
        record.insert(kPausedKey, true);
    effect.insert(kOwnershipKey, record);
    return effect;
}

bool isValidEqOwnership(const QJsonValue &value)
{
    if (!value.isObject())
        return false;
    QJsonObject record = value.toObject();
    // A record that is not paused has no such member, so a stored false is refused. The member is
    // then taken out so that the exact check below needs to know only three names.
    if (record.contains(kPausedKey)) {
        const QJsonValue paused = record.value(kPausedKey);
        if (!paused.isBool() || !paused.toBool())
            return false;
        record.remove(kPausedKey);
    }
    if (!checkObjectFields(record, {kFingerprintKey, kOriginKey, kVersionKey}, nullptr, true))
        return false;
    const QJsonValue origin = record.value(kOriginKey);
    if (!origin.isString() || origin.toString().isEmpty() || origin.toString().size() > kOriginMaxLength)
        return false;
    if (!checkNumberField(record.value(kVersionKey), 1.0, kMaximumVersion, nullptr, true))
        return false;
    return isHexText(record.value(kFingerprintKey), kFingerprintLength, HexLetters::Lower);
}

bool eqOwnershipHolds(const QJsonObject &effect)
{
    const QString type = effect.value(QLatin1StringView("type")).toString();
    const bool lspEqualizer = type == kLspEqualizerType;
    if (!lspEqualizer && type != kFreeEqualizerType)
        return false;
    const QJsonValue recordValue = effect.value(kOwnershipKey);
    const QJsonObject record = recordValue.toObject();
    // The switch is part of the hashed entry, so pausing must rebuild the record with
    // makeEqOwnership after switching off.
    if (effect.value(QLatin1StringView("enabled")) != QJsonValue(true)) {
        // Only the matcher's pause may keep an owned LSP equaliser switched off.
        if (!lspEqualizer || record.value(kPausedKey) != QJsonValue(true))
            return false;
    }
    // This type has a second switch among its parameters, and both must be on.
    if (!lspEqualizer) {
        const QJsonObject parameters = effect.value(QLatin1StringView("parameters")).toObject();
        if (parameters.value(QLatin1StringView("enabled")) != QJsonValue(true))
            return false;
    }
    const QLatin1StringView lockedKey("lockedParameterIds");
    // A missing list and an empty one both mean that nothing is locked.
    if (effect.contains(lockedKey)) {
        const QJsonValue locked = effect.value(lockedKey);
        if (!locked.isArray() || !locked.toArray().isEmpty())
            return false;
    }
    if (!isValidEqOwnership(recordValue))
        return false;
    // Versions 2 to 1000 pass the shape check but do not hold here.
    if (record.value(kVersionKey).toDouble() != kWrittenVersion)
        return false;
    const QString origin = record.value(kOriginKey).toString();
    if (origin != kFactoryOrigin && origin != kSmartTuningOrigin)
        return false;
    // The hash is the costliest test and so comes last.
    return record.value(kFingerprintKey).toString() == eqOwnershipFingerprint(effect);
}

QJsonArray stripEqOwnership(const QJsonArray &effects)
{
    QJsonArray stripped;
    for (const QJsonValue &element : effects) {
        if (element.isObject()) {
            QJsonObject effect = element.toObject();
            effect.remove(kOwnershipKey);
            stripped.append(effect);
        } else {
            // Elements that are not objects are kept, so positions in the chain do not shift.
            stripped.append(element);
        }
    }
    return stripped;
}

} // namespace zolv::session
