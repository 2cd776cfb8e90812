#pragma once

// Reading a worker's scan result: a bounded file read, the member checks, and the reduction of the
// worker's object to the normalised scan record (audio-effect classes only).
#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <optional>

namespace zolv::engine {

// The largest record or result file read or written (16 MiB).
inline constexpr qint64 kScanRecordLimit = 16777216;

// {"ok": false, "reason", "error"}: the one shape of every scan failure.
QJsonObject scanFailure(const char *reason, const QString &error);
QJsonObject scanFailure(const QString &reason, const QString &error);
// ("protocol", "插件扫描结果无效").
QJsonObject invalidScanResult();

// The file's JSON object, or an empty object when it is not a regular file, holds more than 16 MiB,
// cannot be read whole, is not a JSON object, or the deadline or `cancel` (may be null) cut it
// short. `raw` (may be null) is emptied first and receives the bytes once read completely.
QJsonObject readJsonObjectFile(const QString &path, QDeadlineTimer deadline, const std::atomic<bool> *cancel,
                               std::optional<QByteArray> *raw = nullptr);
// The normalised record of a worker's result file; empty when unreadable, or cancelled or past the
// deadline by the time the record is built.
QJsonObject readScanResult(const QString &path, QDeadlineTimer deadline, const std::atomic<bool> *cancel);
// The worker's object reduced to a success record (audio-effect classes only, "disabled" and
// "quarantined" dropped), a worker failure without "classes", "no-effect-class",
// "no-usable-effect", or the invalid-result failure.
QJsonObject normalizeScanResult(const QJsonObject &result);

// Member checks, lengths in UTF-16 units; no string may hold U+0000.
bool isBoundedText(const QJsonObject &object, const QString &key, qsizetype maximum, bool required);
bool isWholeNumberUpTo(const QJsonValue &value, double bound);
bool isValidBusList(const QJsonValue &value);
bool isValidParameterList(const QJsonValue &value);

} // namespace zolv::engine
