// The application source operations over the capture map and a narrow double of the Runtime: the
// refusal table with its texts (no refusal stores or saves anything), an attach that starts the
// capture and stores its identity, an offline selection of an installed program, and a detach that
// retires the capture and forgets the selection.

#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/application_source_commands.h"
#include "core/audio/engine/external/external_music.h"
#include "tests/apps/engine/external_sources/application_capture_world.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_application_source_commands {

using namespace zolv::engine;
using namespace zolv::engine::testing;

} // namespace test_application_source_commands

Q_DECLARE_METATYPE(QJsonObject)

namespace test_application_source_commands {

class TestApplicationSourceCommands : public QObject
{
    Q_OBJECT

private slots:
    void refuses_data();
    void refuses();
    void attachesAndDetaches();
    void selectsAnInstalledProgram_data();
    void selectsAnInstalledProgram();
};

void TestApplicationSourceCommands::refuses_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("text");
    const QString builtIn = QStringLiteral("请选择独立应用音源");
    const QString badPid = QStringLiteral("应用音源需要 sourceId 和有效当前 pid");
    for (const char *id : {"source-mic", "source-music", "source-system", "source-effects", ""})
        QTest::addRow("attach %s", id) << "sourceAttach" << QJsonObject{{"sourceId", id}, {"pid", 100}} << builtIn;
    QTest::newRow("select built-in") << "sourceSelect" << QJsonObject{{"sourceId", "source-music"}, {"pid", 1234}} << builtIn;
    for (const double pid : {0.0, 3.0, 4.5, 4294967296.0})
        QTest::addRow("attach pid %g", pid) << "sourceAttach" << QJsonObject{{"sourceId", kSource}, {"pid", pid}} << badPid;
    QTest::newRow("attach pid text") << "sourceAttach" << QJsonObject{{"sourceId", kSource}, {"pid", "100"}} << badPid;
    QTest::newRow("attach extra key") << "sourceAttach"
                                      << QJsonObject{{"sourceId", kSource}, {"pid", 100}, {"x", 1}} << badPid;
    QTest::newRow("select other program") << "sourceSelect" << QJsonObject{{"sourceId", kSource}, {"pid", 200}}
                                          << "应用身份与当前进程不符；未保存选择";
    QTest::newRow("select offline, not installed") << "sourceSelect" << QJsonObject{{"sourceId", kSource}, {"pid", 0}}
                                                   << "离线应用需要已安装的本地可执行文件身份";
    QTest::newRow("detach extra key") << "sourceDetach" << QJsonObject{{"sourceId", kSource}, {"pid", 100}}
                                      << "解除输入参数无效";
    QTest::newRow("attach in no channel") << "sourceAttach" << QJsonObject{{"sourceId", "source-elsewhere"}, {"pid", 100}}
                                          << "此应用尚未加入输入通道；请先添加到卡片，未接管原声播放";
}

void TestApplicationSourceCommands::refuses()
{
    QFETCH(QString, op);
    QFETCH(QJsonObject, args);
    QFETCH(QString, text);
    CaptureWorld world;
    const QJsonObject before = world.host.selections;
    const QJsonObject reply = applicationSourceCommand(op, args, world.captures, world.host);
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", text}}));
    QCOMPARE(world.host.selections, before);
    QVERIFY(world.host.saved.isEmpty());
    QVERIFY(world.captures.captures().empty());
}

void TestApplicationSourceCommands::attachesAndDetaches()
{
    CaptureWorld world;
    world.host.selections = {};
    QJsonObject reply = applicationSourceCommand("sourceAttach", {{"sourceId", kSource}, {"pid", 100}}, world.captures,
                                                 world.host);
    QCOMPARE(reply, (QJsonObject{{"ok", true}, {"error", ""}}));
    QCOMPARE(world.host.selections.value(kSource).toString(), kPlayer);
    QCOMPARE(world.host.saved.size(), 1);
    QVERIFY(world.captures.capture(kSource));
    passUntilSettled(world);
    QCOMPARE(world.host.attachedSources.size(), std::size_t(1));

    world.captures.refusedIdentities().insert(kPlayer);
    world.captures.messages().insert(kSource, "old");
    reply = applicationSourceCommand("sourceDetach", {{"sourceId", kSource}}, world.captures, world.host);
    QCOMPARE(reply, (QJsonObject{{"ok", true}, {"error", ""}}));
    QVERIFY(world.host.attachedSources.empty());
    QVERIFY(world.captures.captures().empty());
    QVERIFY(!world.host.selections.contains(kSource));
    QVERIFY(world.captures.refusedIdentities().isEmpty());
    QVERIFY(world.captures.messages().isEmpty());
    QCOMPARE(world.host.saved.size(), 2);

    // A detach the engine refuses latches the fault and keeps the selection.
    QVERIFY(applicationSourceCommand("sourceAttach", {{"sourceId", kSource}, {"pid", 100}}, world.captures, world.host)
                .value("ok").toBool());
    passUntilSettled(world);
    world.host.attachRefusal = QStringLiteral("引擎未确认");
    reply = applicationSourceCommand("sourceDetach", {{"sourceId", kSource}}, world.captures, world.host);
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", world.host.attachRefusal}}));
    QCOMPARE(world.host.faults, QStringList{world.host.attachRefusal});
    QVERIFY(world.host.selections.contains(kSource));
}

void TestApplicationSourceCommands::selectsAnInstalledProgram_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("installed program") << "Player.EXE" << true << true;
    QTest::newRow("not executable") << "notes.txt" << false << false;
    QTest::newRow("a folder") << "" << true << false;
}

void TestApplicationSourceCommands::selectsAnInstalledProgram()
{
    QFETCH(QString, name);
    QFETCH(bool, executable);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString identity = dir.path();
    if (!name.isEmpty()) {
        identity = dir.filePath(name);
        QFile file(identity);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        if (executable)
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }
    CaptureWorld world;
    world.host.selections = {};
    world.captures.refusedIdentities().insert(identity);
    QJsonArray sources = world.host.document.value("sources").toArray();
    QJsonObject source = sources[0].toObject();
    source.insert("identity", identity);
    sources[0] = source;
    world.host.document.insert("sources", sources);

    const QJsonObject reply = applicationSourceCommand("sourceSelect", {{"sourceId", kSource}, {"pid", 0}},
                                                       world.captures, world.host);
    if (!accepted) {
        QCOMPARE(reply.value("error").toString(), QStringLiteral("离线应用需要已安装的本地可执行文件身份"));
        QVERIFY(world.host.saved.isEmpty());
        return;
    }
    QCOMPARE(reply, (QJsonObject{{"ok", true}, {"selected", true}, {"online", false}, {"identity", identity}}));
    QCOMPARE(world.host.selections.value(kSource).toString(), identity);
    QVERIFY(world.captures.refusedIdentities().isEmpty());
    QCOMPARE(world.host.saved.size(), 1);
    QCOMPARE(world.host.forcedPushes, 1);
}

} // namespace test_application_source_commands

QTEST_GUILESS_MAIN(test_application_source_commands::TestApplicationSourceCommands)
#include "test_application_source_commands.moc"
