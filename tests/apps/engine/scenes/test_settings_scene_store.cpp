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


QJsonValue parsed(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// A store over its own INI file and the Runtime state a routing save reads.
struct StoreFixture
{
    QTemporaryDir directory;
    std::unique_ptr<fixture::FakeSettingsStore> settings;
    zolv::session::MixSettings mix;
    QJsonObject document;
    QString sceneName = QStringLiteral("workspace");
    QJsonObject selections{{QStringLiteral("app-1"), QStringLiteral("/usr/bin/player")}};
    AudioRoutingState routing;
    QString previewMix = QStringLiteral("mix-stream");
    SettingsSceneStore store;

    StoreFixture()
    {
        fixture::isolateSettingsIn(directory.path());
        settings = std::make_unique<fixture::FakeSettingsStore>();
        routing.routingInitialized = true;
        routing.savedInputBindings = parsed(QStringLiteral(R"([{"sourceId":"src-mic","endpointId":"usb-mic","left":0}])")).toArray();
        routing.savedOutputBindings = parsed(QStringLiteral(R"([{"id":"binding-main","mixId":"mix-main","endpointId":"speakers"}])")).toArray();
        routing.savedPreviewOutput = parsed(QStringLiteral(R"({"endpointId":"headset","left":0,"right":1})")).toObject();
        routing.audioMode = QStringLiteral("exclusive-low-latency");
        routing.automaticMonitorEndpoint = QStringLiteral("headset");
        store.attach(SceneState{settings.get(), &mix, &document, &sceneName, &selections, &routing.savedOutputBindings,
                                &routing.savedPreviewOutput, &routing, &previewMix});
    }

    // What the file holds, read by a handle of its own.
    std::unique_ptr<QSettings> reopened() const
    {
        settings->sync();
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                           QStringLiteral("Engine"));
    }

    void seed(const QString &key, const QVariant &value)
    {
        settings->setValue(key, value);
        settings->sync();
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
        QCOMPARE(fixture.store.saveApplicationSelections(error), !storeFails);
        QCOMPARE(error, storeFails ? QStringLiteral("应用选择保存失败，当前选择保留在内存中") : QString());
        QCOMPARE(fixture.settings->syncCount, 1);
        const QString stored = fixture.reopened()->value(QStringLiteral("devices/applicationSelectionsV1")).toString();
        QCOMPARE(parsed(stored), parsed(QStringLiteral(R"({"app-1":"/usr/bin/player"})")));
    }
};

} // namespace test_settings_scene_store

QTEST_GUILESS_MAIN(test_settings_scene_store::TestSettingsSceneStore)
#include "test_settings_scene_store.moc"
