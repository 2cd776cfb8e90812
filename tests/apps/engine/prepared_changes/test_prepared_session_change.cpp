// Prepared session changes through the Runtime over the fake of plug-in hosting: the capture and
// preparation phases, the guards that end a change with the configuration kept, the refusals of the
// setup, re-entrant completions and the microphone privacy recovery. The held acknowledgement is
// read from a real control connection; the deadline runs on a virtual steady clock.

#include "prepared_change_driver.h"

#include "core/audio/engine/ownership/ownership_word.h"
#include "core/session/document/session_records.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"
#include "fixtures/session_document_edits.h"

#include <QJsonDocument>

#include <functional>
#include <thread>

namespace test_prepared_session_change {

using namespace zolv::engine;
using fixture::FakeIsolatedPlugin;
using fixture::FakePluginHosting;
using fixture::addPlugin;
using fixture::editEntry;
using fixture::effectParameters;
using fixture::kCapturedState;
using fixture::kCapturedValues;
using fixture::kChangedMeanwhile;
using fixture::kDeadlineReached;
using fixture::kLivePluginMoved;
using fixture::kRemoval;
using fixture::pluginDocument;

// One Runtime over the fakes with a connected control client and a virtual steady clock.
class Bench : public fixture::PreparedChangeDriver
{
public:
    // The members of this class are destroyed in reverse order and before those of the base class.
    // The directory therefore outlives the Runtime that was given its path, while the inherited
    // client would outlive the Runtime too if the destructor did not reset it by hand.
    QTemporaryDir root;
    fixture::RuntimeOverFakes world;

    // The client goes before the Runtime it is connected to.
    ~Bench() { client.reset(); }

    // `inputBindings`: the input bindings restored at construction.
    bool start(const QJsonObject &document, bool micMuted = false, const QJsonArray &inputBindings = {})
    {
        // The first callback seeds the stored settings and the second adjusts the fakes. Both are
        // handed over with the construction because the Runtime restores the mute and the bindings
        // while it is being built; writing them afterwards would not reach that path.
        world.make(
            root.path(),
            [&](QSettings &stored) {
                stored.setValue("safety/userMicMuted", micMuted);
                // Without bindings the key stays absent instead of holding an empty array, so the
                // Runtime starts as one that has stored none.
                if (!inputBindings.isEmpty())
                    stored.setValue("devices/inputBindingsV1",
                                    QString::fromUtf8(QJsonDocument(inputBindings).toJson(QJsonDocument::Compact)));
            },
            [&](fixture::SeamFakes &fakes) { fakes.plugins->hosting.enabled = true; });
        attach(world);
        // Just the periodic tick is held. The capture poll timer keeps running, which
        // jobsFinishedOnControlThreadsReachTheCommit relies on; the other tests step a change with
        // explicit poll() calls.
        world.hold(RuntimeTimer::PeriodicTick);
        QString error;
        // The starting document goes through the ordinary graph application. Tests therefore read
        // the session revision after start() and compare relative to it, never against a fixed
        // number.
        if (!runtime().applySessionGraph(document, error)) {
            qWarning("the starting document was refused: %s", qPrintable(error));
            return false;
        }
        // The client connects last, once the document is in force, so a test that gets true back
        // has both a session to change and a connection to be answered on.
        return connectClient();
    }
};

namespace {

using Disturb = std::function<void(Bench &)>;
using Finish = std::function<void(PluginJob &)>;

} // namespace

} // namespace test_prepared_session_change

// The macro specialises a Qt template and has to stand at global scope, which is why the namespace
// is closed and reopened around it. It makes the two function types usable as QTest columns. They
// differ in their argument type, so the two specialisations do not collide.
Q_DECLARE_METATYPE(test_prepared_session_change::Disturb)
Q_DECLARE_METATYPE(test_prepared_session_change::Finish)

namespace test_prepared_session_change {

// Qt Test calls the private slots by name: a slot ending in _data fills the rows of the test it is
// named after, initTestCase runs once before everything, and cleanup runs after each test or row.
// A new test must be a private slot to be run at all.
class TestPreparedSessionChange : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeDirectory;
    // Owned by the test object and not by the test function, because a failing QVERIFY or QCOMPARE
    // returns from the function at once; cleanup() still takes the bench down, so the next row
    // starts without leftovers.
    std::unique_ptr<Bench> m_bench;

