#include "apps/engine/plugin_control/plugin_instance_build.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_plugin_instance_build {

using namespace zolv::engine;
using zolv::session::EffectKind;
using zolv::session::EffectNodeSpec;
using zolv::session::fnv1a64;
using zolv::session::GraphSpec;

// Compared word for word with what the build reports. The first three are messages of single
// instances in a build that succeeds; the last two are errors of a build that fails.
const QString kMissing = QStringLiteral("插件文件缺失；保留状态并临时输出干声");
const QString kQueued = QStringLiteral("插件控制容量已满；保留状态并等待自动加载");
const QString kFull = QStringLiteral("插件控制容量已满；保留状态并临时输出干声，请稍后恢复插件");
const QString kNoSource = QStringLiteral("音效插件原始实例已不存在");
const QString kNoInstance = QStringLiteral("插件实例身份无法解析");

// A plug-in whose answers the test sets through its fields. Left alone it is ready, has its
// control and reports neither latency nor tail.
class FakePlugin : public HostedPlugin
{
public:
    std::uint32_t latency = 0;
    std::uint64_t tail = 0;
    int state = kReady;
    bool control = true;
    std::uint32_t latencyFrames() const override { return latency; }
    std::uint64_t tailFrames() const override { return tail; }
    int status() const override { return state; }
    bool workerSettled() const override { return true; }
    bool controlAvailable() const override { return control; }
};

// What a stage of the graph runs for a bound instance: only its identity matters here.
class FakeStageWorker : public zolv::session::PreparedPluginWorker
{
public:
    explicit FakeStageWorker(std::shared_ptr<HostedPlugin> hosted) : plugin(std::move(hosted)) {}
    std::uint32_t sampleRate() const override { return 48000; }
    std::uint64_t quantum() const override { return 1024; }
    bool hasSidechain() const override { return false; }
    // Unlike the plug-in's latency in stageBinding(), which is 96, so the figure found on the
    // stage there can't have come from this worker.
    std::uint32_t latencyFrames() const override { return 0; }
    // Lets a test tell which plug-in a stage was bound to.
    std::shared_ptr<HostedPlugin> plugin;
};

// The slot-0 sound-effect copy of the effect `id`: its effect key and its instance key.
std::uint64_t copyKeyOf(const QString &id)
{
    // Hashes twice: the id's hash goes into the slot's effect id, and that id is hashed again to
    // give the key of the copy.
    return fnv1a64(zolv::session::effectSlotEffectId(0, fnv1a64(id)));
}
QString copyInstanceKeyOf(const QString &id)
{
    // The key is written in decimal after the prefix, the form in which copies are named in the
    // instance map.
    return QStringLiteral("runtime:") + QString::number(copyKeyOf(id));
}

// idHash is what ties a stage to the document's effect, so the id must be the same text in both.
EffectNodeSpec stage(const QString &id, EffectKind kind = EffectKind::Vst3)
{
    EffectNodeSpec node;
    node.idHash = fnv1a64(id);
    node.kind = kind;
    return node;
}

// A session of one channel (fed by the microphone, and by the sound-effect source when there is
// one), one send from it into one mix; each holds the effects given, and the graph holds a stage for
// every effect.
struct Session
{
    // document() and graph() both read these lists, so the two agree by construction. A test that
    // needs a stage the document doesn't know adds it to the graph afterwards.
    QJsonArray channelEffects;
    QJsonArray sendEffects;
    QJsonArray mixEffects;
    bool soundEffectSource = false;

