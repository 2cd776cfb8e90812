/*
 * Walks a scan report from the outside in: reportFault judges the envelope and hands each class to
 * classFault, which passes bus and parameter lists to their own checkers, down to two predicates
 * for text and whole numbers. The first broken rule ends the walk, and its short text travels up
 * unchanged. The set of class ids is the one state carried between classes: reportFault owns it
 * and classFault fills it. Members that no rule names are ignored.
 */
#pragma once

#include "plugins/scan_rules/audio_effect_category.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <cmath>

// What the engine accepts of a worker's scan report, written out here from the engine's reading
// rules as a second, independent model of them: the worker's reports must pass it. Returns the first
// rule a report breaks, or an empty text when the engine would take it. Tests only.
namespace fixture::scan_reading {

// A missing member fails even when `required` is false, because an undefined value is not a
// string; `required` adds that the text must not be blank. `maximum` counts UTF-16 units, the unit
// of QString::size().
inline bool isBoundedText(const QJsonObject &object, const char *key, qsizetype maximum, bool required)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.size() > maximum || text.contains(QChar(0)))
        return false;
    return !required || !text.trimmed().isEmpty();
}

// A number written as text is refused, not converted. Both ends are inclusive: with a bound of 63,
// 0 and 63 pass, while 64, -1 and 0.5 (whose floor is 0) fail.
inline bool isWholeNumberUpTo(const QJsonValue &value, double bound)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= bound && number == std::floor(number);
}

inline QString busListFault(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() > 64)
        return QStringLiteral("bus list");
    // Indexes must be unique and at most 63, but may come in any order and with gaps.
    QSet<qint64> indexes;
    for (const QJsonValue &element : value.toArray()) {
        const QJsonObject bus = element.toObject();
        if (!element.isObject() || !isWholeNumberUpTo(bus.value(QLatin1String("index")), 63))
            return QStringLiteral("bus index");
        // toInteger() falls back to 0 for a value that is not a whole number, so the check above
        // has to come first; otherwise a bad index would pass as bus 0.
        const qint64 index = bus.value(QLatin1String("index")).toInteger();
        if (indexes.contains(index))
            return QStringLiteral("repeated bus index");
        indexes.insert(index);
        if (!isBoundedText(bus, "name", 128, false) || !isWholeNumberUpTo(bus.value(QLatin1String("channels")), 64)
            || !bus.value(QLatin1String("main")).isBool() || !bus.value(QLatin1String("defaultActive")).isBool())
            return QStringLiteral("bus members");
    }
    return {};
}

inline QString parameterListFault(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() > 16384)
        return QStringLiteral("parameter list");
    QSet<qint64> ids;
    for (const QJsonValue &element : value.toArray()) {
        const QJsonObject parameter = element.toObject();
        const QJsonValue defaultValue = parameter.value(QLatin1String("default"));
        // An id may use the full unsigned 32-bit range, which is why the set holds qint64, while
        // steps stop at the signed 32-bit maximum. The default must lie within 0 to 1, both
        // included.
        if (!element.isObject() || !isWholeNumberUpTo(parameter.value(QLatin1String("id")), 4294967295.0)
            || !isWholeNumberUpTo(parameter.value(QLatin1String("steps")), 2147483647.0) || !defaultValue.isDouble()
            || !std::isfinite(defaultValue.toDouble()) || defaultValue.toDouble() < 0 || defaultValue.toDouble() > 1)
            return QStringLiteral("parameter numbers");
        const qint64 id = parameter.value(QLatin1String("id")).toInteger();
        if (ids.contains(id))
            return QStringLiteral("repeated parameter id");
        ids.insert(id);
        if (!isBoundedText(parameter, "title", 128, false) || !isBoundedText(parameter, "shortTitle", 128, false)
            || !isBoundedText(parameter, "unit", 128, false) || !parameter.value(QLatin1String("automatable")).isBool()
            || !parameter.value(QLatin1String("readOnly")).isBool() || !parameter.value(QLatin1String("bypass")).isBool())
            return QStringLiteral("parameter members");
    }
    return {};
}

