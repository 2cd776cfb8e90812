// The deferred acknowledgements of plug-in jobs as a control client reads them off its socket, from a
// Runtime of this process with two gain effects in real isolated workers: a job's acknowledgement
// follows the forced state push that shows its result and carries its kind's members; a client that
// reconnected while the job ran gets no acknowledgement of it; a session reload ends every registered
// job in ascending number, each waiting request answered with the reload's refusal.
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/runtime/runtime_over_fakes.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/default_session_document.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/control/control_worker.h"
#include "../control/runtime_control_link.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

namespace test_plugin_job_replies {

using namespace zolv::engine;
namespace gain = zolv::vst3fixture::gain;

namespace {

// The instance map walks its keys in this order; the tests give the later key the earlier job.
const QString kFirstKey = QStringLiteral("fx-gain-a");
const QString kSecondKey = QStringLiteral("fx-gain-b");
const QString kReloaded = QStringLiteral("会话已重新加载，旧插件操作已取消");

QJsonObject replyGainEffect(const QString &id)
{
    return QJsonObject{{"id", id},
                       {"type", "vst3"},
                       {"enabled", true},
                       {"parameters", QJsonObject{{"modulePath", QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)},
                                                  {"classId", gain::kGainClassId},
                                                  {"name", "Gain"},
                                                  {"latencyFrames", 0},
                                                  {"tailFrames", 0},
                                                  {"values", QJsonObject{{"0", 1.0}}},
                                                  {"state", ""},
                                                  {"sidechainChannelId", ""}}}};
}

QJsonObject replyDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [](QJsonObject &owner) {
        QJsonArray effects = owner.value("effects").toArray();
        effects.append(replyGainEffect(kFirstKey));
        effects.append(replyGainEffect(kSecondKey));
        owner.insert("effects", effects);
    });
    return document;
}

bool isAck(const QJsonObject &line, int id)
{
    return line.value("type") == QJsonValue("ack") && line.value("id") == QJsonValue(id);
}

bool isStatePush(const QJsonObject &line)
{
    return line.value("type") == QJsonValue("state") && line.value("revision").isDouble();
}

// What a state push reports of one instance, and the effect's parameters in the document it carries.
QJsonObject pushedInstance(const QJsonObject &push, const QString &key)
{
    return push.value("state").toObject().value("plugins").toObject().value("instances").toObject().value(key).toObject();
}

QJsonObject pushedParameters(const QJsonObject &push, const QString &key)
{
    return findSessionEffect(push.value("state").toObject().value("session").toObject(), key)
        .value("parameters")
        .toObject();
}

// Every line the client reads, in the order it came, up to and including the acknowledgement of
// `id`; empty when that acknowledgement does not come.
QList<QJsonObject> replyLinesUntilAck(ControlTestClient &client, int id)
{
    QList<QJsonObject> lines;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const QJsonObject line = client.readMessage(int(std::max<qint64>(1, deadline.remainingTime())));
        if (line.isEmpty())
            break;
        lines.append(line);
        if (isAck(line, id))
            return lines;
    }
    qWarning() << "no acknowledgement" << id << "among" << lines.size() << "lines";
    return {};
}

// The lines as read, for a failure's message.
QByteArray replyLinesText(const QList<QJsonObject> &lines)
{
    QJsonArray array;
    for (const QJsonObject &line : lines)
        array.append(line);
    return QJsonDocument(array).toJson();
}

// The acknowledgement of `id` among `lines` comes once, right after the state push whose revision it
// names as committed; that push. Empty when the order is otherwise.
QJsonObject pushBeforeAck(const QList<QJsonObject> &lines, int id)
{
    qsizetype at = -1;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (isAck(lines.at(index), id)) {
            if (at >= 0)
                return {};
            at = index;
        }
    }
    if (at < 1 || !isStatePush(lines.at(at - 1)))
        return {};
    const QJsonObject push = lines.at(at - 1);
    if (lines.at(at).value("committedRevision") != push.value("revision"))
        return {};
    return push;
}

// Waits for a job's task to end without running the event loop, so that nothing completes it.
bool replyJobTaskEnded(const std::shared_ptr<PluginJob> &job)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (job && !job->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job && job->finished.load(std::memory_order_acquire);
}

} // namespace

