// State saves through the Runtime over the fake of plug-in hosting: the capture of every hosted
// plug-in, the single held acknowledgement after the background scene store, the admission rules,
// the exit budget on a virtual steady clock, the audio stop that cancels everything, the lost
// requester, the exit path with states kept over a sleep and the wake restore.

#include "state_save_bench.h"

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QTest>

namespace test_state_save {

using namespace zolv::engine;
using fixture::FakeIsolatedPlugin;
using fixture::FakePluginHosting;
using fixture::StateSaveBench;
using fixture::parametersOf;

namespace {

constexpr std::int64_t kMs = 1'000'000;

const QString kBusySave = QStringLiteral("插件状态保存尚未完成，请勿重复保存");
const QString kAudioStopped = QStringLiteral("音频已停止，状态保存已取消；保留上次成功状态");
const QString kRequesterLost = QStringLiteral("插件状态保存期间控制连接已失效，未继续执行后续操作");

// A plug-in state as a worker hands it out: its component stream in base64, no controller stream.
QJsonValue pluginState(const char *component)
{
    return QStringLiteral("{\"component\":\"%1\",\"controller\":\"\"}").arg(QString::fromLatin1(QByteArray(component).toBase64()));
}

QJsonObject refusal(const QString &error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// A plug-in on the music channel and one on the live mix: captured in this order.
QJsonObject twoPlugins()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::appendPlugins(document, "mixes", "mix-live", {"plug-live"});
    fixture::appendPlugins(document, "channels", "channel-music", {"plug-music"});
    return document;
}

// `count` plug-ins spread over the channels and mixes, as many per chain as a chain holds.
QJsonObject manyPlugins(int count)
{
    constexpr int kPerChain = 16;
    QJsonObject document = zolv::session::defaultSessionDocument();
    int made = 0;
    for (const char *list : {"channels", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            QStringList ids;
            while (made < count && ids.size() < kPerChain)
                ids.append(QStringLiteral("plug-%1").arg(made++, 3, 10, QLatin1Char('0')));
            fixture::appendPlugins(document, list, owner.toObject().value("id").toString(), ids);
        }
    }
    return document;
}

QJsonObject storedJson(const QString &key)
{
    return QJsonDocument::fromJson(StateSaveBench::stored(key).toByteArray()).object();
}

// A state kept over a sleep as the power handling records it.
QJsonObject keptState(const QJsonValue &state, const QJsonObject &values)
{
    return QJsonObject{{"finished", true},
                       {"ok", true},
                       {"error", ""},
                       {"state", state},
                       {"parameterSnapshot", fixture::fakeParameterSnapshot(values)}};
}

WakeSnapshot keptOver(Runtime &runtime, const QJsonObject &states)
{
    WakeSnapshot snapshot;
    snapshot.ownerGeneration = runtime.ownerGeneration();
    snapshot.sessionRevision = runtime.sessionRevision();
    snapshot.bindingRevision = runtime.bindingRevision();
    snapshot.woke = true;
    snapshot.pluginStates = states;
    return snapshot;
}

enum class Setup { Plugins, ControlBusy, Plugins64, Plugins65, StoreRunning };

} // namespace

} // namespace test_state_save

Q_DECLARE_METATYPE(test_state_save::Setup)

namespace test_state_save {

class TestStateSave : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeDirectory;
    std::unique_ptr<StateSaveBench> m_bench;

