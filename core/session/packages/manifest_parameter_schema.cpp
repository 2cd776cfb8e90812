/*
 * Accepts a parameter description only if it agrees with the effect's actual default: same value,
 * matching type, sane limits and fitting element count. The range walk over the default comes last
 * because it reads "min" and "max" without checking them again. Failures give only false; the
 * caller supplies the message.
 */
#include "core/session/packages/manifest_parameter_schema.h"

#include "core/session/packages/effect_package_limits.h"
#include "core/session/common/field_checks.h"
#include "core/session/packages/manifest_value_rules.h"

#include <QJsonArray>

#include <limits>

namespace zolv::session {

namespace {

bool typeMatchesDefault(const QString &type, const QJsonValue &value)
{
    if (type == u"number")
        return value.isDouble();
    if (type == u"boolean")
        return value.isBool();
    if (type == u"string")
        return value.isString();
    if (type == u"array")
        return value.isArray();
    if (type == u"object")
        return value.isObject();
    return false;
}

// Stands in for a missing "min" or "max", so that one range check serves bounded and unbounded
// parameters.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

bool isFiniteNumber(const QJsonValue &value)
{
    return checkNumberField(value, -kUnbounded, kUnbounded, nullptr);
}

}  // namespace

bool validateParameterSchema(const QJsonObject &schema, const QJsonValue &defaultValue)
{
    using namespace effect_package_limits;

    if (!schema.contains(u"default") || !jsonValuesEqual(schema.value(u"default"), defaultValue))
        return false;

    const QJsonValue type = schema.value(u"type");
    // A missing or non-string type becomes an empty string, which matches no known type name and
    // is refused.
    if (!typeMatchesDefault(type.isString() ? type.toString() : QString(), defaultValue))
        return false;

    const bool hasMin = schema.contains(u"min");
    const bool hasMax = schema.contains(u"max");
    if ((hasMin && !isFiniteNumber(schema.value(u"min"))) || (hasMax && !isFiniteNumber(schema.value(u"max"))))
        return false;
    // Equal limits are allowed and pin the parameter to one value.
    if (hasMin && hasMax && schema.value(u"min").toDouble() > schema.value(u"max").toDouble())
        return false;

    if (schema.contains(u"unit")) {
        const QJsonValue unit = schema.value(u"unit");
        if (!unit.isString() || unit.toString().size() > kMaxUnitLength)
            return false;
    }

    // The value -1 marks a default that is no array, so "length", "minItems" or "maxItems" on such
    // a parameter is refused. An empty array counts 0 and may carry them.
    const qsizetype elementCount = defaultValue.isArray() ? defaultValue.toArray().size() : -1;
    if (schema.contains(u"length")) {
        const QJsonValue length = schema.value(u"length");
        // The declared length must equal the default's count: a default of three elements accepts
        // 3 only.
        if (elementCount < 0 || !checkNumberField(length, double(elementCount), double(elementCount), nullptr))
            return false;
    }
    if (schema.contains(u"minItems")) {
        const QJsonValue minItems = schema.value(u"minItems");
        if (elementCount < 0 || !checkNumberField(minItems, 0.0, kMaxSchemaItems, nullptr, true)
            || double(elementCount) < minItems.toDouble())
            return false;
    }
    if (schema.contains(u"maxItems")) {
        const QJsonValue maxItems = schema.value(u"maxItems");
        if (elementCount < 0 || !checkNumberField(maxItems, 0.0, kMaxSchemaItems, nullptr, true)
            || double(elementCount) > maxItems.toDouble())
            return false;
    }

    return isDefaultWithinRange(defaultValue, schema, 0);
}

bool isDefaultWithinRange(const QJsonValue &value, const QJsonObject &schema, int depth)
{
    // The default has depth 0 and its elements depth 1, so an element inside 17 nested arrays has
    // depth 17 and is refused, whatever its type. This also bounds the recursion.
    if (depth > effect_package_limits::kMaxDefaultNestingDepth)
        return false;
    if (value.isArray()) {
        const QJsonArray elements = value.toArray();
        for (const QJsonValue &element : elements) {
            // The same limits apply at every level: with min 0 and max 1, [0.5, [2]] fails at the
            // 2, reached at depth 2.
            if (!isDefaultWithinRange(element, schema, depth + 1))
                return false;
        }
        return true;
    }
    if (!value.isDouble())
        return true;
    const double minimum = schema.contains(u"min") ? schema.value(u"min").toDouble() : -kUnbounded;
    const double maximum = schema.contains(u"max") ? schema.value(u"max").toDouble() : kUnbounded;
    return checkNumberField(value, minimum, maximum, nullptr);
}

}  // namespace zolv::session
