// The system route takeover over a scripted Runtime, the scripted guardian double and a simulated
// machine whose render graph really captures the virtual cable: the start's refusals that change
// nothing, the accepted start with its patch, snapshot, retired captures and muted outputs, the
// poll from "acquiring" to "active" or "capturing-muted", the capture time limit, guardian death,
// stop, "rollback-required" and its recovery, and a session edit kept by the restore.

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/seams/runtime_seams.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/session/document/default_session_document.h"
#include "fixtures/scripted_route_guardians.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"
#include "tests/fixtures/inventory_entries.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace test_system_route_takeover_flow {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

const std::u16string kCableNative = u"{0.0.0.00000000}.{cable-input}";
const std::u16string kLiveNative = u"{0.0.0.00000000}.{live-input}";
const QString kCable = QString::fromStdU16String(kCableNative);
const QString kLive = QString::fromStdU16String(kLiveNative);
const QString kSpeakers = QString::fromStdU16String(zolv::testing::kSpeakers);
const QString kDataLocation = QStringLiteral("/data/zolv");
const QString kSystemJournal = QStringLiteral("/data/zolv/windows-system-route-v1");
const QString kLocalJournal = QStringLiteral("/data/zolv/windows-local-takeover-v1");

const QString kAlreadyRunning = QStringLiteral("系统声音正在准备或已接管，请先停止当前接管");
const QString kNoVerifiedEndpoint = QStringLiteral("Zolv 系统声音接管需要已验证的立体声虚拟端点；请检查 VB-CABLE 驱动");
const QString kCaptureStopped = QStringLiteral("系统声音采集已停止，Zolv 已恢复原系统输出；请重新选择系统输入");
const QString kGuardianGone =
    QStringLiteral("系统声音接管已中断或被系统设置更改，Zolv 已停止；请检查输出后重新启动接管");
const QString kPreparationVoid = QStringLiteral("系统接管准备期间控制或设备已改变，音频已保持停止；请重新明确启动");
const QString kRollbackPrefix = QStringLiteral("系统输出恢复尚未完成，恢复记录已保留：");
const QString kSessionChanged = QStringLiteral("；准备期间会话已更改，保留当前图并取消旧接管请求");
constexpr std::int64_t kStart = 1'000'000;

QString idOf(const QString &nativeId)
{
    return QString::fromLatin1(nativeId.toUtf8().toBase64());
}

QJsonObject output(const QString &nativeId, bool isVirtual)
{
    QJsonObject record = zolv::testing::endpoint(idOf(nativeId), nativeId);
    record.insert("nativeId", nativeId);
    record.insert("virtual", isVirtual);
    if (isVirtual)
        record.insert("recordingEndpointNativeId", nativeId + QStringLiteral(".capture"));
    return record;
}

QJsonObject with(QJsonObject record, const QString &key, const QJsonValue &value)
{
    record.insert(key, value);
    return record;
}

QJsonArray standardOutputs()
{
    return {output(kSpeakers, false), output(kCable, true), output(kLive, true)};
}

// The session with its system channel at `gainDb`.
QJsonObject sessionWithSystemGain(double gainDb)
{
    QJsonObject session = zolv::session::defaultSessionDocument();
    QJsonArray channels = session.value("channels").toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value("sourceIds").toArray() == QJsonArray{"source-system"}) {
            channel.insert("gainDb", gainDb);
            channels[i] = channel;
        }
    }
    session.insert("channels", channels);
    return session;
}

