/*
 * Checks a plug-in's parameter snapshot and reduces it to the writable values, and wraps parameter
 * values as an edit of the effect they belong to. A snapshot is taken whole or refused: the first
 * bad entry ends the walk with a message, and the caller's values stay as they were.
 */
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"

#include <QJsonArray>

#include <cmath>
#include <unordered_set>

namespace zolv::engine {

namespace {

// The largest 32-bit unsigned value, which a double holds exactly, so whole ids up to it survive
// the cast to std::uint32_t.
constexpr double kMaxParameterId = 4294967295.0;

bool isUnitValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= 1.0;
}

bool isParameterId(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= kMaxParameterId && std::floor(number) == number;
}

} // namespace

std::optional<std::uint64_t> parseDecimalId(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    const std::uint64_t number = text.toULongLong(&ok, 10);
    // The round trip accepts the canonical spelling alone: "007" parses to 7, which prints as "7",
    // and is refused.
    if (!ok || QString::number(number) != text)
        return std::nullopt;
    return number;
}

bool pluginParameterSnapshot(const QJsonObject &snapshot, QJsonObject &values, QString &error, const QJsonValue &requested)
{
    const auto fail = [&error](const char *message) {
        error = QString::fromUtf8(message);
        return false;
    };
    const QJsonValue parameters = snapshot.value(QStringLiteral("parameters"));
    if (!parseDecimalId(snapshot.value(QStringLiteral("parameterRevision"))) || !parameters.isArray()
        || parameters.toArray().size() > kMaxSnapshotParameters)
        return fail("插件参数快照或版本无效，请重新读取插件状态");

    QJsonObject extracted;
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(std::size_t(parameters.toArray().size()));
    // Without a requested id there is nothing to look for, so the check after the loop passes even
    // for an empty parameter list.
    bool matched = requested.isUndefined();
    for (const QJsonValue &element : parameters.toArray()) {
        if (!element.isObject())
            return fail("插件参数条目无效，未应用该快照");
        const QJsonObject entry = element.toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        const QJsonValue readOnly = entry.value(QStringLiteral("readOnly"));
        const QJsonValue valueValid = entry.value(QStringLiteral("valueValid"));
        // The order matters: the id is proved whole and in range before the cast, and the insert
        // then refuses a second entry with the same id.
        if (!isParameterId(id) || !seen.insert(std::uint32_t(id.toDouble())).second || !readOnly.isBool()
            || !valueValid.isBool() || entry.value(QStringLiteral("valueSource")) != QJsonValue(QStringLiteral("controller"))
            || !entry.value(QStringLiteral("pending")).isBool())
            return fail("插件参数标识或读取结果无效，未应用该快照");

        const QJsonValue value = entry.value(QStringLiteral("value"));
        // A read-only parameter may come without a valid value, a writable one may not; a value
        // marked valid must lie in 0 to 1 in both cases.
        if ((!readOnly.toBool() && !valueValid.toBool()) || (valueValid.toBool() && !isUnitValue(value)))
            return fail("插件参数值不可用或超出 0～1 范围，未应用该快照");
        const QJsonValue requestedValue = entry.value(QStringLiteral("requestedValue"));
        if (!requestedValue.isUndefined() && !isUnitValue(requestedValue))
            return fail("请求的插件参数值无效，未应用更改");
        if (!readOnly.toBool())
            extracted.insert(QString::number(std::uint32_t(id.toDouble())), value);
        if (!requested.isUndefined() && requested == id && !readOnly.toBool() && valueValid.toBool())
            matched = true;
    }
    if (!matched)
        return fail("所选插件参数不存在或为只读，未应用更改");
    values = extracted;
    return true;
}

// Searches channels, sends and mixes in that order and takes the first effect with this id; the
// list it is found in decides ownerType. An effect that none of them holds gives an empty object.
QJsonObject buildEffectParameterPatch(const QJsonObject &document, const QString &effectId, const QJsonObject &parameters)
{
    static const std::pair<const char *, const char *> owners[] = {{"channels", "channel"}, {"sends", "send"}, {"mixes", "mix"}};
    for (const auto &[list, ownerType] : owners) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                if (effect.toObject().value(QStringLiteral("id")) != QJsonValue(effectId))
                    continue;
                return QJsonObject{{QStringLiteral("ownerType"), QLatin1String(ownerType)},
                                   {QStringLiteral("ownerId"), owner.toObject().value(QStringLiteral("id"))},
                                   {QStringLiteral("id"), effectId},
                                   {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), parameters}}}};
            }
        }
    }
    return {};
}

} // namespace zolv::engine
