#include "core/session/modules/module_parameter_validation.h"

#include "core/session/common/field_checks.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/oss_module_types.h"

#include <QHash>
#include <QLatin1StringView>

#include <vector>

namespace zolv::session {

namespace {

// One descriptor of a module parameter, read once from the catalog.
struct ParameterRule {
    bool boolean = false;
    bool integral = false;
    double minimum = 0.0;
    double maximum = 0.0;
};

// The descriptors of one module type in the catalog's (sorted) order, and their names.
struct ModuleRules {
    bool described = false; // the catalog has an entry for the type
    OrderedMembers names{QStringList()};
    std::vector<ParameterRule> rules; // rules[i] is the descriptor of the i-th name
};

ModuleRules readModuleRules(const QString &type)
{
    ModuleRules read;
    const QJsonObject descriptor = cachedModuleDescriptorCatalog(type);
    read.described = !descriptor.isEmpty();
    const QJsonObject parameters = descriptor.value(QLatin1StringView("parameters")).toObject();
    read.names = OrderedMembers(parameters.keys());
    for (auto member = parameters.begin(); member != parameters.end(); ++member) {
        const QJsonObject parameter = member.value().toObject();
        const QString valueType = parameter.value(QLatin1StringView("type")).toString();
        read.rules.push_back({valueType == QLatin1StringView("boolean"),
                              valueType == QLatin1StringView("integer"),
                              parameter.value(QLatin1StringView("min")).toDouble(),
                              parameter.value(QLatin1StringView("max")).toDouble()});
    }
    return read;
}

// The rules of the eight module types, read from the process-wide catalog on first use.
const ModuleRules *moduleRules(const QString &type)
{
    static const QHash<QString, ModuleRules> rules = [] {
        QHash<QString, ModuleRules> built;
        for (const QString &typeId : ossModuleTypeIds())
            built.insert(typeId, readModuleRules(typeId));
        return built;
    }();
    const auto found = rules.constFind(type);
    return found != rules.constEnd() ? &found.value() : nullptr;
}

// The module parameter check as one verdict; the caller sets the message.
bool fitsModuleDescriptor(const QString &type, const QJsonObject &parameters)
{
    const ModuleRules *module = moduleRules(type);
    if (!module || !module->described)
        return false;
    // Objects saved before the residual gate existed are read as having it off.
    const QJsonObject *checked = &parameters;
    QJsonObject upgraded;
    if (type == QLatin1StringView("oss.denoise") && !parameters.contains(QLatin1StringView("residualAttenuationDb"))) {
        upgraded = parameters;
        upgraded.insert(QLatin1StringView("residualAttenuationDb"), 0);
        checked = &upgraded;
    }
    QList<QJsonValue> values;
    if (!readExactMembers(*checked, module->names, values))
        return false;
    for (std::size_t index = 0; index < module->rules.size(); ++index) {
        const ParameterRule &rule = module->rules[index];
        const QJsonValue &value = values.at(qsizetype(index));
        const bool fits = rule.boolean ? checkBoolField(value, nullptr)
                                       : checkNumberField(value, rule.minimum, rule.maximum, nullptr, rule.integral);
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
