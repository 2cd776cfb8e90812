#include "core/session/packages/smart_voice_settings.h"

#include "core/session/common/field_checks.h"

#include <QJsonArray>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

const QString kKeySetMessage = u"智能人声配置版本或字段无效"_s;
const QString kValueMessage = u"智能人声参数类型、范围或音阶无效"_s;

// Each of crossovers[1..count-2] must lie above this factor times the one before it.
constexpr float kCrossoverSpacing = 1.3f;

template <typename Record>
struct FloatField {
    QString key;
    float Record::*member;
    float minimum;
    float maximum;
};

template <typename Record>
struct BoolField {
    QString key;
    bool Record::*member;
};

const std::array<BoolField<SmartVoiceSettings>, 9> &switchFields()
{
    static const std::array<BoolField<SmartVoiceSettings>, 9> fields{{
        {u"enabled"_s, &SmartVoiceSettings::enabled},
        {u"resonanceEnabled"_s, &SmartVoiceSettings::resonanceEnabled},
        {u"deesserEnabled"_s, &SmartVoiceSettings::deesserEnabled},
        {u"autoLevelEnabled"_s, &SmartVoiceSettings::autoLevelEnabled},
        {u"compressionEnabled"_s, &SmartVoiceSettings::compressionEnabled},
        {u"multibandEnabled"_s, &SmartVoiceSettings::multibandEnabled},
        {u"denoiseEnabled"_s, &SmartVoiceSettings::denoiseEnabled},
        {u"convolutionEnabled"_s, &SmartVoiceSettings::convolutionEnabled},
        {u"backgroundEnabled"_s, &SmartVoiceSettings::backgroundEnabled},
    }};
    return fields;
}

const std::array<FloatField<SmartVoiceSettings>, 18> &scalarFields()
{
    static const std::array<FloatField<SmartVoiceSettings>, 18> fields{{
        {u"intensity"_s, &SmartVoiceSettings::intensity, 0.0f, 1.0f},
        {u"tone"_s, &SmartVoiceSettings::tone, -1.0f, 1.0f},
        {u"stability"_s, &SmartVoiceSettings::stability, 0.0f, 1.0f},
        {u"space"_s, &SmartVoiceSettings::space, 0.0f, 1.0f},
        {u"eqSlewDbPerSecond"_s, &SmartVoiceSettings::eqSlewDbPerSecond, 0.01f, 1.0f},
        {u"targetVoiceDb"_s, &SmartVoiceSettings::targetVoiceDb, -36.0f, -9.0f},
        {u"maxHighReductionDb"_s, &SmartVoiceSettings::maxHighReductionDb, 0.0f, 6.0f},
        {u"resonanceStrength"_s, &SmartVoiceSettings::resonanceStrength, 0.0f, 10.0f},
        {u"deessStrength"_s, &SmartVoiceSettings::deessStrength, 0.0f, 1.0f},
        {u"compressionThresholdDb"_s, &SmartVoiceSettings::compressionThresholdDb, -60.0f, 0.0f},
        {u"compressionRatio"_s, &SmartVoiceSettings::compressionRatio, 1.0f, 10.0f},
        {u"saturation"_s, &SmartVoiceSettings::saturation, 0.0f, 0.2f},
        {u"backgroundRatioDb"_s, &SmartVoiceSettings::backgroundRatioDb, -24.0f, 0.0f},
        {u"backgroundMaxCutDb"_s, &SmartVoiceSettings::backgroundMaxCutDb, 0.0f, 12.0f},
        {u"reverbPreDelayMs"_s, &SmartVoiceSettings::reverbPreDelayMs, 0.0f, 250.0f},
        {u"reverbDampingHz"_s, &SmartVoiceSettings::reverbDampingHz, 1000.0f, 24000.0f},
        {u"reverbWidth"_s, &SmartVoiceSettings::reverbWidth, 0.0f, 2.0f},
        {u"reverbOutputDb"_s, &SmartVoiceSettings::reverbOutputDb, -12.0f, 12.0f},
    }};
    return fields;
}

