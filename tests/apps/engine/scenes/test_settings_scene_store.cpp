// The settings-backed scene store's routing save: which keys one save writes, when it writes nothing,
// and what a store that fails to sync leaves behind.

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

const QString kPendingKey = QStringLiteral("devices/routingWritePendingV1");
const QString kWriteFailure = QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");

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
    void routingSaveWritesEveryKeyOfTheSceneInOneBatch()
    {
        StoreFixture fixture;
        fixture.seed(QStringLiteral("devices/bindingsV1"), QStringLiteral("[]"));
        fixture.seed(QStringLiteral("devices/previewGainV1"), 0.5);
        QString error;
        QVERIFY(fixture.store.persistRoutingSettings(QStringLiteral("chat"), error));
        QVERIFY(error.isEmpty());
        // Marker set, values written, marker removed.
        QCOMPARE(fixture.settings->syncCount, 3);

        const QString inputs = QStringLiteral(R"([{"endpointId":"usb-mic","left":0,"sourceId":"src-mic"}])");
        struct Expected
        {
            const char *key;
            QString json; // compared as JSON when set
            QString text; // else compared as the stored text
        };
        const Expected expected[] = {
            {"devices/inputBindingsV1", inputs, {}},
            {"panelScenes/inputBindingsV1/chat", inputs, {}},
            {"devices/inputBindingsSceneV1", {}, QStringLiteral("chat")},
            {"devices/routingInitializedV1", {}, QStringLiteral("true")},
            {"devices/bindingsV1", QStringLiteral(R"([{"endpointId":"speakers","id":"binding-main","mixId":"mix-main"}])"), {}},
            {"devices/previewOutputV1", QStringLiteral(R"({"endpointId":"headset","left":0,"right":1})"), {}},
            {"devices/audioMode", {}, QStringLiteral("exclusive-low-latency")},
            {"devices/previewMixV1", {}, QStringLiteral("mix-stream")},
            {"devices/automaticMonitorEndpointV1", {}, QStringLiteral("headset")},
            {"devices/applicationSelectionsV1", QStringLiteral(R"({"app-1":"/usr/bin/player"})"), {}},
            {"devices/previewGainV1", {}, QStringLiteral("0.5")},
        };
        const auto stored = fixture.reopened();
        for (const Expected &row : expected) {
            const QString key = QLatin1String(row.key);
            QVERIFY2(stored->contains(key), row.key);
            const QString value = stored->value(key).toString();
            if (!row.json.isEmpty())
                QVERIFY2(parsed(value) == parsed(row.json), qPrintable(key + QStringLiteral(": ") + value));
            else
                QVERIFY2(value == row.text, qPrintable(key + QStringLiteral(": ") + value));
        }
        QVERIFY(!stored->contains(kPendingKey));
        QVERIFY(!stored->contains(QStringLiteral("panelScenes/inputBindingsV1/workspace")));
        QCOMPARE(stored->allKeys().size(), qsizetype(std::size(expected)));
    }

    void routingSaveRefusedOrSkipped_data()
    {
        QTest::addColumn<bool>("initialized");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("error");
        const QString notice = QStringLiteral("保存的设备初始化标记无效，已保留原配置");
        QTest::newRow("routing never set up") << false << true << true << QString();
        QTest::newRow("bindings unusable") << true << false << false << notice;
        QTest::newRow("unusable before set up") << false << false << false << notice;
    }

    void routingSaveRefusedOrSkipped()
    {
        QFETCH(bool, initialized);
        QFETCH(bool, usable);
        QFETCH(bool, result);
        QFETCH(QString, error);
        StoreFixture fixture;
        fixture.routing.routingInitialized = initialized;
        fixture.routing.bindingsUsable = usable;
        if (!usable)
            fixture.routing.bindingError = QStringLiteral("保存的设备初始化标记无效，已保留原配置");
        QString reported;
        QCOMPARE(fixture.store.persistRoutingSettings(QStringLiteral("workspace"), reported), result);
        QCOMPARE(reported, error);
        QCOMPARE(fixture.settings->syncCount, 0);
        QVERIFY(fixture.reopened()->allKeys().isEmpty());
    }

    // A sync failing at the marker, after the values or at the marker's removal. A marker the store
    // never took is not kept for a later sync to store: the next start would take it for an
    // interrupted write.
    void failedSyncKeepsTheStoredRouting_data()
    {
        QTest::addColumn<int>("failingSync");
        QTest::newRow("marker set") << 1;
        QTest::newRow("values written") << 2;
        QTest::newRow("marker removed") << 3;
    }

    void failedSyncKeepsTheStoredRouting()
    {
        QFETCH(int, failingSync);
        StoreFixture fixture;
        const QString oldOutputs = QStringLiteral(R"([{"id":"binding-old","mixId":"mix-main","endpointId":"hdmi"}])");
        fixture.seed(QStringLiteral("devices/bindingsV1"), oldOutputs);
        fixture.settings->failingSyncFrom = failingSync;
        QString error;
        QVERIFY(!fixture.store.persistRoutingSettings(QStringLiteral("workspace"), error));
        QCOMPARE(error, kWriteFailure);
        QVERIFY(!fixture.routing.bindingsUsable);
        QCOMPARE(fixture.routing.bindingError, kWriteFailure);
        {
            const auto stored = fixture.reopened();
            QCOMPARE(stored->value(QStringLiteral("devices/bindingsV1")).toString(), oldOutputs);
            QVERIFY(!stored->contains(QStringLiteral("devices/inputBindingsV1")));
            QVERIFY(!stored->contains(QStringLiteral("devices/routingInitializedV1")));
            QCOMPARE(stored->contains(kPendingKey), failingSync != 1);
        }

        // The store works again, but the bindings stay unusable for the rest of the run.
        fixture.settings->failingSyncFrom = 0;
        const int syncs = fixture.settings->syncCount;
        error.clear();
        QVERIFY(!fixture.store.persistRoutingSettings(QStringLiteral("workspace"), error));
        QCOMPARE(error, kWriteFailure);
        QCOMPARE(fixture.settings->syncCount, syncs);
    }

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
