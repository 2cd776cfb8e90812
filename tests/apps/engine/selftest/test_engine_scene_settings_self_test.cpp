// The engine program's --scene-settings-self-test in a fresh isolated root: the verdict after the
// ISOLATION line, exit 0, and the store as empty afterwards as the root began.

#include "engine_self_test_run.h"

#include <QTest>

namespace test_engine_scene_settings_self_test {

class TestEngineSceneSettingsSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void passesAndLeavesTheStoreAsItFoundIt()
    {
        const fixture::SelfTestRun run = fixture::runEngineSelfTest(QStringLiteral("--scene-settings-self-test"), true);
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QByteArray> lines = run.out.split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(0).startsWith("ISOLATION {"));
        QCOMPARE(lines.at(1), QByteArray("Scene settings self-test passed"));
        QCOMPARE(lines.at(2), QByteArray());
        QVERIFY(!run.err.contains("contract failed"));
        QCOMPARE(run.storeKeys, QStringList());
    }

    void refusesWithoutTheTestRoot()
    {
        const fixture::SelfTestRun run = fixture::runEngineSelfTest(QStringLiteral("--scene-settings-self-test"), false);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith("ISOLATION_ERROR "), run.err.constData());
        QCOMPARE(run.out, QByteArray());
    }
};

} // namespace test_engine_scene_settings_self_test

QTEST_GUILESS_MAIN(test_engine_scene_settings_self_test::TestEngineSceneSettingsSelfTest)
#include "test_engine_scene_settings_self_test.moc"