    // Builds a fresh bench and hands out a reference that is valid until cleanup() or the next
    // call. The new bench would be constructed before an old one is destroyed, so call it once per
    // test, when cleanup() has already emptied the pointer.
    Bench &bench()
    {
        m_bench = std::make_unique<Bench>();
        return *m_bench;
    }

private slots:
    // Set before the first Runtime exists, so that whatever is placed under the runtime directory
    // lands in a temporary one and not in that of the logged-in user.
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path())); }
    void cleanup() { m_bench.reset(); }

    // Capture, prepare, adopt and commit, with one acknowledgement to the connection that asked.
    void removalCarriesStateIntoPreparedInstance()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const quint64 revision = b.runtime().sessionRevision();
        // These copies share ownership and keep the old plug-ins alive to the end of the test.
        // Without that, a new plug-in could be allocated at the freed address and the inequality
        // check after the commit would prove nothing.
        const auto oldPlugin = b.instances().at("plug-live").plugin;
        const auto musicPlugin = b.instances().at("plug-music").plugin;

        const QJsonObject reply = b.removeSystemChannel();
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        // The change number travels as a JSON number, hence the comparison as doubles. It must be
        // above zero, since startMicPrivacyRecovery is also judged by a number greater than zero.
        const double number = reply.value("pendingPluginCapture").toDouble();
        QVERIFY(number > 0);
        QCOMPARE(double(b.prepared().capture->number), number);

        // One capture job for the one affected plug-in.
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        // plug-music sits in the same document but is not affected by removing the system channel;
        // it gets no job here and must keep its very instance through the commit.
        const std::shared_ptr<PluginJob> capture = b.job("plug-live");
        QCOMPARE(capture->kind, QStringLiteral("transferState"));
        QCOMPARE(capture->arguments, QJsonObject());
        QVERIFY(b.acks(100).isEmpty());

        // Completing a job just stores its outcome; the change moves on when the poll looks at it.
        // The 64 and 12 are the latency and tail that have to turn up in the candidate document
        // below.
        FakePluginHosting::completeCapture(*capture, kCapturedValues, kCapturedState, 64, 12);
        b.poll();
        QVERIFY2(b.prepared().transaction, qPrintable(b.runtime().errorText()));
        QVERIFY(b.prepared().transaction->preparing);
        // The captured state is written into the candidate document that the capture holds. The
        // Runtime's own document is not touched yet, which the unchanged session revision a few
        // lines down confirms; a refusal in this phase therefore has no document to roll back.
        const QJsonObject written = effectParameters(b.prepared().capture->document, "plug-live");
        QCOMPARE(written.value("state"), kCapturedState);
        QCOMPARE(written.value("values").toObject(), kCapturedValues);
        QCOMPARE(written.value("latencyFrames").toInt(), 64);
        QCOMPARE(written.value("tailFrames").toInt(), 12);
        QCOMPARE(b.runtime().sessionRevision(), revision);

        // The list of admitted jobs keeps growing: the finished capture still counts, and the
        // second entry is the preparation. Other tests use the same count to show that no
        // preparation was started.
        QCOMPARE(b.hosting().admitted.size(), std::size_t(2));
        const std::shared_ptr<PluginJob> prepare = b.job("plug-live");
        QCOMPARE(prepare->kind, QStringLiteral("prepare"));
        QCOMPARE(prepare->arguments, QJsonObject({{"sourceTransfer", true}}));
        // A plug-in that stands in the document is its own origin. The runtime copies further down
        // differ in exactly this field, and it tells whose capture an instance without one of its
        // own is prepared from.
        QCOMPARE(b.prepared().transaction->instances.at("plug-live").originEffectId, QStringLiteral("plug-live"));
        QCOMPARE(b.prepared().transaction->instances.at("plug-live").parameters.value("values").toObject(), kCapturedValues);
        QVERIFY(b.acks(100).isEmpty());

        // The prepared plug-in has to report the captured values back. With other values the
        // change is refused, as the row "prepared with other values" shows.
        const auto prepared = FakePluginHosting::completePrepare(*prepare, kCapturedValues);
        b.poll();
        QVERIFY(!b.prepared().capture);
        QVERIFY(!b.prepared().transaction);
        QVERIFY(!b.world.active(RuntimeTimer::PluginCapturePoll));
        // Adoption is checked by identity: the object that the preparation produced becomes the
        // live instance, and it is neither rebuilt nor replaced by an equal one.
        QCOMPARE(b.instances().at("plug-live").plugin, std::static_pointer_cast<HostedPlugin>(prepared));
        QVERIFY(b.instances().at("plug-live").plugin != oldPlugin);
        QVERIFY(b.instances().at("plug-live").runSafety->succeeded);
        QCOMPARE(b.instances().at("plug-music").plugin, musicPlugin);
        QCOMPARE(effectParameters(b.runtime().sessionDocument(), "plug-live").value("state"), kCapturedState);
        // Capture, preparation and commit together count as one step of the session revision, and
        // so as one step for undo.
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
        QCOMPARE(b.hosting().finishes, QStringList({"transferState ok", "prepare ok"}));

        // Read before the answers are collected, so that the acknowledgement is compared with the
        // state revision as it stood right after the commit.
        const quint64 committed = b.runtime().stateRevision();
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        const QJsonObject ack = acks.first();
        QCOMPARE(ack.value("ok"), QJsonValue(true));
        // The request number comes back unchanged, which lets the caller match a late
        // acknowledgement to its request. The recovery tests pass the same 41 by hand when they
        // attach a reply.
        QCOMPARE(ack.value("id"), QJsonValue(41));
        QCOMPARE(ack.value("ownerGeneration").toString(), QString::number(b.runtime().ownerGeneration()));
        QCOMPARE(ack.value("schemaVersion"), QJsonValue(5));
        QCOMPARE(ack.value("sessionRevision").toDouble(), double(revision + 1));
        QCOMPARE(ack.value("document").toObject(), b.runtime().sessionDocument());
        QCOMPARE(ack.value("committedRevision").toDouble(), double(committed));
    }

    // Jobs end on their control threads; the 16 ms poll picks each up and the change commits.
    void jobsFinishedOnControlThreadsReachTheCommit()
    {
        // There is no explicit poll() in this test. spinUntil keeps the event loop going, so the
        // timer itself has to notice the finished jobs and carry the change through both phases.
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const quint64 revision = b.runtime().sessionRevision();
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        QVERIFY(b.world.active(RuntimeTimer::PluginCapturePoll));

        // The job is looked up on the test thread while the closure is created, and the thread
        // owns its share of it. The control thread thus touches the job and leaves the bench and
        // the Runtime alone.
        std::thread capture([job = b.job("plug-live")] { FakePluginHosting::completeCapture(*job, kCapturedValues, kCapturedState); });
        // The transaction is tested before its flag is read, because a refused change drops it and
        // the condition is evaluated again and again while spinning.
        QVERIFY(ControlTestClient::spinUntil([&] { return b.prepared().transaction && b.prepared().transaction->preparing; }));
        capture.join();
        // The same id now yields the preparation job, because the previous condition waited until
        // the change had entered that phase. Looking it up earlier would return the finished
        // capture.
        std::thread prepare([job = b.job("plug-live")] { FakePluginHosting::completePrepare(*job, kCapturedValues); });
        QVERIFY(ControlTestClient::spinUntil([&] { return !b.prepared().capture; }));
        prepare.join();
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("ok"), QJsonValue(true));
    }

    // A change that touches no hosted plug-in commits inside the call and answers at once.
    void changeWithoutAffectedPluginCommitsAtOnce()
    {
        Bench &b = bench();
        // The default document gives the hosting no job to admit for this removal, so there is
        // nothing to wait for and the reply already carries the committed revision that a held
        // change delivers later.
        QVERIFY(b.start(zolv::session::defaultSessionDocument()));
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject reply = b.removeSystemChannel();
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QVERIFY(!reply.contains("pendingPluginCapture"));
        QCOMPARE(reply.value("committedRevision").toDouble(), double(b.runtime().stateRevision()));
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QVERIFY(!b.prepared().capture);
        QVERIFY(b.hosting().admitted.empty());
        QVERIFY(b.acks(100).isEmpty()); // the caller answers with the reply itself
    }

    // A step after the graph made the document current fails: the change stays in force and
    // undoable, and the reply says which document is in force beside the failure. A refused input
    // binding latches an audio fault, whose stop ends the change while the commit applies it.
    void aFailureAfterTheCommitKeepsTheChangeUndoable_data()
    {
        // The flag picks the way in which the commit fails, and it is also the expected answer to
        // whether the audio was stopped. The second column is the text the caller must receive.
        QTest::addColumn<bool>("audioStops");
        QTest::addColumn<QString>("error");
        QTest::newRow("panel scene refused") << false << fixture::kUnreadablePanelError;
        QTest::newRow("input bindings refused, audio stopped") << true << QStringLiteral("输入绑定被拒绝");
    }

    void aFailureAfterTheCommitKeepsTheChangeUndoable()
    {
        QFETCH(bool, audioStops);
        QFETCH(QString, error);
        Bench &b = bench();
        // A second device source with a binding of its own, which its removal takes away.
        QJsonObject document = pluginDocument();
        // Qt's JSON containers are values: the array taken out is a copy, so the extended one has
        // to be inserted back for the document to change.
        QJsonArray sources = document.value("sources").toArray();
        sources.append(zolv::session::makeSourceRecord("source-line", "Line"));
        document.insert("sources", sources);
        // The panel row's session cannot give a panel; the start installs it without re-deriving one.
        if (!audioStops)
            fixture::makePanelUnreadable(document);
        // The binding belongs to source-line alone. Removing that source changes the set of
        // bindings, which makes the commit apply them again and run into the injected refusal.
        const QJsonArray lineInput{QJsonObject{{"sourceId", "source-line"}, {"endpointId", "in-3"}, {"left", 0}, {"right", 1}}};
        QVERIFY(b.start(document));
        QString bound;
        if (audioStops)
            QVERIFY2(b.runtime().applyInputBindings(lineInput, bound), qPrintable(bound));
        QCOMPARE(b.runtime().inputBindings(), audioStops ? lineInput : QJsonArray());
        // Taken after the start and the bindings are in place. It later serves both as the
        // document that must have been left and as the one that undo must lead back to.
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        QJsonObject reply;
        if (audioStops) {
            // The refusal is injected after the line binding was accepted. Set any earlier, it
            // would already fail the applyInputBindings call above instead of the commit under
            // test.
            b.fakes().deviceWork->inputBindingRefusal = error;
            QJsonObject candidate = before;
            QString refusal;
            QVERIFY2(zolv::session::applySessionOperation(candidate, "source.remove", QJsonObject{{"id", "source-line"}}, refusal),
                     qPrintable(refusal));
            reply = b.request(candidate, QJsonObject{{"action", "source.remove"}, {"id", "source-line"}});
        } else {
            reply = b.removeSystemChannel();
        }
        // The two rows may answer differently: a reply without a pending number is already final,
        // while a held one needs a capture and a preparation, each followed by a poll. In the held
        // case the acknowledgement takes the place of the reply, so the checks below serve both.
        if (reply.contains("pendingPluginCapture")) {
            FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
            b.poll();
            FakePluginHosting::completePrepare(*b.job("plug-live"), kCapturedValues);
            b.poll();
            const QList<QJsonObject> acks = b.answers();
            QCOMPARE(acks.size(), 1);
            reply = acks.first();
        }
        // ok false does not mean that nothing happened here. The revision has moved by one and the
        // reply carries the new document, so a caller that kept its old copy after this error
        // would be working on a stale session.
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), error);
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QCOMPARE(reply.value("sessionRevision").toDouble(), double(revision + 1));
        QCOMPARE(reply.value("document").toObject(), b.runtime().sessionDocument());
        QVERIFY(b.runtime().sessionDocument() != before);
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
        // The newest undo entry is the document from before the change, and it is the sole one:
        // neither the start nor the failure after the commit left an entry of its own.
        QCOMPARE(*b.runtime().sessionGraphState().history.top(SessionUndoHistory::Direction::Undo), before);
        QCOMPARE(b.runtime().sessionGraphState().history.undoEntries().size(), std::size_t(1));
        QVERIFY(!b.prepared().capture && !b.prepared().transaction);
        // The stop count is still zero in the panel row and above zero in the binding row, so one
        // comparison checks both directions.
        QCOMPARE(b.runtime().runningAudio().stopCount > 0, audioStops);
    }

    void guards_data()
    {
        // Each row disturbs one thing that the change relies on. The expected text tells the
        // groups apart: kChangedMeanwhile for conditions of the whole Runtime, kLivePluginMoved
        // for the affected plug-in itself, and separate texts for the deadline and the
        // sound-effect slot.
        QTest::addColumn<Disturb>("disturb");
        QTest::addColumn<QString>("message");

        QTest::newRow("deadline reached") << Disturb([](Bench &b) { b.now += 60'000'000'000; })
                                          << kDeadlineReached;
        QTest::newRow("plug-in generation") << Disturb([](Bench &b) { ++b.hosting().generation; }) << kChangedMeanwhile;
        // An ordinary edit overtakes the pending change. A QVERIFY that fails in such a lambda
        // marks the test as failed but returns from the lambda alone, so guards() carries on after
        // it.
        QTest::newRow("session revision") << Disturb([](Bench &b) {
            QJsonObject document = b.runtime().sessionDocument();
            fixture::setMixGain(document, "mix-monitor", -3);
            QString error;
            QVERIFY(b.runtime().applySessionGraph(document, error));
        }) << kChangedMeanwhile;
        // This needs the microphone binding that guards() restores at start and an inventory that
        // has been read. The check for exactly one step makes sure that the unbinding took effect
        // and that the guard has something to notice.
        QTest::newRow("binding revision") << Disturb([](Bench &b) {
            const quint64 before = b.runtime().bindingRevision();
            const QJsonObject reply = b.runtime().dispatchControlCommand("sourceInputUnbind", {{"sourceId", "source-mic"}}, false);
            QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
            QCOMPARE(b.runtime().bindingRevision(), before + 1);
        }) << kChangedMeanwhile;
        QTest::newRow("audio stop count") << Disturb([](Bench &b) { ++b.runtime().runningAudio().stopCount; }) << kChangedMeanwhile;
        // The token is extracted from the ownership word before and after, so the row proves that
        // the panic command gave out a new one and does not rest on some other part of the word
        // having changed.
        QTest::newRow("owner token") << Disturb([](Bench &b) {
            const std::uint32_t before = ownership::tokenOf(b.runtime().audioOwnershipWord());
            QVERIFY(b.runtime().dispatchControlCommand("panic", {}, false).value("ok").toBool());
            QVERIFY(ownership::tokenOf(b.runtime().audioOwnershipWord()) != before);
        }) << kChangedMeanwhile;
        QTest::newRow("sound-effect slot") << Disturb([](Bench &b) { b.fakes().soundEffects->routes[3].sourceId = 7; })
                                           << QStringLiteral("音效播放路径在转移准备期间改变，请重新转移；当前播放保持不变");
        QTest::newRow("plug-in replaced")
            << Disturb([](Bench &b) { b.instances().at("plug-live").plugin = std::make_shared<FakeIsolatedPlugin>(); }) << kLivePluginMoved;
        // This is the generation of the one plug-in, not that of the hosting used further up.
        // Hence the message about the live plug-in instead of the general one.
        QTest::newRow("stream generation") << Disturb([](Bench &b) { ++b.plugin("plug-live").generation; }) << kLivePluginMoved;
        QTest::newRow("parameters") << Disturb([](Bench &b) { ++b.plugin("plug-live").parameterRevision; }) << kLivePluginMoved;
        QTest::newRow("status crashed") << Disturb([](Bench &b) { b.plugin("plug-live").state = 4; }) << kLivePluginMoved;
        // The same status is accepted when a removal is set up, where it selects another kind of
        // capture. Showing up after an ordinary capture has begun, it ends the change.
        QTest::newRow("status history invalidated") << Disturb([](Bench &b) { b.plugin("plug-live").state = 10; }) << kLivePluginMoved;
        QTest::newRow("fault reason") << Disturb([](Bench &b) { b.plugin("plug-live").faultReason = 12; }) << kLivePluginMoved;
        QTest::newRow("control pipe lost") << Disturb([](Bench &b) { b.plugin("plug-live").control = false; }) << kLivePluginMoved;
        QTest::newRow("fault recorded") << Disturb([](Bench &b) { b.instances().at("plug-live").error = "x"; }) << kLivePluginMoved;
        QTest::newRow("disabled") << Disturb([](Bench &b) { b.instances().at("plug-live").disabled = true; }) << kLivePluginMoved;
        // The instance gets another guard that is already faulted, while plug-in, status and
        // parameters stay as they were. The run safety alone must therefore be enough to stop the
        // change.
        QTest::newRow("held") << Disturb([](Bench &b) {
            auto guard = std::make_shared<PluginRunSafety>();
            guard->markFaulted();
            b.instances().at("plug-live").runSafety = guard;
        }) << kLivePluginMoved;
    }

    // Each guard ends the change with its message and keeps the document, revision and history.
    void guards()
    {
        QFETCH(Disturb, disturb);
        QFETCH(QString, message);
        Bench &b = bench();
        // The microphone's input binding, which a disturbance may take away.
        const QJsonArray microphone{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "mic"}, {"left", 0}, {"right", 1}}};
        // The binding is present in every row, although just the "binding revision" row takes it
        // away; the other rows thus start from the same configuration.
        QVERIFY(b.start(pluginDocument(), false, microphone));
        // Binding commands wait for the device inventory; it is read before the change starts.
        QVERIFY(ControlTestClient::spinUntil([&] { return b.runtime().inventoryReady(); }, 20000));
        const QJsonObject document = b.runtime().sessionDocument();
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        // The disturbance falls between the finished capture and the poll that would collect it.
        // The capture itself is good, so without the guard this poll would go on to the
        // preparation.
        disturb(b);
        const quint64 revision = b.runtime().sessionRevision(); // a disturbing edit moved it on
        const QJsonObject current = b.runtime().sessionDocument();
        b.poll();
        b.verifyRefused(current, revision, message);
        // The "session revision" row replaces the document through a graph application of its own,
        // so the job count is checked just where the document stayed the same. One admitted job is
        // the capture alone.
        if (current == document)
            QCOMPARE(b.hosting().admitted.size(), std::size_t(1)); // nothing prepared
    }

    // Just short of the deadline the change goes on; a job that never finishes still ends it there.
    void deadlineOnTheVirtualClock()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const QJsonObject document = b.runtime().sessionDocument();
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        // The limit is inclusive. At 59'999'999'999 after the start the change is still pending,
        // and the one unit added below brings it to 60'000'000'000, where the next poll ends it.
        // The clock is virtual, so no real time passes.
        b.now += 60'000'000'000 - 1;
        b.poll();
        QVERIFY(b.prepared().capture);
        b.now += 1;
        b.poll();
        b.verifyRefused(document, b.runtime().sessionRevision(), kDeadlineReached);
        // The unfinished capture job was cancelled and finished with the message.
        QCOMPARE(b.hosting().finishes, QStringList({"transferState failed"}));
        // The front entry is the capture, the first job admitted. Ending the change has to cancel
        // it as well, because nobody will collect its result any more.
        QVERIFY(b.hosting().admitted.front()->cancelled);
    }

    // A reconnect while the change waits: it ends without applying and answers nobody.
    void replacedConnectionGetsNoAcknowledgement()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const quint64 revision = b.runtime().sessionRevision();
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        // Connecting again replaces the connection that asked for the change. The capture is then
        // completed normally, which leaves the lost connection as the reason for ending.
        QVERIFY(b.connectClient());
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        QVERIFY(!b.prepared().capture);
        QCOMPARE(b.runtime().sessionRevision(), revision);
        QCOMPARE(b.runtime().errorText(), QStringLiteral("音源转移期间控制连接已失效，未应用结果"));
        // Read from the new connection. The outcome is still visible in the Runtime's error text,
        // but it must not reach a client that did not ask for it.
        QVERIFY(b.acks().isEmpty());
    }

    void jobOutcomes_data()
    {
        // The flag says which job the finisher receives: the capture, or the preparation that
        // follows a good capture. Finishers of the second kind may rely on the fields for prepared
        // results.
        QTest::addColumn<bool>("inPreparation");
        QTest::addColumn<Finish>("finish");
        QTest::addColumn<QString>("message");

        QTest::newRow("capture failed with text") << false << Finish([](PluginJob &j) { FakePluginHosting::fail(j, "worker gone"); })
                                                  << QStringLiteral("worker gone");
        // An error text from the job is passed on as it is, as in the row above. An empty one is
        // replaced by a general message that names the plug-in, so the user is not left with a
        // blank error.
        QTest::newRow("capture failed without text") << false << Finish([](PluginJob &j) { FakePluginHosting::fail(j, ""); })
                                                     << QStringLiteral("音源转移插件准备失败，原配置保持不变：plug-live");
        // The capture succeeds first and is marked as cancelled afterwards. A cancelled job counts
        // as failed even with a complete result in it.
        QTest::newRow("capture cancelled") << false << Finish([](PluginJob &j) {
            FakePluginHosting::completeCapture(j, kCapturedValues, kCapturedState);
            j.cancelled = true;
        }) << QStringLiteral("音源转移插件准备失败，原配置保持不变：plug-live");
        // The result is complete except for the revision, which is overwritten after the
        // completion. A capture with an unusable revision is refused as a whole, although its
        // values and state are fine.
        QTest::newRow("capture snapshot invalid") << false << Finish([](PluginJob &j) {
            FakePluginHosting::completeCapture(j, kCapturedValues, kCapturedState);
            j.result.insert("parameterRevision", "01");
        }) << QStringLiteral("插件参数快照或版本无效，请重新读取插件状态");
        QTest::newRow("prepared with other values") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, QJsonObject{{"5", 0.25}, {"9", 0.5}});
        }) << QStringLiteral("独立插件未恢复相同参数，原配置保持不变：plug-live");
        // A missing plug-in and a crashed one give the same message as differing values: in all
        // three cases the preparation has not delivered a plug-in with the captured parameters.
        QTest::newRow("prepared plug-in missing") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues);
            j.preparedPlugin.reset();
        }) << QStringLiteral("独立插件未恢复相同参数，原配置保持不变：plug-live");
        // completePrepare returns the plug-in that the job carries, so changing its state here
        // changes what the poll will examine.
        QTest::newRow("prepared plug-in crashed") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues)->state = 4;
        }) << QStringLiteral("独立插件未恢复相同参数，原配置保持不变：plug-live");
        QTest::newRow("prepared snapshot invalid") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues);
            j.result.insert("parameters", QJsonArray{1});
        }) << QStringLiteral("插件参数条目无效，未应用该快照");
        QTest::newRow("prepared run faulted") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues);
            j.preparedGuard->markFaulted();
        }) << QStringLiteral("插件已发生故障，未解除禁用");
        // Shared by the last two rows. Their plug-ins restored the right values and pass that
        // check, yet they are not usable at the moment of the commit, so the text speaks of lost
        // readiness instead of wrong parameters.
        const QString lostReadiness = QStringLiteral("准备完成的插件在提交前失去就绪状态，原配置与麦克风静音保持不变：plug-live");
        QTest::newRow("prepared without its control pipe") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues)->control = false;
        }) << lostReadiness;
        QTest::newRow("prepared disabled") << true << Finish([](PluginJob &j) {
            FakePluginHosting::completePrepare(j, kCapturedValues);
            j.preparedDisabled = true;
        }) << lostReadiness;
    }

    void jobOutcomes()
    {
        QFETCH(bool, inPreparation);
        QFETCH(Finish, finish);
        QFETCH(QString, message);
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const QJsonObject document = b.runtime().sessionDocument();
        // Kept to show that a refusal leaves the very same plug-in object running, also when a
        // replacement had already been prepared.
        const auto plugin = b.instances().at("plug-live").plugin;
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        // After this poll the job registered for plug-live is the preparation, so the common call
        // below hands the finisher the right job in both cases.
        if (inPreparation) {
            FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
            b.poll();
            QVERIFY(b.prepared().transaction->preparing);
        }
        finish(*b.job("plug-live"));
        b.poll();
        b.verifyRefused(document, b.runtime().sessionRevision(), message);
        QCOMPARE(b.instances().at("plug-live").plugin, plugin);
    }

    void admissionRefused_data()
    {
        // The kind is the one the fake hosting will refuse to admit. It also decides where the
        // refusal shows up, since the two kinds are admitted at different times.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("capture") << "transferState" << QStringLiteral("受影响插件状态捕获繁忙，原配置保持不变：plug-live");
        QTest::newRow("prepare") << "prepare" << QStringLiteral("独立插件准备容量不足，原配置保持不变：plug-live");
    }

    void admissionRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const QJsonObject document = b.runtime().sessionDocument();
        b.hosting().refusedKinds.insert(kind);
        const QJsonObject reply = b.removeSystemChannel();
        // A capture is admitted while the command is still being handled, so its refusal can be
        // returned directly. A preparation is admitted during a later poll, when the caller has
        // already been told to wait, so that refusal has to come as the held acknowledgement.
        if (kind == QLatin1String("transferState")) {
            // Refused inside the call: the reply is the final one.
            QCOMPARE(reply.value("ok"), QJsonValue(false));
            QCOMPARE(reply.value("error").toString(), message);
            QVERIFY(!b.prepared().capture);
            return;
        }
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        b.verifyRefused(document, b.runtime().sessionRevision(), message);
    }

    void setupRefusals_data()
    {
        // The reason is a column of its own because the same plug-in state can be acceptable for a
        // removal and not for a transfer; the two "history invalidated" rows without a fault show
        // the difference.
        QTest::addColumn<Disturb>("disturb");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("message"); // empty: the change goes ahead

        // The placeholder receives the name of the plug-in status, which lets the rows check the
        // reported status along with the refusal.
        const QString notReady = QStringLiteral("请先关闭编辑器并恢复受影响插件，原配置保持不变：plug-live (%1)");
        const QString noSnapshot = QStringLiteral("此插件不支持持续处理状态捕获，转移未执行；原配置保持不变：plug-live");
        QTest::newRow("not prepared") << Disturb([](Bench &b) { b.instances().at("plug-live").plugin.reset(); }) << kRemoval
                                      << QStringLiteral("受影响插件尚未准备，原配置保持不变：plug-live");
        // A job waiting in the plug-in's control is enough to refuse, even though it is not part
        // of any session change. The new control object replaces whatever the instance had.
        QTest::newRow("control busy") << Disturb([](Bench &b) {
            b.instances().at("plug-live").control = std::make_shared<PluginControl>();
            b.instances().at("plug-live").control->queuedJob = std::make_shared<PluginJob>();
        }) << kRemoval << QStringLiteral("受影响插件控制繁忙，原配置保持不变：plug-live");
        QTest::newRow("no active snapshot") << Disturb([](Bench &b) { b.plugin("plug-live").activeSnapshot = false; }) << kRemoval
                                            << noSnapshot;
        QTest::newRow("crashed") << Disturb([](Bench &b) { b.plugin("plug-live").state = 4; }) << kRemoval << notReady.arg("crashed");
        // The status in the message is still "ready", so the open editor alone is what blocks the
        // change.
        QTest::newRow("editor open") << Disturb([](Bench &b) { b.instances().at("plug-live").editorState.insert("editorOpen", true); })
                                     << kRemoval << notReady.arg("ready");
        QTest::newRow("late accepted") << Disturb([](Bench &b) { b.plugin("plug-live").state = 3; }) << kRemoval << QString();
        // With this status a removal tolerates both the missing snapshot and the recorded error.
        // In the row "no active snapshot" the same flag on an otherwise healthy plug-in leads to a
        // refusal.
        QTest::newRow("history invalidated, removal") << Disturb([](Bench &b) {
            b.plugin("plug-live").state = 10;
            b.plugin("plug-live").activeSnapshot = false;
            b.instances().at("plug-live").error = "history lost";
        }) << kRemoval << QString();
        QTest::newRow("history invalidated, transfer") << Disturb([](Bench &b) {
            b.plugin("plug-live").state = 10;
            b.plugin("plug-live").activeSnapshot = false;
        }) << "sourceTransfer" << noSnapshot;
        // A fault reason takes the tolerance away again: the removal is refused, and the message
        // names the status.
        QTest::newRow("history invalidated with a fault") << Disturb([](Bench &b) {
            b.plugin("plug-live").state = 10;
            b.plugin("plug-live").faultReason = 4;
        }) << kRemoval << notReady.arg("history-invalidated");
    }

    // The setup refuses with nothing left behind, or accepts and holds the reply.
    void setupRefusals()
    {
        QFETCH(Disturb, disturb);
        QFETCH(QString, reason);
        QFETCH(QString, message);
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        disturb(b);
        QJsonObject candidate = b.runtime().sessionDocument();
        QString error;
        QVERIFY(zolv::session::applySessionOperation(candidate, "channel.remove", QJsonObject{{"id", "channel-system"}}, error));
        // Called directly and not through the control connection, because the reason has to vary
        // from row to row. The candidate was edited on a copy, so the Runtime still holds the old
        // document at this point.
        const QJsonObject reply = b.runtime().prepareSessionChange(
            candidate, QJsonObject{{"action", "channel.remove"}, {"id", "channel-system"}}, reason);
        if (message.isEmpty()) {
            QVERIFY(reply.contains("pendingPluginCapture"));
            QVERIFY(b.prepared().capture);
            return;
        }
        // The whole object is compared, so a refusal must not carry any further key, such as a
        // pending number that a caller would wait for.
        QCOMPARE(reply, QJsonObject({{"ok", false}, {"error", message}}));
        QVERIFY(!b.prepared().capture);
        QVERIFY(!b.prepared().transaction);
        QVERIFY(b.hosting().admitted.empty());
    }

    // A history-invalidated plug-in is captured with "privacyState" and tested for status 10.
    void historyInvalidatedRemovalCapturesPrivacyState()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        // Changed after the start, so the instance was brought up normally and loses its history
        // while running. The snapshot goes with it, which rules out the ordinary capture.
        b.plugin("plug-live").state = 10;
        b.plugin("plug-live").activeSnapshot = false;
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        QCOMPARE(b.job("plug-live")->kind, QStringLiteral("privacyState"));
        QVERIFY(b.prepared().transaction->instances.at("plug-live").softRecovery);
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        // The special treatment ends with the capture. From here on the replacement is prepared by
        // the same kind of job as for a healthy plug-in.
        QCOMPARE(b.job("plug-live")->kind, QStringLiteral("prepare"));
    }

    // A plug-in on the sound-effects channel gets a runtime copy for the first sound-effect slot,
    // prepared from its origin's capture.
    void effectsChannelPluginGetsARuntimeCopy()
    {
        Bench &b = bench();
        QJsonObject document = pluginDocument();
        // Added before the start, so the plug-in is already live when the change comes. Added
        // through the candidate, it would have no running instance to capture from.
        addPlugin(document, "channels", "channel-effects", "plug-fx");
        QVERIFY(b.start(document));
        QJsonObject candidate = b.runtime().sessionDocument();
        editEntry(candidate, "channels", "channel-effects", [](QJsonObject &channel) { channel.insert("muted", true); });
        const QJsonObject reply = b.request(candidate, QJsonObject{{"action", "channel.update"}, {"id", "channel-effects"}});
        QVERIFY2(reply.contains("pendingPluginCapture"), qPrintable(reply.value("error").toString()));

        // Rebuilds the id of the copy the way it is derived: the origin id is hashed, combined
        // with slot 0 into an effect id, and that id is hashed again and written in decimal after
        // the prefix. The test thus fails if either step of the derivation changes.
        const QString copyId = QStringLiteral("runtime:")
            + QString::number(zolv::session::fnv1a64(zolv::session::effectSlotEffectId(0, zolv::session::fnv1a64(QStringLiteral("plug-fx")))));
        // A reference into the pending transaction, valid as long as the change is under way. It
        // can still be read at the end of the test because the preparation of the copy is left
        // unfinished.
        const PendingPluginTransaction &change = *b.prepared().transaction;
        // The muted channel's sends reach the live mix as well.
        QCOMPARE(change.captureInstanceIds, QStringList({"plug-fx", "plug-live", copyId}));
        QVERIFY(change.affectedInstanceIds.contains(copyId));
        QCOMPARE(change.instances.at(copyId).originEffectId, QStringLiteral("plug-fx"));
        // Before any capture is in, the copy starts from the parameters of its live origin. The
        // captured state replaces them later, as the last check shows.
        QCOMPARE(change.instances.at(copyId).parameters, b.instances().at("plug-fx").parameters);
        QVERIFY(change.instances.at(copyId).instanceNumber > change.instances.at("plug-fx").instanceNumber);

        for (const char *id : {"plug-fx", "plug-live"}) {
            FakePluginHosting::completeCapture(*b.job(id), kCapturedValues, kCapturedState);
            b.poll();
        }
        // Each poll after a finished job makes room for the next preparation, and the copy comes
        // last. The transaction is checked in each round because a refused change would drop it,
        // and the lookup of the job would then make no sense.
        for (const char *id : {"plug-fx", "plug-live"}) {
            QVERIFY2(b.prepared().transaction, qPrintable(b.runtime().errorText()));
            FakePluginHosting::completePrepare(*b.job(id), kCapturedValues);
            b.poll();
        }
        QCOMPARE(b.job(copyId)->kind, QStringLiteral("prepare"));
        QCOMPARE(change.instances.at(copyId).parameters.value("state"), kCapturedState);
    }

    // Finishing a job can start another change; the run that finished it then stops silently.
    void reentrantChangeStopsTheFirstSilently()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        // Holding on to the first capture keeps its address in use, so the later comparison really
        // tells two captures apart.
        const std::shared_ptr<PluginCapture> first = b.prepared().capture;
        // Runs while the first change is finishing its capture job. The hook removes itself at
        // once so that it acts a single time, then ends the current change and starts another one
        // on the same plug-in.
        b.hosting().onFinish = [&b](const std::shared_ptr<PluginJob> &) {
            b.hosting().onFinish = nullptr;
            // Ends the first change as failed with this text, which is what its waiting client
            // receives. The change started below has no reply attached, so it cannot add a second
            // acknowledgement.
            b.runtime().commitSessionDocument(false, QStringLiteral("superseded"));
            QJsonObject candidate = b.runtime().sessionDocument();
            fixture::setMixGain(candidate, "mix-live", -9);
            editEntry(candidate, "mixes", "mix-live", [](QJsonObject &mix) { mix.insert("muted", true); });
            b.runtime().prepareSessionChange(candidate, QJsonObject{{"action", "mix.update"}, {"id", "mix-live"}}, kRemoval);
        };
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();

        // The newer change is untouched: its own capture job, still in its capture phase.
        QVERIFY(b.prepared().capture && b.prepared().capture != first);
        QVERIFY(!b.prepared().transaction->preparing);
        QCOMPARE(b.job("plug-live")->kind, QStringLiteral("transferState"));
        // Two jobs are the two captures, one for each change. Had the interrupted run gone on
        // after the hook returned, it would have admitted a preparation as well or moved the newer
        // change out of its capture phase.
        QCOMPARE(b.hosting().admitted.size(), std::size_t(2));
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("error").toString(), QStringLiteral("superseded"));
    }

    // A graph application inside the commit can end the change itself; the commit answers once,
    // with the document it made current, which stays undoable.
    void anEndDuringTheApplicationIsAnsweredByTheCommit()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument()));
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject before = b.runtime().sessionDocument();
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        FakePluginHosting::completePrepare(*b.job("plug-live"), kCapturedValues);
        // Installed after both jobs are complete and just before the last poll, so the hook runs
        // during the graph application inside the commit and not in an earlier phase.
        b.hosting().onBuild = [&b] { b.runtime().commitSessionDocument(false, QStringLiteral("superseded")); };
        b.poll();

        QVERIFY(!b.prepared().capture);
        QCOMPARE(b.runtime().sessionRevision(), revision + 1); // the outer application went on
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
        QCOMPARE(*b.runtime().sessionGraphState().history.top(SessionUndoHistory::Direction::Undo), before);
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("error").toString(), QStringLiteral("superseded"));
        // The answer carries the error of the inner ending together with the revision the outer
        // commit reached. Answering from inside the hook would have reported the old document, and
        // a second answer would contradict the first.
        QCOMPARE(acks.first().value("sessionRevision").toDouble(), double(revision + 1));
        QCOMPARE(acks.first().value("document").toObject(), b.runtime().sessionDocument());
    }

    // Two privacy jobs at a time, the unmute applied with the commit.
    void micPrivacyRecoveryRunsTwoJobsAtATime()
    {
        Bench &b = bench();
        QJsonObject document = pluginDocument();
        addPlugin(document, "channels", "channel-mic", "plug-mic-a");
        addPlugin(document, "channels", "channel-mic", "plug-mic-b");
        // The recovery is about lifting a mute, so the microphone starts muted. All three plug-ins
        // are live from the start and have their status changed afterwards.
        QVERIFY(b.start(document, true));
        for (const char *id : {"plug-live", "plug-mic-a", "plug-mic-b"})
            b.plugin(id).state = 10;
        const quint64 revision = b.runtime().sessionRevision();
        const std::uint64_t number = b.runtime().startMicPrivacyRecovery({"plug-live", "plug-mic-a", "plug-mic-b"});
        QVERIFY(number > 0);
        // The recovery was started directly and not by a client's command, so the held reply is
        // attached by hand with the connection, request number and owner generation it belongs to.
        // Without it there would be no acknowledgement to check at the end.
        b.runtime().attachPendingPluginReply(QJsonObject{{"ok", true}, {"pendingPluginCapture", double(number)}},
                                             b.runtime().controlClient(), 41, b.runtime().ownerGeneration());
        // Three plug-ins are waiting but two jobs run. The third capture is admitted after the
        // first one has been collected.
        QCOMPARE(b.prepared().transaction->jobs.size(), std::size_t(2));
        QCOMPARE(b.job("plug-live")->kind, QStringLiteral("privacyState"));
        QCOMPARE(b.job("plug-mic-a")->kind, QStringLiteral("privacyState"));

        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        QCOMPARE(b.job("plug-mic-b")->kind, QStringLiteral("privacyState"));
        // The preparation waits until every capture is in.
        FakePluginHosting::completeCapture(*b.job("plug-mic-a"), kCapturedValues, kCapturedState);
        b.poll();
        QVERIFY(!b.prepared().transaction->preparing);
        // The finished captures have left the job list, and the free place is not given to an
        // early preparation, so the capture of plug-mic-b is alone in it.
        QCOMPARE(b.prepared().transaction->jobs.size(), std::size_t(1));
        FakePluginHosting::completeCapture(*b.job("plug-mic-b"), kCapturedValues, kCapturedState);
        b.poll();
        QVERIFY(b.prepared().transaction->preparing);
        QCOMPARE(b.prepared().transaction->jobs.size(), std::size_t(2));
        // The limit of two holds for the preparations too: after these two are collected,
        // plug-mic-b gets its turn, and its completion leads to the commit.
        for (const char *id : {"plug-live", "plug-mic-a"})
            FakePluginHosting::completePrepare(*b.job(id), kCapturedValues);
        b.poll();
        FakePluginHosting::completePrepare(*b.job("plug-mic-b"), kCapturedValues);
        b.poll();

        QVERIFY(!b.prepared().capture);
        QVERIFY(!b.runtime().mixSettings().micMuted);
        // Three replaced plug-ins and the unmute make up a single revision step and a single
        // acknowledgement.
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("ok"), QJsonValue(true));
    }

    // A captured copy prepares from its own capture, which stays out of the document; an instance
    // without a capture of its own prepares from its origin's.
    void micPrivacyCopiesPrepareFromTheirOwnCapture()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument(), true));
        b.plugin("plug-live").state = 10;
        // A copy of the live instance made to look like a runtime copy: it gets a plug-in of its
        // own and names plug-live as its origin. Without its own plug-in, changing the status of
        // one would change the other as well.
        PluginInstance copy = b.instances().at("plug-live");
        copy.plugin = std::make_shared<FakeIsolatedPlugin>();
        copy.originEffectId = "plug-live";
        b.instances()["runtime:77"] = copy;
        b.plugin("runtime:77").state = 10;
        QVERIFY(b.runtime().startMicPrivacyRecovery({"plug-live", "runtime:77"}) > 0);

        const QJsonObject copyValues{{"5", 0.75}};
        // Both captures run at once, within the limit of two, and are collected by one poll, which
        // then opens the preparation phase.
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        FakePluginHosting::completeCapture(*b.job("runtime:77"), copyValues, QJsonValue("{\"component\":\"\",\"controller\":\"\"}"));
        b.poll();
        QVERIFY2(b.prepared().transaction, qPrintable(b.runtime().errorText()));
        const PendingPluginTransaction &change = *b.prepared().transaction;
        QVERIFY(change.preparing);
        QCOMPARE(change.instances.at("runtime:77").parameters.value("values").toObject(), copyValues);
        QCOMPARE(change.instances.at("plug-live").parameters.value("values").toObject(), kCapturedValues);
        // The 0.75 of the copy is kept in the separate updates, while the document holds the
        // values captured from plug-live. Writing the copy's capture into the document would
        // overwrite the settings of its origin.
        QCOMPARE(b.prepared().capture->effectUpdates.at("runtime:77").value("values").toObject(), copyValues);
        QCOMPARE(effectParameters(b.prepared().capture->document, "plug-live").value("values").toObject(), kCapturedValues);
    }

    // An unmute that cannot be stored after the graph took the document: ok false, yet the new
    // document, instances and undo entry stay.
    void micPrivacyUnmuteFailureKeepsTheAppliedDocument()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument(), true));
        b.plugin("plug-live").state = 10;
        const quint64 revision = b.runtime().sessionRevision();
        const std::uint64_t number = b.runtime().startMicPrivacyRecovery({"plug-live"});
        b.runtime().attachPendingPluginReply(QJsonObject{{"ok", true}, {"pendingPluginCapture", double(number)}},
                                             b.runtime().controlClient(), 41, b.runtime().ownerGeneration());
        FakePluginHosting::completeCapture(*b.job("plug-live"), kCapturedValues, kCapturedState);
        b.poll();
        const auto prepared = FakePluginHosting::completePrepare(*b.job("plug-live"), kCapturedValues);
        // Injected after the preparation is complete, so the write that fails is the one made
        // while the unmute is being applied, by which time the graph already has the new document.
        b.fakes().settings->injectedStatus = QSettings::AccessError;
        b.poll();

        QVERIFY(!b.prepared().capture);
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QCOMPARE(effectParameters(b.runtime().sessionDocument(), "plug-live").value("state"), kCapturedState);
        // The prepared plug-in stays in use although the answer says ok false: the failed store
        // concerns the unmute and does not take back the replacement.
        QCOMPARE(b.instances().at("plug-live").plugin, std::static_pointer_cast<HostedPlugin>(prepared));
        QVERIFY(b.runtime().sessionGraphState().history.canUndo());
        const QList<QJsonObject> acks = b.answers();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("ok"), QJsonValue(false));
        QCOMPARE(acks.first().value("error").toString(), QStringLiteral("解除静音状态未能保存，麦克风保持静音"));
    }

    // A new microphone operation cancels the pending recovery; other changes stay.
    void newMicrophoneOperationCancelsOnlyTheRecovery()
    {
        Bench &b = bench();
        QVERIFY(b.start(pluginDocument(), true));
        QVERIFY(b.removeSystemChannel().contains("pendingPluginCapture"));
        // The pending change is a channel removal and not an unmute, so this call has to leave it
        // alone.
        b.runtime().cancelMicUnmutePreparation();
        QVERIFY(b.prepared().capture);
        // Ends the removal by hand to make way for the recovery on the same plug-in. The
        // acknowledgement it causes is read right after, so it does not linger on the connection.
        b.runtime().commitSessionDocument(false, QStringLiteral("x"));
        b.acks();

        b.plugin("plug-live").state = 10;
        QVERIFY(b.runtime().startMicPrivacyRecovery({"plug-live"}) > 0);
        // An unmute asked again while the last one is prepared waits for it and changes nothing.
        const QJsonObject unmute{{"path", "micMuted"}, {"value", false}};
        // The expected object stands in an extra pair of parentheses because the preprocessor does
        // not treat braces as grouping and would split the macro's arguments at the commas inside
        // them.
        QCOMPARE(b.runtime().executeCommand(QStringLiteral("set"), unmute),
                 (QJsonObject{{"ok", true}, {"accepted", true}, {"pending", true}}));
        QVERIFY(b.prepared().capture);
        QVERIFY(b.runtime().mixSettings().micMuted);
        b.runtime().cancelMicUnmutePreparation();
        QVERIFY(!b.prepared().capture);
        QCOMPARE(b.runtime().errorText(), QStringLiteral("新的麦克风操作已取消旧解除静音准备，麦克风保持静音"));
        // Cancelling must not unmute as a side effect: the microphone stays muted until a recovery
        // has gone all the way to its commit.
        QVERIFY(b.runtime().mixSettings().micMuted);
    }
};

} // namespace test_prepared_session_change

// Creates a core application without a GUI, which still provides the event loop that timers and
// the control connection need. The generated moc source is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_prepared_session_change::TestPreparedSessionChange)
#include "test_prepared_session_change.moc"