const std::array<FloatField<SmartVoiceBand>, 7> &bandFields()
{
    static const std::array<FloatField<SmartVoiceBand>, 7> fields{{
        {u"bandThresholdDb"_s, &SmartVoiceBand::thresholdDb, -60.0f, 0.0f},
        {u"bandRatio"_s, &SmartVoiceBand::ratio, 1.0f, 20.0f},
        {u"bandKneeDb"_s, &SmartVoiceBand::kneeDb, 0.0f, 24.0f},
        {u"bandAttackMs"_s, &SmartVoiceBand::attackMs, 0.1f, 200.0f},
        {u"bandReleaseMs"_s, &SmartVoiceBand::releaseMs, 10.0f, 2000.0f},
        {u"bandRangeDb"_s, &SmartVoiceBand::rangeDb, 0.0f, 24.0f},
        {u"bandOutputDb"_s, &SmartVoiceBand::outputDb, -12.0f, 12.0f},
    }};
    return fields;
}

const std::array<FloatField<VoiceTransformSettings>, 8> &morphFields()
{
    static const std::array<FloatField<VoiceTransformSettings>, 8> fields{{
        {u"semitones"_s, &VoiceTransformSettings::semitones, -12.0f, 12.0f},
        {u"formantSemitones"_s, &VoiceTransformSettings::formantSemitones, -12.0f, 12.0f},
        {u"color"_s, &VoiceTransformSettings::color, -1.0f, 1.0f},
        {u"grain"_s, &VoiceTransformSettings::grain, 0.0f, 1.0f},
        {u"width"_s, &VoiceTransformSettings::width, 0.0f, 2.0f},
        {u"strength"_s, &VoiceTransformSettings::strength, 0.0f, 1.0f},
        {u"wet"_s, &VoiceTransformSettings::wet, 0.0f, 1.0f},
        {u"outputDb"_s, &VoiceTransformSettings::outputDb, -24.0f, 12.0f},
    }};
    return fields;
}

const std::array<FloatField<PitchCorrectionSettings>, 6> &pitchFields()
{
    static const std::array<FloatField<PitchCorrectionSettings>, 6> fields{{
        {u"referenceHz"_s, &PitchCorrectionSettings::referenceHz, 430.0f, 450.0f},
        {u"speedMs"_s, &PitchCorrectionSettings::speedMs, 0.0f, 500.0f},
        {u"strength"_s, &PitchCorrectionSettings::strength, 0.0f, 1.0f},
        {u"hysteresisCents"_s, &PitchCorrectionSettings::hysteresisCents, 0.0f, 100.0f},
        {u"toleranceCents"_s, &PitchCorrectionSettings::toleranceCents, 0.0f, 100.0f},
        {u"minConfidence"_s, &PitchCorrectionSettings::minConfidence, 0.0f, 1.0f},
    }};
    return fields;
}

QJsonValue widened(float value)
{
    return QJsonValue(double(value));
}

template <std::size_t N>
QJsonArray floatArray(const std::array<float, N> &values)
{
    QJsonArray array;
    for (const float value : values)
        array.append(widened(value));
    return array;
}

template <typename Record, std::size_t N>
void writeFloats(QJsonObject &object, const Record &record, const std::array<FloatField<Record>, N> &fields)
{
    for (const auto &field : fields)
        object.insert(field.key, widened(record.*(field.member)));
}

// One number: finite and within the f32 bounds widened to double.
bool numberWithin(const QJsonValue &value, float minimum, float maximum, float &out)
{
    if (!checkNumberField(value, double(minimum), double(maximum), nullptr))
        return false;
    out = float(value.toDouble());
    return true;
}

template <std::size_t N>
bool readFloatArray(const QJsonValue &value, float minimum, float maximum, std::array<float, N> &out)
{
    if (!isArrayOfSize(value, qsizetype(N), qsizetype(N)))
        return false;
    const QJsonArray array = value.toArray();
    std::array<float, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
        if (!numberWithin(array.at(qsizetype(i)), minimum, maximum, values[i]))
            return false;
    }
    out = values;
    return true;
}

template <typename Record, std::size_t N>
bool readFloats(const QJsonObject &object, Record &record, const std::array<FloatField<Record>, N> &fields)
{
    for (const auto &field : fields) {
        if (!readNumberInRange(object, field.key, field.minimum, field.maximum, record.*(field.member)))
            return false;
    }
    return true;
}

