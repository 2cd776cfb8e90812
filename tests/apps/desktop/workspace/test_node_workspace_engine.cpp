// The node canvas in the real main window against the real engine program over a simulated world:
// a microphone, a monitor whose played sound is written to a WAV file and a fake player (a process of
// its own whose declared tone the engine's application capture hears). Port drags and connection
// tools are real pointer gestures on the window; every edit shows from the engine's next push, and
// the player's tone comes and goes in the monitor's copy.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/window_items.h"
#include "fixtures/goertzel.h"
#include "fixtures/isolated_engine.h"
#include "engine_world.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace test_node_workspace_engine {

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;
constexpr double kPlayerHz = 440.0;
// Beside the player's tone: what the monitor plays next to it.
constexpr double kBesideHz = 550.0;
constexpr std::size_t kRate = 48000;
constexpr double kPlayerAmplitude = 0.25;

} // namespace

using namespace engine_world;

class TestNodeWorkspaceEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QString m_wav;
    qint64 m_player = 0;
    qint64 m_enginePid = 0;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QObject *m_routing = nullptr;
    QVariantMap m_channel;
    QVariantMap m_mix;

    QObject *item(const QString &name) const { return windowItem(m_window, name); }
    QQuickItem *quickItem(const QString &name) const { return qobject_cast<QQuickItem *>(item(name)); }

    QVariantList records(const char *list) const
    {
        return m_backend->stateValue(QStringLiteral("session")).toMap().value(QString::fromLatin1(list)).toList();
    }
    QVariantMap byField(const char *list, const char *field, const QString &value) const
    {
        for (const QVariant &record : records(list)) {
            if (record.toMap().value(QString::fromLatin1(field)).toString() == value)
                return record.toMap();
        }
        return {};
    }
    QVariantMap send() const
    {
        for (const QVariant &record : records("sends")) {
            const QVariantMap fields = record.toMap();
            if (fields.value("channelId") == m_channel.value("id") && fields.value("mixId") == m_mix.value("id"))
                return fields;
        }
        return {};
    }
    QString lineName() const
    {
        return QStringLiteral("nodeLine_%1_%2").arg(m_channel.value("id").toString(), m_mix.value("id").toString());
    }
    QPoint scenePoint(const QString &name, double x, double y) const
    {
        QQuickItem *shown = quickItem(name);
        return shown ? shown->mapToScene(QPointF(x, y)).toPoint() : QPoint();
    }
    // Press on `from`, walk to `to` and release there, as a pointer does.
    void drag(QPoint from, QPoint to) const
    {
        QTest::mousePress(m_window, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 8; ++i) {
            QTest::mouseMove(m_window, from + (to - from) * i / 8);
            QTest::qWait(10);
        }
        QTest::mouseRelease(m_window, Qt::LeftButton, {}, to);
    }
    void click(const QString &name) const
    {
        QQuickItem *shown = quickItem(name);
        QTest::mouseClick(m_window, Qt::LeftButton, {}, shown->mapToScene(QPointF(shown->width() / 2, shown->height() / 2)).toPoint());
    }
    // The level of `hz` against a frequency beside it in the next second the monitor plays.
    double toneAboveBeside(double hz) const
    {
        const std::size_t from = fixture::playedSamples(m_wav).size() / 2;
        if (!QTest::qWaitFor([&] { return fixture::playedFrameCount(m_wav) >= from + kRate; }, kEngineWaitMs))
            return -1000;
        const std::vector<float> all = fixture::playedSamples(m_wav);
        const std::vector<float> second(all.begin() + qsizetype(2 * from), all.begin() + qsizetype(2 * (from + kRate)));
        return zolv::testing::hannGoertzelDbfs(second, hz) - zolv::testing::hannGoertzelDbfs(second, kBesideHz);
    }
    // The mix the monitor plays: the one bound to the monitor endpoint.
    QVariantMap monitorMix() const
    {
        for (const QVariant &binding : m_backend->stateValue(QStringLiteral("sessionBindings")).toList()) {
            if (binding.toMap().value(QStringLiteral("endpointId")).toString() == worldId("monitor"))
                return byField("mixes", "id", binding.toMap().value(QStringLiteral("mixId")).toString());
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        const QString sleep = QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath();
        QVERIFY(copyProgram(sleep, m_home.filePath(QStringLiteral("player"))));
        QVERIFY(QProcess::startDetached(m_home.filePath(QStringLiteral("player")), {QStringLiteral("600")}, QString(), &m_player));
        QJsonObject monitor = endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2);
        m_wav = m_home.filePath(QStringLiteral("monitor.wav"));
        monitor.insert(QStringLiteral("wavFile"), m_wav);
        // The player plays on the live output; the monitor carries only the engine's mix.
        QJsonObject live = endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2);
        live.insert(QStringLiteral("facts"),
                    QJsonObject{{QStringLiteral("sessions"), QJsonArray{QJsonObject{{QStringLiteral("pid"), double(m_player)},
                                                                                    {QStringLiteral("instanceId"), QStringLiteral("session-a")}}}}});
        const QJsonObject world{
            {QStringLiteral("endpoints"), QJsonArray{endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1), monitor, live}},
            {QStringLiteral("renderStreams"), QJsonArray{QJsonObject{{QStringLiteral("ownerPid"), double(m_player)},
                                                                     {QStringLiteral("endpointId"), QStringLiteral("live")},
                                                                     {QStringLiteral("frequency"), kPlayerHz},
                                                                     {QStringLiteral("amplitude"), kPlayerAmplitude}}}}};
        QVERIFY(useWorld(m_home.filePath(QStringLiteral("world.json")), world));

        m_backend = std::make_unique<Backend>();
        m_backend->setEngineLaunch({kEnginePath, {}});
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = loadMainWindow(*m_engine, m_backend.get());
        QVERIFY(m_window);
        m_window->resize(1280, 720);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // A fresh profile opens on the node canvas.
        QCOMPARE(m_window->property("workspaceSkin").toString(), QStringLiteral("nodes"));
        m_routing = item(QStringLiteral("routingController"));
        QVERIFY(m_routing && item(QStringLiteral("nodeWorkspace")));

        m_backend->connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->stateReady(), kEngineWaitMs);
        m_enginePid = m_backend->stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->audioMutationsEnabled(), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!records("channels").isEmpty(), kEngineWaitMs);
        for (const QVariant &channel : records("channels"))
            QTRY_VERIFY(item(QStringLiteral("nodeInput_") + channel.toMap().value(QStringLiteral("id")).toString()));
        for (const QVariant &mix : records("mixes"))
            QTRY_VERIFY(item(QStringLiteral("nodeOutput_") + mix.toMap().value(QStringLiteral("id")).toString()));

        // Audio on the microphone and the monitor, the emergency mute released.
        QObject *audio = item(QStringLiteral("audioStartController"));
        call(audio, "setSelection", {QStringLiteral("input"), worldId("mic-a")});
        call(audio, "setSelection", {QStringLiteral("monitor"), worldId("monitor")});
        call(audio, "startAudio");
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->stateValue(QStringLiteral("running")).toBool(), kEngineWaitMs);
        if (m_backend->stateValue(QStringLiteral("emergency")).toBool())
            m_backend->setValue(QStringLiteral("emergency"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend->stateValue(QStringLiteral("emergency")).toBool(), kEngineWaitMs);
        m_mix = monitorMix();
        QVERIFY2(!m_mix.isEmpty(), "a group plays on the monitor");

        // The player in a channel of its own that sends nowhere yet.
        m_backend->command(QStringLiteral("externalSources"));
        QVariantMap row;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QVariant &choice : call(m_routing, "sourceApplicationChoices", {QString()}).toList()) {
                    if (choice.toMap().value(QStringLiteral("pid")).toLongLong() == m_player)
                        row = choice.toMap();
                }
                return !row.isEmpty();
            }(),
            kEngineWaitMs);
        QVERIFY(call(m_routing, "addApplication", {row, QString(), false}).toDouble() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(jsProperty(m_routing, "pendingSource").isNull(), kEngineWaitMs);
        const QVariantMap source = byField("sources", "identity", row.value("identity").toString());
        QVERIFY(!source.isEmpty());
        for (const QVariant &channel : records("channels")) {
            if (channel.toMap().value(QStringLiteral("sourceIds")).toStringList().contains(source.value("id").toString()))
                m_channel = channel.toMap();
        }
        QVERIFY(!m_channel.isEmpty());
        QTRY_VERIFY(item(QStringLiteral("nodeInput_") + m_channel.value("id").toString()));
        QVERIFY(send().isEmpty());
    }

    void cleanupTestCase()
    {
        m_engine.reset();
        m_backend.reset();
        for (const qint64 pid : {m_enginePid, m_player}) {
            if (pid > 0 && ::kill(pid_t(pid), 0) == 0)
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    // Dragging the player's port onto the monitor's card adds the send at 0.88; the push draws the
    // curve in the group's colour and the monitor plays the player's tone.
    void portDragConnectsThePlayerToTheMonitor()
    {
        const QString channelId = m_channel.value("id").toString();
        const QString mixId = m_mix.value("id").toString();
        QTRY_VERIFY(quickItem(QStringLiteral("nodePort_") + channelId)->isEnabled());
        QVERIFY(toneAboveBeside(kPlayerHz) < 10.0);
        drag(scenePoint(QStringLiteral("nodePort_") + channelId, 12, 12), scenePoint(QStringLiteral("nodeOutput_") + mixId, 120, 27));
        QTRY_VERIFY_WITH_TIMEOUT(!send().isEmpty(), kEngineWaitMs);
        const QVariantMap added = send();
        QCOMPARE(added.value("enabled").toBool(), true);
        QCOMPARE(added.value("muted").toBool(), false);
        QVERIFY(std::abs(added.value("gainDb").toDouble() - 20.0 * std::log10(0.88)) < 1e-6);
        QObject *line = nullptr;
        QTRY_VERIFY((line = item(lineName())));
        const QString color = call(item(QStringLiteral("nodeWorkspace")), "colorFor", {mixId}).toString();
        QCOMPARE(line->property("tint").value<QColor>(), QColor(color));
        QVERIFY(!line->property("silenced").toBool());
        const double above = toneAboveBeside(kPlayerHz);
        QVERIFY2(above > 20.0, qPrintable(QStringLiteral("player tone %1 dB above its neighbour").arg(above)));
    }

    // Mute from the tools, restore from the badge, delete from the tools: each shows from the push,
    // and the tone leaves the monitor with the connection.
    void toolsMuteRestoreAndDelete()
    {
        const QString key = m_channel.value("id").toString() + u'_' + m_mix.value("id").toString();
        QVERIFY(!send().isEmpty());
        click(QStringLiteral("nodeWirePoint_") + key);
        QTRY_COMPARE(item(QStringLiteral("nodeWireTools"))->property("progress").toDouble(), 1.0);
        click(QStringLiteral("nodeWireMute"));
        QTRY_VERIFY_WITH_TIMEOUT(send().value("muted").toBool(), kEngineWaitMs);
        QTRY_VERIFY(item(lineName())->property("silenced").toBool());
        // Away from the tools the badge shows; it restores the connection.
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(quickItem(QStringLiteral("nodeWireRestore_") + key)->isVisible());
        click(QStringLiteral("nodeWireRestore_") + key);
        QTRY_VERIFY_WITH_TIMEOUT(!send().value("muted").toBool(), kEngineWaitMs);
        QTRY_VERIFY(!item(lineName())->property("silenced").toBool());

        click(QStringLiteral("nodeWirePoint_") + key);
        QTRY_COMPARE(item(QStringLiteral("nodeWireTools"))->property("progress").toDouble(), 1.0);
        click(QStringLiteral("nodeWireDelete"));
        QTRY_VERIFY_WITH_TIMEOUT(send().isEmpty(), kEngineWaitMs);
        QTRY_VERIFY(!item(lineName()));
        // A second later the monitor no longer carries the tone.
        QTest::qWait(300);
        const double above = toneAboveBeside(kPlayerHz);
        QVERIFY2(above < 10.0, qPrintable(QStringLiteral("player tone %1 dB above its neighbour").arg(above)));
    }
};

} // namespace test_node_workspace_engine

QTEST_MAIN(test_node_workspace_engine::TestNodeWorkspaceEngine)
#include "test_node_workspace_engine.moc"
