#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

// Rewrites the built-in effects that earlier versions stored ("denoise", "equalizer",
// "free.equalizer8", "compressor", "deesser", "reverb") as the open-source module types
// ("oss.*"), carrying their parameters over to module ports where a port means the same thing,
// and removes the retired "pitch" effect. Pure functions; the callers store backups and reports.
// Any thread.
namespace zolv::session {

// The conversion of one replaced entry.
struct EffectMigrationState {
    // The new module parameters; start as the new type's complete defaults.
    QJsonObject parameters;
    QString targetType;
    // Legacy parameter keys from which at least one port took a value.
    QSet<QString> carriedKeys;
    // For each carried legacy key, the ports that took a value from it, in that order.
    QHash<QString, QStringList> portsByLegacyKey;
};

// Migrates the effect chains of the document's channels, sends and mixes. changed, report and
// error are reset first. Returns true when nothing needed migrating (the document is not checked
// then) or when the migrated document passed the session document check, which then replaces
// document and sets changed. Returns false, with the check's message and the document untouched,
// when it did not; report still lists the attempted work. Each report record names the entry's
// "id", "from" and "action" ("removed-pitch" or "replaced"); replacements add "to" and the legacy
// keys that no port took ("legacyParametersWithoutEquivalent", ascending).
bool migrateOpenSourceEffects(QJsonObject &document, bool &changed, QJsonArray &report, QString &error);

// Takes one value into one port: nothing happens when the port is not among the parameters, the
// value is not finite, or the module's parameter check refuses it. Values of the modules other
// than "oss.reverb" and "oss.denoise" are stored at single precision, as the modules hold them.
void assignMigratedPort(EffectMigrationState &state, const QString &legacyKey, const QString &portId, double value);

// When the legacy parameters hold legacyKey as a JSON number x, takes 10^(x/20) into the port.
void carryDecibelsAsGain(const QJsonObject &legacy, EffectMigrationState &state, const QString &legacyKey,
                         const QString &portId);

// When the legacy parameters hold legacyKey as a JSON number, takes it unchanged into the port.
void carryNumber(const QJsonObject &legacy, EffectMigrationState &state, const QString &legacyKey,
                 const QString &portId);

} // namespace zolv::session
