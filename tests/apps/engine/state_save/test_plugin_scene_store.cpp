// The store task on its own: the keys it writes, the one-time backup of a scene's schema-4 form and
// the failure it reports when the settings cannot be synced.

#include "apps/engine/state_save/plugin_scene_store.h"
#include "fixtures/isolated_settings.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace test_plugin_scene_store {

using namespace zolv::engine;

namespace {

const SettingsLocation kLocation{QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine")};

QSettings *openStore()
{
    return new QSettings(kLocation.format, kLocation.scope, kLocation.organization, kLocation.application);
}

} // namespace

class TestPluginSceneStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_directory;

    void isolate()
    {
        m_directory = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_directory->path());
    }

private slots:
    void backupOfTheSchema4Form_data()
    {
        QTest::addColumn<QVariant>("earlierScene");
        QTest::addColumn<QVariant>("earlierBackup");
        QTest::addColumn<QVariant>("backup");
        QTest::newRow("first store keeps it") << QVariant("old") << QVariant() << QVariant("old");
        QTest::newRow("later store leaves it") << QVariant("old") << QVariant("older") << QVariant("older");
        QTest::newRow("no earlier scene") << QVariant() << QVariant() << QVariant();
    }

    void backupOfTheSchema4Form()
    {
        QFETCH(QVariant, earlierScene);
        QFETCH(QVariant, earlierBackup);
        QFETCH(QVariant, backup);
        isolate();
        {
            std::unique_ptr<QSettings> settings(openStore());
            if (earlierScene.isValid())
                settings->setValue(panelSceneKey("chat"), earlierScene);
            if (earlierBackup.isValid())
                settings->setValue(sceneMigrationBackupKey("chat"), earlierBackup);
        }
        PluginSceneStore record;
        const SceneStoreValues values{{panelSceneKey("chat"), "{\"schema\":4}"}, {activeSceneKey(), "chat"},
                                      {sceneDocumentKey("chat"), "{}"}, {sceneSelectionsKey("chat"), "{}"}};
        storePluginScene(record, values, "chat", kLocation);
        QVERIFY(record.isFinished());
        QVERIFY(record.ok);
        QCOMPARE(record.error, QString());

        std::unique_ptr<QSettings> settings(openStore());
        QCOMPARE(settings->value(sceneMigrationBackupKey("chat")), backup);
        for (const auto &[key, value] : values)
            QCOMPARE(settings->value(key), value);
        QCOMPARE(settings->value("panelScenes/active").toString(), QStringLiteral("chat"));
    }

    // A file that cannot be written: the sync reports it, finished is still set.
    void syncFailureIsReported()
    {
        isolate();
        QVERIFY(QDir().mkpath(m_directory->filePath("user/Zolv/Engine.ini")));
        PluginSceneStore record;
        storePluginScene(record, {{activeSceneKey(), "chat"}}, "chat", kLocation);
        QVERIFY(record.isFinished());
        QVERIFY(!record.ok);
        QCOMPARE(record.error, QStringLiteral("场景保存失败，已捕获的状态保留在内存中"));
    }
};

} // namespace test_plugin_scene_store

QTEST_GUILESS_MAIN(test_plugin_scene_store::TestPluginSceneStore)
#include "test_plugin_scene_store.moc"
