/*
 * Replaces legacy effects with entries of the corresponding "oss." modules and drops pitch
 * effects, working on a copy of the document that is taken over only once the whole result
 * validates. For each legacy entry, replaceEntry starts from the module's default parameters and
 * lets one converter offer legacy values, which assignMigratedPort accepts or turns down one at a
 * time. The EffectMigrationState filled on the way records which legacy keys were carried and
 * which ports took them. Lock translation and the report read that state, so both must come after
 * the conversion.
 */
#include "core/session/migration/open_source_effect_migration.h"

#include "core/session/graph/graph_spec.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/modules/module_parameter_validation.h"
#include "core/session/document/session_validation.h"
#include "core/session/document/document_keys.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::session {

namespace {

const QString kDenoiseType = QStringLiteral("oss.denoise");
const QString kEqualizerType = QStringLiteral("oss.equalizer");
const QString kCompressorType = QStringLiteral("oss.compressor");
const QString kDeesserType = QStringLiteral("oss.deesser");
const QString kReverbType = QStringLiteral("oss.reverb");

// Legacy equaliser bands beyond this have no port to go to.
constexpr qsizetype kMaximumMigratedBands = 8;

// The legacy equaliser's band types by index; a disabled band becomes "Off".
const std::array<const char *, 8> kLegacyEqFilterNames{"Bell",  "Lo-shelf", "Hi-shelf", "Hi-pass",
                                                       "Lo-pass", "Notch",    "Bandpass", "Allpass"};
const QString kBellFilter = QStringLiteral("Bell");
const QString kOffFilter = QStringLiteral("Off");

// The legacy denoiser's second mode ran at 70 % strength.
constexpr double kSecondModeStrength = 0.7;

// A type missing from this map yields an empty string, which migrateOpenSourceEffects reads as
// nothing to replace. No target is itself a key, so entries already migrated pass through a later
// run unreplaced. A new target also needs its own branch in replaceEntry, whose last branch treats
// whatever is left as the equalizer.
const QHash<QString, QString> &legacyEffectTargets()
{
    static const QHash<QString, QString> targets{
        {QStringLiteral("denoise"), kDenoiseType},       {QStringLiteral("equalizer"), kEqualizerType},
        {QStringLiteral("free.equalizer8"), kEqualizerType}, {QStringLiteral("compressor"), kCompressorType},
        {QStringLiteral("deesser"), kDeesserType},       {QStringLiteral("reverb"), kReverbType},
    };
    return targets;
}

double decibelsAsGain(double decibels)
{
    return std::pow(10.0, decibels / 20.0);
}

// The legacy knee width in dB as the module's knee gain.
double kneeAsGain(double decibels)
{
    // Dividing by -40 turns half the width into an attenuation: 6 dB gives about 0.708, which is
    // -3 dB, and a width of 0 gives 1.
    return std::pow(10.0, decibels / -40.0);
}

// The legacy dry/wet fraction as the module's percentage.
double fractionAsPercent(double fraction)
{
    return fraction * 100.0;
}

double unchanged(double value)
{
    return value;
}

void carryConverted(const QJsonObject &legacy, EffectMigrationState &state, const QString &legacyKey,
                    const QString &portId, double (*convert)(double))
{
    // A missing or non-numeric value leaves the module default in place and the key unmarked, so a
    // key that is present but not a number ends up in the report.
    const QJsonValue value = legacy.value(legacyKey);
    if (value.isDouble())
        assignMigratedPort(state, legacyKey, portId, convert(value.toDouble()));
}

// A JSON number with a whole value; anything else counts as 0.
double wholeNumberOrZero(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0.0;
    const double number = value.toDouble();
    return std::floor(number) == number ? number : 0.0;
}

double numberOrZero(const QJsonValue &value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

void convertDenoise(const QJsonObject &legacy, EffectMigrationState &state)
{
    const QJsonValue strength = legacy.value(QLatin1StringView("strength"));
    // A missing strength counts as 1, so mode 1 alone gives 0.7, and strength 0.5 in mode 1
    // becomes 0.35.
    const double base = strength.isDouble() ? strength.toDouble() : 1.0;
    const bool secondMode = wholeNumberOrZero(legacy.value(QLatin1StringView("mode"))) == 1.0;
    assignMigratedPort(state, QStringLiteral("strength"), QStringLiteral("strength"),
                       base * (secondMode ? kSecondModeStrength : 1.0));
}

struct PortRow {
    const char *legacyKey;
    const char *portId;
    double (*convert)(double);
};

void carryRows(const QJsonObject &legacy, EffectMigrationState &state, const PortRow *first, const PortRow *end)
{
    for (const PortRow *row = first; row != end; ++row)
        carryConverted(legacy, state, QLatin1StringView(row->legacyKey), QLatin1StringView(row->portId), row->convert);
}

void convertCompressor(const QJsonObject &legacy, EffectMigrationState &state)
{
    static constexpr std::array<PortRow, 9> rows{{
        {"thresholdDb", "al", decibelsAsGain},
        {"ratio", "cr", unchanged},
        {"attackMs", "at", unchanged},
        {"releaseMs", "rt", unchanged},
        {"makeupGain", "mk", unchanged}, // already a linear gain
        {"kneeDb", "kn", kneeAsGain},
        {"compressorMix", "cdw", fractionAsPercent},
        {"compressorDetector", "scm", unchanged},
        {"compressorRmsMs", "scr", unchanged},
    }};
    carryRows(legacy, state, rows.begin(), rows.end());
}

void convertDeesser(const QJsonObject &legacy, EffectMigrationState &state)
{
    static constexpr std::array<PortRow, 4> rows{{
        {"deessThresholdDb", "thresh", decibelsAsGain},
        {"deessRatio", "ratio", unchanged},
        {"deessAttackMs", "att", unchanged},
        {"deessReleaseMs", "rel", unchanged},
    }};
    carryRows(legacy, state, rows.begin(), rows.end());
}

void convertReverb(const QJsonObject &legacy, EffectMigrationState &state)
{
    const QString mixKey = QStringLiteral("reverbMix");
    const QJsonValue mix = legacy.value(mixKey);
    // One mix value feeds two ports: 0.3 gives dry 0.7 and wet 0.3. Both are filed under
    // reverbMix, so a lock on that key covers whichever of them were accepted.
    if (mix.isDouble()) {
        assignMigratedPort(state, mixKey, QStringLiteral("dry"), 1.0 - mix.toDouble());
        assignMigratedPort(state, mixKey, QStringLiteral("wet"), mix.toDouble());
    }
    carryNumber(legacy, state, QStringLiteral("reverbLowCutHz"), QStringLiteral("lowCutHz"));
    carryNumber(legacy, state, QStringLiteral("reverbHighCutHz"), QStringLiteral("highCutHz"));
}

QString legacyBandFilter(const QJsonArray &types, const QJsonArray &bandsEnabled, qsizetype band)
{
    // The arrays may be shorter than the band count. A band past the end of the switches is on,
    // and one past the end of the types is a bell, but a switch that is present must be exactly
    // true.
    const bool enabled = band >= bandsEnabled.size() || bandsEnabled.at(band) == QJsonValue(true);
    if (band >= types.size())
        return enabled ? kBellFilter : kOffFilter;
    const double type = wholeNumberOrZero(types.at(band));
    // The range is tested before the cast, because a negative double such as -1 has no defined
    // conversion to std::size_t and at() throws past the end. Type 9 gives Off, while type 1.5 was
    // already turned into 0 and gives Bell.
    if (!enabled || type < 0.0 || type >= static_cast<double>(kLegacyEqFilterNames.size()))
        return kOffFilter;
    return QLatin1StringView(kLegacyEqFilterNames.at(static_cast<std::size_t>(type)));
}

qsizetype indexOfText(const QJsonArray &values, const QString &text)
{
    for (qsizetype index = 0; index < values.size(); ++index) {
        if (values.at(index) == QJsonValue(text))
            return index;
    }
    return -1;
}

void convertEqualizerBands(const QJsonObject &legacy, EffectMigrationState &state)
{
    const QString hzKey = QStringLiteral("eqHz");
    const QString dbKey = QStringLiteral("eqDb");
    const QString qKey = QStringLiteral("eqQ");
    const QString typeKey = QStringLiteral("eqType");
    const QString bandEnabledKey = QStringLiteral("eqBandEnabled");
    const QJsonArray frequencies = legacy.value(hzKey).toArray();
    const QJsonArray gains = legacy.value(dbKey).toArray();
    const QJsonArray qualities = legacy.value(qKey).toArray();
    const QJsonArray types = legacy.value(typeKey).toArray();
    const QJsonArray bandsEnabled = legacy.value(bandEnabledKey).toArray();
    const QJsonObject descriptors = cachedModuleDescriptorCatalog(kEqualizerType).value(kParametersKey).toObject();

    // The gain array sets the number of bands: ten gains give 8 bands, three give 3, and a missing
    // array gives none. Ports of the remaining bands keep their defaults.
    const qsizetype bands = std::min(gains.size(), kMaximumMigratedBands);
    for (qsizetype band = 0; band < bands; ++band) {
        const QString suffix = QString::number(band);
        // A band past the end of the frequencies or qualities is skipped, whereas an element that
        // is not a number is offered as 0. For a gain that means 0 dB, offered as 1.
        if (band < frequencies.size())
            assignMigratedPort(state, hzKey, QStringLiteral("f_") + suffix, numberOrZero(frequencies.at(band)));
        assignMigratedPort(state, dbKey, QStringLiteral("g_") + suffix, decibelsAsGain(numberOrZero(gains.at(band))));
        if (band < qualities.size())
            assignMigratedPort(state, qKey, QStringLiteral("q_") + suffix, numberOrZero(qualities.at(band)));

        const QString filterPort = QStringLiteral("ft_") + suffix;
        const QJsonArray items =
            descriptors.value(filterPort).toObject().value(QLatin1StringView("upstreamItems")).toArray();
        // The module's own list decides the number: legacy type 3 is Hi-pass, and if that name sat
        // at index 5 of the list, the port would be offered 5. A name the list lacks leaves the
        // port at its default.
        const qsizetype item = indexOfText(items, legacyBandFilter(types, bandsEnabled, band));
        if (item < 0)
            continue;
        assignMigratedPort(state, typeKey, filterPort, static_cast<double>(item));
        // The band switch lives on in the filter type, whether or not the type itself was taken.
        state.carriedKeys.insert(bandEnabledKey);
        // The port is filed by hand because assignMigratedPort files it under eqType only. A lock
        // on eqBandEnabled thus becomes locks on ft_0, ft_1 and so on.
        state.portsByLegacyKey[bandEnabledKey].append(filterPort);
    }
}

void convertEqualizer(const QJsonObject &legacy, EffectMigrationState &state, QJsonObject &entry)
{
    convertEqualizerBands(legacy, state);
    carryDecibelsAsGain(legacy, state, QStringLiteral("outputDb"), QStringLiteral("g_out"));
    if (legacy.value(QLatin1StringView("linearPhase")) == QJsonValue(true))
        assignMigratedPort(state, QStringLiteral("linearPhase"), QStringLiteral("mode"), 1.0);
    // This switch sits among the legacy parameters and has to move out to the entry. It can only
    // turn the effect off; true or a missing value leaves the entry's own switch alone.
    if (legacy.value(kEnabledKey) == QJsonValue(false))
        entry.insert(kEnabledKey, false);
}

// Locked legacy keys lock the ports that took their values; locked ports stay locked.
QJsonArray migratedLocks(const QJsonArray &locked, const EffectMigrationState &state)
{
    QJsonArray ports;
    for (const QJsonValue &value : locked) {
        const QString id = value.toString();
        QStringList targets;
        // Carried legacy keys are tried first, since a name such as strength in the denoiser is
        // both a legacy key and a port. A compressor lock on thresholdDb becomes one on al; an id
        // that is neither carried nor a port loses its lock.
        if (state.carriedKeys.contains(id))
            targets = state.portsByLegacyKey.value(id);
        else if (state.parameters.contains(id))
            targets = {id};
        for (const QString &target : targets) {
            // Locks on eqType and eqBandEnabled can both lead to ft_0, which is listed once.
            if (!ports.contains(QJsonValue(target)))
                ports.append(target);
        }
    }
    return ports;
}

QJsonObject reportRecord(const QJsonObject &entry, const QString &from, const QString &action)
{
    QJsonObject record{{QStringLiteral("from"), from}, {QStringLiteral("action"), action}};
    if (entry.contains(kIdKey))
        record.insert(kIdKey, entry.value(kIdKey));
    return record;
}

// Rewrites one legacy entry as its module type and appends its report record.
QJsonObject replaceEntry(QJsonObject entry, const QString &legacyType, const QString &targetType, QJsonArray &report)
{
    EffectMigrationState state;
    state.targetType = targetType;
    // The defaults supply ports that have no legacy counterpart, and their ids let
    // assignMigratedPort turn away ports the module lacks.
    state.parameters = defaultModuleParameters(targetType);
    const QJsonObject legacy = entry.value(kParametersKey).toObject();

    if (targetType == kDenoiseType)
        convertDenoise(legacy, state);
    else if (targetType == kCompressorType)
        convertCompressor(legacy, state);
    else if (targetType == kDeesserType)
        convertDeesser(legacy, state);
    else if (targetType == kReverbType)
        convertReverb(legacy, state);
    else
        convertEqualizer(legacy, state, entry);

    entry.insert(kTypeKey, targetType);
    entry.insert(kParametersKey, state.parameters);
    entry.remove(kOwnershipKey);
    if (entry.contains(kLockedKey))
        entry.insert(kLockedKey, migratedLocks(entry.value(kLockedKey).toArray(), state));

    QJsonArray withoutEquivalent;
    for (const QString &key : legacy.keys()) {
        if (!state.carriedKeys.contains(key))
            withoutEquivalent.append(key);
    }
    QJsonObject record = reportRecord(entry, legacyType, QStringLiteral("replaced"));
    record.insert(QStringLiteral("to"), targetType);
    record.insert(QStringLiteral("legacyParametersWithoutEquivalent"), withoutEquivalent);
    report.append(record);
    return entry;
}

} // namespace

// Stores one converted value if the module accepts it. A refusal is not an error: the port keeps
// its earlier value and the refusal text is dropped. A key counts as carried as soon as one of its
// ports took a value, so eqHz is carried even if one of three bands was refused.
void assignMigratedPort(EffectMigrationState &state, const QString &legacyKey, const QString &portId, double value)
{
    if (!state.parameters.contains(portId) || !std::isfinite(value))
        return;
    // Rounding to float comes before validation, so the value that is checked is the one that is
    // stored: 0.1 becomes about 0.1000000015. Reverb and denoiser values keep double precision.
    if (state.targetType != kReverbType && state.targetType != kDenoiseType)
        value = static_cast<double>(static_cast<float>(value));
    // Validation sees the whole parameter set with the new value in it, including the ports
    // accepted earlier.
    QJsonObject candidate = state.parameters;
    candidate.insert(portId, value);
    QString refusal;
    if (!validateModuleParameters(state.targetType, candidate, refusal))
        return;
    state.parameters = candidate;
    state.carriedKeys.insert(legacyKey);
    state.portsByLegacyKey[legacyKey].append(portId);
}

void carryDecibelsAsGain(const QJsonObject &legacy, EffectMigrationState &state, const QString &legacyKey,
                         const QString &portId)
{
    carryConverted(legacy, state, legacyKey, portId, decibelsAsGain);
}

void carryNumber(const QJsonObject &legacy, EffectMigrationState &state, const QString &legacyKey,
                 const QString &portId)
{
    carryConverted(legacy, state, legacyKey, portId, unchanged);
}

// On failure the document is untouched and changed is false, but report may already hold records
// of replacements that were not adopted, so read it only after success.
bool migrateOpenSourceEffects(QJsonObject &document, bool &changed, QJsonArray &report, QString &error)
{
    changed = false;
    report = QJsonArray();
    error = QString();
    QJsonObject migrated = document;
    bool touched = false;
    for (const QString &collectionKey : {QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")}) {
        QJsonArray owners = migrated.value(collectionKey).toArray();
        for (qsizetype index = 0; index < owners.size(); ++index) {
            QJsonObject owner = owners.at(index).toObject();
            QJsonArray effects;
            for (const QJsonValue &value : owner.value(kEffectsKey).toArray()) {
                const QJsonObject entry = value.toObject();
                const QJsonValue typeValue = entry.value(kTypeKey);
                const QString type = typeValue.isString() ? typeValue.toString() : QString();
                if (type == kPitchType) {
                    touched = true;
                    report.append(reportRecord(entry, kPitchType, QStringLiteral("removed-pitch")));
                    continue;
                }
                const QString targetType = legacyEffectTargets().value(type);
                if (targetType.isEmpty()) {
                    // The value itself goes back rather than the parsed object, so an element that
                    // is not an object stays what it was.
                    effects.append(value);
                    continue;
                }
                touched = true;
                effects.append(replaceEntry(entry, type, targetType, report));
            }
            owner.insert(kEffectsKey, effects);
            owners.replace(index, owner);
        }
        migrated.insert(collectionKey, owners);
    }
    // The loop rewrites the three collections even if nothing matched, for instance with an empty
    // array where one was missing. Returning here keeps those rewrites out of the document.
    if (!touched)
        return true;
    GraphSpec scratch;
    if (!validateSessionDocument(migrated, scratch, error))
        return false;
    document = migrated;
    changed = true;
    return true;
}

} // namespace zolv::session
