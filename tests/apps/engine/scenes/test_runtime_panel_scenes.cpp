// The Runtime's saves of the active scene and of the application selections over a real settings
// file: what a save writes, what a refused save leaves alone, and what a store that cannot be
// written leaves behind.

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/scenes/compact_json_text.h"
#include "core/session/document/default_session_document.h"
#include "core/session/migration/target_settings.h"
#include "fixtures/engine_seam_fakes.h" // after the Runtime, whose declarations it uses
#include "fixtures/isolated_settings.h"
#include "fixtures/session_document_edits.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_runtime_panel_scenes {

using namespace zolv::engine;

namespace {

const QString kPanelKey = QStringLiteral("panelScenes/v4/workspace");
const QString kDocumentKey = QStringLiteral("panelScenes/v5/workspace");
const QString kSelectionsKey = QStringLiteral("panelScenes/applicationSelectionsV1/workspace");
const QString kBackupKey = QStringLiteral("panelScenes/migrationBackup/v4/workspace");
const QString kActiveKey = QStringLiteral("panelScenes/active");
const QString kOutputsKey = QStringLiteral("devices/bindingsV1");

QJsonObject parsedObject(const QVariant &text)
{
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// The music source plays a program the scene selected, so that the selections are not empty.
QJsonObject documentWithSelection()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::editEntry(document, QStringLiteral("sources"), QStringLiteral("source-music"),
                       [](QJsonObject &source) { source.insert(QStringLiteral("identity"), QStringLiteral("player.exe")); });
    return document;
}

// A panel scene as an earlier save stored it: the defaults with the live master at 0.75.
QString storedPanelScene()
{
    zolv::session::MixSettings mix;
    zolv::session::initVoiceChainDefaults(mix);
    QJsonObject scene{{QStringLiteral("schema"), 4}, {QStringLiteral("monitor"), zolv::session::targetSettingsJson(mix.monitor)},
                      {QStringLiteral("live"), zolv::session::targetSettingsJson(mix.live)}};
    QJsonObject live = scene.value(QStringLiteral("live")).toObject();
    live.insert(QStringLiteral("master"), 0.75);
    scene.insert(QStringLiteral("live"), live);
    return compactJsonText(scene);
}

// A Runtime over the seam fakes whose settings store is a real INI file in its own folder.
struct PanelSceneBench
{
    QTemporaryDir directory;
    fixture::FakeSettingsStore *settings = nullptr;
    std::unique_ptr<Runtime> runtime;

    // routing: a stored output binding and the routing set up, so that saves go through the guarded
    // routing write.
    explicit PanelSceneBench(bool routing, const QString &storedDocument = compactJsonText(documentWithSelection()))
    {
        fixture::isolateSettingsIn(directory.path());
        {
            QSettings stored(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            stored.setValue(kDocumentKey, storedDocument);
            stored.setValue(kPanelKey, storedPanelScene());
            stored.setValue(kActiveKey, QStringLiteral("workspace"));
            stored.setValue(QStringLiteral("devices/applicationSelectionsV1"),
                            compactJsonText(QJsonObject{{QStringLiteral("source-music"), QStringLiteral("player.exe")}}));
            if (routing) {
                stored.setValue(kOutputsKey, compactJsonText(QJsonArray{QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"},
                                                                            {"endpointId", "headphones"}, {"left", 0}, {"right", 1}}}));
                stored.setValue(QStringLiteral("devices/routingInitializedV1"), true);
            }
        }
        fixture::SeamFakes fakes;
        settings = fakes.settings;
        runtime = std::make_unique<Runtime>(nullptr, true, fakes.take());
        runtime->setQuitHandler([](int) {});
    }

    QString fileName() const { return settings->fileName(); }

    // What the file holds, read by a handle of its own.
    std::unique_ptr<QSettings> reopened() const
    {
        return std::make_unique<QSettings>(fileName(), QSettings::IniFormat);
    }

    bool setLiveMaster(double value)
    {
        return runtime->dispatchControlCommand(QStringLiteral("set"), QJsonObject{{"path", "live.master"}, {"value", value}}, false)
            .value(QStringLiteral("ok"))
            .toBool();
    }

    // A folder where the settings file belongs: every later write of the store fails.
    bool blockTheFile() const { return QFile::remove(fileName()) && QDir().mkpath(fileName()); }
};

} // namespace

