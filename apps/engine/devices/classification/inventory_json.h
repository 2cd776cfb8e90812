#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

// Readers shared by every rule over the device inventory ({"inputs", "outputs", ...}, one
// entry per endpoint). Inventory booleans are read either strictly or loosely, and the two
// readings must not be mixed up:
// - isJsonTrue / isJsonFalse: the key holds exactly that JSON boolean; a missing key, null or
//   another type is neither.
// - "set" (loose, missing counts as false) is the same as isJsonTrue, so rules that read a key
//   loosely use isJsonTrue and its negation.
// Pure functions; any thread.

namespace zolv::engine {

inline constexpr QLatin1StringView kInventoryInputs{"inputs"};
inline constexpr QLatin1StringView kInventoryOutputs{"outputs"};

inline bool isJsonTrue(const QJsonValue &value) { return value.isBool() && value.toBool(); }
inline bool isJsonFalse(const QJsonValue &value) { return value.isBool() && !value.toBool(); }

// A JSON number, finite, within [minimum, maximum] and equal to its floor. Strings, booleans,
// null and missing values are never numbers.
bool isIntegralNumberInRange(const QJsonValue &value, qint64 minimum, qint64 maximum);

// Whether the value is a JSON number equal to number (1 and 1.0 are the same number).
bool isJsonNumber(const QJsonValue &value, double number);

// The first entry of the list whose "id" equals id as a JSON value (a number never equals a
// string); an empty object when none.
QJsonObject findInventoryEntry(const QJsonObject &inventory, QLatin1StringView listKey,
                               const QString &id);

// How many entries of the array carry exactly this "id" value.
qsizetype countEntriesWithId(const QJsonArray &entries, const QJsonValue &id);

// Automatic choices never pick among equals: the only id, else the only default, else empty.
QString pickSingleOrDefault(const QStringList &ids, const QStringList &defaultIds);

// The entry's "id", "name" and "deviceRole" as text (a non-string reads as empty).
inline QString entryId(const QJsonObject &entry) { return entry.value(QLatin1StringView("id")).toString(); }
inline QString entryName(const QJsonObject &entry) { return entry.value(QLatin1StringView("name")).toString(); }

} // namespace zolv::engine
