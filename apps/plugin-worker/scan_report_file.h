#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

// Scan mode's report: the scan's object (or an exception report), with "protocol" 1, written whole
// or not at all.
namespace zolv::plugin {

inline constexpr int kScanExitWritten = 0;
inline constexpr int kScanExitBadArguments = 2;
inline constexpr int kScanExitTooLarge = 3;
inline constexpr int kScanExitNotWritten = 4;
inline constexpr qsizetype kScanReportLimit = 16777216;

// The scan's report; an exception escaping it becomes {"ok": false, "reason": "exception", "error"}.
QJsonObject scanReportOf(const std::function<QJsonObject()> &scan);
// Adds "protocol" 1, writes the compact text through an atomic save: 0 written, 3 over 16 MiB
// (nothing written), 4 not opened, written completely or committed (any earlier file kept).
int writeScanReport(QJsonObject report, const QString &path);

} // namespace zolv::plugin