class TestRuntimePanelScenes : public QObject
{
    Q_OBJECT

private slots:
    void applicationSelectionsSaved_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("store works") << false;
        QTest::newRow("settings file blocked by a folder") << true;
    }

    void applicationSelectionsSaved()
    {
        QFETCH(bool, storeFails);
        PanelSceneBench bench(false);
        const QJsonObject selections = bench.runtime->applicationSelections();
        QCOMPARE(selections, (QJsonObject{{QStringLiteral("source-music"), QStringLiteral("player.exe")}}));
        bench.settings->remove(QStringLiteral("devices/applicationSelectionsV1"));
        if (storeFails)
            QVERIFY(bench.blockTheFile());
        const int syncs = bench.settings->syncCount;
        QString error;
        QCOMPARE(bench.runtime->saveApplicationSelections(error), !storeFails);
        QCOMPARE(error, storeFails ? QStringLiteral("应用选择保存失败，当前选择保留在内存中") : QString());
        QCOMPARE(bench.settings->syncCount, syncs + 1);
        if (!storeFails)
            QCOMPARE(parsedObject(bench.reopened()->value(QStringLiteral("devices/applicationSelectionsV1"))), selections);
        // The selections stay in memory either way.
        QCOMPARE(bench.runtime->applicationSelections(), selections);
    }

    // After a refused start-up step the stored configuration is never overwritten by a state that
    // was loaded only in part: the save returns the step's message and writes nothing.
    void aSaveIsRefusedWhileTheBindingsAreUnusable_data()
    {
        QTest::addColumn<bool>("routing");
        QTest::newRow("routing set up") << true;
        QTest::newRow("no routing yet") << false;
    }

    void aSaveIsRefusedWhileTheBindingsAreUnusable()
    {
        QFETCH(bool, routing);
        PanelSceneBench bench(routing, QStringLiteral("{\"schema\":"));
        const QString notice = bench.runtime->routingNotice();
        QVERIFY2(notice.startsWith(QStringLiteral("新版场景读取失败，已保留原配置：")), qPrintable(notice));
        QVERIFY(bench.setLiveMaster(0.25));
        const int syncs = bench.settings->syncCount;
        const int panelWrites = bench.settings->writesOf(kPanelKey);
        QString refusal;
        QVERIFY(!bench.runtime->savePanelScenes(refusal));
        QCOMPARE(refusal, notice);
        QCOMPARE(bench.settings->syncCount, syncs);
        QCOMPARE(bench.settings->writesOf(kPanelKey), panelWrites);
        QCOMPARE(bench.reopened()->value(kDocumentKey).toString(), QStringLiteral("{\"schema\":"));
        QCOMPARE(bench.reopened()->value(kPanelKey).toString(), storedPanelScene());
    }

    // Every save writes the scene's document, selections and panel; the backup of the panel scene is
    // taken at the first save that replaces one and never changes afterwards. With routing set up
    // the keys go out in the guarded routing write with the routing keys.
    void saveWritesTheSceneAndKeepsTheOldestBackup_data()
    {
        QTest::addColumn<bool>("routing");
        QTest::newRow("routing set up") << true;
        QTest::newRow("no routing yet") << false;
    }

    void saveWritesTheSceneAndKeepsTheOldestBackup()
    {
        QFETCH(bool, routing);
        PanelSceneBench bench(routing);
        QVERIFY(!bench.reopened()->contains(kBackupKey));
        QString error;
        for (const double master : {0.25, 0.5}) {
            QVERIFY(bench.setLiveMaster(master));
            const int syncs = bench.settings->syncCount;
            const int outputWrites = bench.settings->writesOf(kOutputsKey);
            QVERIFY2(bench.runtime->savePanelScenes(error), qPrintable(error));
            // The guarded write: marker set, values written, marker removed; else one sync.
            QCOMPARE(bench.settings->syncCount - syncs, routing ? 3 : 1);
            QCOMPARE(bench.settings->writesOf(kOutputsKey) - outputWrites, routing ? 1 : 0);
        }
        const auto stored = bench.reopened();
        QCOMPARE(stored->value(kBackupKey).toString(), storedPanelScene());
        const QJsonObject panel = parsedObject(stored->value(kPanelKey));
        QCOMPARE(panel, bench.runtime->panelSceneJson());
        QCOMPARE(panel.value(QStringLiteral("live")).toObject().value(QStringLiteral("master")), QJsonValue(0.5));
        QCOMPARE(panel.value(QStringLiteral("monitor")).toObject().size(), 22);
        QCOMPARE(parsedObject(stored->value(kDocumentKey)), bench.runtime->sessionDocument());
        QCOMPARE(parsedObject(stored->value(kSelectionsKey)), bench.runtime->applicationSelections());
        QVERIFY(!bench.runtime->applicationSelections().isEmpty());
        QCOMPARE(stored->value(kActiveKey).toString(), QStringLiteral("workspace"));
        QVERIFY(!stored->contains(kRoutingWritePendingKey));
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
        PanelSceneBench bench(true);
        QStringList keys{kPanelKey, kDocumentKey, kSelectionsKey, kActiveKey, kOutputsKey};
        QMap<QString, QVariant> old;
        {
            const auto stored = bench.reopened();
            for (const QString &key : keys)
                old.insert(key, stored->value(key));
        }
        QVERIFY(bench.setLiveMaster(0.25));
        QVERIFY(bench.runtime->dispatchControlCommand(QStringLiteral("sessionEdit"),
                                                      QJsonObject{{"action", "send.remove"}, {"id", "send-music-live"}}, false)
                    .value(QStringLiteral("ok"))
                    .toBool());
        bench.settings->failingSyncFrom = bench.settings->syncCount + failingStage;
        QString error;
        QVERIFY(!bench.runtime->savePanelScenes(error));
        QCOMPARE(error, kRoutingWriteFailedText);
        bench.settings->failingSyncFrom = 0;
        bench.settings->sync();
        const auto stored = bench.reopened();
        for (const QString &key : keys)
            QCOMPARE(stored->value(key), old.value(key));
        // A backup new to the write is taken back with it.
        QVERIFY(!stored->contains(kBackupKey));
        QVERIFY(stored->value(kRoutingWritePendingKey).toBool());
    }

    // A store that cannot be written fails the save with the text the user sees; the change stays in
    // force in memory.
    void aFailedSyncKeepsTheChangeInMemory()
    {
        PanelSceneBench bench(false);
        QVERIFY(bench.setLiveMaster(0.5));
        QVERIFY(bench.blockTheFile());
        QString error;
        QVERIFY(!bench.runtime->savePanelScenes(error));
        QVERIFY2(error.startsWith(QStringLiteral("场景保存失败，当前设置保留在内存中")), qPrintable(error));
        QCOMPARE(bench.runtime->mixSettings().live.master, 0.5f);
    }
};

} // namespace test_runtime_panel_scenes

QTEST_GUILESS_MAIN(test_runtime_panel_scenes::TestRuntimePanelScenes)
#include "test_runtime_panel_scenes.moc"