// Lower-case digits fail here; classFault converts the id to upper case before it asks.
inline bool isClassId(const QString &id)
{
    if (id.size() != 32)
        return false;
    for (const QChar character : id) {
        if (!((character >= QLatin1Char('0') && character <= QLatin1Char('9'))
              || (character >= QLatin1Char('A') && character <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

// `ids` holds the ids of the classes already read and gains this one, so the caller must pass the
// same set for a whole report.
inline QString classFault(const QJsonValue &element, QSet<QString> &ids)
{
    if (!element.isObject())
        return QStringLiteral("class not an object");
    const QJsonObject object = element.toObject();
    const QString id = object.value(QLatin1String("id")).toString().toUpper();
    if (!object.value(QLatin1String("id")).isString() || !isClassId(id) || ids.contains(id))
        return QStringLiteral("class id");
    // Recorded before the category is looked at, so a class that is passed over below still makes
    // a later class with its id a repeat.
    ids.insert(id);
    if (!isBoundedText(object, "name", 256, true) || !isBoundedText(object, "vendor", 256, false)
        || !isBoundedText(object, "version", 128, false) || !isBoundedText(object, "category", 128, false))
        return QStringLiteral("class texts");
    if (object.value(QLatin1String("format")) != QLatin1String("VST3")
        || object.value(QLatin1String("architecture")) != QLatin1String("x64")
        || !object.value(QLatin1String("usable")).isBool())
        return QStringLiteral("format, architecture or usable");
    // A class that is not an audio effect is passed over, not judged.
    if (!zolv::plugins::isAudioEffectCategory(zolv::plugins::kAudioModuleClassCategory,
                                              object.value(QLatin1String("category")).toString().toUtf8()))
        return {};
    // An unusable class needs a non-blank error and is judged no further: buses, parameters or
    // float32 that it still carries are not examined.
    if (!object.value(QLatin1String("usable")).toBool())
        return isBoundedText(object, "error", 32768, true) ? QString() : QStringLiteral("unusable class error");
    if (const QString fault = busListFault(object.value(QLatin1String("inputs"))); !fault.isEmpty())
        return fault;
    if (const QString fault = busListFault(object.value(QLatin1String("outputs"))); !fault.isEmpty())
        return fault;
    if (const QString fault = parameterListFault(object.value(QLatin1String("parameters"))); !fault.isEmpty())
        return fault;
    // A usable class must have float32 true, whereas float64 may be either value as long as it is
    // a boolean.
    if (object.value(QLatin1String("float32")) != QJsonValue(true) || !object.value(QLatin1String("float64")).isBool()
        || !object.value(QLatin1String("nativeEditor")).isBool()
        || !isWholeNumberUpTo(object.value(QLatin1String("latencyFrames")), 4294967295.0)
        || !isWholeNumberUpTo(object.value(QLatin1String("tailFrames")), 4294967295.0))
        return QStringLiteral("usable class members");
    return {};
}

inline QString reportFault(const QJsonObject &report)
{
    if (report.value(QLatin1String("protocol")) != QJsonValue(1) || !report.value(QLatin1String("ok")).isBool())
        return QStringLiteral("protocol or ok");
    // A failed report needs a non-blank reason. Its error may be absent or empty, but if present
    // it must be text within the limit. Its classes are not read.
    if (!report.value(QLatin1String("ok")).toBool()) {
        if (!isBoundedText(report, "reason", 128, true))
            return QStringLiteral("failure reason");
        if (report.contains(QLatin1String("error")) && !isBoundedText(report, "error", 32768, false))
            return QStringLiteral("failure error");
        return {};
    }
    const QJsonValue classes = report.value(QLatin1String("classes"));
    // An empty list passes; 512 classes are the most that do.
    if (!classes.isArray() || classes.toArray().size() > 512)
        return QStringLiteral("classes");
    QSet<QString> ids;
    for (const QJsonValue &element : classes.toArray()) {
        if (const QString fault = classFault(element, ids); !fault.isEmpty())
            return fault;
    }
    return {};
}

} // namespace fixture::scan_reading