    StateSaveBench &bench()
    {
        m_bench = std::make_unique<StateSaveBench>();
        return *m_bench;
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path())); }

    void cleanup()
    {
        // A store task opens the settings by name: it ends before the next test moves them.
        if (m_bench && m_bench->world.runtime)
            QTRY_VERIFY_WITH_TIMEOUT(!m_bench->runtime().stateSaves().sceneStoreRunning(), 20000);
        m_bench.reset();
    }

    // Each plug-in is captured in document order, the states are applied and stored on the pool
    // while the main thread keeps answering, and the exit is acknowledged once, afterwards.
    void shutdownCapturesStoresAndAnswersOnce()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        QSemaphore entered, release;
        b.saves().storeTaskEntered = [&] {
            entered.release();
            release.tryAcquire(1, 20000);
        };

        QVERIFY(b.send(41, "shutdown").isEmpty());
        const std::shared_ptr<PluginCapture> capture = b.capture();
        QCOMPARE(capture->kind, QStringLiteral("shutdown"));
        QCOMPARE(capture->entries.size(), std::size_t(2));
        QCOMPARE(capture->entries[0].first, QStringLiteral("plug-music"));
        QCOMPARE(capture->entries[1].first, QStringLiteral("plug-live"));
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        QCOMPARE(b.hosting().admitted.back()->kind, QStringLiteral("captureState"));

        b.finishCapture(QJsonObject{{"5", 0.25}, {"17", 0.75}}, pluginState("music-state"));
        QCOMPARE(b.hosting().admitted.size(), std::size_t(2));
        QCOMPARE(b.hosting().finishes, QStringList{"captureState ok"});
        b.finishCapture(QJsonObject{{"3", 1.0}}, pluginState("live-state"));

        // Applied to the running session before the store: read-only parameters stay out.
        const QJsonObject music = parametersOf(b.runtime().sessionDocument(), "plug-music");
        QCOMPARE(music.value("state"), QJsonValue(pluginState("music-state")));
        QCOMPARE(music.value("values").toObject(), (QJsonObject{{"5", 0.25}, {"17", 0.75}}));
        // The capture's latency and tail; the running graph takes the worker's own afterwards.
        QCOMPARE(capture->effectUpdates.at("plug-music").value("latencyFrames"), QJsonValue(64));
        QCOMPARE(capture->effectUpdates.at("plug-music").value("tailFrames"), QJsonValue(480));
        QCOMPARE(capture->parameterSnapshots.at("plug-music").value("parameters").toArray().size(), 3);
        QCOMPARE(parametersOf(b.runtime().sessionDocument(), "plug-live").value("state"), QJsonValue(pluginState("live-state")));
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
        QVERIFY(capture->applied);

        // The store is held open on its pool thread; the main thread still answers.
        QVERIFY(entered.tryAcquire(1, 20000));
        QVERIFY(b.runtime().isSceneStoreRunning());
        QCOMPARE(b.client->request(42, "sessionSnapshot").value("ok"), QJsonValue(true));
        QCOMPARE(b.client->request(43, "sceneSave").value("error").toString(), kBusySave);
        QVERIFY(!b.runtime().startPluginSceneStore(capture));
        // A second exit is the same capture.
        QCOMPARE(b.runtime().saveStateCommand("shutdown", {}),
                 (QJsonObject{{"ok", true}, {"pendingPluginCapture", double(capture->number)}}));
        QVERIFY(b.acksOf(41, 200).isEmpty());

        release.release();
        const QJsonObject ack = b.awaitAck(41);
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(ack.value("accepted"), QJsonValue(true));
        QCOMPARE(ack.value("stateSaved"), QJsonValue(true));
        QVERIFY(!ack.contains("warning"));
        QVERIFY(ack.value("committedRevision").isDouble());
        QVERIFY(b.acksOf(41).isEmpty());
        QVERIFY(!b.capture());
        QCOMPARE(b.runtime().errorText(), QString());

        const QJsonObject stored = storedJson("panelScenes/v5/workspace");
        QCOMPARE(parametersOf(stored, "plug-live").value("state"), QJsonValue(pluginState("live-state")));
        QCOMPARE(parametersOf(stored, "plug-music").value("values").toObject(), (QJsonObject{{"5", 0.25}, {"17", 0.75}}));
        QCOMPARE(StateSaveBench::stored("panelScenes/active").toString(), QStringLiteral("workspace"));
        QVERIFY(StateSaveBench::storedHas("panelScenes/applicationSelectionsV1/workspace"));
        QCOMPARE(storedJson("panelScenes/v4/workspace").value("schema"), QJsonValue(4));
    }

    void admission_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");

        const QJsonObject badTarget = refusal(QStringLiteral("场景保存目标无效"));
        QTest::newRow("scene: custom") << Setup::Plugins << "scene" << QJsonObject{{"name", "custom"}} << badTarget;
        QTest::newRow("scene: a second key") << Setup::Plugins << "scene" << QJsonObject{{"name", "chat"}, {"x", 1}} << badTarget;
        QTest::newRow("scene: not a string") << Setup::Plugins << "scene" << QJsonObject{{"name", 3}} << badTarget;
        QTest::newRow("scene: wrong case") << Setup::Plugins << "scene" << QJsonObject{{"name", "Chat"}} << badTarget;
        QTest::newRow("scene: the active one") << Setup::Plugins << "scene" << QJsonObject{{"name", "workspace"}}
                                               << QJsonObject{{"ok", true}, {"error", ""}};
        const QJsonObject extra = refusal(QStringLiteral("保存状态不接受额外参数"));
        for (const char *op : {"sceneSave", "sessionCapture", "shutdown"})
            QTest::addRow("%s: an argument", op) << Setup::Plugins << QString::fromLatin1(op) << QJsonObject{{"x", 1}} << extra;
        const QJsonObject busy = refusal(QStringLiteral("插件控制操作尚未结束，未保存过期状态；请稍后重试"));
        QTest::newRow("save: control busy") << Setup::ControlBusy << "sceneSave" << QJsonObject() << busy;
        QTest::newRow("scene: control busy") << Setup::ControlBusy << "scene" << QJsonObject{{"name", "chat"}} << busy;
        QTest::newRow("save: 65 plug-ins") << Setup::Plugins65 << "sceneSave" << QJsonObject()
                                           << refusal(QStringLiteral("插件状态捕获超过实例上限"));
        QTest::newRow("save: 64 plug-ins") << Setup::Plugins64 << "sceneSave" << QJsonObject()
                                           << QJsonObject{{"ok", true}, {"pendingPluginCapture", 1}};
        QTest::newRow("save: store running") << Setup::StoreRunning << "sceneSave" << QJsonObject() << refusal(kBusySave);
        QTest::newRow("scene: store running") << Setup::StoreRunning << "scene" << QJsonObject{{"name", "chat"}}
                                              << refusal(kBusySave);
    }

    // Refusals create no capture and change nothing; exactly 64 plug-ins are accepted.
    void admission()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        StateSaveBench &b = bench();
        QVERIFY(b.start(setup == Setup::Plugins64 ? manyPlugins(64)
                        : setup == Setup::Plugins65 ? manyPlugins(65)
                                                    : twoPlugins()));
        if (setup == Setup::ControlBusy)
            QVERIFY(b.fakes().plugins->dispatchPluginJob(b.instances().at("plug-live"), "editorState", {}));
        if (setup == Setup::StoreRunning)
            b.saves().activeSceneStore = std::make_shared<PluginSceneStore>();
        const std::size_t admitted = b.hosting().admitted.size();
        const QJsonObject document = b.runtime().sessionDocument();

        QCOMPARE(b.runtime().saveStateCommand(op, args), reply);
        if (reply.contains("pendingPluginCapture")) {
            QCOMPARE(b.capture()->entries.size(), std::size_t(64));
            QCOMPARE(b.hosting().admitted.size(), admitted + 1);
            return;
        }
        QVERIFY(!b.capture());
        QCOMPARE(b.hosting().admitted.size(), admitted);
        QCOMPARE(b.runtime().sessionDocument(), document);
        if (setup == Setup::StoreRunning)
            b.saves().activeSceneStore->finished.store(true);
    }

    // An exit that arrives while a save captures ends that save (its request answered once with the
    // reason) and captures for itself.
    void shutdownSupersedesAPendingSave()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        QVERIFY(b.send(41, "sceneSave").isEmpty());
        const std::shared_ptr<PluginJob> saveJob = b.capture()->activeJob;

        QVERIFY(b.send(42, "shutdown").isEmpty());
        const QJsonObject superseded = b.awaitAck(41);
        QCOMPARE(superseded.value("ok"), QJsonValue(false));
        QCOMPARE(superseded.value("error").toString(), QStringLiteral("退出已取消未完成的保存；保留最近确认状态"));
        QVERIFY(saveJob->cancelled);
        QCOMPARE(b.capture()->kind, QStringLiteral("shutdown"));

        b.finishCapture(QJsonObject{{"1", 0.5}}, pluginState("music-state"));
        b.finishCapture(QJsonObject{{"2", 0.5}}, pluginState("live-state"));
        const QJsonObject ack = b.awaitAck(42);
        QCOMPARE(ack.value("stateSaved"), QJsonValue(true));
        QVERIFY(b.acksOf(41).isEmpty());
    }

    // A save whose states were captured is stored by the background store alone: the replayed
    // "sceneSave" writes nothing itself and answers once.
    void aCapturedSaveIsStoredOnce()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        // The background store writes through a handle of its own; the Runtime's store writes nothing.
        const int writes = b.fakes().settings->writesOf("panelScenes/v5/workspace");
        QVERIFY(b.send(41, "sceneSave").isEmpty());
        b.finishCapture(QJsonObject{{"1", 0.5}}, pluginState("music-state"));
        b.finishCapture(QJsonObject{{"2", 0.5}}, pluginState("live-state"));
        const QJsonObject ack = b.awaitAck(41);
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QVERIFY(ack.value("committedRevision").isDouble());
        QVERIFY(b.acksOf(41).isEmpty());
        QCOMPARE(b.fakes().settings->writesOf("panelScenes/v5/workspace"), writes);
        QCOMPARE(parametersOf(storedJson("panelScenes/v5/workspace"), "plug-live").value("state"),
                 QJsonValue(pluginState("live-state")));
    }

    // A switch stores the outgoing scene with its captured states, switches, stores the new scene
    // and only then answers, once; the switch itself writes neither scene a second time.
    void aSceneSwitchAcksOnceAfterItsSecondStore()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        const int outgoingWrites = b.fakes().settings->writesOf("panelScenes/v5/workspace");
        QSemaphore entered, release;
        b.saves().storeTaskEntered = [&] {
            entered.release();
            release.tryAcquire(1, 20000);
        };

        QVERIFY(b.send(41, "scene", QJsonObject{{"name", "chat"}}).isEmpty());
        QCOMPARE(b.capture()->kind, QStringLiteral("scene"));
        b.finishCapture(QJsonObject{{"1", 0.5}}, pluginState("music-state"));
        b.finishCapture(QJsonObject{{"2", 0.5}}, pluginState("live-state"));

        // The first store, of the outgoing scene, is held: nothing is switched or answered yet, and a
        // save of the scene's own is refused before it writes.
        QVERIFY(entered.tryAcquire(1, 20000));
        QCOMPARE(b.runtime().sceneName(), QStringLiteral("workspace"));
        QVERIFY(b.acksOf(41, 200).isEmpty());
        QString refusal;
        QVERIFY(!b.runtime().savePanelScenes(refusal));
        QCOMPARE(refusal, QStringLiteral("场景保存尚未完成"));
        QCOMPARE(b.fakes().settings->writesOf("panelScenes/v5/workspace"), outgoingWrites);
        release.release();

        // The second store, of the new scene, is held: the switch is in force, still unanswered.
        // The switch runs from the capture poll, so the event loop turns while this waits.
        QVERIFY(QTest::qWaitFor([&] { return entered.tryAcquire(1); }, 20000));
        QCOMPARE(b.runtime().sceneName(), QStringLiteral("chat"));
        QVERIFY(b.acksOf(41, 200).isEmpty());
        QVERIFY(!StateSaveBench::storedHas("panelScenes/v5/chat"));
        QCOMPARE(StateSaveBench::stored("panelScenes/active").toString(), QStringLiteral("workspace"));
        release.release();

        const QJsonObject ack = b.awaitAck(41);
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(ack.value("error"), QJsonValue(QString()));
        QVERIFY(ack.value("committedRevision").isDouble());
        QVERIFY(b.acksOf(41).isEmpty());
        QVERIFY(!b.capture());
        QCOMPARE(b.fakes().settings->writesOf("panelScenes/v5/workspace"), outgoingWrites);
        QCOMPARE(b.fakes().settings->writesOf("panelScenes/v5/chat"), 0);

        QCOMPARE(parametersOf(storedJson("panelScenes/v5/workspace"), "plug-music").value("state"),
                 QJsonValue(pluginState("music-state")));
        QCOMPARE(storedJson("panelScenes/v5/chat"), b.runtime().sessionDocument());
        QCOMPARE(StateSaveBench::stored("panelScenes/active").toString(), QStringLiteral("chat"));
    }

    void shutdownBudget_data()
    {
        QTest::addColumn<bool>("engaged");
        QTest::newRow("the job never ends") << false;
        QTest::newRow("audio engaged meanwhile") << true;
    }

    // 3,000 ms after the exit began it goes on without the states, answering at once.
    void shutdownBudget()
    {
        QFETCH(bool, engaged);
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        QVERIFY(b.send(41, "shutdown").isEmpty());
        const std::shared_ptr<PluginJob> job = b.capture()->activeJob;
        b.fakes().deviceWork->engaged = engaged;

        b.now += 2999 * kMs;
        b.world.fire(RuntimeTimer::PluginCapturePoll);
        QVERIFY(b.capture());
        QVERIFY(b.acksOf(41, 100).isEmpty());

        b.now += kMs;
        b.world.fire(RuntimeTimer::PluginCapturePoll);
        const QJsonObject ack = b.awaitAck(41);
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(ack.value("accepted"), QJsonValue(true));
        QCOMPARE(ack.value("stateSaved"), QJsonValue(false));
        QCOMPARE(ack.value("warning").toString(),
                 QStringLiteral("退出继续；未确认保存最新插件状态：退出保存已达到 3 秒预算；保留最近确认状态"));
        QVERIFY(job->cancelled);
        QVERIFY(!b.capture());
        // No time was left for a store.
        QVERIFY(!b.saves().activeSceneStore);
    }

    void audioStopDuringCapture_data()
    {
        QTest::addColumn<QString>("op");
        QTest::newRow("save") << "sceneSave";
        QTest::newRow("exit") << "shutdown";
        QTest::newRow("export") << "sessionCapture";
    }

    // The capture fails for every kind, all plug-in work is closed and answered, the instances go.
    void audioStopDuringCapture()
    {
        QFETCH(QString, op);
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        QVERIFY(b.send(41, op).isEmpty());
        const std::shared_ptr<PluginJob> captureJob = b.capture()->activeJob;
        // An editor operation on the other plug-in, whose worker already finished its operation.
        PluginInstance &live = b.instances().at("plug-live");
        QVERIFY(b.fakes().plugins->dispatchPluginJob(live, "editorState", {}));
        const std::shared_ptr<PluginJob> editorJob = live.control->currentJob;
        live.control->operationRecord = std::make_shared<std::atomic<std::uint8_t>>(1);
        auto musicPlugin = std::static_pointer_cast<FakeIsolatedPlugin>(b.instances().at("plug-music").plugin);
        auto livePlugin = std::static_pointer_cast<FakeIsolatedPlugin>(live.plugin);
        const auto musicWord = b.instances().at("plug-music").control->closeReceipt;
        const auto liveWord = live.control->closeReceipt;

        b.client->write(b.client->requestLine(42, "stop"));
        const QJsonObject ack = b.awaitAck(41);
        QVERIFY(b.awaitAck(42).value("ok").toBool());
        QCOMPARE(ack.value("ok"), QJsonValue(false));
        QCOMPARE(ack.value("error").toString(), kAudioStopped);
        QVERIFY(b.acksOf(41).isEmpty());
        QCOMPARE(b.runtime().errorText(), kAudioStopped);
        QVERIFY(!b.runtime().isDrainingForQuit());

        QVERIFY(!b.capture());
        QVERIFY(b.instances().empty());
        QVERIFY(musicWord->word.load() & kControlClosedBit);
        QVERIFY(liveWord->word.load() & kControlClosedBit);
        for (const std::shared_ptr<ControlCloseReceipt> &receipt : b.saves().pluginControlSlots)
            QVERIFY(!receipt || (receipt->word.load() & kControlClosedBit));
        QVERIFY(captureJob->cancelled);
        QVERIFY(editorJob->cancelled);
        QCOMPARE(editorJob->error, QStringLiteral("音频已停止，插件操作已取消"));
        QCOMPARE(musicPlugin->cancels.load(), 1);
        QCOMPARE(livePlugin->cancels.load(), 0);
        QVERIFY(!b.saves().controlSlotsExhausted);
    }

    // With every control slot taken by running workers, the stop latches the audio ownership word.
    void audioStopWithoutFreeControlSlot()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        b.instances().at("plug-music").control = std::make_shared<PluginControl>();
        std::vector<std::shared_ptr<ControlCloseReceipt>> running;
        for (std::shared_ptr<ControlCloseReceipt> &slot : b.saves().pluginControlSlots) {
            running.push_back(std::make_shared<ControlCloseReceipt>());
            slot = running.back();
        }

        QVERIFY(b.client->request(41, "stop").value("ok").toBool());
        QVERIFY(b.saves().controlSlotsExhausted);
        const std::uint64_t word = b.runtime().audioOwnershipWord();
        QVERIFY(ownership::flagsOf(word) & ownership::kLatched);
        QCOMPARE(ownership::epochOf(word), ownership::kPoisonedEpoch);
        for (const std::shared_ptr<ControlCloseReceipt> &receipt : running)
            QVERIFY(receipt->word.load() & kControlClosedBit);
    }

    void lostRequester_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("a new connection") << true;
        QTest::newRow("no connection") << false;
    }

    // Nothing is applied and nothing is written to any connection; the state push and the error stay.
    void lostRequester()
    {
        QFETCH(bool, reconnect);
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        const QJsonObject document = b.runtime().sessionDocument();
        QVERIFY(b.send(41, "sceneSave").isEmpty());
        if (reconnect) {
            QVERIFY(b.link.reconnect(b.runtime()));
        } else {
            b.client.reset();
            QVERIFY(ControlTestClient::spinUntil([&] { return !b.runtime().controlClient(); }));
        }
        const quint64 pushed = b.runtime().stateRevision();

        b.finishCapture(QJsonObject{{"1", 0.5}}, pluginState("music-state"));
        b.finishCapture(QJsonObject{{"2", 0.5}}, pluginState("live-state"));
        QVERIFY(!b.capture());
        QCOMPARE(b.runtime().sessionDocument(), document);
        QCOMPARE(b.runtime().errorText(), kRequesterLost);
        if (reconnect)
            QVERIFY(b.runtime().stateRevision() > pushed);
        QVERIFY(!b.saves().activeSceneStore);
        if (reconnect)
            QVERIFY(b.acksOf(41).isEmpty());
    }

    // An exit with states kept over a sleep writes them into the document and stores it before the
    // plug-ins are asked for anything.
    void shutdownStoresTheStatesKeptOverASleep()
    {
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        const quint64 revision = b.runtime().sessionRevision();
        b.runtime().holdWakeSnapshot(keptOver(b.runtime(), {{"plug-live", keptState(pluginState("slept-state"), {{"4", 0.5}})}}));

        // No plug-in is asked, so on a slow machine the store may end, and the ack come, while the
        // request is still being sent.
        const QJsonObject sent = b.send(41, "shutdown");
        const QJsonObject ack = sent.isEmpty() ? b.awaitAck(41) : sent;
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(ack.value("stateSaved"), QJsonValue(true));
        QVERIFY(b.hosting().admitted.empty());
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QVERIFY(!b.runtime().wakeSnapshot());
        const QJsonObject stored = parametersOf(storedJson("panelScenes/v5/workspace"), "plug-live");
        QCOMPARE(stored.value("state"), QJsonValue(pluginState("slept-state")));
        QCOMPARE(stored.value("values").toObject(), (QJsonObject{{"4", 0.5}}));
    }

    void wakeRestore_data()
    {
        QTest::addColumn<QJsonObject>("kept");
        QTest::addColumn<QString>("error");

        QTest::newRow("nothing kept") << QJsonObject() << QString();
        QTest::newRow("kept states") << QJsonObject{{"plug-live", keptState(pluginState("slept-live"), {{"4", 0.5}})},
                                                    {"plug-music", keptState(pluginState("slept-music"), {{"8", 1.0}})}}
                                     << QString();
        QTest::newRow("capture failed")
            << QJsonObject{{"plug-live", QJsonObject{{"finished", true}, {"ok", false}, {"error", "worker gone"}}}}
            << QStringLiteral("插件 plug-live 的休眠状态未保存：worker gone");
        QTest::newRow("never captured") << QJsonObject{{"plug-live", true}}
                                        << QStringLiteral("插件 plug-live 的休眠状态未保存：");
        QTest::newRow("effect removed") << QJsonObject{{"plug-gone", keptState(pluginState("slept"), {{"4", 0.5}})}}
                                        << QStringLiteral("休眠期间插件实例已改变，未应用旧状态");
    }

    // The kept states become effect updates of the document; a failure names the cause.
    void wakeRestore()
    {
        QFETCH(QJsonObject, kept);
        QFETCH(QString, error);
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        b.runtime().holdWakeSnapshot(keptOver(b.runtime(), kept));
        const QJsonObject before = b.runtime().sessionDocument();
        QJsonObject document = before;
        QString text;
        QCOMPARE(b.runtime().restorePluginStatesAfterWake(document, text), error.isEmpty());
        QCOMPARE(text, error);
        if (!error.isEmpty())
            return;
        for (const QString &id : {QStringLiteral("plug-live"), QStringLiteral("plug-music")}) {
            QJsonObject expected = parametersOf(before, id);
            if (kept.contains(id)) {
                const QJsonObject state = kept.value(id).toObject();
                expected.insert("state", state.value("state"));
                QJsonObject values;
                for (const QJsonValue &parameter : state.value("parameterSnapshot").toObject().value("parameters").toArray())
                    values.insert(QString::number(parameter.toObject().value("id").toInt()), parameter.toObject().value("value"));
                expected.insert("values", values);
            }
            QCOMPARE(parametersOf(document, id), expected);
        }
    }

    void wakeThroughThePowerSource_data()
    {
        QTest::addColumn<QString>("keptId");
        QTest::addColumn<QString>("error");
        QTest::newRow("kept states return") << "plug-live" << QString();
        QTest::newRow("plug-in removed during sleep") << "plug-gone" << QStringLiteral("休眠期间插件实例已改变，未应用旧状态");
    }

    // Suspend and resume from the simulated power source; the wake handling applies the kept states.
    void wakeThroughThePowerSource()
    {
        QFETCH(QString, keptId);
        QFETCH(QString, error);
        StateSaveBench &b = bench();
        QVERIFY(b.start(twoPlugins()));
        b.fakes().plugins->hosted = {HostedPluginFacts{
            .id = "plug-live", .hasWorker = true, .hasPowerCapture = true, .controlAvailable = true, .status = 1}};
        const QJsonObject before = b.runtime().sessionDocument();

        QVERIFY(b.fakes().power->announceSuspend());
        QVERIFY(b.runtime().wakeSnapshot());
        QCOMPARE(b.fakes().plugins->powerCaptures, QStringList{"plug-live"});
        // What the worker's power-state capture hands back.
        WakeSnapshot kept = *b.runtime().wakeSnapshot();
        kept.pluginStates = QJsonObject{{keptId, keptState(pluginState("slept-state"), {{"4", 0.5}})}};
        b.runtime().holdWakeSnapshot(kept);
        b.fakes().plugins->hosted.clear();
        QVERIFY(b.fakes().power->announceResume());
        // The wake asks for a fresh inventory first.
        QTRY_VERIFY_WITH_TIMEOUT(b.runtime().inventoryReady(), 20000);
        b.world.fire(RuntimeTimer::PeriodicTick);

        QVERIFY(!b.runtime().wakeSnapshot());
        QCOMPARE(b.runtime().errorText(), error);
        const QJsonObject live = parametersOf(b.runtime().sessionDocument(), "plug-live");
        if (!error.isEmpty()) {
            QCOMPARE(b.runtime().sessionDocument(), before);
            return;
        }
        QCOMPARE(live.value("state"), QJsonValue(pluginState("slept-state")));
        QCOMPARE(live.value("values").toObject(), (QJsonObject{{"4", 0.5}}));
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
    }
};

} // namespace test_state_save

QTEST_GUILESS_MAIN(test_state_save::TestStateSave)
#include "test_state_save.moc"