// The Runtime as the takeover sees it: audio running on a settled session, the speakers as the
// monitor, the live mix on a virtual endpoint, and every call the takeover makes recorded.
struct ScriptedRuntime {
    std::int64_t now = kStart;
    bool fixture = false;
    bool audioStarted = true;
    bool busy = false;
    bool emergency = false;
    std::uint64_t word = ownership::composeWord(0, 1, 1);
    std::uint64_t controlGeneration = 7;
    std::uint64_t stopGeneration = 3;
    // Never dereferenced: the takeover only compares the engine's identity and asks for it to exist.
    int engineIdentity = 0;
    bool engineExists = true;
    std::shared_ptr<AudioSessionLease> lease = std::make_shared<AudioSessionLease>(nullptr, nullptr);
    QJsonObject inventory{{"outputs", standardOutputs()}, {"systemIngress", QJsonObject{{"nativeId", kCable}}}};
    QJsonArray bindingsInForce{QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", idOf(kSpeakers)}},
                               QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", idOf(kLive)}}};
    QJsonObject session = zolv::session::defaultSessionDocument();
    std::uint64_t sessionRevision = 1;
    std::uint64_t bindingRevision = 1;
    std::vector<QJsonObject> appliedGraphs;
    std::vector<QJsonObject> undoPushes;
    int sceneSaves = 0;
    QStringList captures;
    bool capturesInUse = false;
    QStringList selections;
    QStringList fastQueue;
    int fastTimerStarts = 0;
    std::vector<std::pair<std::uint32_t, ExternalMusic *>> slotCalls;
    std::map<const ExternalMusic *, QJsonObject> statusOverrides;
    int emergencyMutes = 0;
    QString emergencyRefusal;
    QString slotRefusal;
    QStringList faults;
    int audioStops = 0;
    QString lastError;
    int publishes = 0;
    // The copy-only capture as the device choice keeps it.
    int copyFailures = 0;
    std::vector<std::pair<std::int64_t, bool>> copyRetries;
    // The device the automatic system source was told the takeover captures.
    QString systemSourceDevice;
};

struct TakeoverWorld {
    TakeoverWorld()
        : facts(machine())
        , graph(services, *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
        , audioWorld(services)
        , guardians(audioWorld)
        , applicationSource(services)
        , systemSource(services)
    {
        graph.setEndpoints({zolv::testing::kSpeakers, kCableNative, kLiveNative});
        for (const std::u16string &id : {zolv::testing::kSpeakers, kCableNative, kLiveNative}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            audioWorld.addEndpoint(endpoint);
        }
        flow = std::make_unique<SystemRouteTakeoverFlow>(binding());
        flow->createGuardians();
    }

    static SimPlatformDescription machine()
    {
        SimPlatformDescription description = zolv::testing::applicationMachine();
        for (const std::u16string &id : {zolv::testing::kSpeakers, kCableNative, kLiveNative}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            description.endpoints.push_back(endpoint);
        }
        return description;
    }

    SystemRouteTakeoverBinding binding()
    {
        ScriptedRuntime &r = runtime;
        SystemRouteTakeoverBinding b;
        b.guardians = &guardians;
        b.dataLocation = kDataLocation;
        b.nowMs = [&r] { return r.now; };
        b.regressionFixtureInstalled = [&r] { return r.fixture; };
        b.audioStarted = [&r] { return r.audioStarted; };
        b.engine = [&r] { return r.engineExists ? reinterpret_cast<WasapiAudio *>(&r.engineIdentity) : nullptr; };
        b.runningSession = [&r] { return r.audioStarted ? r.lease : nullptr; };
        b.ownershipWord = [&r] { return r.word; };
        b.lifecycleBusy = [&r] { return r.busy; };
        b.emergencyLatched = [&r] { return r.emergency; };
        b.controlGeneration = [&r] { return r.controlGeneration; };
        b.audioStopGeneration = [&r] { return r.stopGeneration; };
        b.inventory = [&r] { return r.inventory; };
        b.outputBindingsInForce = [&r] { return r.bindingsInForce; };
        b.activeOutputBindings = [&r] { return r.bindingsInForce; };
        b.session = [&r] { return r.session; };
        b.sessionRevision = [&r] { return r.sessionRevision; };
        b.bindingRevision = [&r] { return r.bindingRevision; };
        b.applySessionGraph = [&r](const QJsonObject &document, QString &) {
            r.appliedGraphs.push_back(document);
            r.session = document;
            ++r.sessionRevision;
            return true;
        };
        b.replaceSession = [&r](const QJsonObject &document) {
            r.session = document;
            ++r.sessionRevision;
            ++r.bindingRevision;
        };
        b.pushSessionUndo = [&r](const QJsonObject &previous) { r.undoPushes.push_back(previous); };
        b.scheduleSceneSave = [&r] { ++r.sceneSaves; };
        b.applicationSource = [this] { return &applicationSource; };
        b.systemSource = [this] { return &systemSource; };
        b.makeSource = [this] { return std::make_shared<ExternalMusic>(services); };
        b.restorableDescriptor = [](const ExternalMusic &source) {
            return source.selected() ? source.descriptor() : QJsonObject();
        };
        b.clearSavedSources = [] {};
        b.guardedOutputId = [] { return QString(); };
        b.applicationCaptureIds = [&r] { return r.captures; };
        b.applicationCapturesPending = [] { return false; };
        b.retireApplicationCapture = [&r](const QString &id, QString &) {
            r.captures.removeAll(id);
            return true;
        };
        b.externalCapturesInUse = [&r] { return r.capturesInUse; };
        b.applicationSelectionKeys = [&r] { return r.selections; };
        b.fastRecoverQueue = [&r] { return r.fastQueue; };
        b.setFastRecoverQueue = [&r](const QStringList &queue) { r.fastQueue = queue; };
        b.startFastRecoverTimer = [&r] { ++r.fastTimerStarts; };
        b.stopFastRecoverTimer = [] {};
        b.resumeExternalSources = [](QString &) { return true; };
        b.releaseSystemSource = [](QString &) { return true; };
        b.migrateSelectedApplicationRender = [] {};
        b.noteSystemSourceDevice = [&r](const QString &deviceId) { r.systemSourceDevice = deviceId; };
        b.mixOutputEndpointIds = [] { return QStringList(); };
        b.copyOnlyPoll = [] {};
        b.copyOnlyFailureCount = [&r] { return r.copyFailures; };
        b.copyOnlyStartedAtMs = [] { return kStart; };
        b.copyOnlySignal = [&r] { r.copyFailures = 0; };
        b.copyOnlyFailed = [&r](std::int64_t retryAt, bool counted) {
            r.copyRetries.emplace_back(retryAt, counted);
            r.copyFailures += counted;
        };
        b.setExternalCapture = [&r](std::uint32_t slot, ExternalMusic *source, QString &error) {
            r.slotCalls.emplace_back(slot, source);
            error = r.slotRefusal;
            return error.isEmpty();
        };
        b.sourceStatus = [&r](const ExternalMusic &source) {
            const auto it = r.statusOverrides.find(&source);
            return it != r.statusOverrides.end() ? it->second : source.status();
        };
        b.startSource = [](ExternalMusic &source, const QJsonObject &descriptor, const QStringList &mixOutputIds,
                           const QString &route, QString &error) {
            return source.start(descriptor, mixOutputIds, error, false, route.toStdU16String(), false);
        };
        b.engageEmergencyMute = [&r](QString &error) {
            ++r.emergencyMutes;
            error = r.emergencyRefusal;
            return error.isEmpty();
        };
        b.latchAudioFault = [&r](const QString &text) {
            r.faults.append(text);
            r.lastError = text;
        };
        // Like the Runtime's stop: the stop hold is up while the stop path restores the route.
        b.stopAudio = [this, &r] {
            ++r.audioStops;
            r.audioStarted = false;
            r.word = ownership::composeWord(ownership::kStopHold, 1, 1);
            flow->restoreWindowsOutputAfterStop();
            ++r.stopGeneration;
        };
        b.lastError = [&r] { return r.lastError; };
        b.setLastError = [&r](const QString &text) { r.lastError = text; };
        b.publishState = [&r](bool) { ++r.publishes; };
        return b;
    }

    QJsonObject start(const QString &nativeId = kCable)
    {
        return flow->start(QJsonObject{{"deviceId", idOf(nativeId)}});
    }

    QString state() const { return flow->status().value("status").toString(); }

    // The inline system source capturing the speakers, as a plain system start makes it.
    bool startInlineSystemSource(QString &error)
    {
        return systemSource.start(QJsonObject{{"mode", "system"}, {"deviceId", idOf(kSpeakers)}, {"riskAccepted", true}}, {},
                                  error, false, {}, false);
    }

    int takenRetainedEntries() const
    {
        int taken = 0;
        for (const auto &entry : runtime.lease->retainedExternalSources)
            taken += entry != nullptr;
        return taken;
    }

    // Starts a takeover and polls until the lease is admitted and the capture started.
    void startAndAdmit()
    {
        QVERIFY(start().value("ok").toBool());
        flow->poll();
        // The simulated capture may already run by the end of the admitting poll.
        QVERIFY2(QStringList({"starting", "active"}).contains(state()), qPrintable(state()));
        QVERIFY(flow->source() && flow->source()->selected());
    }

    // Polls until the takeover's own capture settles.
    bool pollUntilSettled()
    {
        return QTest::qWaitFor([&] {
            flow->poll();
            return state() != QLatin1String("starting");
        }, 10000);
    }

    VirtualServices services{VirtualServices::Stepping::Automatic};
    SimPlatformFacts facts;
    SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
    SimAudioWorld audioWorld;
    fixture::ScriptedRouteGuardians guardians;
    ExternalMusic applicationSource;
    ExternalMusic systemSource;
    ScriptedRuntime runtime;
    std::unique_ptr<SystemRouteTakeoverFlow> flow;
};

using Change = std::function<void(ScriptedRuntime &)>;

} // namespace

} // namespace test_system_route_takeover_flow

