// The state-save operations over the real control socket of the engine program in isolated test
// storage: with no hosted plug-in they answer at once, and the exit stores the scene before it
// ends the program within its bounded exit.

#include "fixtures/engine_program_world.h"

#include <QSettings>
#include <QTest>

namespace test_state_save_engine {

namespace {

// ZOLV_ENGINE_PATH has to expand to a string literal, because QStringLiteral builds its data at
// compile time.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

} // namespace

class TestStateSaveEngine : public QObject
{
    Q_OBJECT

private slots:
    // One launch carries the whole sequence: two state operations, the shutdown, then a look at
    // the settings file the engine leaves behind.
    void operationsAnswerAtOnceAndTheExitStoresTheScene()
    {
        fixture::EngineProgramWorld world;
        QVERIFY(world.describe({QStringLiteral("speakers")}, 440.0, 0.1));
        ControlTestClient client;
        QByteArray why;
        QVERIFY2(world.launch(kEnginePath, client, &why), why.constData());

        const QJsonObject workspace = client.request(1, QStringLiteral("sessionCapture"));
        // A reply without this key is how the test tells that nothing was left waiting on a
        // plug-in; the revision is already in the same reply.
        QVERIFY(!workspace.contains(QStringLiteral("pendingPluginCapture")));
        QVERIFY(workspace.value(QStringLiteral("committedRevision")).isDouble());
        const QJsonObject save = client.request(2, QStringLiteral("sceneSave"));
        // Only the presence of a verdict counts here, whichever value it has.
        QVERIFY(save.contains(QStringLiteral("ok")));
        QVERIFY(!save.contains(QStringLiteral("pendingPluginCapture")));

        const QJsonObject exit = client.request(3, QStringLiteral("shutdown"));
        QCOMPARE(exit.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(exit.value(QStringLiteral("accepted")), QJsonValue(true));
        QCOMPARE(exit.value(QStringLiteral("stateSaved")), QJsonValue(true));
        QVERIFY(exit.value(QStringLiteral("committedRevision")).isDouble());
        // The state is checked first because waitForFinished returns false for a process that has
        // already ended.
        QVERIFY(world.engine().state() == QProcess::NotRunning || world.engine().waitForFinished(10000));
        QCOMPARE(world.engine().exitStatus(), QProcess::NormalExit);
        QCOMPARE(world.engine().exitCode(), 0);

        // Read only after the process has ended, so the file holds what the exit stored.
        QSettings stored(world.settingsFile(), QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("panelScenes/active")).toString(), QStringLiteral("workspace"));
        const QJsonObject scene = QJsonDocument::fromJson(stored.value(QStringLiteral("panelScenes/v4/workspace")).toByteArray()).object();
        QCOMPARE(scene.value(QStringLiteral("schema")), QJsonValue(4));
        // The scene is expected under the v4 and the v5 key alike.
        QVERIFY(stored.contains(QStringLiteral("panelScenes/v5/workspace")));
    }
};

} // namespace test_state_save_engine

QTEST_GUILESS_MAIN(test_state_save_engine::TestStateSaveEngine)
#include "test_state_save_engine.moc"