class TestPluginJobReplies : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    fixture::RuntimeOverFakes m_runtime;
    RuntimeControlLink m_link;

    Runtime &rt() { return *m_runtime.runtime; }
    PluginInstance &instance(const QString &key) { return rt().sessionGraphState().pluginInstances.at(key); }

    QJsonObject entry(const QString &key)
    {
        return rt().buildStateSnapshot().value("plugins").toObject().value("instances").toObject().value(key).toObject();
    }

    bool bothReady()
    {
        const bool ready = QTest::qWaitFor([&] {
            for (const QString &key : {kFirstKey, kSecondKey}) {
                if (entry(key).value("status") != QJsonValue("ready") || entry(key).value("controlBusy").toBool())
                    return false;
            }
            return !ContractAccess::plugins(rt()).hasPendingJobs();
        }, 20000);
        if (!ready)
            qWarning().noquote() << QJsonDocument(rt().buildStateSnapshot().value("plugins").toObject()).toJson();
        return ready;
    }

    // Writes a request of the connected client and returns the job it waits for, once the Runtime has
    // attached the request to it.
    std::shared_ptr<PluginJob> requestJob(int id, const QString &op, const QJsonObject &args)
    {
        const QString key = args.value("id").toString();
        m_link.client->write(m_link.client->requestLine(id, op, args));
        std::shared_ptr<PluginJob> job;
        ControlTestClient::spinUntil([&] {
            for (const std::shared_ptr<PluginJob> &registered : ContractAccess::plugins(rt()).pluginJobs()) {
                if (registered->replyClient && registered->requestId == QJsonValue(id))
                    job = registered;
            }
            return job != nullptr;
        });
        return job;
    }

    static QJsonObject parameterArgs(const QString &key, double value)
    {
        return QJsonObject{{"id", key}, {"parameter", double(gain::kGain)}, {"value", value}, {"offset", 0}};
    }

