// "routingResume" on a Runtime over seam fakes, its settings left with the pending marker: the
// refusals (audio engaged or its work busy, a scene store running, no marker), the resume's own
// write failing at each of its syncs (the marker stays, nothing else is touched) and the resume
// that completes the write once, after which the bindings are usable and a second resume finds
// nothing to do.

#include "apps/engine/runtime/runtime.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_runtime_routing_resume {

using namespace zolv::engine;

namespace {

// The tests look only at whether this key is present; build() stores it as true.
const QString kMarker = QStringLiteral("devices/routingWritePendingV1");
// The Runtime reports this as its binding error when it comes up with the marker stored. The tests
// compare these texts literally, so a change of wording has to be made here too.
const QString kInterrupted = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
const QString kWriteFailed = QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");
const QString kNothingToResume = QStringLiteral("没有未完成的设备绑定保存");

// What stands in the way of the resume. NoMarker is the one situation built without the marker, so
// it is also the one whose bindings stay usable after the refusal.
enum class Situation { Ready, Engaged, LifecycleBusy, SceneStoreRunning, NoMarker, SyncFails };

} // namespace

class TestRuntimeRoutingResume : public QObject
{
    Q_OBJECT

    QTemporaryDir m_directory;
    // Members are destroyed in reverse order, so the Runtime goes first, then the fakes, then the
    // directory holding the settings.
    std::unique_ptr<QTemporaryDir> m_settingsDirectory;
    std::unique_ptr<fixture::SeamFakes> m_fakes;
    std::unique_ptr<Runtime> m_runtime;

