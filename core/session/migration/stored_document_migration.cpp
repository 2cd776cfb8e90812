/*
 * Brings a foreign session document into the current form in stages, each working on a local copy:
 * convert old voice changer data, normalise, filter the ownership records in the effect chains,
 * normalise again into target. Until that last step target serves as the current state against
 * which carried records are compared, so it must not be written earlier.
 */
#include "core/session/migration/stored_document_migration.h"

#include "core/session/document/eq_ownership.h"
#include "core/session/common/field_checks.h"
#include "core/session/migration/legacy_voice_changer.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QStringList>

namespace zolv::session {

namespace {

// The document collections whose members own an effect chain; a further kind of owner must be
// added here or its ownership records escape the filter.
const QStringList kOwnerCollections{QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")};

// The owner's chain without ownership records, except where the current owner's chain holds the
// very same effect with a record that still holds.
QJsonArray carriedChain(const QJsonArray &effects, const QJsonArray &currentEffects, bool carry)
{
    // Starts from a fully stripped chain and puts single effects back. This relies on stripping to
    // keep the length and order, because the loop uses one index for both arrays.
    QJsonArray chain = stripEqOwnership(effects);
    if (!carry)
        return chain;
    for (qsizetype index = 0; index < effects.size(); ++index) {
        const QJsonObject effect = effects.at(index).toObject();
        const int currentIndex = indexOfId(currentEffects, effect.value(kIdKey).toString());
        if (currentIndex < 0)
            continue;
        const QJsonObject current = currentEffects.at(currentIndex).toObject();
        // The equality covers the whole effect, ownership record included, so one changed
        // parameter is enough to lose the record.
        if (current == effect && eqOwnershipHolds(current))
            chain.replace(index, effect);
    }
    return chain;
}

} // namespace

bool migrateStoredDocument(QJsonObject &target, const QJsonObject &stored, QString &error, bool carryOwnership)
{
    QJsonObject working = stored;
    if (!migrateLegacyVoiceChanger(working, error))
        return false;
    // A separate object instead of target, whose owners are still needed in the loop below.
    QJsonObject document;
    if (!normalizeSessionDocument(document, working, error))
        return false;

    for (const QString &collectionKey : kOwnerCollections) {
        QJsonArray owners = document.value(collectionKey).toArray();
        const QJsonArray currentOwners = target.value(collectionKey).toArray();
        for (qsizetype index = 0; index < owners.size(); ++index) {
            QJsonObject owner = owners.at(index).toObject();
            const int currentIndex = indexOfId(currentOwners, owner.value(kIdKey).toString());
            // An owner that is new to the current document has nothing to compare with, so its
            // chain is stripped completely.
            const bool carry = carryOwnership && currentIndex >= 0;
            const QJsonArray currentEffects =
                carry ? currentOwners.at(currentIndex).toObject().value(kEffectsKey).toArray() : QJsonArray();
            owner.insert(kEffectsKey, carriedChain(owner.value(kEffectsKey).toArray(), currentEffects, carry));
            owners.replace(index, owner);
        }
        document.insert(collectionKey, owners);
    }
    return normalizeSessionDocument(target, document, error);
}

} // namespace zolv::session