Q_DECLARE_METATYPE(test_system_route_takeover_flow::Change)

namespace test_system_route_takeover_flow {

class TestSystemRouteTakeoverFlow : public QObject
{
    Q_OBJECT

private slots:
    void refusalsChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("refusal");

        const QJsonObject cable{{"deviceId", idOf(kCable)}};
        const Change none = [](ScriptedRuntime &) {};
        const QString arguments = QStringLiteral("请明确选择独立的系统声音输入设备");
        const QString unsettled = QStringLiteral("等待已确认的音频设备；静音选择保持不变");
        const QString invalid = QStringLiteral("系统声音输入设备标识无效");
        const QString shared = QStringLiteral("等待独立音频设备；系统输入不能与耳机或直播共用输出");
        const auto outputs = [](const QJsonArray &list) {
            return Change([list](ScriptedRuntime &r) { r.inventory.insert("outputs", list); });
        };
        QTest::newRow("extra key") << QJsonObject{{"deviceId", idOf(kCable)}, {"mode", "system"}} << none << arguments;
        QTest::newRow("id as number") << QJsonObject{{"deviceId", 5}} << none << arguments;
        QTest::newRow("regression fixture") << cable << Change([](ScriptedRuntime &r) { r.fixture = true; })
                                            << QStringLiteral("当前环境不允许接管系统声音");
        QTest::newRow("audio stopped") << cable << Change([](ScriptedRuntime &r) { r.audioStarted = false; }) << unsettled;
        QTest::newRow("no engine") << cable << Change([](ScriptedRuntime &r) { r.engineExists = false; }) << unsettled;
        QTest::newRow("lifecycle step") << cable
                                        << Change([](ScriptedRuntime &r) { r.word = ownership::composeWord(1, 1, 1); })
                                        << unsettled;
        QTest::newRow("emergency mute latched") << cable << Change([](ScriptedRuntime &r) { r.emergency = true; }) << unsettled;
        QTest::newRow("malformed Base64") << QJsonObject{{"deviceId", "%%%"}} << none << invalid;
        QTest::newRow("NUL byte") << QJsonObject{{"deviceId", QString::fromLatin1(QByteArray("a\0b", 3).toBase64())}} << none
                                  << invalid;
        QTest::newRow("not UTF-8") << QJsonObject{{"deviceId", QString::fromLatin1(QByteArray("\xff\xfe").toBase64())}}
                                   << none << invalid;
        QTest::newRow("not listed") << QJsonObject{{"deviceId", idOf(QStringLiteral("{other}"))}} << none
                                    << kNoVerifiedEndpoint;
        QTest::newRow("listed twice") << cable << outputs({output(kSpeakers, false), output(kCable, true), output(kCable, true),
                                                           output(kLive, true)})
                                      << kNoVerifiedEndpoint;
        QTest::newRow("mono") << cable
                              << outputs({output(kSpeakers, false),
                                          with(output(kCable, true), "preferredFormat", zolv::testing::audioFormat(1)),
                                          output(kLive, true)})
                              << kNoVerifiedEndpoint;
        QTest::newRow("routing blocked") << cable
                                         << outputs({output(kSpeakers, false), with(output(kCable, true), "routingBlocked", true),
                                                     output(kLive, true)})
                                         << kNoVerifiedEndpoint;
        QTest::newRow("physical") << cable << outputs({output(kSpeakers, false), output(kCable, false), output(kLive, true)})
                                  << kNoVerifiedEndpoint;
        QTest::newRow("no recording side")
            << cable
            << outputs({output(kSpeakers, false), with(output(kCable, true), "recordingEndpointNativeId", ""), output(kLive, true)})
            << kNoVerifiedEndpoint;
        QTest::newRow("monitor on a virtual output")
            << cable << Change([](ScriptedRuntime &r) {
                   r.bindingsInForce = {QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", idOf(kLive)}},
                                        QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", idOf(kLive)}}};
               })
            << shared;
        QTest::newRow("live on the speakers")
            << cable << Change([](ScriptedRuntime &r) {
                   r.bindingsInForce = {QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", idOf(kSpeakers)}},
                                        QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", idOf(kSpeakers)}}};
               })
            << shared;
        QTest::newRow("retained table full") << cable << Change([](ScriptedRuntime &r) {
            for (auto &entry : r.lease->retainedExternalSources)
                entry = std::make_shared<ExternalMusic>();
        }) << QStringLiteral("系统采集的安全保留容量不足，请停止音频后重试");
    }

    // Refusals before any change: only the route's error and state ("error") move; the session,
    // the captures, the slots, the mutes, the guardian and the retained table stay as they were.
    void refusalsChangeNothing()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(Change, change);
        QFETCH(QString, refusal);
        TakeoverWorld world;
        world.runtime.captures = {"source-player"};
        change(world.runtime);
        const QJsonObject session = world.runtime.session;
        const int retained = world.takenRetainedEntries();

        const QJsonObject reply = world.flow->start(arguments);
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", refusal}}));
        QCOMPARE(world.state(), QStringLiteral("error"));
        QCOMPARE(world.flow->status().value("error").toString(), refusal);
        QCOMPARE(world.runtime.session, session);
        QVERIFY(world.runtime.appliedGraphs.empty());
        QCOMPARE(world.runtime.captures, QStringList{"source-player"});
        QVERIFY(world.runtime.slotCalls.empty());
        QCOMPARE(world.runtime.emergencyMutes, 0);
        QVERIFY(world.runtime.faults.isEmpty());
        QVERIFY(world.guardians.record().requests.isEmpty());
        QCOMPARE(world.takenRetainedEntries(), retained);
        QVERIFY(!world.flow->hasSnapshot());
        QVERIFY(!world.flow->holdsRoute());
    }