    void build(bool marker)
    {
        // The previous Runtime has to go before the directory and the fakes it was built over are
        // replaced.
        m_runtime.reset();
        // QTemporaryDir replaces the XXXXXX with a unique suffix, so no data row sees keys left by
        // an earlier one.
        m_settingsDirectory = std::make_unique<QTemporaryDir>(m_directory.path() + QStringLiteral("/settings-XXXXXX"));
        fixture::isolateSettingsIn(m_settingsDirectory->path());
        {
            // The inner block destroys this QSettings, which writes its values out before the
            // fakes and the Runtime are made.
            QSettings stored(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            stored.setValue(QStringLiteral("devices/routingInitializedV1"), true);
            stored.setValue(QStringLiteral("devices/audioMode"), QStringLiteral("shared"));
            if (marker)
                stored.setValue(kMarker, true);
        }
        m_fakes = std::make_unique<fixture::SeamFakes>();
        m_runtime = std::make_unique<Runtime>(nullptr, true, m_fakes->take());
        m_runtime->setQuitHandler([](int) {});
        // Runs the event loop until the inventory has arrived, so no command is dispatched before
        // that.
        QTRY_VERIFY(m_runtime->inventoryReady());
    }
    QJsonObject dispatch(const QString &op, const QJsonObject &args = {})
    {
        return m_runtime->dispatchControlCommand(op, args, false);
    }
    // Every stored key but the marker.
    QVariantMap storedRouting() const
    {
        // Leaving the marker out lets one snapshot serve both outcomes, marker kept or removed.
        // The map sorts by key, so the order of allKeys() doesn't matter.
        QVariantMap values;
        for (const QString &key : m_fakes->settings->allKeys())
            if (key != kMarker)
                values.insert(key, m_fakes->settings->value(key));
        return values;
    }

private slots:
    // Runs after every data row too, while the fakes and the settings directory still exist.
    void cleanup() { m_runtime.reset(); }

    void refusalsKeepTheMarker_data()
    {
        QTest::addColumn<Situation>("situation");
        // 0 lets every sync succeed; an empty error column means the text is not compared.
        QTest::addColumn<int>("failingSync");
        QTest::addColumn<QString>("error");
        QTest::newRow("audio engaged") << Situation::Engaged << 0 << QString();
        QTest::newRow("audio work busy") << Situation::LifecycleBusy << 0 << QStringLiteral("请先停止音频，再保留已保存的设备");
        QTest::newRow("scene store running") << Situation::SceneStoreRunning << 0
                                             << QStringLiteral("场景后台保存尚未完成，请等待后再保留已保存的设备");
        QTest::newRow("no marker") << Situation::NoMarker << 0 << kNothingToResume;
        // The guarded write's syncs: 1 marker set, 2 values written, 3 marker removed.
        for (int sync = 1; sync <= 3; ++sync)
            QTest::addRow("sync %d fails", sync) << Situation::SyncFails << sync << kWriteFailed;
    }
    void refusalsKeepTheMarker()
    {
        QFETCH(Situation, situation);
        QFETCH(int, failingSync);
        QFETCH(QString, error);
        build(situation != Situation::NoMarker);
        // Taken after build(), so anything stored during startup is not mistaken for a change made
        // by the resume.
        const QVariantMap before = storedRouting();
        // Set only now, so the Runtime starts up unhindered; at most one of the three flags is
        // true in a row.
        m_fakes->deviceWork->engaged = situation == Situation::Engaged;
        m_fakes->deviceWork->busy = situation == Situation::LifecycleBusy;
        m_fakes->commits->sceneStoreRunning = situation == Situation::SceneStoreRunning;
        // Counted from the syncs already done: after 4 of them, the row for sync 2 sets 6.
        if (failingSync > 0)
            m_fakes->settings->failingSyncFrom = m_fakes->settings->syncCount + failingSync;

        const QJsonObject reply = dispatch(QStringLiteral("routingResume"));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        if (!error.isEmpty())
            QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        // Holds for sync 3 as well: a removal whose sync fails must leave the marker stored.
        QCOMPARE(m_fakes->settings->contains(kMarker), situation != Situation::NoMarker);
        QCOMPARE(storedRouting(), before);
        QCOMPARE(m_runtime->routingState().bindingsUsable, situation == Situation::NoMarker);
    }

    // The resume removes the marker alone and answers with the report; the bindings are usable and
    // routing writes go through again; a second resume changes nothing.
    void resumeCompletesTheWriteOnce()
    {
        build(true);
        // Shows that startup noticed the marker; otherwise the usable bindings checked below would
        // prove nothing.
        QCOMPARE(m_runtime->routingState().bindingError, kInterrupted);
        const QVariantMap before = storedRouting();
        const QJsonObject reply = dispatch(QStringLiteral("routingResume"));
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), QJsonDocument(reply).toJson().constData());
        QVERIFY(reply.value(QStringLiteral("startupRouting")).isObject());
        QVERIFY(!reply.value(QStringLiteral("startupRouting")).toObject().contains(QStringLiteral("interruptedWrite")));
        QVERIFY(!m_fakes->settings->contains(kMarker));
        QCOMPARE(storedRouting(), before);
        QVERIFY(m_runtime->routingState().bindingsUsable);
        QVERIFY(m_runtime->routingState().bindingError.isEmpty());

        const QJsonObject again = dispatch(QStringLiteral("routingResume"));
        QCOMPARE(again.value(QStringLiteral("error")).toString(), kNothingToResume);
        QCOMPARE(storedRouting(), before);

        // build() stored "shared", so the last comparison can pass only if this command really
        // wrote. It comes last because it changes what storedRouting() returns.
        const QJsonObject mode = dispatch(QStringLiteral("audioMode"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("exclusive-low-latency")}});
        QVERIFY2(mode.value(QStringLiteral("ok")).toBool(), QJsonDocument(mode).toJson().constData());
        QCOMPARE(m_fakes->settings->value(QStringLiteral("devices/audioMode")).toString(), QStringLiteral("exclusive-low-latency"));
    }
};

} // namespace test_runtime_routing_resume

QTEST_GUILESS_MAIN(test_runtime_routing_resume::TestRuntimeRoutingResume)
#include "test_runtime_routing_resume.moc"
