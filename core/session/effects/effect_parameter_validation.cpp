/*
 * Checks an effect's JSON parameters against its type and fills the record the audio graph is
 * built from. Voice changer and open-source module types have their own validators and return
 * early. The rest are first upgraded with members that older objects lack, then matched against
 * the exact member set of the type, and finally handed to the validator of their family.
 */
#include "core/session/effects/effect_parameter_validation.h"

#include "core/session/effects/effect_kind.h"
#include "core/session/effects/effect_parameter_families.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/modules/module_parameter_validation.h"
#include "core/session/modules/oss_module_types.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QLatin1StringView>

namespace zolv::session {

namespace {

// Shared by two refusals: a type without a kind, and a member set that does not match.
const QString &incompleteParametersMessage()
{
    static const QString message = QStringLiteral("效果器参数必须完整且无未知字段");
    return message;
}

// Only the strength and the residual gate of an "oss.denoise" effect reach the record; the
// module takes the rest through its own parameter path.
void fillModuleDenoise(const QJsonObject &parameters, EffectNodeSpec &spec)
{
    spec.denoise.enabled = true;
    spec.denoise.mode = 0;
    spec.denoise.strength = static_cast<float>(parameters.value(QLatin1StringView("strength")).toDouble());
    spec.denoise.preserveNatural = false;
    spec.denoise.preserveHigh = false;
    spec.denoise.residualAttenuationDb =
        static_cast<float>(parameters.value(QLatin1StringView("residualAttenuationDb")).toDouble());
    spec.gateEnabled = false;
}

// Objects written before a member existed are read with that member's default.
QJsonObject upgradedParameters(const QString &type, const QJsonObject &parameters)
{
    // Changes go to this copy, and the caller's object stays as it was.
    QJsonObject working = parameters;
    if (type == QLatin1StringView("equalizer") && !working.contains(QLatin1StringView("linearPhase")))
        working.insert(QLatin1StringView("linearPhase"), false);
    // The absence of "gateEnabled" marks an object without gate settings. All expander defaults
    // are then inserted, replacing members of the same name. An object that has "gateEnabled" but
    // lacks another gate member is not completed, and the member check refuses it.
    if (type == QLatin1StringView("denoise") && !working.contains(QLatin1StringView("gateEnabled"))) {
        const QJsonObject gateDefaults = defaultModuleParameters(QStringLiteral("expander"));
        for (auto member = gateDefaults.begin(); member != gateDefaults.end(); ++member)
            working.insert(member.key(), member.value());
        working.insert(QLatin1StringView("gateEnabled"), false);
    }
    return working;
}

// Expects a type that already has a kind and a confirmed member set. The last return takes
// whatever the tests above did not match, so a new built-in type needs its own branch or it will
// be read by the dynamics rules.
bool validateFamily(const QString &type, const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    if (type == QLatin1StringView("vst3"))
        return validatePluginParameters(parameters, spec, error);
    if (type == QLatin1StringView("denoise"))
        return validateDenoiseParameters(parameters, spec, error);
    if (type == QLatin1StringView("resonance"))
        return validateResonanceParameters(parameters, spec, error);
    if (type == QLatin1StringView("transform"))
        return validateTransformParameters(parameters, spec, error);
    if (type == QLatin1StringView("pitch"))
        return validatePitchParameters(parameters, spec, error);
    if (type == QLatin1StringView("stereo"))
        return validateStereoParameters(parameters, spec, error);
    if (type == QLatin1StringView("softclip"))
        return validateSoftClipParameters(parameters, spec, error);
    if (type == QLatin1StringView("adaptiveeq"))
        return validateAdaptiveEqParameters(parameters, spec, error);
    // Only "expander", "equalizer", "compressor", "deesser" and "reverb" remain.
    return validateDynamicsParameters(type, parameters, spec, error);
}

} // namespace

bool validateEffectParameters(const QString &type, const QJsonObject &parameters, EffectNodeSpec &spec,
                              QString &error)
{
    if (type == QLatin1StringView("voicechanger")) {
        // Parsed into a local first, so a refusal leaves spec untouched, its kind included.
        VoiceChangerSettings settings;
        if (!voiceChangerSchema(parameters, settings, error))
            return false;
        spec.kind = EffectKind::VoiceChanger;
        spec.voiceChanger = settings;
        return true;
    }
    if (isOssModuleType(type)) {
        if (!validateModuleParameters(type, parameters, error))
            return false;
        // The result can be ignored: isOssModuleType has just accepted the type, and
        // effectKindFromType begins with that same test.
        effectKindFromType(type, spec.kind);
        if (type == QLatin1StringView("oss.denoise"))
            fillModuleDenoise(parameters, spec);
        return true;
    }
    const QJsonObject working = upgradedParameters(type, parameters);
    // Writes the kind before the members are checked, so a later refusal leaves spec with the new
    // kind and possibly some new values. "voice" and "gain" have no kind entry and are refused
    // here.
    if (!effectKindFromType(type, spec.kind))
        return refuse(error, incompleteParametersMessage());
    // Exactly the members of the type's default object: none missing, none extra.
    if (!checkObjectFields(working, defaultModuleParameterKeys(type), nullptr, true))
        return refuse(error, incompleteParametersMessage());
    // Passes the upgraded copy, since the original may lack members that the family validators
    // read.
    return validateFamily(type, working, spec, error);
}

} // namespace zolv::session
