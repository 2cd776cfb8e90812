/*
 * Checks the parameters of a hosted plug-in and hands its latency and tail lengths on to spec.
 * Flat members go through the reader, then the class id, the parameter values and the saved state
 * are checked in turn, the state only if everything before it passed. Every failure ends in the
 * same message.
 */
#include "core/session/effects/effect_parameter_families.h"

#include "core/session/common/field_checks.h"
#include "core/session/document/session_limits.h"
#include "core/session/effects/plugin_state_checks.h"

#include <QLatin1StringView>

#include <limits>

namespace zolv::session {

namespace {

constexpr qsizetype kModulePathMaxLength = 32767;
constexpr qsizetype kPluginNameMaxLength = 256;
constexpr std::int32_t kPluginMaximumLatencyFrames = 192000;
constexpr qsizetype kPluginMaximumValues = 16384;
constexpr qulonglong kPluginParameterIdLimit = 0x100000000ULL;

// A plug-in parameter id in canonical decimal below 2^32 with a normalised value 0 to 1.
bool isPluginValue(const QString &id, const QJsonValue &value)
{
    // Printing the parsed id must give the key back, so one parameter cannot appear under two
    // keys: "007" parses to 7 and is refused because "7" differs. 4294967295 is the largest id
    // that passes.
    bool converted = false;
    const qulonglong number = id.toULongLong(&converted, 10);
    if (!converted || number >= kPluginParameterIdLimit || QString::number(number) != id)
        return false;
    return checkNumberField(value, 0.0, 1.0, nullptr);
}

bool arePluginValues(const QJsonObject &values)
{
    bool passed = true;
    for (auto member = values.begin(); member != values.end(); ++member)
        passed = isPluginValue(member.key(), member.value()) && passed;
    return passed;
}

} // namespace

// Only the shape of the module path is checked here: nothing opens or loads it.
bool validatePluginParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    const QString classId = parameters.value(QLatin1StringView("classId")).toString();
    const QJsonValue values = parameters.value(QLatin1StringView("values"));
    const QJsonValue state = parameters.value(QLatin1StringView("state"));
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    bool passed = MemberReader(parameters)
                      .text("modulePath", kModulePathMaxLength, false)
                      .text("classId", kPluginClassIdLength, false)
                      .require(classId.size() == kPluginClassIdLength)
                      .text("name", kPluginNameMaxLength, false)
                      .text("sidechainChannelId", kIdentifierMaxLength, true)
                      .integer("latencyFrames", 0, kPluginMaximumLatencyFrames, latencyFrames)
                      .integer("tailFrames", 0, std::numeric_limits<std::int32_t>::max(), tailFrames)
                      .require(values.isObject())
                      .passed();
    // The size rule in the chain accepts any 32 characters; this test asks for hexadecimal digits,
    // in either case.
    passed = isHexText(parameters.value(QLatin1StringView("classId")), kPluginClassIdLength, HexLetters::Any) && passed;
    passed = passed && values.toObject().size() <= kPluginMaximumValues;
    // A value that is not an object becomes an empty one here and passes; the isObject rule in the
    // chain is what refuses it.
    passed = arePluginValues(values.toObject()) && passed;
    // An inline state names no class id, so the comparison after this block applies to reference
    // objects only.
    if (passed) {
        QString stateError; // the family's own message replaces the state check's
        passed = checkPluginStateValue(state, stateError);
    }
    // A reference names the stored state by the class id in upper case.
    if (passed && state.isObject())
        passed = state.toObject().value(QLatin1StringView("classId")).toString() == classId.toUpper();
    // Written on refusal as well, from locals that start at 0.
    spec.latencyFrames = latencyFrames;
    spec.tailFrames = tailFrames;
    return passed || refuse(error, QStringLiteral("VST3 身份、状态、参数或延迟无效"));
}

} // namespace zolv::session
