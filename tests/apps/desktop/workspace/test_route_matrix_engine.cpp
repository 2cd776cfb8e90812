// The classic matrix and its routing controller in the real main window against the real engine
// program over a simulated world: two microphones, a four-channel interface, a monitor, a live
// output and two fake players (processes of their own whose declared tones the engine's application
// capture hears). Every edit is confirmed by the engine's next state push, which carries its
// committed document and its meters, and shows in the matrix.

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
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace test_route_matrix_engine {

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;
constexpr double kMicrophoneHz = 1000.0;
constexpr double kPlayerAHz = 440.0;
constexpr double kPlayerBHz = 660.0;
// Between the players' tones and below the microphone's: what the monitor plays beside them.
constexpr double kBesideHz = 550.0;
constexpr std::size_t kRate = 48000;
// The stretch of the monitor's copy in which a player's tone is measured.
constexpr std::size_t kToneStretch = kRate / 10;
constexpr double kPlayerAmplitude = 0.25;
constexpr double kAudiblePeak = 0.01;
const QString kUsedPairNotice = QStringLiteral("这些输入声道已在使用，请打开已有音源的声道设置。");

} // namespace

using namespace engine_world;

// The stages a staged source request went through, with the capture operation of the last.
class StageRecorder : public QObject
{
    Q_OBJECT
public:
    explicit StageRecorder(QObject *routing) : m_routing(routing)
    {
        connect(routing, SIGNAL(pendingSourceChanged()), this, SLOT(record()));
    }
    QStringList stages;
    QString operation;

public slots:
    void record()
    {
        const QVariantMap request = jsProperty(m_routing, "pendingSource").toMap();
        if (request.isEmpty())
            return;
        const QString stage = request.value(QStringLiteral("stage")).toString();
        if (stages.isEmpty() || stages.constLast() != stage)
            stages.append(stage);
        operation = request.value(QStringLiteral("operation")).toString();
    }

private:
    QObject *m_routing;
};

class TestRouteMatrixEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // What the monitor played, written by the simulated endpoint.
    QString m_wav;
    qint64 m_playerA = 0;
    qint64 m_playerB = 0;
    qint64 m_enginePid = 0;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QObject *m_routing = nullptr;

    QObject *item(const QString &name) const { return windowItem(m_window, name); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        // Two fake players: processes of their own (not the engine's children) whose render streams
        // play a tone each.
        const QString sleep = QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath();
        QVERIFY(copyProgram(sleep, m_home.filePath(QStringLiteral("player-a"))));
        QVERIFY(copyProgram(sleep, m_home.filePath(QStringLiteral("player-b"))));
        QVERIFY(QProcess::startDetached(m_home.filePath(QStringLiteral("player-a")), {QStringLiteral("600")}, QString(), &m_playerA));
        QVERIFY(QProcess::startDetached(m_home.filePath(QStringLiteral("player-b")), {QStringLiteral("600")}, QString(), &m_playerB));
        QJsonObject microphone = endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1);
        microphone.insert(QStringLiteral("capture"), QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")},
                                                                 {QStringLiteral("frequency"), kMicrophoneHz},
                                                                 {QStringLiteral("amplitude"), 0.5}});
        QJsonObject monitor = endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2);
        m_wav = m_home.filePath(QStringLiteral("monitor.wav"));
        monitor.insert(QStringLiteral("wavFile"), m_wav);
        const auto player = [](qint64 pid, double hz) {
            return QJsonObject{{QStringLiteral("ownerPid"), double(pid)},
                               {QStringLiteral("endpointId"), QStringLiteral("live")},
                               {QStringLiteral("frequency"), hz},
                               {QStringLiteral("amplitude"), kPlayerAmplitude}};
        };
        // The players play on the live output, so that the monitor, which carries none of their own
        // sound, may play their copies; their audio sessions are what the engine lists them by.
        QJsonObject live = endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2);
        live.insert(QStringLiteral("facts"),
                    QJsonObject{{QStringLiteral("sessions"), QJsonArray{QJsonObject{{QStringLiteral("pid"), double(m_playerA)},
                                                                                    {QStringLiteral("instanceId"), QStringLiteral("session-a")}},
                                                                        QJsonObject{{QStringLiteral("pid"), double(m_playerB)},
                                                                                    {QStringLiteral("instanceId"), QStringLiteral("session-b")}}}}});
        const QJsonObject world{
            {QStringLiteral("endpoints"),
             QJsonArray{microphone, endpoint(QStringLiteral("mic-b"), QStringLiteral("麦克风 B"), true, 1),
                        endpoint(QStringLiteral("iface"), QStringLiteral("四声道接口"), true, 4), monitor, live}},
            {QStringLiteral("renderStreams"), QJsonArray{player(m_playerA, kPlayerAHz), player(m_playerB, kPlayerBHz)}}};
        QVERIFY(useWorld(m_home.filePath(QStringLiteral("world.json")), world));

        m_backend = std::make_unique<Backend>();
        m_backend->setEngineLaunch({kEnginePath, {}});
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = loadMainWindow(*m_engine, m_backend.get());
        QVERIFY(m_window);
        m_window->setProperty("workspaceSkin", QStringLiteral("classic"));
        m_window->resize(1280, 720);
        m_window->show();
        m_routing = item(QStringLiteral("routingController"));
        QVERIFY(m_routing);
        QCOMPARE(item(QStringLiteral("routeMatrixEmpty"))->property("text").toString(), QStringLiteral("等待音频引擎连接…"));

        m_backend->connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->stateReady(), kEngineWaitMs);
        m_enginePid = m_backend->stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->audioMutationsEnabled(), kEngineWaitMs);
        // The default document's channels and mixes come with the push and fill the matrix.
        QTRY_VERIFY_WITH_TIMEOUT(!records("channels").isEmpty(), kEngineWaitMs);
        for (const QVariant &channel : records("channels"))
            QTRY_VERIFY(item(QStringLiteral("channelCard_") + channel.toMap().value(QStringLiteral("id")).toString()));
        for (const QVariant &mix : records("mixes"))
            QTRY_VERIFY(item(QStringLiteral("mixHeader_") + mix.toMap().value(QStringLiteral("id")).toString()));
    }

    void cleanupTestCase()
    {
        m_engine.reset();
        m_backend.reset();
        for (const qint64 pid : {m_enginePid, m_playerA, m_playerB}) {
            if (pid > 0 && ::kill(pid_t(pid), 0) == 0)
                ::kill(pid_t(pid), SIGKILL);
        }
    }

