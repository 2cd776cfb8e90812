// The store task on its own: the keys it writes, the one-time backup of a scene's schema-4 form, the
// failure it reports when the settings cannot be synced, and its place in the settings writer's
// order behind a job that holds the writer.

#include "apps/engine/state_save/plugin_scene_store.h"
#include "apps/engine/seams/settings_store.h"
#include "fixtures/isolated_settings.h"

#include <QDir>
#include <QSemaphore>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace test_plugin_scene_store {

using namespace zolv::engine;

namespace {

// Upper bound of a single wait, not a delay: a wait ends as soon as its condition holds, so only a
// failing run takes this long.
constexpr int kWaitMs = 20000;
// How long a store held behind the writer is watched: it must not finish meanwhile.
constexpr int kHeldLookMs = 300;

// The caller owns the returned object. The file is found by organization and application name, so
// isolate() has to run first in a test.
QSettings *openStore()
{
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
}

} // namespace

class TestPluginSceneStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_directory;

    // Each call moves the settings to a new empty directory, so no data row sees the keys of the
    // one before. The member keeps that directory on disk until the next call.
    void isolate()
    {
        m_directory = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_directory->path());
    }

private slots:
    // An invalid QVariant stands for a key that is absent. With scene "old" and backup "older",
    // the backup must still read "older" afterwards.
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
            // Leaving this block destroys the QSettings, which writes the seeded keys to the file
            // before the store task opens it.
            std::unique_ptr<QSettings> settings(openStore());
            if (earlierScene.isValid())
                settings->setValue(panelSceneKey("chat"), earlierScene);
            if (earlierBackup.isValid())
                settings->setValue(sceneMigrationBackupKey("chat"), earlierBackup);
        }
        PluginSceneStore record;
        // The new text goes to the key that held "old", so the first row passes only if the backup
        // is taken before that key is overwritten.
        const SceneStoreValues values{{panelSceneKey("chat"), "{\"schema\":4}"}, {activeSceneKey(), "chat"},
                                      {sceneDocumentKey("chat"), "{}"}, {sceneSelectionsKey("chat"), "{}"}};
        {
            SettingsStore store;
            storePluginScene(record, values, "chat", *store.writer());
        }
        QVERIFY(record.isFinished());
        QVERIFY(record.ok);
        QCOMPARE(record.error, QString());

        std::unique_ptr<QSettings> settings(openStore());
        // A missing key reads as an invalid QVariant, which is what the row without an earlier
        // scene expects.
        QCOMPARE(settings->value(sceneMigrationBackupKey("chat")), backup);
        for (const auto &[key, value] : values)
            QCOMPARE(settings->value(key), value);
        // The key is spelled out here because the loop above would accept whatever name
        // activeSceneKey() returns.
        QCOMPARE(settings->value("panelScenes/active").toString(), QStringLiteral("chat"));
    }

    void waitsItsTurnOnTheSettingsWriter()
    {
        isolate();
        SettingsStore store;
        QSemaphore entered, release;
        store.writer()->post([&](std::unique_ptr<QSettings> &) {
            entered.release();
            release.tryAcquire(1, kWaitMs);
        });
        QVERIFY(entered.tryAcquire(1, kWaitMs));
        auto record = std::make_shared<PluginSceneStore>();
        QSemaphore started;
        // The callback shows that the task is running, so the quiet time below measures the wait
        // for the writer and not a slow thread start.
        launchPluginSceneStore(record, {{activeSceneKey(), "chat"}}, "chat", store.writer(), [&] { started.release(); });
        QVERIFY(started.tryAcquire(1, kWaitMs));
        QTest::qWait(kHeldLookMs);
        // Sampled before the release but checked after it: a failing QVERIFY leaves the function,
        // and the posted job uses its local semaphores.
        const bool finishedWhileHeld = record->isFinished();
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(record->isFinished(), kWaitMs);
        QVERIFY(!finishedWhileHeld);
        QVERIFY(record->ok);
        std::unique_ptr<QSettings> settings(openStore());
        QCOMPARE(settings->value(activeSceneKey()).toString(), QStringLiteral("chat"));
    }

    // A file that cannot be written: the sync reports it, finished is still set.
    void syncFailureIsReported()
    {
        isolate();
        // A directory takes the place of the settings file, so the file cannot be opened for
        // writing whatever the user's permissions are.
        QVERIFY(QDir().mkpath(m_directory->filePath("user/Zolv/Engine.ini")));
        PluginSceneStore record;
        SettingsStore store;
        storePluginScene(record, {{activeSceneKey(), "chat"}}, "chat", *store.writer());
        QVERIFY(record.isFinished());
        QVERIFY(!record.ok);
        QCOMPARE(record.error, QStringLiteral("场景保存失败，已捕获的状态保留在内存中"));
    }
};

} // namespace test_plugin_scene_store

QTEST_GUILESS_MAIN(test_plugin_scene_store::TestPluginSceneStore)
#include "test_plugin_scene_store.moc"
