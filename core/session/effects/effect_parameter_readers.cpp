/*
 * Adapts the shared field checks to effect parameters by fixing their options, so the family
 * validators pass just a value, its limits and a target. A null message argument keeps the text
 * and boolean checks silent, leaving the wording to the caller.
 */
#include "core/session/effects/effect_parameter_readers.h"

#include "core/session/common/field_checks.h"
#include "core/session/effects/plugin_state_checks.h"
#include "core/session/settings/voice_chain_parameters.h"

#include <QLatin1StringView>

namespace zolv::session {

bool checkPluginStateValue(const QJsonValue &value, QString &error)
{
    if (value.isString())
        return checkPluginStateSize(value.toString(), error);
    if (value.isObject())
        return checkPluginStateReference(value.toObject(), error);
    error = QStringLiteral("插件状态必须是内联字符串或带版本的引用记录");
    return false;
}

bool isValidTextParameter(const QJsonObject &parameters, const QString &name, qsizetype maxLength, bool allowEmpty)
{
    // A missing member reads as undefined, which is not a string, so it fails even when allowEmpty
    // is set.
    return checkTextField(parameters.value(name), maxLength, nullptr, allowEmpty);
}

bool readIntegerParameter(const QJsonValue &value, std::int32_t minimum, std::int32_t maximum, std::int32_t &target)
{
    return readBoundedInt(value, target, minimum, maximum, true);
}

bool readNumberParameter(const QJsonValue &value, double minimum, double maximum, float &target)
{
    return readBoundedFloat(value, target, minimum, maximum, false);
}

bool readBoolParameter(const QJsonValue &value, bool &target)
{
    if (!checkBoolField(value, nullptr))
        return false;
    // Reached only for a real boolean, so toBool cannot fall back to its default of false.
    target = value.toBool();
    return true;
}

} // namespace zolv::session