    // An accepted start: pending reply, the lease asked for on the cable's native id in the route's
    // journal, the application captures retired, both inline slots emptied, both outputs muted, the
    // new source retained by the running session; a second start is refused and changes nothing.
    void acceptedStartAcquires()
    {
        TakeoverWorld world;
        world.runtime.captures = {"source-player"};
        world.runtime.fastQueue = {"source-other"};
        const QJsonObject reply = world.start();
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QVERIFY(reply.value("accepted").toBool());
        QVERIFY(reply.value("pending").toBool());
        const QJsonObject status = reply.value("windowsSystemRoute").toObject();
        QCOMPARE(status.value("status").toString(), QStringLiteral("acquiring"));
        QVERIFY(status.value("pending").toBool());
        QCOMPARE(status.value("deviceId").toString(), idOf(kCable));
        QCOMPARE(status.value("ingress").toString(), kCable);

        QCOMPARE(world.guardians.record().requests.size(), 1);
        const SystemRouteLeaseRequest request = world.guardians.record().requests.first();
        QCOMPARE(request.ingress, kCable);
        QCOMPARE(request.directory, kSystemJournal);
        QVERIFY(!request.changeDefaults);
        QVERIFY(!request.muteOutput);
        QVERIFY(request.physicalMonitor.isEmpty() && request.liveRenders.isEmpty() && request.expectedDefault.isEmpty());

        QVERIFY(world.runtime.captures.isEmpty());
        QVERIFY(world.runtime.fastQueue.isEmpty());
        QCOMPARE(world.runtime.slotCalls,
                 (std::vector<std::pair<std::uint32_t, ExternalMusic *>>{{0, nullptr}, {1, nullptr}}));
        QCOMPARE(world.runtime.emergencyMutes, 1);
        QCOMPARE(world.takenRetainedEntries(), 1);
        QCOMPARE(world.runtime.lease->retainedExternalSources[0], world.flow->source());
        QVERIFY(world.flow->hasSnapshot());

        const QJsonObject second = world.start();
        QCOMPARE(second, (QJsonObject{{"ok", false}, {"error", kAlreadyRunning}}));
        QCOMPARE(world.state(), QStringLiteral("acquiring"));
        QCOMPARE(world.flow->status().value("error").toString(), kAlreadyRunning);
        QCOMPARE(world.guardians.record().requests.size(), 1);
        QCOMPARE(world.takenRetainedEntries(), 1);
    }

    // The status asked on every tick is made again only when what it shows changed: the same
    // object while nothing moves, and each change (the start, a refusal's error, the guardian's
    // admission) in the very next status.
    void statusFollowsItsReadings()
    {
        TakeoverWorld world;
        const QJsonObject idle = world.flow->status();
        QCOMPARE(idle.value("status").toString(), QStringLiteral("off"));
        QVERIFY(!idle.contains("deviceId"));
        int builds = world.flow->statusBuilds();
        QCOMPARE(world.flow->status(), idle);
        QCOMPARE(world.flow->statusBuilds(), builds);

        QVERIFY(world.start().value("ok").toBool());
        const QJsonObject acquiring = world.flow->status();
        QCOMPARE(acquiring.value("status").toString(), QStringLiteral("acquiring"));
        QVERIFY(acquiring.value("pending").toBool());
        QCOMPARE(acquiring.value("deviceId").toString(), idOf(kCable));
        QCOMPARE(world.flow->statusBuilds(), builds + 1);
        builds = world.flow->statusBuilds();
        QCOMPARE(world.flow->status(), acquiring);
        QCOMPARE(world.flow->statusBuilds(), builds);

        QCOMPARE(world.start().value("error").toString(), kAlreadyRunning);
        const QJsonObject refused = world.flow->status();
        QCOMPARE(refused.value("error").toString(), kAlreadyRunning);
        QCOMPARE(refused.value("status").toString(), QStringLiteral("acquiring"));
        QCOMPARE(world.flow->statusBuilds(), builds + 1);

        for (int exchange = 0; exchange < 4 && world.state() == QStringLiteral("acquiring"); ++exchange)
            world.flow->poll();
        const QJsonObject admitted = world.flow->status();
        QVERIFY(admitted.value("status").toString() != QStringLiteral("acquiring"));
        QVERIFY(admitted.value("managedOriginal").toBool());
    }

    // Application captures in use: the takeover leaves them, the session and the outputs alone and
    // reports the applications mode; after admission it stays there while they run.
    void applicationsModeLeavesCapturesAlone()
    {
        TakeoverWorld world;
        world.runtime.captures = {"source-player"};
        world.runtime.capturesInUse = true;
        const QJsonObject session = world.runtime.session;
        QVERIFY(world.start().value("ok").toBool());
        QCOMPARE(world.flow->status().value("mode").toString(), QStringLiteral("applications"));
        QCOMPARE(world.runtime.captures, QStringList{"source-player"});
        QVERIFY(world.runtime.slotCalls.empty());
        QCOMPARE(world.runtime.emergencyMutes, 0);
        QCOMPARE(world.runtime.session, session);
        world.runtime.selections = {"source-player"};
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("active"));
        QVERIFY(!world.flow->captureStartPending());
        QCOMPARE(world.runtime.fastQueue, QStringList{"source-player"});
    }

    void pollGoesActiveBySends_data()
    {
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<QString>("settled");
        QTest::newRow("system channel heard") << 0.0 << QStringLiteral("active");
        QTest::newRow("system channel at -120 dB") << -120.0 << QStringLiteral("capturing-muted");
    }

