// Which physical outputs the monitor mute takes, per output and per mute setting, and where each
// endpoint's guardian keeps its journal.

#include "apps/engine/system_route/monitor_mute_targets.h"
#include "inventory_outputs.h"

#include <QJsonObject>
#include <QTest>

namespace test_monitor_mute_targets {

using namespace zolv::engine;

using fixture::inventoryOutput;
using fixture::outputIdOf;

// Feeds hand-written inventory records to monitorMuteTargets and compares the native ids it
// returns with the lists fixed in the rows, then pins the folder that monitorMuteJournalDirectory
// builds for an endpoint. A slot ending in _data fills the table that Qt Test reads before it
// calls the slot of the same base name once per row. The tests share no state.
class TestMonitorMuteTargets : public QObject
{
    Q_OBJECT

private slots:
    void targets_data()
    {
        // Rows must stream their values in this column order. The excluded column holds an encoded
        // id, while expected holds native ids.
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<bool>("outputMuted");
        QTest::addColumn<bool>("previewMuted");
        QTest::addColumn<QString>("excluded");
        QTest::addColumn<QStringList>("expected");
        const QJsonArray three{inventoryOutput("zeta"), inventoryOutput("Alpha"), inventoryOutput("beta")};

        QTest::newRow("both mutes off") << three << false << false << QString() << QStringList();
        QTest::newRow("outputs muted: all, sorted case-sensitively")
            << three << true << false << QString() << QStringList{"Alpha", "beta", "zeta"};
        // The preview mute alone takes just the two outputs whose ids targets() passes as second
        // and third arguments, zeta and Alpha, so beta is left out.
        QTest::newRow("preview muted: the monitor output and the monitor binding's endpoint")
            << three << false << true << QString() << QStringList{"Alpha", "zeta"};
        QTest::newRow("both on: all") << three << true << true << QString() << QStringList{"Alpha", "beta", "zeta"};
        QTest::newRow("the spare output held by the takeover")
            << three << true << false << outputIdOf("beta") << QStringList{"Alpha", "zeta"};
        // A repeated id is dropped altogether rather than taken once: two Alpha records and one
        // beta leave only beta.
        QTest::newRow("an id listed twice, neither copy")
            << QJsonArray{inventoryOutput("Alpha"), inventoryOutput("beta"), inventoryOutput("Alpha")} << true << false << QString()
            << QStringList{"beta"};
        // The id still encodes Alpha, QWxwaGE=, while the native id now reads alpha, which would
        // encode to YWxwaGE=; a difference in the case of one letter is enough to rule the record
        // out.
        QTest::newRow("an id that is not the Base64 of its native id")
            << QJsonArray{inventoryOutput("Alpha", R"({"nativeId": "alpha"})"), inventoryOutput("beta")} << true << false << QString()
            << QStringList{"beta"};
        QTest::newRow("an id that is not Base64 at all")
            << QJsonArray{inventoryOutput("Alpha", R"({"id": "*"})"), inventoryOutput("beta")} << true << false << QString()
            << QStringList{"beta"};
        // AA== decodes to one zero byte and the native id is that same character, so the two agree
        // here and the zero byte alone is what rejects the record.
        QTest::newRow("an id of a zero byte")
            << QJsonArray{inventoryOutput("Alpha", R"({"id": "AA==", "nativeId": "\u0000"})"), inventoryOutput("beta")} << true << false
            << QString() << QStringList{"beta"};
        // One change per record, so a failing row names the property responsible; the unchanged
        // beta shows that a rejection stays with its own record.
        for (const char *change : {R"({"virtual": true})", R"({"softwareEnumerated": true})", R"({"routingBlocked": true})",
                                   R"({"recordingEndpointNativeId": "cable-recording"})",
                                   R"({"jackKnown": true, "jackConnected": false})"})
            QTest::addRow("never: %s", change) << QJsonArray{inventoryOutput("Alpha", QString::fromUtf8(change)), inventoryOutput("beta")}
                                               << true << false << QString() << QStringList{"beta"};
        QTest::newRow("an unknown jack reads plugged")
            << QJsonArray{inventoryOutput("Alpha", R"({"jackKnown": false, "jackConnected": false})")} << true << false
            << QString() << QStringList{"Alpha"};
        QTest::newRow("a non-ASCII native id") << QJsonArray{inventoryOutput(QStringLiteral("端点-β"))} << true << false
                                               << QString() << QStringList{QStringLiteral("端点-β")};
    }

    void targets()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(bool, outputMuted);
        QFETCH(bool, previewMuted);
        QFETCH(QString, excluded);
        QFETCH(QStringList, expected);
        QCOMPARE(monitorMuteTargets(outputs, outputIdOf("zeta"), outputIdOf("Alpha"), outputMuted, previewMuted, excluded), expected);
    }

    // The same endpoint always maps to the same folder; digests written out from an independent tool.
    void journalDirectories_data()
    {
        QTest::addColumn<QString>("nativeId");
        QTest::addColumn<QString>("digest");
        QTest::newRow("endpoint id") << QStringLiteral("{0.0.0.00000000}.{speakers}")
                                     << QStringLiteral("d52415c706c8fb21249b4ae73d53c4d1f53300f07db748e509a917ee02f3fd52");
        // An ASCII id has the same bytes in Latin-1 and UTF-8, so it takes this row to tell those
        // encodings apart.
        QTest::newRow("UTF-8 bytes") << QStringLiteral("端点-β")
                                     << QStringLiteral("ff6c276d301bf62062b3cd7cf9048e93735e116b3c0a61af39a5aa1ec4486ef9");
    }

    void journalDirectories()
    {
        QFETCH(QString, nativeId);
        QFETCH(QString, digest);
        QCOMPARE(monitorMuteJournalDirectory(QStringLiteral("/data/zolv"), nativeId),
                 QStringLiteral("/data/zolv/windows-monitor-mute-v1/") + digest);
    }
};

} // namespace test_monitor_mute_targets

QTEST_GUILESS_MAIN(test_monitor_mute_targets::TestMonitorMuteTargets)
#include "test_monitor_mute_targets.moc"
