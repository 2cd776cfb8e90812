// The settings-backed scene store's save of the application selections, and what a store that fails
// to sync leaves behind.

#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/scenes/settings_scene_store.h"
#include "fixtures/engine_seam_fakes.h" // after the Runtime, whose declarations it uses
#include "fixtures/isolated_settings.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_settings_scene_store {

using namespace zolv::engine;

namespace {


// Parsing both sides lets the tests compare JSON by content, so key order and whitespace in the
// stored text don't matter. Text that isn't JSON yields an empty object rather than an error, so a
// seed such as "oldest" has to be compared as a plain string.
QJsonValue parsed(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// A store over its own INI file and the Runtime state a routing save reads.
struct StoreFixture
{
    // Declared first and so destroyed last: the settings and the store are gone before the
    // directory and its files are removed.
    QTemporaryDir directory;
    std::unique_ptr<fixture::FakeSettingsStore> settings;
    zolv::session::MixSettings mix;
    QJsonObject document;
    QString sceneName = QStringLiteral("workspace");
    QJsonObject selections{{QStringLiteral("app-1"), QStringLiteral("/usr/bin/player")}};
    AudioRoutingState routing;
    QString previewMix = QStringLiteral("mix-stream");
    bool sessionCommitted = true;
    bool sceneStoreRunning = false;
    QStringList routingSaves;
    SettingsSceneStore store;

    // Builds a state in which a save is accepted and goes through the routing save; each test then
    // changes only the members its case is about.
    StoreFixture()
    {
        // The settings location must point into the temporary directory before the settings object
        // is created, which is why that object is a pointer filled in here and not a plain member.
        fixture::isolateSettingsIn(directory.path());
        settings = std::make_unique<fixture::FakeSettingsStore>();
        routing.routingInitialized = true;
        routing.savedInputBindings = parsed(QStringLiteral(R"([{"sourceId":"src-mic","endpointId":"usb-mic","left":0}])")).toArray();
        routing.savedOutputBindings = parsed(QStringLiteral(R"([{"id":"binding-main","mixId":"mix-main","endpointId":"speakers"}])")).toArray();
        routing.savedPreviewOutput = parsed(QStringLiteral(R"({"endpointId":"headset","left":0,"right":1})")).toObject();
        routing.audioMode = QStringLiteral("exclusive-low-latency");
        routing.automaticMonitorEndpoint = QStringLiteral("headset");
        // The state holds pointers into this fixture, so what a test changes after construction,
        // such as the mix gain or the document, is what the next save reads. The fixture must stay
        // at its address for the same reason, as the lambdas below capture it too.
        SceneState state{settings.get(), &mix, &document, &sceneName, &selections, &routing.savedOutputBindings,
                         &routing.savedPreviewOutput, &routing, &previewMix, &sessionCommitted};
        state.sceneStoreRunning = [this] { return sceneStoreRunning; };
        // The routing save: the scene's keys and a routing key in one guarded write.
        state.persistRoutingSettings = [this](const QString &scene, const SettingsBatch &sceneValues, QString &error) {
            // Recorded before the write is tried, so a routing save that fails is counted as well.
            routingSaves.append(scene);
            // A copy, because the scene's values arrive const and the routing key has to join them
            // in the same batch: both are then kept or lost together.
            SettingsBatch values = sceneValues;
            values.insert(QStringLiteral("devices/bindingsV1"),
                          QString::fromUtf8(QJsonDocument(routing.savedOutputBindings).toJson(QJsonDocument::Compact)));
            return writeSettingsWithPendingMarker(*settings, values, false, error);
        };
        store.attach(state);
    }

    // What the file holds, read by a handle of its own.
    std::unique_ptr<QSettings> reopened() const
    {
        // Flushes what the store still holds so that the new handle can see it. This is a sync of
        // the test's own, so syncCount has to be checked before calling this.
        settings->sync();
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                           QStringLiteral("Engine"));
    }

    void seed(const QString &key, const QVariant &value)
    {
        settings->setValue(key, value);
        settings->sync();
        // The seed's own sync is taken off the count, so a test sees only the syncs of the save it
        // makes.
        settings->syncCount = 0;
    }
};

} // namespace