    // The guardian answers after two pending exchanges; the admission pushes the pre-takeover
    // session on the undo stack, starts the capture of the cable on slot 1, and a capturing source
    // whose endpoint is the admitted ingress is the isolated original playback.
    void pollGoesActiveBySends()
    {
        QFETCH(double, gainDb);
        QFETCH(QString, settled);
        TakeoverWorld world;
        world.runtime.session = sessionWithSystemGain(gainDb);
        world.guardians.script(kCable, {QString(), QString(), 3, 0, QString()});
        QVERIFY(world.start().value("ok").toBool());
        world.flow->poll();
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("acquiring"));
        world.runtime.emergency = true;
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("acquiring-paused"));
        world.runtime.emergency = false;
        QCOMPARE(world.runtime.systemSourceDevice, QString());

        world.flow->poll();
        QVERIFY(!world.flow->hasSnapshot());
        QCOMPARE(world.runtime.systemSourceDevice, idOf(kCable));
        QCOMPARE(world.runtime.undoPushes.size(), std::size_t(1));
        QCOMPARE(world.runtime.sceneSaves, 1);
        const ExternalMusic *source = world.flow->source().get();
        QVERIFY(source && source->selected());
        QCOMPARE(world.runtime.slotCalls.back(), (std::pair<std::uint32_t, ExternalMusic *>{1, world.flow->source().get()}));
        QCOMPARE(source->target().endpointId, kCableNative);

        QVERIFY(world.pollUntilSettled());
        QCOMPARE(world.state(), settled);
        QVERIFY(world.flow->source()->originalPlaybackIsolated.load());
        const QJsonObject status = world.flow->status();
        QVERIFY(status.value("active").toBool());
        QVERIFY(status.value("managedOriginal").toBool());
        QVERIFY(!status.value("copyOnly").toBool());
        QVERIFY(world.runtime.faults.isEmpty());
    }

    void captureStartTimeLimit_data()
    {
        QTest::addColumn<std::int64_t>("elapsed");
        QTest::addColumn<QString>("expected");
        // Empty: still waiting, the state left as the admitting poll made it.
        QTest::newRow("4999 ms") << std::int64_t(4999) << QString();
        QTest::newRow("5000 ms") << std::int64_t(5000) << QStringLiteral("error");
    }

    // A capture still starting is waited for up to 5000 ms after its start, then the takeover fails
    // with the stop text and latches the fault.
    void captureStartTimeLimit()
    {
        QFETCH(std::int64_t, elapsed);
        QFETCH(QString, expected);
        TakeoverWorld world;
        world.startAndAdmit();
        // The simulated capture may already have settled the admitting poll on "active".
        const QString admitted = world.state();
        world.runtime.statusOverrides[world.flow->source().get()] =
            QJsonObject{{"captureState", "starting"}, {"active", true}};
        world.runtime.now = kStart + elapsed;
        world.flow->poll();
        QCOMPARE(world.state(), expected.isEmpty() ? admitted : expected);
        QCOMPARE(world.runtime.faults, expected == QLatin1String("error") ? QStringList{kCaptureStopped} : QStringList());
        QVERIFY(!world.flow->source()->originalPlaybackIsolated.load());
    }

    // The guardian process dies while the takeover is active: "error", audio stopped, the text is
    // the engine's last error, and the stop path gave the route back.
    void guardianDeathStopsAudio()
    {
        TakeoverWorld world;
        world.startAndAdmit();
        QVERIFY(world.pollUntilSettled());
        QCOMPARE(world.state(), QStringLiteral("active"));
        world.guardians.kill(kCable);
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("error"));
        QCOMPARE(world.flow->error(), kGuardianGone);
        QCOMPARE(world.runtime.audioStops, 1);
        QCOMPARE(world.runtime.lastError, kGuardianGone);
        QCOMPARE(world.guardians.record().runningGuardians, 0);
        QVERIFY(!world.flow->holdsRoute());
        QVERIFY(!world.flow->source());
    }

    // A guardian that answers with an error fails the takeover with its text.
    void guardianRefusalFails()
    {
        TakeoverWorld world;
        const QString failure = QStringLiteral("Another independent route guardian owns this directory");
        world.guardians.script(kCable, {QString(), failure, 0, 0, QString()});
        QVERIFY(world.start().value("ok").toBool());
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("error"));
        QCOMPARE(world.runtime.faults, QStringList{failure});
    }

    // The program's own binding starts this program as the lease's guardian, and a test program is
    // none: a poll fails the takeover with the client's text, the fault latched once, and the
    // snapshot left for the stop path.
    void guardianProgramThatEndsFailsCleanly()
    {
        TakeoverWorld world;
        RuntimeSeams seams;
        seams.completeWithDefaults();
        SystemRouteTakeoverBinding binding = world.binding();
        binding.guardians = seams.guardians.get();
        world.flow = std::make_unique<SystemRouteTakeoverFlow>(std::move(binding));
        world.flow->createGuardians();
        QVERIFY(world.start().value("ok").toBool());
        QTRY_VERIFY_WITH_TIMEOUT((world.flow->poll(), world.state() == QLatin1String("error")), 10000);
        QCOMPARE(world.runtime.faults.size(), 1);
        QVERIFY2(world.runtime.faults.constFirst().startsWith(
                     QStringLiteral("Independent route guardian exited during acquisition: ")),
                 qPrintable(world.runtime.faults.constFirst()));
        QVERIFY(world.flow->hasSnapshot());
        // The tick leaves it to the stop path: no second fault.
        world.flow->poll();
        QCOMPARE(world.runtime.faults.size(), 1);
    }

    // "windowsSystemRouteStop" on an active takeover: slot 1 emptied, the outputs muted again, the
    // lease released (the guardian gone), the applications queued again, the state "off". Any
    // argument is refused without a change.
    void stopReleasesTheRoute()
    {
        TakeoverWorld world;
        world.runtime.selections = {"source-player"};
        world.startAndAdmit();
        QVERIFY(world.pollUntilSettled());
        const QJsonObject refused = world.flow->stopCommand(QJsonObject{{"now", true}});
        QCOMPARE(refused, (QJsonObject{{"ok", false}, {"error", QStringLiteral("停止系统接管不接受参数")}}));
        QCOMPARE(world.state(), QStringLiteral("active"));
        QCOMPARE(world.guardians.record().runningGuardians, 1);

        const int mutes = world.runtime.emergencyMutes;
        QCOMPARE(world.flow->stopCommand({}), (QJsonObject{{"ok", true}, {"error", QString()}}));
        QCOMPARE(world.state(), QStringLiteral("off"));
        QCOMPARE(world.runtime.slotCalls.back(), (std::pair<std::uint32_t, ExternalMusic *>{1, nullptr}));
        QCOMPARE(world.runtime.emergencyMutes, mutes + 1);
        QCOMPARE(world.guardians.record().runningGuardians, 0);
        QCOMPARE(world.runtime.fastQueue, QStringList{"source-player"});
        QVERIFY(!world.flow->source());
        QVERIFY(!world.flow->status().contains("deviceId"));
        // The session keeps the source until it is retired with the session, off the main thread.
        QCOMPARE(world.takenRetainedEntries(), 1);
        QCOMPARE(world.runtime.audioStops, 0);
        // A stop with nothing running changes nothing.
        QVERIFY(world.flow->stopCommand({}).value("ok").toBool());
        QCOMPARE(world.state(), QStringLiteral("off"));
    }

    // Stop while acquiring stops audio; the stop path releases the lease and puts the pre-takeover
    // graph and session back.
    void stopWhileAcquiringRestoresTheGraph()
    {
        TakeoverWorld world;
        QJsonObject before = zolv::session::defaultSessionDocument();
        QJsonArray sources = before.value("sources").toArray();
        for (qsizetype i = 0; i < sources.size(); ++i)
            if (sources.at(i).toObject().value("id") == QLatin1String("source-system")) {
                // Repairable: the takeover's patch turns it back into the built-in system source.
                QJsonObject source = sources.at(i).toObject();
                source.insert("kind", "application");
                source.remove("identity");
                sources[i] = source;
            }
        before.insert("sources", sources);
        world.runtime.session = before;
        world.guardians.script(kCable, {QString(), QString(), 5, 0, QString()});
        QVERIFY(world.start().value("ok").toBool());
        QCOMPARE(world.runtime.appliedGraphs.size(), std::size_t(1));
        QVERIFY(world.runtime.session != before);

        QVERIFY(world.flow->stopCommand({}).value("ok").toBool());
        QCOMPARE(world.runtime.audioStops, 1);
        QCOMPARE(world.runtime.session, before);
        QCOMPARE(world.state(), QStringLiteral("off"));
        QCOMPARE(world.guardians.record().runningGuardians, 0);
        QVERIFY(!world.flow->hasSnapshot());
    }

    // A failure after the graph changed (the emergency mute) restores the graph and the inline
    // captures that ran before.
    void abandonedStartRestoresGraphAndCaptures()
    {
        TakeoverWorld world;
        QString error;
        QVERIFY2(world.startInlineSystemSource(error), qPrintable(error));
        const QJsonObject before = world.runtime.session;
        world.runtime.emergencyRefusal = QStringLiteral("mute refused");
        const QJsonObject reply = world.start();
        QCOMPARE(reply.value("error").toString(), QStringLiteral("mute refused"));
        QVERIFY(!world.flow->hasSnapshot());
        QCOMPARE(world.runtime.session, before);
        // The inline system source started again and went back into slot 1.
        QVERIFY(world.systemSource.selected());
        QCOMPARE(world.runtime.slotCalls.back(), (std::pair<std::uint32_t, ExternalMusic *>{1, &world.systemSource}));
        QVERIFY(world.guardians.record().requests.isEmpty());
    }

    // A guardian that cannot restore everything keeps its journal: "rollback-required" with the
    // prefixed text as the engine's last error; the next stop runs the journal recovery.
    void rollbackRequiredThenRecovered()
    {
        TakeoverWorld world;
        const QString failure = QStringLiteral("Default endpoint restore failed");
        world.guardians.script(kCable, {QString(), QString(), 0, 0, failure});
        world.startAndAdmit();
        QVERIFY(world.pollUntilSettled());
        QString error;
        QVERIFY(!world.flow->stop(true, error));
        QCOMPARE(error, kRollbackPrefix + failure);
        QCOMPARE(world.state(), QStringLiteral("rollback-required"));
        QVERIFY(world.flow->status().value("rollbackPending").toBool());
        QCOMPARE(world.runtime.lastError, kRollbackPrefix + failure);

        QVERIFY(world.flow->stopCommand({}).value("ok").toBool());
        QCOMPARE(world.state(), QStringLiteral("off"));
        QVERIFY(world.runtime.lastError.isEmpty());
    }

    void sessionEditKeptByRestore_data()
    {
        QTest::addColumn<bool>("pollAfterEdit");
        QTest::newRow("snapshot rebased by the poll") << true;
        QTest::newRow("edit right before the stop") << false;
    }

    // The user edits the session while the route is acquired; the stop path never takes the edit
    // back: either the poll rebased the snapshot on it, or the restore sees the revision moved and
    // keeps the current graph.
    void sessionEditKeptByRestore()
    {
        QFETCH(bool, pollAfterEdit);
        TakeoverWorld world;
        world.guardians.script(kCable, {QString(), QString(), 5, 0, QString()});
        QVERIFY(world.start().value("ok").toBool());
        QJsonObject edited = world.runtime.session;
        edited.insert("name", "edited while acquiring");
        world.runtime.session = edited;
        ++world.runtime.sessionRevision;
        if (pollAfterEdit) {
            world.flow->poll();
            QCOMPARE(world.state(), QStringLiteral("acquiring"));
        }
        QVERIFY(world.flow->stopCommand({}).value("ok").toBool());
        QCOMPARE(world.runtime.session.value("name").toString(), QStringLiteral("edited while acquiring"));
        QCOMPARE(world.flow->error().endsWith(kSessionChanged), !pollAfterEdit);
        QCOMPARE(world.guardians.record().runningGuardians, 0);
    }

    // A new control client while the route is acquired voids the preparation and stops audio.
    void controlChangeVoidsThePreparation()
    {
        TakeoverWorld world;
        world.guardians.script(kCable, {QString(), QString(), 5, 0, QString()});
        QVERIFY(world.start().value("ok").toBool());
        ++world.runtime.controlGeneration;
        world.flow->poll();
        QCOMPARE(world.state(), QStringLiteral("error"));
        QCOMPARE(world.flow->error(), kPreparationVoid);
        QCOMPARE(world.runtime.lastError, kPreparationVoid);
        QCOMPARE(world.runtime.audioStops, 1);
        QCOMPARE(world.guardians.record().runningGuardians, 0);
    }

    // Journals left by a crashed run are rolled back at construction; a failure is shown and the
    // takeover can still be tried.
    void constructionRecoversJournals()
    {
        TakeoverWorld world;
        world.guardians.failRecoveryAt(kSystemJournal, QStringLiteral("journal locked"));
        world.flow = std::make_unique<SystemRouteTakeoverFlow>(world.binding());
        world.flow->createGuardians();
        QCOMPARE(world.state(), QStringLiteral("error"));
        QCOMPARE(world.flow->error(), QStringLiteral("journal locked"));
        QCOMPARE(world.runtime.lastError, QStringLiteral("journal locked"));
        QCOMPARE(world.flow->localTakeoverGuardian()->journalPath(), kLocalJournal);
        QVERIFY(world.start().value("ok").toBool());
    }

    // Every monitor mute's journal folder is rolled back at construction too, after the two fixed
    // ones: a guardian that died holding a mute must not leave that output muted until it is muted
    // again. Its failure is shown without failing the takeover.
    void constructionRecoversEveryMonitorMuteJournal()
    {
        QTemporaryDir data;
        const QString mutes = data.filePath(QStringLiteral("windows-monitor-mute-v1"));
        for (const QString &digest : {QStringLiteral("b2"), QStringLiteral("a1")})
            QVERIFY(QDir().mkpath(mutes + u'/' + digest));
        QFile stray(mutes + QStringLiteral("/note.txt"));
        QVERIFY(stray.open(QIODevice::WriteOnly));
        TakeoverWorld world;
        world.guardians.failRecoveryAt(mutes + QStringLiteral("/b2"), QStringLiteral("mute journal locked"));
        SystemRouteTakeoverBinding binding = world.binding();
        binding.dataLocation = data.path();
        world.flow = std::make_unique<SystemRouteTakeoverFlow>(std::move(binding));
        const qsizetype before = world.guardians.record().recoveredAtStart.size();
        world.flow->createGuardians();
        const QStringList recovered = world.guardians.record().recoveredAtStart.mid(before);
        QCOMPARE(recovered, (QStringList{data.filePath(QStringLiteral("windows-local-takeover-v1")),
                                         data.filePath(QStringLiteral("windows-system-route-v1")), mutes + QStringLiteral("/a1"),
                                         mutes + QStringLiteral("/b2")}));
        QCOMPARE(world.runtime.lastError, QStringLiteral("mute journal locked"));
        QCOMPARE(world.state(), QStringLiteral("off"));
    }

    void systemSourceSends_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<bool>("live");
        QTest::newRow("as made") << QString() << QJsonValue() << true << true;
        QTest::newRow("channel at -120 dB") << "channel.gainDb" << QJsonValue(-120.0) << false << false;
        QTest::newRow("channel just above -120 dB") << "channel.gainDb" << QJsonValue(-119.9) << true << true;
        QTest::newRow("channel muted") << "channel.muted" << QJsonValue(true) << false << false;
        QTest::newRow("monitor send disabled") << "monitorSend.enabled" << QJsonValue(false) << false << true;
        QTest::newRow("monitor send at -120 dB") << "monitorSend.gainDb" << QJsonValue(-120.0) << false << true;
        QTest::newRow("live mix muted") << "liveMix.muted" << QJsonValue(true) << true << false;
    }

    // The system channel's audibility: channel, send and mix each must be heard; -120 dB is silence;
    // asked again after an edit, the answer follows the edit.
    void systemSourceSends()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, monitor);
        QFETCH(bool, live);
        const QJsonObject session{
            {"channels", QJsonArray{QJsonObject{{"id", "channel-system"}, {"sourceIds", QJsonArray{"source-system"}}, {"gainDb", 0.0}},
                                    QJsonObject{{"id", "channel-mixed"}, {"sourceIds", QJsonArray{"source-system", "source-mic"}}}}},
            {"sends", QJsonArray{QJsonObject{{"channelId", "channel-system"}, {"mixId", "mix-monitor"}, {"enabled", true}, {"gainDb", 0.0}},
                                 QJsonObject{{"channelId", "channel-system"}, {"mixId", "mix-live"}, {"enabled", true}, {"gainDb", -6.0}}}},
            {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}, QJsonObject{{"id", "mix-live"}, {"gainDb", 0.0}}}}};
        QJsonObject changed = session;
        if (!key.isEmpty()) {
            const QString part = key.section('.', 0, 0);
            const QString field = key.section('.', 1);
            const QString array = part == QLatin1String("channel") ? "channels" : part.endsWith("Send") ? "sends" : "mixes";
            const int index = part == QLatin1String("liveMix") ? 1 : 0;
            QJsonArray entries = changed.value(array).toArray();
            QJsonObject entry = entries.at(index).toObject();
            entry.insert(field, value);
            entries[index] = entry;
            changed.insert(array, entries);
        }
        const QJsonObject expected{{"monitor", monitor}, {"live", live}};
        QCOMPARE(SystemRouteTakeoverFlow::systemSourceSends(changed), expected);
        // The takeover's own memory of the sends, asked first about the session as made: the edit is
        // seen, and an unchanged session is not looked through again.
        SystemSourceSends sends;
        QCOMPARE(sends.of(session), (QJsonObject{{"monitor", true}, {"live", true}}));
        QCOMPARE(sends.of(changed), expected);
        QCOMPARE(sends.of(changed), expected);
        QCOMPARE(sends.builds(), key.isEmpty() ? 1 : 2);
    }

    void copyOnlyWatch_data()
    {
        QTest::addColumn<QJsonObject>("facts");
        QTest::addColumn<std::int64_t>("elapsed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<std::int64_t>("retryDelay"); // -1: no failure
        QTest::addColumn<bool>("counted");
        const auto facts = [](const char *state, const QJsonObject &more = {}) {
            QJsonObject object = more;
            object.insert("captureState", state);
            object.insert("active", true);
            return object;
        };
        QTest::newRow("capturing") << facts("capturing") << std::int64_t(9000) << "active" << std::int64_t(-1) << false;
        QTest::newRow("starting with frames") << facts("starting", {{"receivedFrames", 480}}) << std::int64_t(9000) << "active"
                                              << std::int64_t(-1) << false;
        QTest::newRow("starting at 4999 ms") << facts("starting") << std::int64_t(4999) << "starting" << std::int64_t(-1) << false;
        QTest::newRow("starting at 5000 ms") << facts("starting") << std::int64_t(5000) << "off" << std::int64_t(2400) << true;
        QTest::newRow("timed out despite a restart request")
            << facts("starting", {{"captureNeedsRestart", true}}) << std::int64_t(5000) << "off" << std::int64_t(2400) << true;
        QTest::newRow("error asking for a restart") << facts("error", {{"captureNeedsRestart", true}}) << std::int64_t(10) << "off"
                                                    << std::int64_t(400) << false;
        QTest::newRow("stopped asking for a restart") << facts("stopped", {{"captureNeedsRestart", true}}) << std::int64_t(10)
                                                      << "off" << std::int64_t(400) << false;
        QTest::newRow("ended") << facts("ended") << std::int64_t(10) << "off" << std::int64_t(2400) << true;
        QTest::newRow("waiting is left alone") << facts("waiting") << std::int64_t(9000) << "off" << std::int64_t(-1) << false;
    }

    // The plain copy of the system playback (no lease, no snapshot): capturing or heard while
    // starting is running; a start is waited for 5000 ms; a failure takes it out of slot 1, resets
    // it and gives the device choice its retry time (400 ms after a restart request, uncounted).
    void copyOnlyWatch()
    {
        QFETCH(QJsonObject, facts);
        QFETCH(std::int64_t, elapsed);
        QFETCH(QString, expected);
        QFETCH(std::int64_t, retryDelay);
        QFETCH(bool, counted);
        TakeoverWorld world;
        world.runtime.statusOverrides[&world.systemSource] = facts;
        world.runtime.now = kStart + elapsed;
        world.flow->poll();
        QCOMPARE(world.state(), expected);
        if (retryDelay < 0) {
            QVERIFY(world.runtime.copyRetries.empty());
            QVERIFY(world.runtime.slotCalls.empty());
            return;
        }
        QCOMPARE(world.runtime.copyRetries,
                 (std::vector<std::pair<std::int64_t, bool>>{{kStart + elapsed + retryDelay, counted}}));
        QCOMPARE(world.runtime.slotCalls, (std::vector<std::pair<std::uint32_t, ExternalMusic *>>{{1, nullptr}}));
        QVERIFY(world.runtime.faults.isEmpty());
    }

    // A copy the device choice released (its source left the session) or that was stopped leaves
    // the route: "off" and no longer active, so that an explicit system start is not refused.
    void copyOnlyWatchLetsGoOfAReleasedSource_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<std::int64_t>("elapsed");
        QTest::addColumn<bool>("released");
        QTest::addColumn<QString>("after");
        QTest::newRow("capturing, released") << "capturing" << std::int64_t(9000) << true << "off";
        QTest::newRow("starting, released") << "starting" << std::int64_t(10) << true << "off";
        QTest::newRow("capturing, kept") << "capturing" << std::int64_t(9000) << false << "active";
    }
    void copyOnlyWatchLetsGoOfAReleasedSource()
    {
        QFETCH(QString, before);
        QFETCH(std::int64_t, elapsed);
        QFETCH(bool, released);
        QFETCH(QString, after);
        TakeoverWorld world;
        world.runtime.now = kStart + elapsed;
        world.runtime.statusOverrides[&world.systemSource] = QJsonObject{{"captureState", before}, {"active", true}};
        world.flow->poll();
        QVERIFY(world.flow->status().value("active").toBool());
        if (released)
            world.runtime.statusOverrides[&world.systemSource] = QJsonObject{{"captureState", "stopped"}, {"active", false}};
        world.flow->poll();
        QCOMPARE(world.state(), after);
        QCOMPARE(world.flow->status().value("active").toBool(), !released);
        QVERIFY(world.runtime.slotCalls.empty());
    }

    // A failed copy whose removal from slot 1 the engine did not confirm stays as it is: the
    // engine thread may still read it. The fault is latched and nothing is retried or reset.
    void copyOnlyFailureKeepsASourceStillInTheSlot()
    {
        TakeoverWorld world;
        QString error;
        QVERIFY2(world.startInlineSystemSource(error), qPrintable(error));
        world.runtime.statusOverrides[&world.systemSource] = QJsonObject{{"captureState", "error"}, {"active", true}};
        world.runtime.slotRefusal = QStringLiteral("no acknowledgement");
        world.flow->poll();
        QCOMPARE(world.runtime.slotCalls, (std::vector<std::pair<std::uint32_t, ExternalMusic *>>{{1, nullptr}}));
        QVERIFY(world.systemSource.selected());
        QCOMPARE(world.runtime.faults, QStringList{QStringLiteral("no acknowledgement")});
        QVERIFY(world.runtime.copyRetries.empty());

        // Confirmed on the next poll: reset and retried as any failure.
        world.runtime.slotRefusal.clear();
        world.flow->poll();
        QVERIFY(!world.systemSource.selected());
        QCOMPARE(world.state(), QStringLiteral("off"));
        QCOMPARE(world.runtime.copyRetries.size(), std::size_t(1));
    }

    // Consecutive copy-only failures back off 2400, 4800, 9600, 9600 ms; frames with signal start
    // the count again.
    void copyOnlyBackOff()
    {
        TakeoverWorld world;
        const QJsonObject failed{{"captureState", "error"}, {"active", true}};
        std::vector<std::int64_t> delays;
        for (int attempt = 0; attempt < 4; ++attempt) {
            world.runtime.statusOverrides[&world.systemSource] = failed;
            world.flow->poll();
            delays.push_back(world.runtime.copyRetries.back().first - world.runtime.now);
        }
        QCOMPARE(delays, (std::vector<std::int64_t>{2400, 4800, 9600, 9600}));
        world.runtime.statusOverrides[&world.systemSource] =
            QJsonObject{{"captureState", "capturing"}, {"active", true}, {"nonZeroFrames", 48}};
        world.flow->poll();
        QCOMPARE(world.runtime.copyFailures, 0);
        world.runtime.statusOverrides[&world.systemSource] = failed;
        world.flow->poll();
        QCOMPARE(world.runtime.copyRetries.back().first - world.runtime.now, std::int64_t(2400));
    }

    // The isolated route needs an active, healthy lease, a healthy capture and the same endpoint.
    void routeMatch()
    {
        TakeoverWorld world;
        ExternalMusic source(world.services);
        QString error;
        QVERIFY2(source.start(QJsonObject{{"mode", "system"}, {"deviceId", idOf(kCable)}, {"riskAccepted", true}}, {}, error,
                              false, kCableNative, false),
                 qPrintable(error));
        QVERIFY(QTest::qWaitFor([&] { return source.captureHealthy(); }, 10000));
        QVERIFY(noteRouteMatch(source, kCableNative, true, true));
        QVERIFY(source.originalPlaybackIsolated.load());
        QVERIFY(!noteRouteMatch(source, kCableNative + u"x", true, true));
        QVERIFY(!source.originalPlaybackIsolated.load());
        QVERIFY(!noteRouteMatch(source, kCableNative, false, true));
        QVERIFY(!noteRouteMatch(source, kCableNative, true, false));
        QVERIFY(!noteRouteMatch(source, std::u16string(), true, true));
    }
};

} // namespace test_system_route_takeover_flow

QTEST_GUILESS_MAIN(test_system_route_takeover_flow::TestSystemRouteTakeoverFlow)
#include "test_system_route_takeover_flow.moc"
