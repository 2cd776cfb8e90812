#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>

class QTemporaryDir;

namespace zolv::engine::contracts {

// Whether the session document's `sources` array holds a source with id `id`.
bool documentHasSource(const QJsonObject &document, const QString &id);
// Whether `value` is a finite, integral number of at least 1 and at most 2^53-1, above `floor`
// (revision and counter checks).
bool isSafeIntegerAbove(const QJsonValue &value, double floor);
// Whether element `index` of `array` exists and equals `expected`.
bool jsonElementEquals(const QJsonArray &array, qsizetype index, const QJsonValue &expected);

// Background results: `read` until `present` holds for what it gave, sleeping 1 ms between reads,
// for at most 5000 ms on a monotonic clock; the last read either way.
QJsonObject pollUntil(const std::function<QJsonObject()> &read, const std::function<bool(const QJsonObject &)> &present);
// Event-loop waits: dispatch events for at most 5 ms, sleep 1 ms, until `done` holds or
// `limitMs` passed; whether it held.
bool dispatchUntil(const std::function<bool()> &done, int limitMs);

// A new directory "<name>-XXXXXX" inside "tmp" below the installed isolated storage root, or inside
// the system's temporary directory when no root is installed; null when it cannot be made.
std::unique_ptr<QTemporaryDir> makeContractTempDir(const QString &name);

// A new local socket name: `prefix` followed by a new UUID as 32 lower-case hexadecimal digits.
QString uniqueSocketName(const QString &prefix);

} // namespace zolv::engine::contracts
