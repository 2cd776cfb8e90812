/*
 * Checks how plug-in jobs are admitted, run on a control thread, finished and cancelled, using a
 * fake plug-in and recording hooks in place of the engine. Runtime holds the counters and gives
 * the dispatcher hooks that append to one event list, so order can be compared as well as content.
 * A typical case dispatches a job, waits for its finished flag, calls finishPluginJob itself and
 * then reads the events and acknowledgements. Task bodies run on other threads and share just the
 * mutex-guarded Bodies with the test. The rules for blocking, silencing, refreshing and identity
 * are called directly with plain values.
 */
#include "apps/engine/plugin_control/jobs/plugin_job_dispatch.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "fixtures/fake_task_plugin.h"
#include "plugins/control/control_worker.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_plugin_job_dispatch {

using namespace zolv::engine;
using zolv::plugins::ControlWorker;
using zolv::plugins::liveControlWorkerCount;

// An upper limit for polling, not a delay: the QTRY macros return as soon as the condition holds,
// so a generous value costs time only when a test fails.
constexpr int kWaitMs = 5000;
const QString kReloaded = QStringLiteral("会话已重新加载，旧插件操作已取消");

// Answers from plain fields that a test changes between calls, such as a lost control channel. It
// starts no worker process, and cancel just counts, so a test can tell one cancellation from two.
class FakePlugin : public HostedPlugin
{
public:
    int state = kReady;
    bool control = true;
    int cancels = 0;
    std::uint32_t latencyFrames() const override { return 0; }
    std::uint64_t tailFrames() const override { return 0; }
    int status() const override { return state; }
    bool workerSettled() const override { return true; }
    bool controlAvailable() const override { return control; }
    void cancel() override { ++cancels; }
};

// The runtime's side: its counters, its hooks and what they were asked, in order.
struct Runtime
{
    // The dispatcher works on these two counters themselves, not on copies: jobRecord sets them
    // after construction and still gets number 41, and a reload is seen to raise the generation
    // here.
    std::uint64_t serial = 0;
    std::uint64_t sessionGeneration = 0;
    bool audioEngaged = false;
    bool capturePending = false;
    bool slotsFull = false;
    bool clientCurrent = true;
    // Pushes, acknowledgements and the end of a capture go into one list, because their order
    // relative to each other is part of what is tested.
    QStringList events;
    std::vector<std::pair<std::uint64_t, QJsonObject>> acknowledgements;
    // What the jobs' tasks run and record on the control threads; shared with them, so that a task
    // still running when a test ends touches nothing of the test's.
    struct Bodies
    {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        // Set by the test before it dispatches; left empty, the job simply finishes without doing
        // anything.
        std::function<void(PluginJob &)> body;
    };
    std::shared_ptr<Bodies> bodies = std::make_shared<Bodies>();
    int drains = 0;
    // Declared last and so destroyed first, while the counters and lists that its hooks refer to
    // still exist.
    std::unique_ptr<PluginJobDispatch> dispatch;

    // Most hooks capture this and the dispatcher is tied to the counters, so a Runtime has to stay
    // where it was constructed. The tests keep it as a local variable.
    Runtime()
    {
        PluginJobHost host;
        host.audioEngaged = [this] { return audioEngaged; };
        host.capturePending = [this] { return capturePending; };
        // Stands for the limit on control slots, which is separate from the limit on control
        // threads that sixtyFifthControl reaches with real workers.
        host.reserveControlSlot = [this](const std::shared_ptr<ControlWorker> &) { return !slotsFull; };
        // Captures the shared Bodies and not this, since it runs on a control thread that may
        // outlast the Runtime.
        host.jobBody = [bodies = bodies](PluginJob &job) {
            std::function<void(PluginJob &)> body;
            {
                // The body is copied under the lock and called after the lock is released. A body
                // that blocks, as in the reload test, would otherwise hold the mutex for as long
                // as it waits.
                std::lock_guard<std::mutex> lock(bodies->mutex);
                bodies->threads.push_back(std::this_thread::get_id());
                body = bodies->body;
            }
            if (body)
                body(job);
        };
        host.drainControlQueue = [this] { ++drains; };
        host.publishState = [this](bool force) { events.append(force ? "push forced" : "push"); };
        host.replyClientCurrent = [this](const PluginJob &) { return clientCurrent; };
        host.sendAcknowledgement = [this](const PluginJob &job, const QJsonObject &body) {
            // The job number goes into the event text, so a test can check which job was answered
            // at which point, while the full body is kept separately.
            events.append(QStringLiteral("ack %1").arg(job.number));
            acknowledgements.emplace_back(job.number, body);
        };
        // The two revisions differ on purpose-built values, 7 and 9, so an acknowledgement that
        // mixed them up would not compare equal.
        host.committedRevision = [] { return std::uint64_t(7); };
        host.sessionRevision = [] { return std::uint64_t(9); };
        host.endPendingCapture = [this](const QString &message) { events.append("capture ended: " + message); };
        dispatch = std::make_unique<PluginJobDispatch>(std::move(host), serial, sessionGeneration);
    }
};

// Makes a bare job that just occupies a place in a control. It is not registered with the
// dispatcher and has no number, and nothing runs it.
std::shared_ptr<PluginJob> jobOf(const QString &kind)
{
    auto job = std::make_shared<PluginJob>();
    job->kind = kind;
    return job;
}

// Admission treats opening and closing the editor differently under the same kind, and this key is
// what tells them apart.
QJsonObject editorOptions(bool open)
{
    return QJsonObject{{"open", open}};
}

