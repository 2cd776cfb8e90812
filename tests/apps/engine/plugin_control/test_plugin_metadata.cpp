/*
 * Runs parsePluginMetadata over a table of replies and checks four results for each: the return
 * value, the error text, whether the caller's metadata object changed, and what it then holds.
 * replyOfSize builds the replies whose length matters, and a separate test pins those lengths so
 * that the limit rows can be relied on.
 */
#include "apps/engine/plugin_control/jobs/plugin_metadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_plugin_metadata {

using zolv::engine::kMaxPluginMetadataBytes;
using zolv::engine::parsePluginMetadata;

const QString kTooLarge = QStringLiteral("插件元数据超出宿主缓存上限，未应用该快照");
const QString kMalformed = QStringLiteral("插件元数据格式无效，请重新读取插件状态");

// A valid info reply of exactly `size` bytes: one writable parameter, padded with an editor note.
QByteArray replyOfSize(qsizetype size)
{
    const QJsonObject parameter{{"id", 7}, {"readOnly", false}, {"valueValid", true}, {"value", 0.5},
                                {"valueSource", "controller"}, {"pending", false}};
    QJsonObject reply{{"parameterRevision", "3"}, {"parameters", QJsonArray{parameter}}, {"editorOpen", false},
                      {"note", ""}};
    // Measures the reply with an empty note, then fills the note. Each 'x' is one unescaped byte
    // in compact JSON, so a bare reply of 150 bytes and a size of 400 would take 250 of them. The
    // size must be at least the bare length.
    const qsizetype bare = QJsonDocument(reply).toJson(QJsonDocument::Compact).size();
    reply.insert("note", QString(size - bare, QLatin1Char('x')));
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// The worker's info reply: its size limit, its form, and the parameter snapshot it carries.
class PluginMetadataTest : public QObject
{
    Q_OBJECT

private slots:
    void infoReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QJsonValue>("selection");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("replaced");

        // An undefined value stands for a call that selects no parameter.
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("2 MiB exactly") << replyOfSize(kMaxPluginMetadataBytes) << none << true << "" << true;
        QTest::newRow("one byte more") << replyOfSize(kMaxPluginMetadataBytes + 1) << none << false << kTooLarge << false;
        QTest::newRow("small, parameter selected") << replyOfSize(400) << QJsonValue(7) << true << "" << true;
        // The reply holds only parameter 7, so selecting 8 fails, yet the metadata is still
        // replaced: a false return doesn't imply an untouched object.
        QTest::newRow("selected parameter missing")
            << replyOfSize(400) << QJsonValue(8) << false << "所选插件参数不存在或为只读，未应用更改" << true;
        QTest::newRow("not JSON") << QByteArray("{\"parameters\":") << none << false << kMalformed << false;
        QTest::newRow("an array") << QByteArray("[1,2]") << none << false << kMalformed << false;
        QTest::newRow("no snapshot") << QByteArray("{\"editorOpen\":true}") << none << false
                                     << "插件参数快照或版本无效，请重新读取插件状态" << true;
    }
    void infoReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QJsonValue, selection);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(bool, replaced);
        // This key occurs in no reply of the table, so a replaced object differs from it and a
        // leftover entry would show up.
        const QJsonObject before{{"editorGeneration", "1"}};
        QJsonObject metadata = before;
        QString reported;
        QCOMPARE(parsePluginMetadata(reply, metadata, reported, selection), ok);
        QCOMPARE(reported, error);
        QCOMPARE(metadata != before, replaced);
        if (replaced)
            QCOMPARE(metadata, QJsonDocument::fromJson(reply).object());
    }

    void replySizesAreExact()
    {
        // 2 * 1024 * 1024 = 2097152.
        QCOMPARE(replyOfSize(kMaxPluginMetadataBytes).size(), qsizetype(2097152));
        QCOMPARE(replyOfSize(kMaxPluginMetadataBytes + 1).size(), qsizetype(2097153));
    }
};

} // namespace test_plugin_metadata

QTEST_MAIN(test_plugin_metadata::PluginMetadataTest)
#include "test_plugin_metadata.moc"