// A whole number within [minimum, maximum], stored as i32. Checked before any narrowing, so that a
// fraction too small for a float is still refused.
bool readWholeNumber(const QJsonObject &object, const QString &key, std::int32_t minimum, std::int32_t maximum,
                     std::int32_t &out)
{
    const QJsonValue value = object.value(key);
    if (!checkNumberField(value, double(minimum), double(maximum), nullptr, true))
        return false;
    out = std::int32_t(value.toDouble());
    return true;
}

bool readBool(const QJsonObject &object, const QString &key, bool &out)
{
    const QJsonValue value = object.value(key);
    if (!checkBoolField(value, nullptr))
        return false;
    out = value.toBool();
    return true;
}

bool readMorph(const QJsonObject &object, VoiceTransformSettings &morph)
{
    return readBool(object, u"enabled"_s, morph.enabled) && readFloats(object, morph, morphFields());
}

bool readPitch(const QJsonObject &object, PitchCorrectionSettings &pitch)
{
    if (!readBool(object, u"enabled"_s, pitch.enabled) || !readBool(object, u"preserveFormants"_s, pitch.preserveFormants)
        || !readWholeNumber(object, u"key"_s, 0, 11, pitch.key)
        || !readWholeNumber(object, u"scale"_s, 0, 3, pitch.scale) || !readFloats(object, pitch, pitchFields()))
        return false;
    const QJsonValue notesValue = object.value(u"notes"_s);
    if (!isArrayOfSize(notesValue, kPitchClassCount, kPitchClassCount))
        return false;
    const QJsonArray notes = notesValue.toArray();
    for (int i = 0; i < kPitchClassCount; ++i) {
        if (!checkBoolField(notes.at(i), nullptr))
            return false;
        pitch.notes[std::size_t(i)] = notes.at(i).toBool();
    }
    return true;
}

bool readBands(const QJsonObject &document, std::array<SmartVoiceBand, kSmartVoiceCompressorBands> &bands)
{
    for (const auto &field : bandFields()) {
        std::array<float, kSmartVoiceCompressorBands> values{};
        if (!readFloatArray(document.value(field.key), field.minimum, field.maximum, values))
            return false;
        for (std::size_t band = 0; band < values.size(); ++band)
            bands[band].*(field.member) = values[band];
    }
    return true;
}

bool crossoversSpaced(const SmartVoiceSettings &settings)
{
    for (int i = 1; i <= settings.multibandCount - 2; ++i) {
        if (!(settings.crossovers[std::size_t(i)] > kCrossoverSpacing * settings.crossovers[std::size_t(i - 1)]))
            return false;
    }
    return true;
}

bool readValues(const QJsonObject &document, SmartVoiceSettings &settings)
{
    for (const auto &field : switchFields()) {
        if (!readBool(document, field.key, settings.*(field.member)))
            return false;
    }
    return readFloats(document, settings, scalarFields())
        && readWholeNumber(document, u"multibandCount"_s, 2, 4, settings.multibandCount)
        && readFloatArray(document.value(u"crossovers"_s), 30.0f, 17640.0f, settings.crossovers)
        && readBands(document, settings.bands) && crossoversSpaced(settings)
        && readFloatArray(document.value(u"eqDb"_s), -6.0f, 6.0f, settings.eqDb)
        && readPitch(document.value(u"pitch"_s).toObject(), settings.pitch)
        && readMorph(document.value(u"morph"_s).toObject(), settings.morph)
        && VoiceTransformSettings::isValid(settings.morph, settings.pitch);
}

bool equalTransforms(const VoiceTransformSettings &a, const VoiceTransformSettings &b)
{
    return a.enabled == b.enabled && a.semitones == b.semitones && a.formantSemitones == b.formantSemitones
        && a.color == b.color && a.grain == b.grain && a.width == b.width && a.strength == b.strength
        && a.wet == b.wet && a.outputDb == b.outputDb;
}

bool equalPitch(const PitchCorrectionSettings &a, const PitchCorrectionSettings &b)
{
    return a.enabled == b.enabled && a.preserveFormants == b.preserveFormants && a.key == b.key
        && a.scale == b.scale && a.notes == b.notes && a.referenceHz == b.referenceHz && a.speedMs == b.speedMs
        && a.strength == b.strength && a.hysteresisCents == b.hysteresisCents
        && a.toleranceCents == b.toleranceCents && a.minConfidence == b.minConfidence;
}

