/*
 * Defines the voice changer's parameter object and turns a checked one into a VoiceChangerSettings
 * record. The defaults object is the source of the member names and of whether each is a flag or a
 * number; the number table adds the ranges, and the descriptors combine both. voiceChangerSchema
 * checks the names, then each value against its default's type and its descriptor, then the
 * finished record as a whole, and only then replaces the caller's settings.
 */
#include "core/session/settings/voice_changer_schema.h"

#include "core/session/common/field_checks.h"

#include <QStringList>

#include <array>

namespace zolv::session {

namespace {

const QString kInvalidParametersMessage = QStringLiteral("变声参数必须完整、有限且在有效范围内");

struct NumberParameter {
    const char *name;
    double min;
    double max;
    const char *unit;
    bool integer;
};

// The numeric members in the order their ranges are set.
constexpr std::array<NumberParameter, 14> kNumberParameters{{
    {"mode", 0.0, 1.0, "", true},
    {"semitones", -24.0, 24.0, "semitones", false},
    {"cents", -200.0, 200.0, "cents", false},
    {"formantSemitones", -24.0, 24.0, "semitones", false},
    {"formantCents", -200.0, 200.0, "cents", false},
    {"tonalityHz", 200.0, 20000.0, "Hz", false},
    {"tiltDb", -6.0, 6.0, "dB", false},
    {"tiltCentreHz", 200.0, 20000.0, "Hz", false},
    {"ringHz", 0.0, 2000.0, "Hz", false},
    {"ringMix", 0.0, 1.0, "", false},
    {"highpassHz", 20.0, 20000.0, "Hz", false},
    {"lowpassHz", 20.0, 20000.0, "Hz", false},
    {"wet", 0.0, 1.0, "", false},
    {"outputDb", -24.0, 12.0, "dB", false},
}};

float numberAsFloat(const QJsonObject &parameters, const char *name)
{
    return static_cast<float>(parameters.value(QLatin1String(name)).toDouble());
}

} // namespace

// The JSON type of a value matters as well as the value: true makes the member a flag, whereas 1
// would make it a number that needs a row in kNumberParameters. The values repeat the initial
// values of VoiceChangerSettings, so change both together.
QJsonObject voiceChangerDefaults()
{
    return QJsonObject{
        {QStringLiteral("mode"), 0},
        {QStringLiteral("semitones"), 0},
        {QStringLiteral("cents"), 0},
        {QStringLiteral("formantSemitones"), 0},
        {QStringLiteral("formantCents"), 0},
        {QStringLiteral("formantCompensation"), true},
        {QStringLiteral("tonalityHz"), 5000},
        {QStringLiteral("tiltDb"), 0},
        {QStringLiteral("tiltCentreHz"), 1000},
        {QStringLiteral("tiltAutomatic"), true},
        {QStringLiteral("ringHz"), 60},
        {QStringLiteral("ringMix"), 0},
        {QStringLiteral("highpassHz"), 20},
        {QStringLiteral("lowpassHz"), 20000},
        {QStringLiteral("wet"), 1},
        {QStringLiteral("outputDb"), 0},
    };
}

void setParameterRange(QJsonObject &descriptors, const QString &name, double min, double max,
                       const QString &unit, bool integer)
{
    // value() returns a copy, so the extended descriptor has to be inserted again. An unknown name
    // starts from an empty object and ends up without "default" and "type".
    QJsonObject descriptor = descriptors.value(name).toObject();
    descriptor.insert(QStringLiteral("min"), min);
    descriptor.insert(QStringLiteral("max"), max);
    descriptor.insert(QStringLiteral("unit"), unit);
    descriptor.insert(QStringLiteral("integer"), integer);
    descriptors.insert(name, descriptor);
}

QJsonObject voiceChangerParameterDescriptors()
{
    const QJsonObject defaults = voiceChangerDefaults();
    QJsonObject descriptors;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        descriptors.insert(it.key(),
                           QJsonObject{{QStringLiteral("default"), it.value()},
                                       {QStringLiteral("type"), it.value().isBool()
                                                                    ? QStringLiteral("boolean")
                                                                    : QStringLiteral("number")}});
    }
    // Runs after the loop above because that loop inserts whole descriptors and would wipe the
    // ranges. The two flags have no row in the table, so their descriptors stay without bounds.
    for (const NumberParameter &parameter : kNumberParameters) {
        setParameterRange(descriptors, QLatin1String(parameter.name), parameter.min, parameter.max,
                          QLatin1String(parameter.unit), parameter.integer);
    }
    return descriptors;
}

