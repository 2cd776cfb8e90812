#include "apps/plugin-worker/scan_report_file.h"

#include <QJsonDocument>
#include <QSaveFile>

#include <exception>

namespace zolv::plugin {

QJsonObject scanReportOf(const std::function<QJsonObject()> &scan)
{
    QString error;
    try {
        return scan();
    } catch (const std::exception &exception) {
        error = QString::fromUtf8(exception.what());
    } catch (...) {
        error = QStringLiteral("unknown C++ exception");
    }
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("reason"), QStringLiteral("exception")},
                       {QStringLiteral("error"), error}};
}

int writeScanReport(QJsonObject report, const QString &path)
{
    report.insert(QStringLiteral("protocol"), 1);
    const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Compact);
    if (text.size() > kScanReportLimit)
        return kScanExitTooLarge;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return kScanExitNotWritten;
    // The write lands in the file's buffer; only the flush meets a full disk or the file size
    // limit, and commit would rename a short file without saying so.
    if (file.write(text) != text.size() || !file.flush()) {
        file.cancelWriting();
        return kScanExitNotWritten;
    }
    return file.commit() ? kScanExitWritten : kScanExitNotWritten;
}

} // namespace zolv::plugin