private:
    // The committed document of the last state push.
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
    QVariantMap channelHolding(const QString &sourceId) const
    {
        for (const QVariant &channel : records("channels")) {
            if (channel.toMap().value(QStringLiteral("sourceIds")).toStringList().contains(sourceId))
                return channel.toMap();
        }
        return {};
    }
    void waitForSourceRequest() const
    {
        QTRY_VERIFY_WITH_TIMEOUT(jsProperty(m_routing, "pendingSource").isNull(), kEngineWaitMs);
    }
    // The ops the engine answered until a harmless request sent now: what was sent before it.
    QStringList opsAnsweredBeforeNow() const
    {
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        const quint64 marker = m_backend->command(QStringLiteral("externalSources"));
        QStringList ops;
        const bool answered = QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &arguments : std::as_const(finished)) {
                    if (arguments.at(0).toULongLong() == marker)
                        return true;
                }
                return false;
            },
            kEngineWaitMs);
        if (!answered)
            return {QStringLiteral("no answer")};
        for (const QList<QVariant> &arguments : std::as_const(finished)) {
            if (arguments.at(0).toULongLong() != marker)
                ops.append(arguments.at(1).toString());
        }
        return ops;
    }
    // The engine's row of a running player, as the source picker lists it.
    QVariantMap applicationChoice(qint64 pid) const
    {
        m_backend->command(QStringLiteral("externalSources"));
        QVariantMap row;
        const bool listed = QTest::qWaitFor(
            [&] {
                for (const QVariant &choice : call(m_routing, "sourceApplicationChoices", {QString()}).toList()) {
                    if (choice.toMap().value(QStringLiteral("pid")).toLongLong() == pid)
                        row = choice.toMap();
                }
                return !row.isEmpty();
            },
            kEngineWaitMs);
        if (!listed)
            qWarning() << "running applications:" << m_backend->externalSources();
        return row;
    }
    // Audio runs on the first microphone and the monitor, with the emergency mute released. The
    // first start sets up the startup routing, which the engine refuses while the document holds
    // bindings made by hand: it comes before any device source or group is bound.
    bool startAudio()
    {
        if (m_backend->stateValue(QStringLiteral("running")).toBool())
            return true;
        QObject *audio = item(QStringLiteral("audioStartController"));
        call(audio, "setSelection", {QStringLiteral("input"), worldId("mic-a")});
        call(audio, "setSelection", {QStringLiteral("monitor"), worldId("monitor")});
        call(audio, "startAudio");
        if (!QTest::qWaitFor([&] { return m_backend->stateValue(QStringLiteral("running")).toBool(); }, kEngineWaitMs)) {
            qWarning() << "audio not started:" << m_backend->audioSafety() << m_backend->error()
                       << item(QStringLiteral("audioStartController"))->property("deviceError");
            return false;
        }
        if (m_backend->stateValue(QStringLiteral("emergency")).toBool())
            m_backend->setValue(QStringLiteral("emergency"), false);
        return QTest::qWaitFor([&] { return !m_backend->stateValue(QStringLiteral("emergency")).toBool(); }, kEngineWaitMs);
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
    // One entry of the last push's session meters, by "kind.id".
    QVariantMap meter(const QString &path) const
    {
        const qsizetype dot = path.indexOf(u'.');
        return m_backend->stateValue(QStringLiteral("sessionMeters")).toMap().value(path.left(dot)).toMap().value(path.mid(dot + 1)).toMap();
    }
    static bool louderThan(const QVariantMap &meter, double peak)
    {
        const QVariantList sides = meter.value(QStringLiteral("peak")).toList();
        return sides.size() == 2 && std::max(sides.at(0).toDouble(), sides.at(1).toDouble()) > peak;
    }

private slots:
    // Player A added while audio is stopped: "source.add", "channel.add", then "sourceSelect"; the
    // new channel holds the application source and shows as a card.
    void playerAddedWhileStoppedIsSelected()
    {
        QVERIFY(!m_backend->stateValue(QStringLiteral("running")).toBool());
        const QVariantMap row = applicationChoice(m_playerA);
        QVERIFY2(!row.isEmpty(), "the engine lists player A");
        QVERIFY(m_backend->externalSources().value(QStringLiteral("processSupported")).toBool());
        StageRecorder recorder(m_routing);
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        QVERIFY(call(m_routing, "addApplication", {row, QString(), false}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(m_routing->property("sourceNotice").toString(), QString());
        QCOMPARE(recorder.stages, (QStringList{"source", "channel", "capture"}));
        QCOMPARE(recorder.operation, QStringLiteral("sourceSelect"));
        // The engine's answers in order, without the picker's refreshes of the running applications.
        QStringList ops;
        for (const QList<QVariant> &arguments : std::as_const(finished)) {
            if (arguments.at(1).toString() != QStringLiteral("externalSources"))
                ops.append(arguments.at(1).toString());
        }
        QCOMPARE(ops.join(u' '), QStringLiteral("sessionEdit sessionEdit sourceSelect"));
        QVariantMap source;
        QTRY_VERIFY_WITH_TIMEOUT(!(source = byField("sources", "identity", row.value("identity").toString())).isEmpty(), kEngineWaitMs);
        QCOMPARE(source.value(QStringLiteral("kind")).toString(), QStringLiteral("application"));
        QVariantMap channel;
        QTRY_VERIFY_WITH_TIMEOUT(!(channel = channelHolding(source.value("id").toString())).isEmpty(), kEngineWaitMs);
        QTRY_VERIFY(item(QStringLiteral("channelCard_") + channel.value(QStringLiteral("id")).toString()));
        // The picker now marks the player as added.
        QVERIFY(call(m_routing, "applicationAlreadyUsed", {row}).toBool());
    }

    // Player B added while audio runs to a channel that already sends to the monitor's group (made
    // from the blank-channel menu and connected with "+"): "source.add", "channel.update", then
    // "sourceAttach", after which B's level reaches the group and its tone the monitor.
    void playerAddedWhileRunningIsHeard()
    {
        QVERIFY(startAudio());
        const QVariantMap mix = monitorMix();
        QVERIFY2(!mix.isEmpty(), "a group plays on the monitor");
        call(m_routing, "addBlankChannel", {QStringLiteral("game")});
        QVariantMap channel;
        QTRY_VERIFY_WITH_TIMEOUT(!(channel = byField("channels", "name", QStringLiteral("游戏"))).isEmpty(), kEngineWaitMs);
        QCOMPARE(channel.value(QStringLiteral("icon")).toString(), QStringLiteral("custom:gamepad"));
        QVERIFY(call(m_routing, "updateSend", {channel, mix, QVariantMap{{"enabled", true}, {"muted", false}, {"gainDb", 0.0}}}).toDouble() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!call(m_routing, "findSend", {channel.value("id"), mix.value("id")}).isNull(), kEngineWaitMs);

        const QVariantMap row = applicationChoice(m_playerB);
        QVERIFY2(!row.isEmpty(), "the engine lists player B");
        StageRecorder recorder(m_routing);
        QVERIFY(call(m_routing, "addApplication", {row, channel.value("id"), false}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(m_routing->property("sourceNotice").toString(), QString());
        QCOMPARE(recorder.stages, (QStringList{"source", "channel", "capture"}));
        QCOMPARE(recorder.operation, QStringLiteral("sourceAttach"));
        QVariantMap source;
        QTRY_VERIFY_WITH_TIMEOUT(!(source = byField("sources", "identity", row.value("identity").toString())).isEmpty(), kEngineWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(channelHolding(source.value("id").toString()).value("id"), channel.value("id"), kEngineWaitMs);

        // The engine captures B and its next pushes carry B's level through the channel's send into
        // the monitor's group.
        const QString sourceMeter = QStringLiteral("sources.") + source.value("id").toString();
        QTRY_COMPARE_WITH_TIMEOUT(meter(sourceMeter).value("status").toMap().value("captureState").toString(),
                                  QStringLiteral("capturing"), kEngineWaitMs);
        const QVariantMap send = call(m_routing, "findSend", {channel.value("id"), mix.value("id")}).toMap();
        QTRY_VERIFY_WITH_TIMEOUT(louderThan(meter(QStringLiteral("sends.") + send.value("id").toString()), kAudiblePeak), kEngineWaitMs);
        QVERIFY(louderThan(meter(sourceMeter), kAudiblePeak));

        // And the monitor plays B's tone: a tenth of a second of its WAV copy, from now on, where B
        // stands far above what plays beside it. (A busy machine breaks the captured tone now and
        // then; over a whole second those breaks, not the routing, would set the figure.)
        std::size_t first = fixture::playedSamples(m_wav).size() / 2;
        double toneDb = 0.0;
        double besideDb = 0.0;
        const bool heard = QTest::qWaitFor(
            [&] {
                const std::vector<float> all = fixture::playedSamples(m_wav);
                for (; 2 * (first + kToneStretch) <= all.size(); first += kToneStretch / 2) {
                    const std::vector<float> stretch(all.begin() + qsizetype(2 * first),
                                                     all.begin() + qsizetype(2 * (first + kToneStretch)));
                    toneDb = zolv::testing::hannGoertzelDbfs(stretch, kPlayerBHz);
                    besideDb = zolv::testing::hannGoertzelDbfs(stretch, kBesideHz);
                    if (toneDb - besideDb > 20.0)
                        return true;
                }
                return false;
            },
            kEngineWaitMs);
        QVERIFY2(heard, qPrintable(QStringLiteral("player B %1 dBFS, beside it %2 dBFS").arg(toneDb).arg(besideDb)));
    }

    // A refused "sourceAttach" rolls back, untracked: the new channel is removed, then the source,
    // and the engine's reason is the source message.
    void refusedAttachRollsBack()
    {
        QVERIFY(startAudio());
        const qsizetype channelsBefore = records("channels").size();
        const qsizetype sourcesBefore = records("sources").size();
        const QVariantMap stranger{{QStringLiteral("identity"), m_home.filePath(QStringLiteral("not-a-player"))},
                                   {QStringLiteral("name"), QStringLiteral("冒名播放器")},
                                   {QStringLiteral("pid"), m_playerA},
                                   {QStringLiteral("running"), true},
                                   {QStringLiteral("supported"), true}};
        StageRecorder recorder(m_routing);
        QVERIFY(call(m_routing, "addApplication", {stranger, QString(), false}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(recorder.stages, (QStringList{"source", "channel", "capture"}));
        QCOMPARE(recorder.operation, QStringLiteral("sourceAttach"));
        QVERIFY(!m_routing->property("sourceNotice").toString().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(byField("channels", "name", QStringLiteral("冒名播放器")).isEmpty()
                                     && byField("sources", "name", QStringLiteral("冒名播放器")).isEmpty(),
                                 kEngineWaitMs);
        QCOMPARE(records("channels").size(), channelsBefore);
        QCOMPARE(records("sources").size(), sourcesBefore);
    }
    // A device source on a free pair: "source.add", "channel.add", then "sourceInputBind"; the
    // source, its channel and the binding come with the pushes, and the channel card appears.
    void deviceSourceIsAddedAndBound()
    {
        const QString iface = worldId("iface");
        StageRecorder recorder(m_routing);
        QVERIFY(call(m_routing, "addDeviceSource", {QStringLiteral("接口 3/4"), false,
                     QVariantMap{{"endpointId", iface}, {"left", 2}, {"right", 3}}, QString()}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(recorder.stages, (QStringList{"source", "channel", "capture"}));
        QCOMPARE(recorder.operation, QStringLiteral("sourceInputBind"));
        QCOMPARE(m_routing->property("sourceNotice").toString(), QString());
        QVariantMap source;
        QTRY_VERIFY_WITH_TIMEOUT(!(source = byField("sources", "identity", iface + QStringLiteral("#channels=2,3"))).isEmpty(),
                                 kEngineWaitMs);
        QCOMPARE(source.value(QStringLiteral("kind")).toString(), QStringLiteral("device"));
        const QVariantMap channel = byField("channels", "name", QStringLiteral("接口 3/4"));
        QCOMPARE(channel.value(QStringLiteral("sourceIds")).toStringList(), QStringList{source.value("id").toString()});
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QVariant &binding : m_backend->stateValue(QStringLiteral("sourceBindings")).toList()) {
                    const QVariantMap fields = binding.toMap();
                    if (fields.value("sourceId") == source.value("id") && fields.value("left").toInt() == 2 && fields.value("right").toInt() == 3)
                        return true;
                }
                return false;
            }(),
            kEngineWaitMs);
        QTRY_VERIFY(item(QStringLiteral("channelCard_") + channel.value(QStringLiteral("id")).toString()));
    }

    // A pair that shares one channel with the bound one is refused before anything is sent; the
    // exact pair reuses the bound source for a new channel.
    void deviceSourceOnAUsedPair()
    {
        const QString iface = worldId("iface");
        const int channelsBefore = records("channels").size();
        QCOMPARE(call(m_routing, "addDeviceSource", {QStringLiteral("接口 2/3"), false,
                      QVariantMap{{"endpointId", iface}, {"left", 1}, {"right", 2}}, QString()}).toDouble(), 0.0);
        QCOMPARE(m_routing->property("sourceNotice").toString(), kUsedPairNotice);
        QVERIFY(jsProperty(m_routing, "pendingSource").isNull());
        QCOMPARE(opsAnsweredBeforeNow(), QStringList());
        QCOMPARE(records("channels").size(), channelsBefore);

        const QVariantMap bound = byField("sources", "identity", iface + QStringLiteral("#channels=2,3"));
        QVERIFY(call(m_routing, "addDeviceSource", {QStringLiteral("接口 3/4 副本"), false,
                     QVariantMap{{"endpointId", iface}, {"left", 2}, {"right", 3}}, QString()}).toDouble() > 0);
        waitForSourceRequest();
        QVariantMap reused;
        QTRY_VERIFY_WITH_TIMEOUT(!(reused = byField("channels", "name", QStringLiteral("接口 3/4 副本"))).isEmpty(), kEngineWaitMs);
        QCOMPARE(reused.value(QStringLiteral("sourceIds")).toStringList(), QStringList{bound.value("id").toString()});
    }

    // A refused binding removes what the earlier stages made: the channel, then the source.
    void refusedBindingRollsBack()
    {
        QVERIFY(call(m_routing, "addDeviceSource", {QStringLiteral("不存在"), false,
                     QVariantMap{{"endpointId", QStringLiteral("gone")}, {"left", 0}, {"right", 1}}, QString()}).toDouble() > 0);
        waitForSourceRequest();
        QVERIFY(!m_routing->property("sourceNotice").toString().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(byField("channels", "name", QStringLiteral("不存在")).isEmpty()
                                     && byField("sources", "identity", QStringLiteral("gone#channels=0,1")).isEmpty(),
                                 kEngineWaitMs);
    }

    // A new group with an output: "mix.add", then "sessionBind"; the dialog may close only once the
    // binding is confirmed, and the group shows in the matrix with its binding.
    void newGroupWithAnOutputIsBoundBeforeClosing()
    {
        QSignalSpy closed(m_routing, SIGNAL(mixDialogCloseRequested()));
        call(m_routing, "openMix", {QVariant()});
        QVariantMap draft = jsProperty(m_routing, "mixDraft").toMap();
        draft.insert(QStringLiteral("name"), QStringLiteral("录制"));
        draft.insert(QStringLiteral("icon"), QStringLiteral("capture"));
        draft.insert(QStringLiteral("endpointId"), worldId("live"));
        draft.insert(QStringLiteral("pair"), 0);
        m_routing->setProperty("mixDraft", draft);
        QVERIFY(call(m_routing, "saveMix", {false}).toDouble() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, kEngineWaitMs);
        QCOMPARE(call(m_routing, "outputBindings", {QStringLiteral("mix-capture")}).toList().size(), 1);
        QCOMPARE(byField("mixes", "id", QStringLiteral("mix-capture")).value("name").toString(), QStringLiteral("录制"));
        QTRY_VERIFY(item(QStringLiteral("mixHeader_mix-capture")));
    }

    // "+" sends "send.add" {enabled true, muted false}: the cell turns active with its mute button
    // and fader once the push carries the send; the corner "×" empties it again.
    void routeCellAddsAndRemovesASend()
    {
        const QVariantMap channel = byField("channels", "name", QStringLiteral("接口 3/4"));
        QVERIFY(!channel.isEmpty());
        QObject *cell = nullptr;
        QTRY_VERIFY((cell = item(QStringLiteral("routeCell_%1_mix-capture").arg(channel.value("id").toString()))));
        QVERIFY(!cell->property("active").toBool());
        QMetaObject::invokeMethod(cell->findChild<QObject *>(QStringLiteral("routeCellConnect")), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(cell->property("active").toBool(), kEngineWaitMs);
        QVariantMap send;
        for (const QVariant &record : records("sends")) {
            if (record.toMap().value("channelId") == channel.value("id") && record.toMap().value("mixId") == QStringLiteral("mix-capture"))
                send = record.toMap();
        }
        QCOMPARE(send.value(QStringLiteral("enabled")).toBool(), true);
        QCOMPARE(send.value(QStringLiteral("muted")).toBool(), false);
        QVERIFY(cell->findChild<QObject *>(QStringLiteral("routeCellControls"))->property("visible").toBool());
        QVERIFY(cell->findChild<QObject *>(QStringLiteral("routeCellMute")));
        QVERIFY(cell->findChild<QObject *>(QStringLiteral("routeCellFader")));

        QMetaObject::invokeMethod(cell->findChild<QObject *>(QStringLiteral("routeCellRemove")), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(jsProperty(cell, "send").isNull(), kEngineWaitMs);
        QVERIFY(!cell->property("active").toBool());
        QVERIFY(!cell->findChild<QObject *>(QStringLiteral("routeCellControls"))->property("visible").toBool());
    }

    // Five groups are the most: the fifth is made, a sixth is refused before anything is sent.
    void sixthGroupIsRefused()
    {
        int made = 0;
        while (records("mixes").size() < 5) {
            const qsizetype before = records("mixes").size();
            call(m_routing, "openMix", {QVariant()});
            QVariantMap draft = jsProperty(m_routing, "mixDraft").toMap();
            draft.insert(QStringLiteral("name"), QStringLiteral("组%1").arg(++made));
            draft.insert(QStringLiteral("icon"), QStringLiteral("speaker"));
            m_routing->setProperty("mixDraft", draft);
            QVERIFY(call(m_routing, "saveMix", {false}).toDouble() > 0);
            QTRY_COMPARE_WITH_TIMEOUT(records("mixes").size(), before + 1, kEngineWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(jsProperty(m_routing, "pendingMixRequest").isNull(), kEngineWaitMs);
        }
        QVERIFY(!m_routing->property("canAddMix").toBool());
        call(m_routing, "openMix", {QVariant()});
        QVariantMap draft = jsProperty(m_routing, "mixDraft").toMap();
        draft.insert(QStringLiteral("name"), QStringLiteral("第六组"));
        m_routing->setProperty("mixDraft", draft);
        QCOMPARE(call(m_routing, "saveMix", {false}).toDouble(), 0.0);
        QCOMPARE(opsAnsweredBeforeNow(), QStringList());
        QCOMPARE(records("mixes").size(), 5);
        QVERIFY(!item(QStringLiteral("addOutputGroupSlot"))->property("visible").toBool());
    }

};

} // namespace test_route_matrix_engine

QTEST_MAIN(test_route_matrix_engine::TestRouteMatrixEngine)
#include "test_route_matrix_engine.moc"