bool matchesParameterDescriptor(const QJsonObject &descriptor, const QJsonValue &value)
{
    return checkNumberField(value, descriptor.value(QLatin1String("min")).toDouble(),
                            descriptor.value(QLatin1String("max")).toDouble(), nullptr,
                            descriptor.value(QLatin1String("integer")).toBool());
}

bool voiceChangerSchema(const QJsonObject &parameters, VoiceChangerSettings &settings, QString &error)
{
    // Built once; shared read-only afterwards.
    static const QJsonObject defaults = voiceChangerDefaults();
    static const QJsonObject descriptors = voiceChangerParameterDescriptors();
    static const QStringList members = defaults.keys();
    // Comes before the loop, which looks up each key in defaults and descriptors; a key missing
    // there would be judged by an empty descriptor with both bounds 0.
    if (!checkObjectFields(parameters, members, nullptr, true)) {
        return refuse(error, kInvalidParametersMessage);
    }
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        // The default's type picks the check: tiltAutomatic must be a boolean, while tonalityHz at
        // 199 falls below its minimum of 200.
        const bool accepted = defaults.value(it.key()).isBool()
            ? checkBoolField(it.value(), nullptr)
            : matchesParameterDescriptor(descriptors.value(it.key()).toObject(), it.value());
        if (!accepted) {
            return refuse(error, kInvalidParametersMessage);
        }
    }

    // Filled apart from settings, so a refusal below leaves the caller's record as it was.
    VoiceChangerSettings read;
    read.mode = static_cast<std::int32_t>(parameters.value(QLatin1String("mode")).toDouble());
    read.semitones = numberAsFloat(parameters, "semitones");
    read.cents = numberAsFloat(parameters, "cents");
    read.formantSemitones = numberAsFloat(parameters, "formantSemitones");
    read.formantCents = numberAsFloat(parameters, "formantCents");
    read.formantCompensation = parameters.value(QLatin1String("formantCompensation")).toBool();
    read.tonalityHz = numberAsFloat(parameters, "tonalityHz");
    read.tiltDb = numberAsFloat(parameters, "tiltDb");
    read.tiltCentreHz = numberAsFloat(parameters, "tiltCentreHz");
    read.tiltAutomatic = parameters.value(QLatin1String("tiltAutomatic")).toBool();
    read.ringHz = numberAsFloat(parameters, "ringHz");
    read.ringMix = numberAsFloat(parameters, "ringMix");
    read.highpassHz = numberAsFloat(parameters, "highpassHz");
    read.lowpassHz = numberAsFloat(parameters, "lowpassHz");
    read.wet = numberAsFloat(parameters, "wet");
    read.outputDb = numberAsFloat(parameters, "outputDb");

    // Single ranges cannot see the order of the band limits: highpassHz 5000 and lowpassHz 1000
    // each pass alone. The test uses the narrowed floats, so 1000 against 1000.00001 is refused as
    // well, both being 1000 as floats.
    if (!(read.highpassHz < read.lowpassHz) || !isValidVoiceChangerSettings(read)) {
        return refuse(error, kInvalidParametersMessage);
    }
    settings = read;
    if (!error.isNull()) {
        error = QString();
    }
    return true;
}

} // namespace zolv::session