    // The channel doesn't say which sources feed it; that link is made in graph() alone.
    QJsonObject document() const
    {
        QJsonArray sources{QJsonObject{{"id", "mic"}, {"kind", "device"}}};
        // Its id "board" must match the one hashed in graph(), or the channel would be fed by a
        // source the document lacks.
        if (soundEffectSource)
            sources.append(QJsonObject{{"id", "board"}, {"kind", "effects"}, {"identity", "builtin:effects"}});
        return QJsonObject{
            {"sources", sources},
            {"channels", QJsonArray{QJsonObject{{"id", "voice"}, {"effects", channelEffects}}}},
            {"sends", QJsonArray{QJsonObject{{"id", "voice-out"}, {"effects", sendEffects}}}},
            {"mixes", QJsonArray{QJsonObject{{"id", "stream"}, {"effects", mixEffects}}}},
        };
    }
    GraphSpec graph() const
    {
        GraphSpec graph;
        // Makes one stage per effect in the same order. A type other than "vst3" becomes a Gain
        // stage, so such effects still take their place in the chain.
        const auto stagesOf = [](const QJsonArray &effects) {
            std::vector<EffectNodeSpec> stages;
            for (const QJsonValue &effect : effects) {
                const bool plugin = effect.toObject().value("type") == QJsonValue("vst3");
                stages.push_back(stage(effect.toObject().value("id").toString(), plugin ? EffectKind::Vst3 : EffectKind::Gain));
            }
            return stages;
        };
        graph.channels.push_back({});
        graph.channels.back().id = fnv1a64(QStringLiteral("voice"));
        graph.channels.back().sourceIds.push_back(fnv1a64(QStringLiteral("mic")));
        if (soundEffectSource)
            graph.channels.back().sourceIds.push_back(fnv1a64(QStringLiteral("board")));
        graph.channels.back().effects = stagesOf(channelEffects);
        graph.sends.push_back({});
        graph.sends.back().id = fnv1a64(QStringLiteral("voice-out"));
        // Reads the channel added above, so the channel has to be pushed first. This link makes
        // the send one of that channel.
        graph.sends.back().channelId = graph.channels.back().id;
        graph.sends.back().effects = stagesOf(sendEffects);
        graph.mixes.push_back({});
        graph.mixes.back().id = fnv1a64(QStringLiteral("stream"));
        graph.mixes.back().effects = stagesOf(mixEffects);
        return graph;
    }
};

// The scripted dispatch: admits a prepare (giving the instance a control) unless told to refuse, and
// records what it was asked.
struct Dispatch
{
    // queueOnRefusal has an effect only when accept is false.
    bool accept = true;
    bool queueOnRefusal = false;
    struct Call
    {
        // The instance's number, by which soundEffectCopies() finds the call of one instance, as a
        // call doesn't hold the instance's key.
        std::uint64_t generation;
        QString kind;
        QJsonObject arguments;
    };
    std::vector<Call> calls;

    bool operator()(PluginInstance &instance, const QString &kind, const QJsonObject &arguments)
    {
        // Recorded before the refusal, so a refused prepare counts as a call too: the "refused"
        // rows of freshInstances expect 1.
        calls.push_back({instance.instanceNumber, kind, arguments});
        if (!accept) {
            // Tells the two refusals apart: with the flag set the instance gets the message
            // kQueued, without it kFull.
            instance.automaticLoadQueued = queueOnRefusal;
            return false;
        }
        // A new control for each admitted prepare. A non-null control is how the tests below see
        // that an instance was prepared, and comparing the pointers shows whether it was kept.
        instance.control = std::make_shared<PluginControl>();
        return true;
    }
};

// The runtime's side of the builds of one test: its serial counter, its instances, the dispatch.
struct Host
{
    // Lives as long as the Host, so numbers go on rising from one build to the next.
    std::uint64_t serial = 0;
    PluginInstanceMap current;
    Dispatch dispatch;
    // Empty unless a test sets it, and then the prepares carry "retry" false.
    QString retryTarget;
    QJsonObject recoveryTargets;