bool equalBands(const SmartVoiceBand &a, const SmartVoiceBand &b)
{
    return a.thresholdDb == b.thresholdDb && a.ratio == b.ratio && a.kneeDb == b.kneeDb && a.attackMs == b.attackMs
        && a.releaseMs == b.releaseMs && a.rangeDb == b.rangeDb && a.outputDb == b.outputDb;
}

}  // namespace

bool operator==(const SmartVoiceSettings &left, const SmartVoiceSettings &right)
{
    for (const auto &field : switchFields()) {
        if (left.*(field.member) != right.*(field.member))
            return false;
    }
    for (const auto &field : scalarFields()) {
        if (left.*(field.member) != right.*(field.member))
            return false;
    }
    for (std::size_t band = 0; band < left.bands.size(); ++band) {
        if (!equalBands(left.bands[band], right.bands[band]))
            return false;
    }
    return left.eqDb == right.eqDb && left.multibandCount == right.multibandCount
        && left.crossovers == right.crossovers && equalTransforms(left.morph, right.morph)
        && equalPitch(left.pitch, right.pitch);
}

QJsonObject writeSmartVoiceSettings(const SmartVoiceSettings &settings)
{
    QJsonObject document;
    document.insert(u"schemaVersion"_s, kSmartVoiceSchemaVersion);
    for (const auto &field : switchFields())
        document.insert(field.key, settings.*(field.member));
    writeFloats(document, settings, scalarFields());
    document.insert(u"eqDb"_s, floatArray(settings.eqDb));
    document.insert(u"multibandCount"_s, int(settings.multibandCount));
    document.insert(u"crossovers"_s, floatArray(settings.crossovers));
    for (const auto &field : bandFields()) {
        QJsonArray values;
        for (const SmartVoiceBand &band : settings.bands)
            values.append(widened(band.*(field.member)));
        document.insert(field.key, values);
    }

    QJsonObject morph{{u"enabled"_s, settings.morph.enabled}};
    writeFloats(morph, settings.morph, morphFields());
    document.insert(u"morph"_s, morph);

    QJsonArray notes;
    for (const bool note : settings.pitch.notes)
        notes.append(note);
    QJsonObject pitch{
        {u"enabled"_s, settings.pitch.enabled},
        {u"preserveFormants"_s, settings.pitch.preserveFormants},
        {u"key"_s, int(settings.pitch.key)},
        {u"scale"_s, int(settings.pitch.scale)},
        {u"notes"_s, notes},
    };
    writeFloats(pitch, settings.pitch, pitchFields());
    document.insert(u"pitch"_s, pitch);
    return document;
}

bool readSmartVoiceSettings(const QJsonObject &document, SmartVoiceSettings &settings, QString &message)
{
    // The writer puts out every member whatever the values, so the defaults fix the key sets.
    static const QJsonObject reference = writeSmartVoiceSettings(SmartVoiceSettings{});
    static const QStringList documentKeys = reference.keys();
    static const QStringList pitchKeys = reference.value(u"pitch"_s).toObject().keys();
    static const QStringList morphKeys = reference.value(u"morph"_s).toObject().keys();
    const QJsonObject pitch = document.value(u"pitch"_s).toObject();
    const QJsonObject morph = document.value(u"morph"_s).toObject();
    const QJsonValue schemaVersion = document.value(u"schemaVersion"_s);
    if (!checkObjectFields(document, documentKeys, nullptr, true)
        || !checkNumberField(schemaVersion, kSmartVoiceSchemaVersion, kSmartVoiceSchemaVersion, nullptr)
        || !checkObjectFields(pitch, pitchKeys, nullptr, true) || !checkObjectFields(morph, morphKeys, nullptr, true)) {
        message = kKeySetMessage;
        return false;
    }

    SmartVoiceSettings assembled;
    if (!readValues(document, assembled)) {
        message = kValueMessage;
        return false;
    }
    settings = assembled;
    message = QString();
    return true;
}

bool readNumberInRange(const QJsonObject &object, const QString &key, float minimum, float maximum, float &out)
{
    return numberWithin(object.value(key), minimum, maximum, out);
}

}  // namespace zolv::session