class TestSettingsSceneStore : public QObject
{
    Q_OBJECT

private slots:
    void applicationSelectionsSaved_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("store works") << false;
        QTest::newRow("store fails") << true;
    }

    void applicationSelectionsSaved()
    {
        QFETCH(bool, storeFails);
        StoreFixture fixture;
        if (storeFails)
            fixture.settings->injectedStatus = QSettings::AccessError;
        QString error;
        // The injected status decides the result: with AccessError the save returns false and
        // fills the error, otherwise it returns true and the error stays empty.
        QCOMPARE(fixture.store.saveApplicationSelections(error), !storeFails);
        QCOMPARE(error, storeFails ? QStringLiteral("应用选择保存失败，当前选择保留在内存中") : QString());
        // One sync in both rows: a failure is reported without a second try.
        QCOMPARE(fixture.settings->syncCount, 1);
        // The selections are expected here in the failing row too, since a reported failure
        // doesn't withdraw the value already set.
        const QString stored = fixture.reopened()->value(QStringLiteral("devices/applicationSelectionsV1")).toString();
        QCOMPARE(parsed(stored), parsed(QStringLiteral(R"({"app-1":"/usr/bin/player"})")));
    }

    void savesAreRefusedBeforeWriting_data()
    {
        QTest::addColumn<bool>("bindingsUsable");
        QTest::addColumn<bool>("storeRunning");
        QTest::addColumn<QString>("error");
        // The expected text equals the bindingError that the test sets, so the refusal passes the
        // binding's own reason on.
        QTest::newRow("bindings unusable") << false << false << QStringLiteral("保存的混合区无效，已保留原配置：x");
        QTest::newRow("plug-in scene store running") << true << true << QStringLiteral("场景保存尚未完成");
    }

    void savesAreRefusedBeforeWriting()
    {
        QFETCH(bool, bindingsUsable);
        QFETCH(bool, storeRunning);
        QFETCH(QString, error);
        StoreFixture fixture;
        fixture.routing.bindingsUsable = bindingsUsable;
        // Set in both rows; the second row, with usable bindings, shows that this text is then not
        // used.
        fixture.routing.bindingError = QStringLiteral("保存的混合区无效，已保留原配置：x");
        fixture.sceneStoreRunning = storeRunning;
        QString refusal;
        QVERIFY(!fixture.store.savePanelScenes(refusal));
        QCOMPARE(refusal, error);
        // No key at all, so neither a scene value nor a pending marker was written before the
        // refusal.
        QCOMPARE(fixture.settings->allKeys(), QStringList());
        QCOMPARE(fixture.settings->syncCount, 0);
        QVERIFY(fixture.routingSaves.isEmpty());
    }

    // Every save writes the scene's document, selections and panel; the backup of the panel scene is
    // taken at the first save that replaces one and never changes afterwards.
    void saveWritesTheSceneAndKeepsTheOldestBackup()
    {
        StoreFixture fixture;
        fixture.document = QJsonObject{{QStringLiteral("schema"), 5}};
        fixture.seed(QStringLiteral("panelScenes/v4/workspace"), QStringLiteral("oldest"));
        QString error;
        // The first save replaces "oldest" with a panel of gain 2, the second replaces that one
        // with gain 3. A backup taken at each save would end up holding the gain 2 panel instead
        // of "oldest".
        fixture.mix.monitor.voice.gain = 2.0f;
        QVERIFY2(fixture.store.savePanelScenes(error), qPrintable(error));
        fixture.mix.monitor.voice.gain = 3.0f;
        QVERIFY2(fixture.store.savePanelScenes(error), qPrintable(error));
        const auto stored = fixture.reopened();
        QCOMPARE(stored->value(QStringLiteral("panelScenes/migrationBackup/v4/workspace")).toString(), QStringLiteral("oldest"));
        const QJsonObject panel = parsed(stored->value(QStringLiteral("panelScenes/v4/workspace")).toString()).toObject();
        QCOMPARE(panel.value(QStringLiteral("monitor")).toObject().value(QStringLiteral("voice")).toObject().value(QStringLiteral("gain")),
                 QJsonValue(3.0));
        // Pins the number of entries in the saved monitor object, so an entry added or lost shows
        // here and this number has to change with it.
        QCOMPARE(panel.value(QStringLiteral("monitor")).toObject().size(), 22);
        QCOMPARE(parsed(stored->value(QStringLiteral("panelScenes/v5/workspace")).toString()), QJsonValue(fixture.document));
        QCOMPARE(parsed(stored->value(QStringLiteral("panelScenes/applicationSelectionsV1/workspace")).toString()),
                 QJsonValue(fixture.selections));
        QCOMPARE(stored->value(QStringLiteral("panelScenes/active")).toString(), QStringLiteral("workspace"));
        // With routing set up the routing save is what makes the keys durable.
        QCOMPARE(fixture.routingSaves, (QStringList{QStringLiteral("workspace"), QStringLiteral("workspace")}));
    }

    void saveWithoutACommittedDocumentWritesOnlyThePanel()
    {
        StoreFixture fixture;
        // An uncommitted session keeps the document and the selections out of the save, and
        // uninitialised routing makes the store sync by itself instead of calling the routing
        // save.
        fixture.sessionCommitted = false;
        fixture.routing.routingInitialized = false;
        fixture.seed(QStringLiteral("panelScenes/v4/workspace"), QStringLiteral("oldest"));
        QString error;
        QVERIFY2(fixture.store.savePanelScenes(error), qPrintable(error));
        QCOMPARE(fixture.settings->syncCount, 1);
        // The exact list also rules out a backup, although an older panel was seeded.
        QCOMPARE(fixture.reopened()->allKeys(), (QStringList{QStringLiteral("panelScenes/active"), QStringLiteral("panelScenes/v4/workspace")}));
        QVERIFY(fixture.routingSaves.isEmpty());
    }

    // A save whose guarded write fails at any of its syncs leaves the scene keys as they were, with the
    // routing keys, and the pending marker set for the next start to find.
    void aFailedRoutingSaveKeepsTheOldSceneKeys_data()
    {
        QTest::addColumn<int>("failingStage");
        QTest::newRow("marker set") << int(MarkerSetStage);
        QTest::newRow("values written") << int(ValuesWrittenStage);
        QTest::newRow("marker removed") << int(MarkerRemovedStage);
    }

    void aFailedRoutingSaveKeepsTheOldSceneKeys()
    {
        QFETCH(int, failingStage);
        StoreFixture fixture;
        fixture.document = QJsonObject{{QStringLiteral("schema"), 5}, {QStringLiteral("name"), QStringLiteral("new")}};
        // Each old value differs from what the save would write, for example "chat" against
        // "workspace" and "[]" against the fixture's one binding, so a key left half changed
        // shows.
        const QMap<QString, QString> old{{QStringLiteral("panelScenes/v4/workspace"), QStringLiteral("old panel")},
                                         {QStringLiteral("panelScenes/v5/workspace"), QStringLiteral("old document")},
                                         {QStringLiteral("panelScenes/active"), QStringLiteral("chat")},
                                         {QStringLiteral("devices/bindingsV1"), QStringLiteral("[]")}};
        for (auto it = old.cbegin(); it != old.cend(); ++it)
            fixture.settings->setValue(it.key(), it.value());
        // The sync inside seed also stores the four values set just above.
        fixture.seed(QStringLiteral("panelScenes/applicationSelectionsV1/workspace"), QStringLiteral("old selections"));
        // Set only after seeding, so that the failure falls on the save's syncs and not on the
        // seed's.
        fixture.settings->failingSyncFrom = failingStage;
        QString error;
        QVERIFY(!fixture.store.savePanelScenes(error));
        QCOMPARE(error, kRoutingWriteFailedText);
        // Syncs have to work again before reopened() flushes and reads the file.
        fixture.settings->failingSyncFrom = 0;
        const auto stored = fixture.reopened();
        for (auto it = old.cbegin(); it != old.cend(); ++it)
            QCOMPARE(stored->value(it.key()).toString(), it.value());
        QCOMPARE(stored->value(QStringLiteral("panelScenes/applicationSelectionsV1/workspace")).toString(),
                 QStringLiteral("old selections"));
        // A backup new to the write is taken back with it.
        QVERIFY(!stored->contains(QStringLiteral("panelScenes/migrationBackup/v4/workspace")));
        // Expected in all three rows, even where the failing sync is the one that removes the
        // marker.
        QVERIFY(stored->value(kRoutingWritePendingKey).toBool());
    }

    void aFailedSyncKeepsTheChangeInMemory()
    {
        StoreFixture fixture;
        // Takes the path without the routing save, so the failure comes from the store's own sync
        // and carries its own message.
        fixture.routing.routingInitialized = false;
        fixture.settings->injectedStatus = QSettings::AccessError;
        fixture.mix.live.master = 0.5f;
        QString error;
        QVERIFY(!fixture.store.savePanelScenes(error));
        // Only the start is compared, which leaves room for details after it.
        QVERIFY2(error.startsWith(QStringLiteral("场景保存失败，当前设置保留在内存中")), qPrintable(error));
        // The failed save doesn't roll the mix back: 0.5 is still there for a later save.
        QCOMPARE(fixture.mix.live.master, 0.5f);
    }
};

} // namespace test_settings_scene_store

QTEST_GUILESS_MAIN(test_settings_scene_store::TestSettingsSceneStore)
#include "test_settings_scene_store.moc"