private slots:
    // One Runtime for all rows (its own device work replaced: no 100 ms pass runs unless the test
    // drives it), with the gain folder scanned and both effects running.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        overridePluginWorkerPath(QStringLiteral(ZOLV_PLUGIN_WORKER));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_folder.filePath("data")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_folder.filePath("cache")));
        QVERIFY(QDir().mkpath(m_folder.filePath("gain-folder")));
        QVERIFY(QFile::link(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), m_folder.filePath("gain-folder/ZolvTestGain.vst3")));
        m_runtime.make(m_folder.path(), {}, [](fixture::SeamFakes &fakes) { fakes.ownedPlugins.reset(); });
        QVERIFY(m_link.listen(rt(), QStringLiteral("zolv-plugin-replies-%1").arg(QCoreApplication::applicationPid())));
        QVERIFY(m_link.reconnect(rt()));

        const QJsonObject scan =
            rt().dispatchControlCommand("pluginScan", {{"directories", QJsonArray{m_folder.filePath("gain-folder")}}}, false);
        QVERIFY2(scan.value("ok").toBool(), QJsonDocument(scan).toJson().constData());
        const auto scanState = [&] { return rt().buildStateSnapshot().value("plugins").toObject().value("scan").toObject(); };
        QVERIFY(QTest::qWaitFor([&] { return scanState().value("busy") == QJsonValue(false); }, 30000));
        QCOMPARE(scanState().value("results").toArray().size(), 1);
        QCOMPARE(scanState().value("results").toArray().first().toObject().value("ok"), QJsonValue(true));

        QString error;
        QVERIFY2(rt().applySessionGraph(replyDocument(), error), qPrintable(error));
        QVERIFY(bothReady());
        m_link.client->newestState();
    }

    void cleanupTestCase()
    {
        m_link.client.reset();
        m_runtime.runtime.reset();
        QVERIFY(QTest::qWaitFor([] { return zolv::plugins::liveControlWorkerCount.load() == 0; }, 10000));
    }

    // The request is not answered at once; the job's completion pushes the state that shows its
    // result, then answers with the revision of that push and the members of its kind.
    void acknowledgementFollowsItsStatePush()
    {
        PluginHosting &hosting = ContractAccess::plugins(rt());

        // "pluginParameter" has no promise: the driven pass completes it.
        std::shared_ptr<PluginJob> job = requestJob(1, "pluginParameter", parameterArgs(kFirstKey, 0.25));
        QVERIFY(job);
        QVERIFY(replyJobTaskEnded(job));
        hosting.drainControlQueue();
        QList<QJsonObject> lines = replyLinesUntilAck(*m_link.client, 1);
        QJsonObject push = pushBeforeAck(lines, 1);
        QVERIFY2(!push.isEmpty(), replyLinesText(lines).constData());
        QCOMPARE(pushedInstance(push, kFirstKey).value("controlBusy"), QJsonValue(false));
        QCOMPARE(pushedParameters(push, kFirstKey).value("values").toObject().value("0").toDouble(), 0.25);
        QJsonObject ack = lines.back();
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(ack.value("ownerGeneration").toString(), m_link.client->ownerGeneration());
        QCOMPARE(ack.value("engineInstance").toString(), m_link.client->engineInstance());
        QCOMPARE(ack.value("parameter"), QJsonValue(double(gain::kGain)));
        QCOMPARE(ack.value("requestedValue"), QJsonValue(0.25));
        QCOMPARE(ack.value("value").toDouble(), 0.25);
        QCOMPARE(ack.value("valueSource"), QJsonValue("controller"));
        // Pending as the worker read the parameter back (no audio block has taken it yet).
        QJsonValue pending;
        for (const QJsonValue &parameter : job->result.value("parameters").toArray()) {
            if (parameter.toObject().value("id") == QJsonValue(double(gain::kGain)))
                pending = parameter.toObject().value("pending");
        }
        QVERIFY(pending.isBool());
        QCOMPARE(ack.value("parameterPending"), pending);
        QVERIFY(!ack.contains("sessionRevision"));
        QVERIFY(!ack.contains("pendingPluginJob"));

        // "pluginStateSave" ends through its promise's watcher, with nothing driven.
        job = requestJob(2, "pluginStateSave", {{"id", kSecondKey}});
        QVERIFY(job);
        lines = replyLinesUntilAck(*m_link.client, 2);
        push = pushBeforeAck(lines, 2);
        QVERIFY2(!push.isEmpty(), replyLinesText(lines).constData());
        QCOMPARE(pushedInstance(push, kSecondKey).value("controlBusy"), QJsonValue(false));
        const QJsonValue saved = findSessionEffect(rt().sessionDocument(), kSecondKey).value("parameters").toObject().value("state");
        QVERIFY(saved != QJsonValue(QString()));
        QCOMPARE(pushedParameters(push, kSecondKey).value("state"), saved);
        ack = lines.back();
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        QStringList keys = ack.keys();
        keys.removeAll("error");
        QCOMPARE(keys, (QStringList{"committedRevision", "engineInstance", "faultEpoch", "id", "ok", "ownerGeneration", "type"}));
        QVERIFY(bothReady());
    }

    // The job runs on while its client goes and a new one connects: its completion still applies the
    // result and pushes the state to the new client, which gets no acknowledgement of the old request
    // (the next line it reads after that push answers its own request).
    void reconnectedClientIsNotAnswered()
    {
        const std::shared_ptr<PluginJob> job = requestJob(10, "pluginParameter", parameterArgs(kFirstKey, 0.75));
        QVERIFY(job);
        QVERIFY(replyJobTaskEnded(job));
        QVERIFY(m_link.reconnect(rt()));
        ContractAccess::plugins(rt()).drainControlQueue();
        QVERIFY(!ContractAccess::plugins(rt()).hasPendingJobs());
        QVERIFY(job->succeeded);
        m_link.client->write(m_link.client->requestLine(11, "pluginStateSave", QJsonObject{{"id", "fx-absent"}}));
        const QList<QJsonObject> lines = replyLinesUntilAck(*m_link.client, 11);
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.back().value("error"), QJsonValue(QStringLiteral("VST3 实例不存在")));
        bool pushedResult = false;
        for (const QJsonObject &line : lines.mid(0, lines.size() - 1)) {
            QVERIFY2(isStatePush(line), QJsonDocument(line).toJson().constData());
            pushedResult = pushedResult
                || (pushedParameters(line, kFirstKey).value("values").toObject().value("0").toDouble() == 0.75
                    && pushedInstance(line, kFirstKey).value("controlBusy") == QJsonValue(false));
        }
        QVERIFY(pushedResult);
        QVERIFY(bothReady());
    }

    // Three waiting requests, whose jobs' numbers run against the instances' order: the later key's
    // parameter job, the earlier key's, then an editor close waiting behind the first. A preset of the
    // whole session reloads it: the three are answered in ascending job number, each after its own
    // state push, before the preset's own acknowledgement.
    void reloadEndsJobsInNumberOrder()
    {
        const std::shared_ptr<PluginJob> first = requestJob(20, "pluginParameter", parameterArgs(kSecondKey, 0.5));
        QVERIFY(first);
        const std::shared_ptr<PluginJob> second = requestJob(21, "pluginParameter", parameterArgs(kFirstKey, 0.5));
        QVERIFY(second);
        const std::shared_ptr<PluginJob> third =
            requestJob(22, "pluginEditor", {{"id", kSecondKey}, {"open", false}, {"owner", "0"}});
        QVERIFY(third);
        QVERIFY(first->number < second->number && second->number < third->number);
        QCOMPARE(instance(kSecondKey).control->queuedJob, third);
        QVERIFY(replyJobTaskEnded(first));
        QVERIFY(replyJobTaskEnded(second));

        m_link.client->write(m_link.client->requestLine(23, "preset", QJsonObject{{"version", 5}, {"session", replyDocument()}}));
        const QList<QJsonObject> lines = replyLinesUntilAck(*m_link.client, 23);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.back().value("ok").toBool(), QJsonDocument(lines.back()).toJson().constData());
        QList<int> answered;
        for (const QJsonObject &line : lines) {
            if (line.value("type") == QJsonValue("ack"))
                answered.append(line.value("id").toInt());
        }
        QCOMPARE(answered, (QList<int>{20, 21, 22, 23}));
        for (const int id : {20, 21, 22}) {
            QVERIFY2(!pushBeforeAck(lines, id).isEmpty(), qPrintable(QString::number(id)));
            for (const QJsonObject &line : lines) {
                if (isAck(line, id)) {
                    QCOMPARE(line.value("ok"), QJsonValue(false));
                    QCOMPARE(line.value("error"), QJsonValue(kReloaded));
                }
            }
        }
        for (const std::shared_ptr<PluginJob> &job : {first, second, third})
            QVERIFY(job->cancelled);
        QVERIFY(bothReady());
    }
};

} // namespace test_plugin_job_replies

QTEST_GUILESS_MAIN(test_plugin_job_replies::TestPluginJobReplies)
#include "test_plugin_job_replies.moc"