class PluginJobDispatchTest : public QObject
{
    Q_OBJECT

private slots:
    // Control threads end some time after their last owner lets go, and the count is global.
    // Without this wait, threads left from the previous test would use up part of the 64 that
    // sixtyFifthControl counts on.
    void init() { QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs); }
    // Runs after the test function has returned and its locals are gone, so a control thread that
    // does not end is reported against the test that left it behind.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs); }

    // Admission over the instance's control: what runs, what waits, the new job, a pending capture.
    void admission_data()
    {
        // An empty string in "running" or "waiting" means that the place is free.
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<bool>("capturePending");
        QTest::addColumn<QString>("outcome"); // "runs", "waits" or "refused"

        const QJsonObject none;
        const QJsonObject open = editorOptions(true);
        const QJsonObject close = editorOptions(false);
        QTest::newRow("idle: prepare runs") << "" << "" << "prepare" << none << false << "runs";
        QTest::newRow("idle: editor close runs") << "" << "" << "pluginEditor" << close << false << "runs";
        // The one way to wait with nothing running: a pending capture holds back the close. The
        // next row shows that an open is not held back.
        QTest::newRow("idle, capture pending: editor close waits") << "" << "" << "pluginEditor" << close << true << "waits";
        QTest::newRow("idle, capture pending: editor open runs") << "" << "" << "pluginEditor" << open << true << "runs";
        // Behind a prepare an open is refused while a close may wait, and a state save is refused
        // too.
        QTest::newRow("prepare running: editor open refused") << "prepare" << "" << "pluginEditor" << open << false << "refused";
        QTest::newRow("prepare running: editor close waits") << "prepare" << "" << "pluginEditor" << close << false << "waits";
        QTest::newRow("prepare running: state save refused") << "prepare" << "" << "pluginStateSave" << none << false << "refused";
        // A parameter refresh gives way to what a user asks for: parameter, save, duplicate and
        // editor jobs may wait behind it, but a prepare may not.
        QTest::newRow("refresh running: parameter waits") << "parameterRefresh" << "" << "pluginParameter" << none << false << "waits";
        QTest::newRow("refresh running: state save waits") << "parameterRefresh" << "" << "pluginStateSave" << none << false << "waits";
        QTest::newRow("refresh running: duplicate waits") << "parameterRefresh" << "" << "duplicateState" << none << false << "waits";
        QTest::newRow("refresh running: editor open waits") << "parameterRefresh" << "" << "pluginEditor" << open << false << "waits";
        QTest::newRow("refresh running: prepare refused") << "parameterRefresh" << "" << "prepare" << none << false << "refused";
        // Behind a reconfigure or a resume a state save may wait, whereas a parameter change
        // behind a reconfigure is refused.
        QTest::newRow("reconfigure running: state save waits") << "reconfigure" << "" << "pluginStateSave" << none << false << "waits";
        QTest::newRow("resume running: state save waits") << "resume" << "" << "pluginStateSave" << none << false << "waits";
        QTest::newRow("reconfigure running: parameter refused") << "reconfigure" << "" << "pluginParameter" << none << false << "refused";
        // There is a single waiting place. The same parameter job that waits behind a refresh
        // above is refused once that place is taken.
        QTest::newRow("refresh running, one waiting: parameter refused")
            << "parameterRefresh" << "pluginParameter" << "pluginParameter" << none << false << "refused";
        // Even an editor close, which may wait behind a prepare, does not push out or replace the
        // job already waiting.
        QTest::newRow("one waiting: editor close refused") << "prepare" << "pluginEditor" << "pluginEditor" << close << false << "refused";
        QTest::newRow("one waiting, capture pending: editor close refused")
            << "" << "pluginStateSave" << "pluginEditor" << close << true << "refused";
    }
    void admission()
    {
        QFETCH(QString, running);
        QFETCH(QString, waiting);
        QFETCH(QString, kind);
        QFETCH(QJsonObject, options);
        QFETCH(bool, capturePending);
        QFETCH(QString, outcome);
        Runtime runtime;
        runtime.capturePending = capturePending;
        PluginInstance instance;
        instance.plugin = std::make_shared<FakePlugin>();
        auto control = std::make_shared<PluginControl>();
        // A real worker is put in beforehand, so the dispatch finds a usable control and has no
        // reason to make another. The check that the control pointer is unchanged depends on it.
        control->worker = ControlWorker::create();
        QVERIFY(control->worker);
        const std::shared_ptr<PluginJob> current = running.isEmpty() ? nullptr : jobOf(running);
        const std::shared_ptr<PluginJob> queued = waiting.isEmpty() ? nullptr : jobOf(waiting);
        control->currentJob = current;
        control->queuedJob = queued;
        instance.control = control;
        instance.error = QStringLiteral("an earlier message");

        const bool admitted = runtime.dispatch->dispatchPluginJob(instance, kind, options);
        // True means admitted, whether the job started or waits; only the control's two places
        // tell which. For "prepare running: editor close waits" the call returns true, the current
        // job stays and the new one is in queuedJob.
        QCOMPARE(admitted, outcome != QLatin1String("refused"));
        QCOMPARE(instance.control, control);
        // A refusal leaves no trace: both places, the job table, the numbering and the earlier
        // message stay as they were.
        if (outcome == QLatin1String("refused")) {
            QCOMPARE(control->currentJob, current);
            QCOMPARE(control->queuedJob, queued);
            QVERIFY(runtime.dispatch->jobs().empty());
            QCOMPARE(runtime.serial, quint64(0));
            QCOMPARE(instance.error, QStringLiteral("an earlier message"));
            return;
        }
        // Exactly one entry, because the occupants were placed in the control directly and are
        // unknown to the dispatcher.
        QCOMPARE(runtime.dispatch->jobs().size(), std::size_t(1));
        const std::shared_ptr<PluginJob> job = runtime.dispatch->jobs().begin()->second;
        QCOMPARE(job->kind, kind);
        QCOMPARE(job->number, runtime.serial);
        QCOMPARE(job->control.lock(), control);
        if (outcome == QLatin1String("runs")) {
            QCOMPARE(control->currentJob, job);
            QVERIFY(!control->queuedJob);
            // Starting a job clears the earlier message. A waiting job keeps it, as checked in the
            // other branch, since nothing has been done for the instance yet.
            QVERIFY(instance.error.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(job->finished.load(std::memory_order_acquire), kWaitMs);
        } else {
            QCOMPARE(control->currentJob, current);
            QCOMPARE(control->queuedJob, job);
            QCOMPARE(instance.error, QStringLiteral("an earlier message"));
            // The occupant is never finished in this test, so the waiting job has not had a turn.
            QVERIFY(!job->finished.load());
        }
    }

    // Refusals before the control is looked at: the audio side busy, a lost control channel.
    void refusalsBeforeTheControl()
    {
        Runtime runtime;
        PluginInstance instance;
        auto plugged = std::make_shared<FakePlugin>();
        instance.plugin = plugged;
        // A busy audio side refuses even a prepare, silently and before a control is made, so the
        // instance is left untouched.
        runtime.audioEngaged = true;
        QVERIFY(!runtime.dispatch->dispatchPluginJob(instance, "prepare", {}));
        QVERIFY(!instance.control);
        QVERIFY(instance.error.isEmpty());

        runtime.audioEngaged = false;
        // With the audio side idle again, the lost channel is the one remaining reason to refuse,
        // and this time the instance gets a message. It still gets no control.
        plugged->control = false;
        QVERIFY(!runtime.dispatch->dispatchPluginJob(instance, "pluginParameter", {}));
        QCOMPARE(instance.error, QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件"));
        QVERIFY(!instance.control);
        // A prepare goes on: it makes a new plug-in.
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, "prepare", {}));
        QVERIFY(instance.error.isEmpty());
        QVERIFY(instance.control && instance.control->worker);
        // The receipt is kept in the control itself, as the same object that the worker hands out.
        QCOMPARE(instance.control->closeReceipt, instance.control->worker->closeReceipt());
        // The control refers to the plug-in weakly, hence the lock; the instance remains its
        // owner.
        QCOMPARE(instance.control->plugin.lock(), std::shared_ptr<HostedPlugin>(plugged));

        // All control slots taken: refused without a message.
        PluginInstance other;
        runtime.slotsFull = true;
        QVERIFY(!runtime.dispatch->dispatchPluginJob(other, "prepare", {}));
        QVERIFY(!other.control);
        // A full slot table does not mark the instance for a later automatic load, unlike the
        // thread limit in sixtyFifthControl for the same plain prepare.
        QVERIFY(!other.automaticLoadQueued);
    }

    // With 64 control threads alive the next instance gets no control; a plain prepare on an empty
    // instance waits to be loaded automatically; once a thread has ended the load goes through.
    void sixtyFifthControl_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<bool>("withPlugin");
        // Expected mark after the refusal. It is set for a prepare with empty options on an
        // instance without a plug-in; a retry, an automatic load or an existing plug-in each
        // prevents it.
        QTest::addColumn<bool>("queued");
        QTest::newRow("plain prepare") << QJsonObject{} << false << true;
        QTest::newRow("retry") << QJsonObject{{"retry", true}} << false << false;
        QTest::newRow("automatic") << QJsonObject{{"automatic", true}} << false << false;
        QTest::newRow("instance with a plug-in") << QJsonObject{} << true << false;
    }
    void sixtyFifthControl()
    {
        QFETCH(QJsonObject, options);
        QFETCH(bool, withPlugin);
        QFETCH(bool, queued);
        Runtime runtime;
        std::vector<std::shared_ptr<ControlWorker>> alive;
        // create returns null at the limit, which ends the loop. Exactly 64 can be made because
        // init waited until no worker was left.
        while (auto worker = ControlWorker::create())
            alive.push_back(worker);
        QCOMPARE(alive.size(), std::size_t(64));

        PluginInstance instance;
        if (withPlugin)
            instance.plugin = std::make_shared<FakePlugin>();
        QVERIFY(!runtime.dispatch->dispatchPluginJob(instance, "prepare", options));
        QVERIFY(!instance.control);
        QCOMPARE(instance.automaticLoadQueued, queued);
        QVERIFY(runtime.dispatch->jobs().empty());

        // Drops the only reference to one worker. Its thread ends a little later, so the count has
        // to be seen at 63 before the second attempt, or that attempt could still be refused.
        alive.pop_back();
        QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(63), kWaitMs);
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, "prepare", options));
        // A successful dispatch withdraws the mark, so the instance is not loaded a second time
        // for the earlier refusal.
        QVERIFY(!instance.automaticLoadQueued);
        QVERIFY(instance.control);
        // The control follows the instance's plug-in unless the dispatch was automatic.
        QCOMPARE(!instance.control->plugin.expired(), withPlugin);
    }

    // A job's record: shared numbering, the session generation, the recovery revision and the
    // workspace import's mark on a prepare.
    void jobRecord()
    {
        Runtime runtime;
        runtime.serial = 40;
        runtime.sessionGeneration = 3;
        PluginInstance instance;
        // The revision travels as a string and is stored as a number: "12" becomes 12.
        const QJsonObject options{{"recoveryRevision", "12"}, {"automatic", true}};
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, "prepare", options));
        // The table is keyed by job number, and the counter is raised before use: 40 becomes 41. A
        // missing number would throw here.
        const std::shared_ptr<PluginJob> job = runtime.dispatch->jobs().at(41);
        QCOMPARE(job->number, quint64(41));
        QCOMPARE(job->pluginGeneration, quint64(3));
        QCOMPARE(job->recoveryRevision, quint64(12));
        QCOMPARE(job->arguments, options);
        QTRY_VERIFY_WITH_TIMEOUT(job->finished.load(std::memory_order_acquire), kWaitMs);
        // Polled separately from the finished flag, because the pass over the queue can follow it
        // a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(runtime.drains, 1, kWaitMs);
    }

    // The task runs on the instance's control thread and nowhere else; an exception still ends it
    // (done set, promise finished, so the queued-operation pass runs); jobs without a promise are left
    // to the periodic pass.
    void taskBoundary_data()
    {
        QTest::addColumn<QString>("kind");
        // 0 none, 1 an exception with a text, 2 something else thrown, 3 the job's own task on a plug-in
        // whose operation throws
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        // Expected passes over the queue: one for the prepare and reconfigure rows, none for the
        // parameter row, whose job carries no promise.
        QTest::addColumn<int>("drains");
        QTest::newRow("prepare") << "prepare" << 0 << true << "" << 1;
        QTest::newRow("prepare throws") << "prepare" << 1 << false << "worker gone" << 1;
        // A thrown int has no text of its own, so the job gets the fixed message.
        QTest::newRow("prepare throws no exception") << "prepare" << 2 << false << "插件控制线程发生异常" << 1;
        QTest::newRow("parameter, no promise") << "pluginParameter" << 1 << false << "worker gone" << 0;
        QTest::newRow("reconfigure, its operation throws") << "reconfigure" << 3 << false << "reconfigure threw" << 1;
    }
    void taskBoundary()
    {
        QFETCH(QString, kind);
        QFETCH(int, fault);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(int, drains);
        Runtime runtime;
        // The fault number is captured by value since the body runs on the control thread.
        runtime.bodies->body = [fault](PluginJob &job) {
            if (fault == 3)
                return runPluginJobTask(job, PluginJobTaskRoots{});
            // Success is recorded before the throw. The later check for false therefore proves
            // that the exception takes back a success already written.
            job.succeeded = true;
            if (fault == 1)
                throw std::runtime_error("worker gone");
            if (fault == 2)
                throw 5;
        };
        PluginInstance instance;
        auto plugin = std::make_shared<fixture::FakeTaskPlugin>();
        // The plug-in is prepared in every row but attached just for fault 3; in the others its
        // call list has to stay empty.
        plugin->throwing = QStringLiteral("reconfigure");
        if (fault == 3)
            instance.plugin = plugin;
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, kind, {}));
        const std::shared_ptr<PluginJob> job = runtime.dispatch->jobs().begin()->second;
        // The acquire load comes before the reads of succeeded and error. Those are plain fields
        // written on the control thread, and the flag is what makes reading them here well
        // defined.
        QTRY_VERIFY_WITH_TIMEOUT(job->finished.load(std::memory_order_acquire), kWaitMs);
        QCOMPARE(plugin->callNames(), fault == 3 ? QStringList{"reconfigure"} : QStringList());
        QCOMPARE(job->succeeded, ok);
        QCOMPARE(job->error, error);
        if (drains)
            QTRY_COMPARE_WITH_TIMEOUT(runtime.drains, drains, kWaitMs);
        // Gives an extra pass a chance to arrive before the exact comparison. In the row with no
        // expected pass, this is the place where an unwanted one would be noticed.
        QCoreApplication::processEvents();
        QCOMPARE(runtime.drains, drains);
        // The thread list is written on the control thread, so it is read under the same mutex.
        // One entry means the body ran once, and the next check shows it was not on the test's
        // thread.
        std::lock_guard<std::mutex> lock(runtime.bodies->mutex);
        QCOMPARE(runtime.bodies->threads.size(), std::size_t(1));
        QVERIFY(runtime.bodies->threads.front() != std::this_thread::get_id());
    }

    // Completion: the forced push first, then the acknowledgement with its per-kind extras, only to a
    // client that is still current; the job is forgotten and a second completion does nothing.
    void completion_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("clientCurrent");
        QTest::addColumn<QJsonObject>("acknowledgement");

        // The answer combines two sources: 0.25 is the value asked for in the options, 0.24 the
        // value found in the job's result. The pending flag comes from the same result entry.
        QTest::newRow("parameter") << "pluginParameter" << true << true
                                   << QJsonObject{{"ok", true}, {"committedRevision", 7}, {"parameter", "gain"},
                                                  {"requestedValue", 0.25}, {"value", 0.24}, {"valueSource", "controller"},
                                                  {"parameterPending", false}};
        // A successful duplicate adds the session revision; the failed one below has the error
        // instead and leaves the session revision out.
        QTest::newRow("duplicate") << "duplicateState" << true << true
                                   << QJsonObject{{"ok", true}, {"committedRevision", 7}, {"sessionRevision", 9}};
        QTest::newRow("failed duplicate") << "duplicateStored" << false << true
                                          << QJsonObject{{"ok", false}, {"error", "no"}, {"committedRevision", 7}};
        // The expected object is empty because in this row no acknowledgement may be sent, so it
        // is not compared.
        QTest::newRow("client reconnected") << "pluginParameter" << true << false << QJsonObject{};
    }
    void completion()
    {
        QFETCH(QString, kind);
        QFETCH(bool, ok);
        QFETCH(bool, clientCurrent);
        QFETCH(QJsonObject, acknowledgement);
        Runtime runtime;
        runtime.clientCurrent = clientCurrent;
        // The result lists "mix" before "gain", so picking the first entry instead of searching by
        // id would answer 1.0 and fail.
        runtime.bodies->body = [](PluginJob &job) {
            job.succeeded = true;
            job.result = QJsonObject{{"parameters", QJsonArray{QJsonObject{{"id", "mix"}, {"value", 1.0}},
                                                              QJsonObject{{"id", "gain"}, {"value", 0.24}, {"pending", false}}}}};
        };
        PluginInstance instance;
        const QJsonObject options{{"parameter", "gain"}, {"value", 0.25}};
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, kind, options));
        const std::shared_ptr<PluginJob> job = runtime.dispatch->jobs().begin()->second;
        QObject client;
        // Connects a client's request to a job already dispatched, found by the number in the
        // provisional reply. JSON numbers are doubles, hence the cast.
        QVERIFY(runtime.dispatch->attachPendingPluginReply({{"ok", true}, {"pendingPluginJob", double(job->number)}}, &client,
                                                           QJsonValue(17), 2, 1));
        QCOMPARE(job->requestId, QJsonValue(17));
        QCOMPARE(job->replyOwnerGeneration, quint64(2));
        // The next number belongs to no job, so nothing is attached and the call says so.
        QVERIFY(!runtime.dispatch->attachPendingPluginReply({{"pendingPluginJob", double(job->number + 1)}}, &client,
                                                            QJsonValue(18), 2, 1));
        QTRY_VERIFY_WITH_TIMEOUT(job->finished.load(std::memory_order_acquire), kWaitMs);

        // The verdict passed in decides, not the job's own flag: in the failed duplicate row the
        // body reported success and the answer still carries "ok" false with the text "no".
        runtime.dispatch->finishPluginJob(job, ok, ok ? QString() : QStringLiteral("no"));
        QVERIFY(!instance.control->currentJob);
        QVERIFY(runtime.dispatch->jobs().empty());
        if (clientCurrent) {
            QCOMPARE(runtime.events, (QStringList{"push forced", QStringLiteral("ack %1").arg(job->number)}));
            QCOMPARE(runtime.acknowledgements.front().second, acknowledgement);
        } else {
            QCOMPARE(runtime.events, QStringList{"push forced"});
        }
        // Called with success and on a job already forgotten; the number of events must not grow,
        // so a client is not answered twice.
        runtime.dispatch->finishPluginJob(job, true, {});
        QCOMPARE(runtime.events.size(), clientCurrent ? 2 : 1);
    }

    // A reload: the capture ends, the generation rises, instances with a running job leave the map
    // (plug-ins cancelled first), and the jobs end in ascending number with the reload's text.
    void reloadCancelsEverything()
    {
        Runtime runtime;
        runtime.capturePending = true;
        // Keeps the running job inside its body until the test lets go. If a check fails earlier,
        // destroying the promise also makes the waiting future ready, so the control thread is not
        // stuck.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        runtime.bodies->body = [released](PluginJob &) { released.wait(); };
        PluginInstanceMap instances;
        auto busyPlugin = std::make_shared<FakePlugin>();
        instances["busy"].plugin = busyPlugin;
        // Indexing alone creates the entry: an instance without plug-in or control.
        instances["idle"];
        QVERIFY(runtime.dispatch->dispatchPluginJob(instances["busy"], "reconfigure", {}));
        // Waits behind the reconfigure, as the admission table allows, so "busy" has one job
        // running and one waiting.
        QVERIFY(runtime.dispatch->dispatchPluginJob(instances["busy"], "pluginStateSave", {}));
        // A job that waits on a control with nothing running (a close held by the capture).
        QVERIFY(runtime.dispatch->dispatchPluginJob(instances["idle"], "pluginEditor", editorOptions(false)));
        QObject client;
        std::vector<std::shared_ptr<PluginJob>> jobs;
        // The table runs in ascending number, so this copy fixes the order expected later. It also
        // keeps the jobs alive after the dispatcher has forgotten them.
        for (const auto &[number, job] : runtime.dispatch->jobs()) {
            jobs.push_back(job);
            QVERIFY(runtime.dispatch->attachPendingPluginReply({{"pendingPluginJob", double(number)}}, &client, QJsonValue(int(number)), 1, 0));
        }
        QCOMPARE(jobs.size(), std::size_t(3));

        runtime.dispatch->cancelPluginOperationsForReload(instances);
        QCOMPARE(runtime.sessionGeneration, quint64(1));
        // Cancelled once, although two jobs belonged to this plug-in.
        QCOMPARE(busyPlugin->cancels, 1);
        // The instance whose job is still running is removed, while the idle one stays: its job
        // was waiting, so no thread was working for it.
        QVERIFY(!instances.count("busy"));
        QVERIFY(instances.count("idle"));
        QVERIFY(runtime.dispatch->jobs().empty());
        // One event for the capture, then a push and an acknowledgement for each of the three
        // jobs, seven in total. The capture has to end before the first job is answered.
        QStringList expected{"capture ended: 会话已重新加载，状态保存已取消"};
        for (const std::shared_ptr<PluginJob> &job : jobs) {
            QVERIFY(job->cancelled);
            expected << "push forced" << QStringLiteral("ack %1").arg(job->number);
        }
        QCOMPARE(runtime.events, expected);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            QCOMPARE(runtime.acknowledgements.at(i).first, jobs.at(i)->number);
            QCOMPARE(runtime.acknowledgements.at(i).second.value("error").toString(), kReloaded);
        }
        // Released after all the checks, so the clients were answered while the control thread was
        // still inside the body. The reload did not wait for it.
        release.set_value();
        // The cancelled job still runs to its end on its thread; cleanup then waits for that
        // thread to go.
        QTRY_VERIFY_WITH_TIMEOUT(jobs.front()->finished.load(std::memory_order_acquire), kWaitMs);
    }

    // A waiting close or save whose editor identity changed ends instead of starting; one that still
    // matches starts.
    void queuedEditorIdentity_data()
    {
        QTest::addColumn<QJsonObject>("expected");
        QTest::addColumn<bool>("starts");
        // Mirrors the instance set up below: number 3, editor generation 5, and session 0 as the
        // Runtime starts with. "open" is false although the editor state says open, and the
        // identity still matches.
        const QJsonObject matching{{"generation", "5"}, {"instance", "3"}, {"open", false}, {"session", "0"}};
        QTest::newRow("matching") << matching << true;
        QJsonObject zero = matching;
        zero.insert("generation", "0");
        QTest::newRow("generation 0") << zero << false;
        QJsonObject extra = matching;
        // The other four values agree, so this row fails because of the additional key alone.
        extra.insert("window", 1);
        QTest::newRow("an extra key") << extra << false;
        QJsonObject otherInstance = matching;
        otherInstance.insert("instance", "4");
        QTest::newRow("another instance") << otherInstance << false;
    }
    void queuedEditorIdentity()
    {
        QFETCH(QJsonObject, expected);
        QFETCH(bool, starts);
        Runtime runtime;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Blocks the prepare only. The close shares this body and must be able to finish once it
        // is launched.
        runtime.bodies->body = [released](PluginJob &job) {
            if (job.kind == QLatin1String("prepare"))
                released.wait();
        };
        PluginInstance instance;
        instance.instanceNumber = 3;
        // The editor generation is the part of the state that the identity is compared with; it is
        // held as a string.
        instance.editorState = QJsonObject{{"editorOpen", true}, {"editorGeneration", "5"}};
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, "prepare", {}));
        QJsonObject close = editorOptions(false);
        close.insert("expectedEditor", expected);
        QVERIFY(runtime.dispatch->dispatchPluginJob(instance, "pluginEditor", close));
        // Both pointers are taken now, because finishing the prepare empties the current place and
        // launching empties the waiting one.
        const std::shared_ptr<PluginJob> prepare = instance.control->currentJob;
        const std::shared_ptr<PluginJob> waiting = instance.control->queuedJob;
        QObject client;
        // Attached to the waiting job and not to the prepare, so any acknowledgement recorded
        // later has to be the close's.
        QVERIFY(runtime.dispatch->attachPendingPluginReply({{"pendingPluginJob", double(waiting->number)}}, &client, 1, 1, 0));
        release.set_value();
        QTRY_VERIFY_WITH_TIMEOUT(prepare->finished.load(std::memory_order_acquire), kWaitMs);
        // Frees the control but does not start the waiting job; that is left to the explicit
        // launch below.
        runtime.dispatch->finishPluginJob(prepare, true, {});
        // Removes the prepare's own push, so what is recorded from here on belongs to the launch.
        runtime.events.clear();

        runtime.dispatch->launchQueuedPluginJob(instance);
        QVERIFY(!instance.control->queuedJob);
        if (starts) {
            // A job that starts has not been answered yet; its acknowledgement belongs to its
            // completion.
            QCOMPARE(instance.control->currentJob, waiting);
            QVERIFY(runtime.acknowledgements.empty());
            QTRY_VERIFY_WITH_TIMEOUT(waiting->finished.load(std::memory_order_acquire), kWaitMs);
        } else {
            QVERIFY(!instance.control->currentJob);
            QCOMPARE(runtime.acknowledgements.size(), std::size_t(1));
            QCOMPARE(runtime.acknowledgements.front().second.value("error").toString(),
                     QStringLiteral("插件编辑器实例已更改，旧关闭或保存操作已取消"));
            // The job was answered and dropped without its body having run, and the control is
            // free again.
            QVERIFY(!waiting->finished.load());
        }
    }

    void operationBlocked_data()
    {
        QTest::addColumn<QString>("kind");
        // Test data is checked against the column's type, which is why the status values are
        // written with a u suffix.
        QTest::addColumn<quint32>("status");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("editor, ready") << "pluginEditor" << 1u << false << false;
        QTest::newRow("parameter, late") << "pluginParameter" << 3u << false << false;
        QTest::newRow("editor, crashed") << "pluginEditor" << 4u << false << true;
        // The opposite of the editor row with the same status: a plug-in in state 1 blocks a save
        // but not the editor. In states 11 and 12 the save goes through.
        QTest::newRow("save, ready") << "pluginStateSave" << 1u << false << true;
        QTest::newRow("save, transport held") << "pluginStateSave" << 11u << false << false;
        QTest::newRow("save, deadline overload") << "pluginStateSave" << 12u << false << false;
        QTest::newRow("editor, forced, unresponsive") << "pluginEditor" << 13u << true << true;
        // Compare with the first row: the same kind and status are allowed without force and
        // blocked with it. A forced refresh in state 2 is still allowed.
        QTest::newRow("editor, forced, ready") << "pluginEditor" << 1u << true << true;
        QTest::newRow("refresh, forced, paused") << "parameterRefresh" << 2u << true << false;
        QTest::newRow("refresh, cancelled") << "parameterRefresh" << 8u << false << true;
    }
    void operationBlocked()
    {
        QFETCH(QString, kind);
        QFETCH(quint32, status);
        QFETCH(bool, force);
        QFETCH(bool, blocked);
        QCOMPARE(pluginOperationBlocked(kind, status, force), blocked);
    }

    // The fail-safe silence after a failed job that is not automatic: which plug-ins are cancelled
    // and which are left playing, by kind, the job's own result, the status (and fault reason) and
    // whether the save was tied to a closed editor.
    void failedJobSilence_data()
    {
        QTest::addColumn<QString>("kind");
        // False means that the job itself failed. True means that its work succeeded but the
        // result was turned down afterwards, which the row names call "refused here".
        QTest::addColumn<bool>("jobOk");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("faultReason");
        QTest::addColumn<bool>("editorBound");
        QTest::addColumn<bool>("cancelled");
        // kind, the job's own ok, status, fault reason, editor-bound -> cancelled
        QTest::newRow("bound save, failed, ready") << "pluginStateSave" << false << 1 << 1 << true << false;
        QTest::newRow("bound save, refused here, ready") << "pluginStateSave" << true << 1 << 1 << true << false;
        QTest::newRow("bound save, crashed") << "pluginStateSave" << false << 4 << 4 << true << true;
        // The status alone would leave this plug-in playing, as in the first row; the fault reason
        // 12 is what silences it.
        QTest::newRow("bound save, ready, deadline fault") << "pluginStateSave" << false << 1 << 12 << true << true;
        // The same failure as in the first row but without the tie to a closed editor, and here
        // the plug-in is cancelled.
        QTest::newRow("save, failed, ready") << "pluginStateSave" << false << 1 << 1 << false << true;
        QTest::newRow("save, failed, transport held") << "pluginStateSave" << false << 11 << 1 << false << false;
        // A pair with the next row: in state 13 a save that failed by itself leaves the plug-in
        // alone, while one refused afterwards cancels it.
        QTest::newRow("save, failed, unresponsive") << "pluginStateSave" << false << 13 << 1 << false << false;
        QTest::newRow("save, refused here, unresponsive") << "pluginStateSave" << true << 13 << 1 << false << true;
        QTest::newRow("duplicate, failed, paused") << "duplicateState" << false << 2 << 1 << false << false;
        QTest::newRow("duplicate, protocol error") << "duplicateState" << false << 5 << 5 << false << true;
        // The same pairing for the editor in state 1: its own failure is harmless to the sound, a
        // refusal afterwards is not. In state 8 its own failure cancels as well.
        QTest::newRow("editor, failed, ready") << "pluginEditor" << false << 1 << 1 << false << false;
        QTest::newRow("editor, refused here, ready") << "pluginEditor" << true << 1 << 1 << false << true;
        QTest::newRow("editor, failed, cancelled") << "pluginEditor" << false << 8 << 1 << false << true;
        QTest::newRow("parameter, failed, late") << "pluginParameter" << false << 3 << 1 << false << false;
        QTest::newRow("parameter, failed, deadline overload") << "pluginParameter" << false << 12 << 12 << false << false;
        QTest::newRow("refresh, failed, paused") << "parameterRefresh" << false << 2 << 1 << false << false;
        // A failed prepare silences a plug-in even in state 1, where failed editor jobs do not.
        QTest::newRow("prepare, failed, ready") << "prepare" << false << 1 << 1 << false << true;
        QTest::newRow("reconfigure, failed, deadline overload") << "reconfigure" << false << 12 << 12 << false << false;
    }
    void failedJobSilence()
    {
        QFETCH(QString, kind);
        QFETCH(bool, jobOk);
        QFETCH(int, status);
        QFETCH(int, faultReason);
        QFETCH(bool, editorBound);
        QFETCH(bool, cancelled);
        QCOMPARE(failedJobSilencesPlugin(kind, editorBound, status, faultReason, jobOk), cancelled);
    }

    // A captured state commits only for the very plug-in it came from, unchanged since.
    void capturedStateStillCurrent_data()
    {
        // Names the single thing altered in the row; everything else keeps matching the capture,
        // so a wrong result points to one condition.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("compareTail");
        QTest::addColumn<bool>("current");
        QTest::newRow("unchanged") << "" << true << true;
        QTest::newRow("another plug-in") << "plugin" << true << false;
        QTest::newRow("captured plug-in gone") << "expired" << true << false;
        QTest::newRow("stream generation moved") << "stream" << true << false;
        QTest::newRow("parameter revision moved") << "revision" << true << false;
        QTest::newRow("not ready for the latency") << "readiness" << true << false;
        QTest::newRow("control lost") << "control" << true << false;
        QTest::newRow("tail changed") << "tail" << true << false;
        // The same change as in the row above is accepted once the caller asks for the tail not to
        // be compared.
        QTest::newRow("tail changed, not compared") << "tail" << false << true;
    }
    void capturedStateStillCurrent()
    {
        QFETCH(QString, change);
        QFETCH(bool, compareTail);
        QFETCH(bool, current);
        // Its defaults equal the values written into the job below, so the unaltered row matches
        // in every field.
        struct CapturedFake : FakePlugin
        {
            std::uint64_t stream = 7;
            std::uint64_t revision = 12;
            std::uint64_t tail = 480;
            int ready = 0;
            std::uint64_t tailFrames() const override { return tail; }
            std::uint64_t streamGeneration() const override { return stream; }
            // Reports ready (0) just for a latency of 64, the value stored in the job. Passing any
            // other latency gives 3 and would fail the unchanged row.
            int readiness(std::int64_t expectedLatency) const override { return expectedLatency == 64 ? ready : 3; }
            Statistics statistics() const override
            {
                // Starts from the base statistics and replaces the parameter revision alone.
                Statistics statistics = FakePlugin::statistics();
                statistics.parameterRevision = revision;
                return statistics;
            }
        };
        auto plugin = std::make_shared<CapturedFake>();
        PluginJob job;
        job.capturedPlugin = plugin;
        job.capturedStreamGeneration = 7;
        job.capturedParameterRevision = 12;
        job.capturedTailFrames = 480;
        job.latencyFrames = 64;
        // Held apart from the job's own reference, so the captured plug-in and the present one can
        // be made to differ.
        std::shared_ptr<HostedPlugin> now = plugin;
        // The replacement has the same stream, revision and tail, so only the comparison of the
        // objects themselves can tell it from the captured one.
        if (change == "plugin")
            now = std::make_shared<CapturedFake>();
        else if (change == "expired")
            job.capturedPlugin.reset();
        else if (change == "stream")
            plugin->stream = 8;
        else if (change == "revision")
            plugin->revision = 13;
        else if (change == "readiness")
            plugin->ready = 2;
        else if (change == "control")
            plugin->control = false;
        else if (change == "tail")
            plugin->tail = 481;
        // The full name is needed because the test method of the same name hides the function
        // inside this class.
        QCOMPARE(zolv::engine::capturedStateStillCurrent(job, now, compareTail), current);
    }

    // When an idle ready plug-in is asked for its parameters.
    void parameterRefreshDue_data()
    {
        QTest::addColumn<bool>("editorOpen");
        // Milliseconds since the last request; -1 stands for never asked.
        QTest::addColumn<qint64>("sinceLast");
        QTest::addColumn<quint64>("generation");
        QTest::addColumn<quint64>("known");
        QTest::addColumn<quint64>("metadata");
        QTest::addColumn<bool>("due");
        // A refresh refused at generation 12 (known 12) waits for 13 with the editor closed.
        QTest::newRow("closed, refused at 12, still 12") << false << qint64(5000) << quint64(12) << quint64(12) << quint64(11) << false;
        // Generation 13 has passed the refused 12, so the request is made again. In the row
        // before, the generation is still 12 and asking would repeat the refusal.
        QTest::newRow("closed, refused at 12, now 13") << false << qint64(5000) << quint64(13) << quint64(12) << quint64(11) << true;
        // Nothing is due because the description was already read at generation 12, even though no
        // refusal is recorded.
        QTest::newRow("closed, read at 12, still 12") << false << qint64(5000) << quint64(12) << quint64(0) << quint64(12) << false;
        // With the editor closed, never having asked is no reason by itself; the generation has to
        // have moved. The next row shows that with the editor open it is reason enough.
        QTest::newRow("closed, never asked, unchanged") << false << qint64(-1) << quint64(0) << quint64(0) << quint64(0) << false;
        QTest::newRow("open, never asked") << true << qint64(-1) << quint64(3) << quint64(0) << quint64(3) << true;
        // The interval includes its limit: 150 ms is due and 149 ms is not.
        QTest::newRow("open, 150 ms") << true << qint64(150) << quint64(3) << quint64(0) << quint64(3) << true;
        QTest::newRow("open, 149 ms, unchanged") << true << qint64(149) << quint64(3) << quint64(0) << quint64(3) << false;
        // A rise from 3 to 4 is due at once and does not wait for the interval.
        QTest::newRow("open, 149 ms, rose") << true << qint64(149) << quint64(4) << quint64(0) << quint64(3) << true;
    }
    void parameterRefreshDue()
    {
        QFETCH(bool, editorOpen);
        QFETCH(qint64, sinceLast);
        QFETCH(quint64, generation);
        QFETCH(quint64, known);
        QFETCH(quint64, metadata);
        QFETCH(bool, due);
        QCOMPARE(zolv::engine::parameterRefreshDue(editorOpen, sinceLast, generation, known, metadata), due);
    }

    void editorIdentity_data()
    {
        // Declared as a general JSON value so that a row can pass something that is not an object.
        QTest::addColumn<QJsonValue>("expected");
        QTest::addColumn<bool>("matches");
        const QJsonObject good{{"generation", "5"}, {"instance", "3"}, {"open", true}, {"session", "2"}};
        // Copies the matching identity and changes one key, so each row built with it fails for
        // exactly one reason.
        const auto with = [&](const char *key, const QJsonValue &value) {
            QJsonObject changed = good;
            changed.insert(key, value);
            return QJsonValue(changed);
        };
        QTest::newRow("matching") << QJsonValue(good) << true;
        QTest::newRow("not an object") << QJsonValue("5") << false;
        QTest::newRow("open not a bool") << with("open", 1) << false;
        // The number is the right one, but the type is not: numbers in an identity have to be
        // strings.
        QTest::newRow("instance as a number") << with("instance", 3) << false;
        QTest::newRow("other session") << with("session", "1") << false;
        // "05" has the same numeric value as "5" and is still refused, so the written form counts.
        QTest::newRow("generation with a leading zero") << with("generation", "05") << false;
        QTest::newRow("other generation") << with("generation", "6") << false;
        QJsonObject missing = good;
        missing.remove("session");
        QTest::newRow("a key missing") << QJsonValue(missing) << false;
    }
    void editorIdentity()
    {
        QFETCH(QJsonValue, expected);
        QFETCH(bool, matches);
        // The arguments are instance number 3 and session generation 2, followed by the editor
        // state. The state has no entry for whether the editor is open, and the matching row
        // passes without it.
        QCOMPARE(editorIdentityMatches(expected, 3, 2, QJsonObject{{"editorGeneration", "5"}}), matches);
    }

    // The worker program beside the application, else under apps/plugin-worker/.
    void workerPath()
    {
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        // The directory is still empty, so the second location is returned without a file being
        // there; a caller cannot take the result as proof that the program exists.
        QCOMPARE(pluginWorkerPathIn(directory.path()), directory.filePath("apps/plugin-worker/ZolvPluginWorker"));
        // An empty file is enough to switch the answer to the place beside the application.
        QFile beside(directory.filePath("ZolvPluginWorker"));
        QVERIFY(beside.open(QIODevice::WriteOnly));
        beside.close();
        QCOMPARE(pluginWorkerPathIn(directory.path()), directory.filePath("ZolvPluginWorker"));
    }
};

} // namespace test_plugin_job_dispatch

QTEST_MAIN(test_plugin_job_dispatch::PluginJobDispatchTest)
#include "test_plugin_job_dispatch.moc"