    // Makes a new context for each call. It borrows the counter and the installed instances by
    // pointer, and its dispatch callback captures this Host, so it must not outlive the Host.
    bool build(const QJsonObject &document, GraphSpec &graph, PluginInstanceMap &instances, QString &error)
    {
        PluginInstanceBuildContext context;
        context.current = &current;
        context.serialCounter = &serial;
        context.retryTarget = retryTarget;
        context.recoveryTargets = recoveryTargets;
        context.dispatch = [this](PluginInstance &instance, const QString &kind, const QJsonObject &arguments) {
            return dispatch(instance, kind, arguments);
        };
        context.stageWorker = [](const PluginInstance &instance) {
            return std::make_shared<FakeStageWorker>(instance.plugin);
        };
        return buildPluginInstances(context, document, graph, instances, error);
    }
    // Builds and installs the result as the runtime's instances.
    bool apply(const Session &session, QString &error)
    {
        // The graph is local and dropped at the end: a test that wants to see its stages has to
        // call build() itself.
        GraphSpec graph = session.graph();
        PluginInstanceMap instances;
        // On failure nothing is installed.
        if (!build(session.document(), graph, instances, error))
            return false;
        current = std::move(instances);
        return true;
    }
};

class PluginInstanceBuildTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_module;

    // An effect of the document with the module path and class id filled in. It needs m_module,
    // which initTestCase() sets before any of the data functions runs.
    QJsonObject plugin(const QString &id, bool enabled = true, const QJsonObject &extra = {}) const
    {
        QJsonObject parameters{{"modulePath", m_module}, {"classId", "0123456789ABCDEF0123456789ABCDEF"}};
        // Entries of `extra` are put in last, so they add settings or replace the two defaults.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            parameters.insert(it.key(), it.value());
        return QJsonObject{{"id", id}, {"type", "vst3"}, {"enabled", enabled}, {"parameters", parameters}};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A VST3 module is a bundle folder.
        m_module = m_dir.filePath("gain.vst3");
        // Nothing is put into the folders: that the module path exists is enough here, since no
        // job ever loads it.
        QVERIFY(QDir().mkpath(m_module + "/Contents/x86_64-linux"));
    }

    // What one build of a fresh runtime makes, per instance: its message and whether a prepare started.
    void freshInstances_data()
    {
        QTest::addColumn<QJsonArray>("channelEffects");
        QTest::addColumn<QJsonArray>("mixEffects");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("queueOnRefusal");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("messages");
        // Counts the dispatch calls, the refused ones included.
        QTest::addColumn<int>("prepares");

        // Stands beside the plug-in in a row below to show that an effect of another type gets no
        // instance.
        const QJsonObject gain{{"id", "g"}, {"type", "gain"}, {"enabled", true}};
        QTest::newRow("no vst3 effect") << QJsonArray{gain} << QJsonArray{} << true << false << QStringList{}
                                        << QStringList{} << 0;
        QTest::newRow("enabled effect") << QJsonArray{gain, plugin("p")} << QJsonArray{} << true << false
                                        << QStringList{"p"} << QStringList{""} << 1;
        QTest::newRow("disabled session effect is still prepared")
            << QJsonArray{plugin("p", false)} << QJsonArray{} << true << false << QStringList{"p"} << QStringList{""} << 1;
        // JSON objects are values, so the parameters are taken out, changed and put back; a change
        // to the copy alone wouldn't reach the effect.
        QJsonObject missing = plugin("p");
        QJsonObject missingParameters = missing.value("parameters").toObject();
        missingParameters.insert("modulePath", m_dir.filePath("gone.vst3"));
        missing.insert("parameters", missingParameters);
        // The instance is made all the same, with a message, but no prepare is asked for.
        QTest::newRow("module file missing") << QJsonArray{missing} << QJsonArray{} << true << false
                                             << QStringList{"p"} << QStringList{kMissing} << 0;
        QTest::newRow("refused, load queued") << QJsonArray{} << QJsonArray{plugin("m")} << false << true
                                              << QStringList{"m"} << QStringList{kQueued} << 1;
        QTest::newRow("refused, not queued") << QJsonArray{} << QJsonArray{plugin("m")} << false << false
                                             << QStringList{"m"} << QStringList{kFull} << 1;
    }
    void freshInstances()
    {
        QFETCH(QJsonArray, channelEffects);
        QFETCH(QJsonArray, mixEffects);
        QFETCH(bool, accept);
        QFETCH(bool, queueOnRefusal);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, messages);
        QFETCH(int, prepares);
        Host host;
        host.dispatch.accept = accept;
        host.dispatch.queueOnRefusal = queueOnRefusal;
        Session session;
        session.channelEffects = channelEffects;
        session.mixEffects = mixEffects;
        GraphSpec graph = session.graph();
        PluginInstanceMap instances;
        QString error;
        // True in each row: a missing module or a refused prepare is reported on the instance and
        // doesn't fail the build.
        QVERIFY(host.build(session.document(), graph, instances, error));
        QVERIFY(error.isEmpty());

        QStringList builtKeys;
        QStringList builtMessages;
        for (const auto &[key, instance] : instances) {
            builtKeys.append(key);
            builtMessages.append(instance.error);
            QCOMPARE(instance.parameters, findSessionEffect(session.document(), key).value("parameters").toObject());
            QVERIFY(instance.originEffectId.isEmpty());
        }
        QCOMPARE(builtKeys, keys);
        QCOMPARE(builtMessages, messages);
        QCOMPARE(int(host.dispatch.calls.size()), prepares);
        for (const Dispatch::Call &call : host.dispatch.calls) {
            QCOMPARE(call.kind, QStringLiteral("prepare"));
            // Without a retry target a prepare says so explicitly and carries an empty set of
            // recovery targets.
            QCOMPARE(call.arguments, (QJsonObject{{"retry", false}, {"recoveryTargets", QJsonObject()}}));
        }
        // Instances and jobs share one counter: each fresh instance took the next value.
        QCOMPARE(host.serial, quint64(keys.size()));
    }

    // A second application over the instances of the first: what is reused (same generation, no
    // job) and what is made afresh.
    void secondApplication_data()
    {
        QTest::addColumn<QJsonObject>("first");
        QTest::addColumn<QJsonObject>("second");
        // Takes the control off the first instance between the two applications, so that it holds
        // neither a plug-in nor a control.
        QTest::addColumn<bool>("dropFirstControl");
        QTest::addColumn<bool>("reused");

        const QJsonObject base = plugin("p", true, {{"latencyFrames", 64}, {"tailFrames", 0}});
        QTest::newRow("same document") << base << base << false << true;
        // The parameters differ, 64 against 128 frames of latency and 0 against 4800 of tail, yet
        // these two settings alone don't cost the instance its reuse.
        QTest::newRow("latency and tail changed")
            << base << plugin("p", true, {{"latencyFrames", 128}, {"tailFrames", 4800}}) << false << true;
        QTest::newRow("other setting changed") << base << plugin("p", true, {{"latencyFrames", 64}, {"bypassState", 1}})
                                               << false << false;
        // The document is the same, but an enabled effect whose instance holds nothing is built
        // again.
        QTest::newRow("enabled, old one holds nothing") << base << base << true << false;
        // The same empty instance is kept when the effect is disabled, so no new prepare is
        // started for it.
        QTest::newRow("disabled, old one holds nothing") << plugin("p", false) << plugin("p", false) << true << true;
    }
    void secondApplication()
    {
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        QFETCH(bool, dropFirstControl);
        QFETCH(bool, reused);
        Host host;
        Session session;
        session.channelEffects = QJsonArray{first};
        QString error;
        QVERIFY(host.apply(session, error));
        QCOMPARE(host.current.size(), std::size_t(1));
        if (dropFirstControl)
            host.current.at("p").control.reset();
        // A copy and not a reference, since the next apply() replaces the whole map and would
        // leave a reference dangling.
        const PluginInstance before = host.current.at("p");
        const std::size_t jobs = host.dispatch.calls.size();

        session.channelEffects = QJsonArray{second};
        QVERIFY(host.apply(session, error));
        const PluginInstance &after = host.current.at("p");
        // Holds for a reused instance too: in the latency row it keeps its number but carries the
        // new 128 and 4800.
        QCOMPARE(after.parameters, second.value("parameters").toObject());
        QCOMPARE(after.instanceNumber == before.instanceNumber, reused);
        // Reuse must not start a job, while a fresh instance must start one.
        QCOMPARE(host.dispatch.calls.size() == jobs, reused);
        // A reused instance keeps the very same control object; a fresh one has the number last
        // drawn from the counter.
        if (reused)
            QCOMPARE(after.control, before.control);
        else
            QCOMPARE(after.instanceNumber, host.serial);
    }

    // With the built-in sound-effect source feeding the channel, every plug-in of the channel and of
    // its send also gets its slot-0 copy "runtime:<key>", made from that effect; the mix's does not.
    void soundEffectCopies()
    {
        Host host;
        Session session;
        session.soundEffectSource = true;
        session.channelEffects = QJsonArray{plugin("c")};
        // Disabled, to set the effect apart from its copy: the effect is prepared, the copy isn't.
        session.sendEffects = QJsonArray{plugin("s", false)};
        session.mixEffects = QJsonArray{plugin("m")};
        QString error;
        QVERIFY(host.apply(session, error));
        QStringList keys;
        for (const auto &entry : host.current)
            keys.append(entry.first);
        // The copies' keys hold hashes, so their place isn't known beforehand; the expected list
        // is sorted to match the ascending order of the map.
        QStringList expected{"c", "m", "s", copyInstanceKeyOf("c"), copyInstanceKeyOf("s")};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(keys, expected);
        QCOMPARE(host.current.at(copyInstanceKeyOf("c")).originEffectId, QStringLiteral("c"));
        QCOMPARE(host.current.at(copyInstanceKeyOf("s")).originEffectId, QStringLiteral("s"));
        QCOMPARE(host.current.at(copyInstanceKeyOf("c")).parameters, host.current.at("c").parameters);
        // The disabled effect's copy is not prepared: it is no session effect, not the retry target
        // and had no plug-in; its effect itself is.
        QVERIFY(host.current.at(copyInstanceKeyOf("c")).control);
        QVERIFY(!host.current.at(copyInstanceKeyOf("s")).control);
        QVERIFY(host.current.at("s").control);
        // Five instances but four prepares: c, s, m and the copy of c. The copy of s is the one
        // left out.
        QCOMPARE(int(host.dispatch.calls.size()), 4);

        // As the retry target it is prepared, with the recovery targets.
        host.current.clear();
        // Forgets the calls of the first application, so that the search below sees those of the
        // second alone.
        host.dispatch.calls.clear();
        host.retryTarget = copyInstanceKeyOf("s");
        host.recoveryTargets = QJsonObject{{"s", true}};
        QVERIFY(host.apply(session, error));
        QVERIFY(host.current.at(copyInstanceKeyOf("s")).control);
        const auto retried = std::find_if(host.dispatch.calls.begin(), host.dispatch.calls.end(), [&](const Dispatch::Call &call) {
            return call.generation == host.current.at(copyInstanceKeyOf("s")).instanceNumber;
        });
        // Checked before the iterator is used: at end() there would be no call to read.
        QVERIFY(retried != host.dispatch.calls.end());
        QCOMPARE(retried->arguments, (QJsonObject{{"retry", true}, {"recoveryTargets", QJsonObject{{"s", true}}}}));
    }

    // The graph's stages name their instances; a copy stage names the effect it copies.
    void unresolvedStages_data()
    {
        QTest::addColumn<bool>("copyStage");
        QTest::addColumn<QString>("error");
        // Here the stage says which effect it copies, but the document holds no such plug-in. In
        // the other row it names no source, and no instance fits its own id.
        QTest::newRow("copy of an effect that is no plug-in of the document") << true << kNoSource;
        QTest::newRow("stage of no plug-in effect") << false << kNoInstance;
    }
    void unresolvedStages()
    {
        QFETCH(bool, copyStage);
        QFETCH(QString, error);
        Host host;
        Session session;
        session.channelEffects = QJsonArray{plugin("p")};
        // The graph is taken first and given one more stage, so it holds something the document
        // doesn't explain.
        GraphSpec graph = session.graph();
        EffectNodeSpec stranger = stage("elsewhere");
        if (copyStage) {
            // Both hashes come from the same id "gone", so the stage is a well-formed slot-0 copy,
            // and its source is the one thing that can't be found.
            stranger.sourceEffectId = fnv1a64(QStringLiteral("gone"));
            stranger.idHash = copyKeyOf("gone");
        }
        graph.sends.back().effects.push_back(stranger);
        PluginInstanceMap instances;
        QString reported;
        // Unlike a missing module, a stage that can't be resolved fails the whole build and sets
        // the error.
        QVERIFY(!host.build(session.document(), graph, instances, reported));
        QCOMPARE(reported, error);
    }

    // A copy stage already in the graph becomes an instance of its own; bound stages carry the
    // plug-in's latency and tail, a tail of 2^32 frames written as 2147483647.
    void stageBinding()
    {
        Host host;
        Session session;
        session.channelEffects = QJsonArray{plugin("p")};
        QString error;
        QVERIFY(host.apply(session, error));
        // The scripted dispatch hands out a control but never a plug-in, so one is placed in the
        // installed instance by hand. The document stays the same, so the next build reuses that
        // instance and carries the plug-in on.
        auto plugged = std::make_shared<FakePlugin>();
        plugged->latency = 96;
        // 4294967296 frames, more than a signed 32-bit number can hold; the stage below must show
        // the largest such number, 2147483647, and not a wrapped value.
        plugged->tail = std::uint64_t(1) << 32;
        host.current.at("p").plugin = plugged;

        GraphSpec graph = session.graph();
        // No sound-effect source is set here, so this stage is the sole reason for a copy. It has
        // slot 3, which shows that a copy isn't tied to slot 0.
        EffectNodeSpec copy = stage("p");
        copy.sourceEffectId = fnv1a64(QStringLiteral("p"));
        copy.idHash = fnv1a64(zolv::session::effectSlotEffectId(3, copy.sourceEffectId));
        graph.sends.back().effects.push_back(copy);
        PluginInstanceMap instances;
        QVERIFY(host.build(session.document(), graph, instances, error));

        // Read after the build, which writes the worker, the latency and the tail into the stages
        // of the graph it was given.
        const EffectNodeSpec &bound = graph.channels.back().effects.at(0);
        QVERIFY(bound.pluginReference);
        // The cast holds because Host::build() makes each stage worker as a FakeStageWorker.
        QCOMPARE(std::static_pointer_cast<FakeStageWorker>(bound.pluginReference)->plugin,
                 std::shared_ptr<HostedPlugin>(plugged));
        QCOMPARE(bound.latencyFrames, 96);
        QCOMPARE(bound.tailFrames, 2147483647);
        const QString copyKey = QStringLiteral("runtime:") + QString::number(copy.idHash);
        QVERIFY(instances.count(copyKey));
        QCOMPARE(instances.at(copyKey).originEffectId, QStringLiteral("p"));
        const EffectNodeSpec &copyStage = graph.sends.back().effects.back();
        // The copy's instance is new and has no plug-in yet, so its stage stays without a worker
        // and its tail at 0, though its source has both.
        QVERIFY(!copyStage.pluginReference);
        QCOMPARE(copyStage.tailFrames, 0);
    }

    // When an instance cannot serve audio, in the order of the checks.
    void unavailability_data()
    {
        QTest::addColumn<bool>("hasPlugin");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("controlAvailable");
        QTest::addColumn<bool>("faulted");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("ready") << true << 1 << true << false << false << "" << false;
        // The force flag is enough by itself: everything else in this row is as in "ready".
        QTest::newRow("forced") << true << 1 << true << false << true << "" << true;
        QTest::newRow("control gone") << true << 1 << false << false << false << "" << true;
        QTest::newRow("run faulted") << true << 1 << true << true << false << "" << true;
        for (int fault : {4, 5, 6, 12})
            QTest::addRow("fault status %d", fault) << true << fault << true << false << false << "" << true;
        for (int stopped : {8, 10, 11, 13})
            QTest::addRow("plug-in status %d", stopped) << true << stopped << true << false << false << "" << true;
        // A paused plug-in still counts as available, unlike the statuses listed above.
        QTest::newRow("paused") << true << 2 << true << false << false << "" << false;
        // A message matters only when there is no plug-in: "x" beside a ready one changes nothing,
        // while kMissing without one makes the instance unavailable two rows on.
        QTest::newRow("a message beside a plug-in") << true << 1 << true << false << false << "x" << false;
        QTest::newRow("no plug-in, no message") << false << 0 << true << false << false << "" << false;
        QTest::newRow("no plug-in, a message") << false << 0 << true << false << false << kMissing << true;
        // The fault mark counts even without a plug-in and without a message.
        QTest::newRow("no plug-in, faulted run") << false << 0 << true << true << false << "" << true;
    }
    void unavailability()
    {
        QFETCH(bool, hasPlugin);
        QFETCH(int, status);
        QFETCH(bool, controlAvailable);
        QFETCH(bool, faulted);
        QFETCH(bool, force);
        QFETCH(QString, message);
        QFETCH(bool, unavailable);
        // Stays null in the rows without a plug-in, where the status and control columns are
        // therefore not used.
        std::shared_ptr<FakePlugin> plugged;
        if (hasPlugin) {
            plugged = std::make_shared<FakePlugin>();
            plugged->state = status;
            plugged->control = controlAvailable;
        }
        auto guard = std::make_shared<PluginRunSafety>();
        // The guard exists in every row; only its fault mark varies.
        if (faulted)
            guard->markFaulted();
        QCOMPARE(pluginInstanceUnavailable(plugged, guard, force, message), unavailable);
    }

    // The document reads: the first effect of an id in channels, sends, mixes order, and sources not
    // searched; revisions as exact decimal texts; the copy keys of an owner's stages.
    void documentReads()
    {
        // "a" is a vst3 effect in the channel and a gain in the send, so the type found shows
        // which came first. "x" is held by a source alone and must not be found.
        const QJsonObject document{
            {"sources", QJsonArray{QJsonObject{{"id", "src"}, {"effects", QJsonArray{QJsonObject{{"id", "x"}, {"type", "vst3"}}}}}}},
            {"channels", QJsonArray{QJsonObject{{"effects", QJsonArray{QJsonObject{{"id", "a"}, {"type", "vst3"}}}}}}},
            {"sends", QJsonArray{QJsonObject{{"effects", QJsonArray{QJsonObject{{"id", "a"}, {"type", "gain"}},
                                                                       QJsonObject{{"id", "b"}, {"type", "vst3"}, {"enabled", false}}}}}}},
        };
        QCOMPARE(findSessionEffect(document, "a").value("type").toString(), QStringLiteral("vst3"));
        QVERIFY(findSessionEffect(document, "x").isEmpty());
        QVERIFY(isEnabledPluginEffect(document, "a"));
        // Found and a plug-in, but disabled. "x" in the next line fails earlier, as there is no
        // such effect.
        QVERIFY(!isEnabledPluginEffect(document, "b"));
        QVERIFY(!isEnabledPluginEffect(document, "x"));

        QCOMPARE(parameterRevisionOf({{"parameterRevision", "42"}}), quint64(42));
        // A leading zero, a sign, an inner space, a JSON number instead of a text and an empty
        // text all read as 0, the same as no revision at all, so a caller can't tell these cases
        // apart.
        for (const QJsonValue &refused : {QJsonValue("042"), QJsonValue("-1"), QJsonValue("4 2"), QJsonValue(42), QJsonValue("")})
            QCOMPARE(parameterRevisionOf({{"parameterRevision", refused}}), quint64(0));
        QCOMPARE(parameterRevisionOf({}), quint64(0));

        QSet<QString> ids;
        // One of the three stages gives a key: the second has another id, and the third has the
        // right id but is a Gain stage.
        runtimeEffectIdsForOwner(fnv1a64(QStringLiteral("a")), ids,
                                 {stage("a"), stage("b"), stage("a", EffectKind::Gain)});
        QCOMPARE(ids, QSet<QString>{copyInstanceKeyOf("a")});
    }
};

} // namespace test_plugin_instance_build

QTEST_MAIN(test_plugin_instance_build::PluginInstanceBuildTest)
#include "test_plugin_instance_build.moc"
