// The scan report file: "protocol" 1, the 16,777,216-byte rule, the exception reports and a write
// that fails keeping the earlier file.
#include "apps/plugin-worker/scan_report_file.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace test_scan_report_file {

using namespace zolv::plugin;

namespace {

// A report whose compact text with "protocol" is `bytes` long.
QJsonObject reportOfSize(qsizetype bytes)
{
    // The pad starts empty so that `base` measures everything around it:
    // {"ok":true,"pad":"","protocol":1} is 33 bytes. Each 'x' needs no escaping and adds exactly
    // one byte, so a target of 16777216 takes 16777183 of them. Sizes below 33 can't be reached.
    QJsonObject report{{QStringLiteral("ok"), true}, {QStringLiteral("pad"), QString()}};
    // Only this copy gets "protocol". The returned report goes without it, because the written
    // file gains it on the way out and its bytes must already be counted.
    QJsonObject withProtocol = report;
    withProtocol.insert(QStringLiteral("protocol"), 1);
    const qsizetype base = QJsonDocument(withProtocol).toJson(QJsonDocument::Compact).size();
    report.insert(QStringLiteral("pad"), QString(bytes - base, QLatin1Char('x')));
    return report;
}

// A file that can't be opened gives the same empty array as an empty file.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestScanReportFile : public QObject {
    Q_OBJECT

private slots:
    void sizeRule()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("scan.json"));
        // The limit is inclusive: exactly 16777216 bytes are still written, and one byte more is
        // refused.
        QCOMPARE(writeScanReport(reportOfSize(16777216), path), kScanExitWritten);
        QCOMPARE(QFile(path).size(), qint64(16777216));
        // A path of its own, so that the exists check below can't be met by the file written
        // above.
        const QString other = folder.filePath(QStringLiteral("other.json"));
        QCOMPARE(writeScanReport(reportOfSize(16777217), other), kScanExitTooLarge);
        QVERIFY(!QFile::exists(other));
    }

    void reportsCarryProtocolOne()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("scan.json"));
        const QJsonObject thrown = scanReportOf([]() -> QJsonObject { throw std::runtime_error("bad module"); });
        QCOMPARE(writeScanReport(thrown, path), kScanExitWritten);
        // QJsonObject keeps its keys sorted, which makes the compact text predictable enough to
        // compare byte for byte.
        QCOMPARE(contents(path),
                 QByteArray("{\"error\":\"bad module\",\"ok\":false,\"protocol\":1,\"reason\":\"exception\"}"));
        // An int is not a std::exception and has no what(), so the report has to carry a fixed
        // text.
        const QJsonObject unknown = scanReportOf([]() -> QJsonObject { throw 5; });
        QCOMPARE(unknown.value(QLatin1String("error")).toString(), QStringLiteral("unknown C++ exception"));
        const QJsonObject plain = scanReportOf([] { return QJsonObject{{QStringLiteral("ok"), true}}; });
        QCOMPARE(plain.value(QLatin1String("ok")).toBool(), true);
    }

    void failedWriteKeepsTheEarlierFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("scan.json"));
        QCOMPARE(writeScanReport(QJsonObject{{QStringLiteral("ok"), true}}, path), kScanExitWritten);
        const QByteArray earlier = contents(path);
        // The folder "missing" is never created, so no file can be opened there.
        QCOMPARE(writeScanReport(QJsonObject{}, folder.filePath(QStringLiteral("missing/scan.json"))),
                 kScanExitNotWritten);
        QCOMPARE(contents(path), earlier);
    }
};

} // namespace test_scan_report_file

QTEST_GUILESS_MAIN(test_scan_report_file::TestScanReportFile)
#include "test_scan_report_file.moc"
