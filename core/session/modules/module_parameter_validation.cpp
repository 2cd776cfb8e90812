#include "core/session/modules/module_parameter_validation.h"

#include "core/session/common/field_checks.h"
#include "core/session/modules/module_descriptor_catalog.h"

#include <QLatin1StringView>

namespace zolv::session {

namespace {

// The module parameter check as one verdict; the caller sets the message.
bool fitsModuleDescriptor(const QString &type, const QJsonObject &parameters)
{
    const QJsonObject descriptor = cachedModuleDescriptorCatalog(type);
    const QJsonObject parameterDescriptors = descriptor.value(QLatin1StringView("parameters")).toObject();
    QJsonObject checked = parameters;
    // Objects saved before the residual gate existed are read as having it off.
    if (type == QLatin1StringView("oss.denoise") && !checked.contains(QLatin1StringView("residualAttenuationDb")))
        checked.insert(QLatin1StringView("residualAttenuationDb"), 0);
    if (descriptor.isEmpty() || !checkObjectFields(checked, parameterDescriptors.keys(), nullptr, true))
        return false;
    for (auto member = parameterDescriptors.begin(); member != parameterDescriptors.end(); ++member) {
        const QJsonObject parameter = member.value().toObject();
        const QJsonValue value = checked.value(member.key());
        const QString valueType = parameter.value(QLatin1StringView("type")).toString();
        const bool fits = valueType == QLatin1StringView("boolean")
            ? checkBoolField(value, nullptr)
            : checkNumberField(value, parameter.value(QLatin1StringView("min")).toDouble(),
                               parameter.value(QLatin1StringView("max")).toDouble(), nullptr,
                               valueType == QLatin1StringView("integer"));
        if (!fits)
            return false;
    }
    return true;
}

} // namespace

bool validateModuleParameters(const QString &type, const QJsonObject &parameters, QString &error)
{
    return fitsModuleDescriptor(type, parameters) || refuse(error, QStringLiteral("效果器参数类型、范围或字段无效"));
}

} // namespace zolv::session
