// The "heard twice" warning: which captured endpoints reach heard outputs, the silent-endpoint
// report asked on the pool (never waited for), its freshness and invalidation, and the check of a
// just-chosen physical monitor output. The report comes from a scripted reporter or from the
// simulated endpoints' own volume and mute.

#include "apps/engine/state/telemetry/copy_monitor_warning.h"
#include "apps/engine/state/telemetry/muted_endpoint_report.h"
#include "core/session/common/string_hash.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/services.h"

#include <QJsonArray>
#include <QMutex>
#include <QSemaphore>
#include <QThreadPool>
#include <QTest>

#include <atomic>
#include <functional>

namespace test_copy_monitor_warning {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

// Nanoseconds in a millisecond. The facts carry time in nanoseconds, so tests write 500 * kMs for
// half a second. Time moves only when a test adds to nowNs, so the waits in real time below never
// age a report.
constexpr std::int64_t kMs = 1'000'000;
const QString kHeadphones = QStringLiteral("headphones");
const QString kSpeakers = QStringLiteral("speakers");

// Engine outputs carry their device id as base64 of its UTF-8 text, while capture sources and
// reports use the plain id. Building the facts in both forms means the warning has to bring them
// together to match endpoints.
QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// The monitor mix heard on the headphones through the preview; its channel carries the system
// sound, which captures what the speakers play.
CopyWarningFacts heardSystemSound()
{
    // This is the baseline that warns without any report: one enabled send at 0 dB joins the
    // system channel to the mix being previewed. Tests change one fact at a time from here, so a
    // different result can be put down to that fact.
    CopyWarningFacts facts;
    facts.nativeEngine = facts.running = facts.preparedSession = true;
    facts.sessionDocument = QJsonObject{
        {QStringLiteral("mixes"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-monitor")}, {QStringLiteral("gainDb"), 0}}}},
        {QStringLiteral("channels"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("channel-system")},
                                                            {QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-system")}}}}},
        {QStringLiteral("sends"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("send-1")},
                                                         {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                                                         {QStringLiteral("channelId"), QStringLiteral("channel-system")},
                                                         {QStringLiteral("enabled"), true},
                                                         {QStringLiteral("gainDb"), 0}}}}};
    facts.previewSelection = QJsonObject{{QStringLiteral("online"), true}, {QStringLiteral("mixId"), QStringLiteral("mix-monitor")}};
    facts.previewGain = 1.0f;
    facts.engineOutputs = QJsonArray{QJsonObject{{QStringLiteral("connected"), true},
                                                 {QStringLiteral("monitor"), true},
                                                 {QStringLiteral("deviceId"), base64(kHeadphones)}}};
    CaptureSourceFacts system;
    system.key = QStringLiteral("source-system");
    system.active = system.captureRunning = system.healthy = true;
    system.endpointId = kSpeakers;
    facts.sources = {system};
    facts.nowNs = 10'000 * kMs;
    return facts;
}

// Edits the first send of the session, which must exist. An undefined value removes the key, while
// a JSON null stays in place as a value, so tests can tell a missing field from a null one.
void setSend(CopyWarningFacts &facts, const char *key, const QJsonValue &value)
{
    QJsonArray sends = facts.sessionDocument.value(QStringLiteral("sends")).toArray();
    QJsonObject send = sends.at(0).toObject();
    if (value.isUndefined())
        send.remove(QLatin1String(key));
    else
        send.insert(QLatin1String(key), value);
    // toArray and toObject gave copies, so the changed send has to go back into the array and the
    // array back into the document. Without both steps the facts would stay as they were.
    sends.replace(0, send);
    facts.sessionDocument.insert(QStringLiteral("sends"), sends);
}

// A reporter that answers what the test scripted and counts its calls.
struct ScriptedReporter {
    // Guards answer and lastAsked, which the pool thread uses during a query. A test may set
    // answer without it only while no query can be running, as before the first evaluation.
    QMutex mutex;
    QJsonObject answer;
    QStringList lastAsked;
    // Rises as a query enters, before it can block on hold, whereas answered rises at its end.
    // With one query held back, calls is 1 and answered is still 0.
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    // Not owned. The semaphore has to outlive this object because the destructor still releases
    // it, so a test declares it before the reporter.
    QSemaphore *hold = nullptr;

    // The ids of the last query, read under the lock the query writes them under.
    QStringList asked()
    {
        QMutexLocker lock(&mutex);
        return lastAsked;
    }

    // A query still queued or running uses this object: let every one of them end first.
    ~ScriptedReporter()
    {
        // Queries blocked on the semaphore would otherwise keep the wait below from finishing
        // until its 30 s limit. The surplus permits let them run to their end.
        if (hold)
            hold->release(100);
        QThreadPool::globalInstance()->waitForDone(30000);
    }

    // The returned callable keeps a bare pointer to this object, so the reporter must outlive each
    // query made through it. The destructor's wait ensures that, even when the warning itself is
    // destroyed first.
    CopyMonitorWarning::Reporter function()
    {
        return [this](const QStringList &ids) {
            ++calls;
            // Blocks before the mutex is taken. A test can therefore call asked() during a held
            // query without deadlock, and sees the ids of the query before it, or an empty list if
            // this is the first.
            if (hold)
                hold->acquire();
            QMutexLocker lock(&mutex);
            lastAsked = ids;
            QJsonObject silent;
            for (const QString &id : ids)
                if (answer.contains(id))
                    silent.insert(id, answer.value(id));
            // Raised before the function has returned, so a count of 1 does not yet mean that the
            // pool task is finished. Tests that need the result go on to poll evaluate or
            // taskRunning.
            ++answered;
            return silent;
        };
    }
};

// Launches a report at the facts' time, waits until the pool answered, then evaluates again a
// little later (within the report's 2 s): the answer is harvested and used.
bool warnAfterReport(CopyMonitorWarning &warning, ScriptedReporter &reporter, CopyWarningFacts facts,
                     QJsonObject *summary = nullptr)
{
    QJsonObject ignored;
    // Read before the launch, because the pool may answer before evaluate returns. Read
    // afterwards, it could already include that answer and the wait would run to its timeout.
    const int before = reporter.answered.load();
    warning.evaluate(facts, summary ? *summary : ignored);
    if (!QTest::qWaitFor([&] { return reporter.answered.load() > before; }, 10000))
        qWarning("the report never came");
    // The facts are a copy, so the caller's clock stays at the launch time and later offsets in
    // the test count from there. Half a second is also below the 1 s launch spacing, so this
    // evaluation starts no second query.
    facts.nowNs += 500 * kMs;
    bool result = false;
    // Polls because answered rises slightly before the task ends. The result kept is from the last
    // pass, after which no task is running. Without a caller's summary, each pass gets an empty
    // one so that nothing carries over from the pass before.
    QTest::qWaitFor([&] {
        QJsonObject fresh;
        result = warning.evaluate(facts, summary ? *summary : fresh);
        return !warning.taskRunning();
    }, 10000);
    return result;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data only fills the table
// for the test of the same name, which then runs once per row.
class TestCopyMonitorWarning : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a change to the baseline facts, the silent endpoints the reporter knows of,
    // and whether the warning must stand once any report is in.
    void heardTwice_data()
    {
        QTest::addColumn<std::function<void(CopyWarningFacts &)>>("change");
        QTest::addColumn<QJsonObject>("report");
        QTest::addColumn<bool>("warns");
        // Leaves the baseline alone, for rows where only the report differs. The rows wrap their
        // lambdas in std::function because Qt Test checks the streamed type against the column's
        // type, and a bare lambda has a type of its own.
        const auto same = [](CopyWarningFacts &) {};
        const QJsonObject none;
        QTest::newRow("captured endpoint audible") << std::function<void(CopyWarningFacts &)>(same) << none << true;
        QTest::newRow("captured endpoint muted") << std::function<void(CopyWarningFacts &)>(same)
                                                 << QJsonObject{{kSpeakers, QStringLiteral("muted")}} << false;
        QTest::newRow("captured endpoint at zero volume") << std::function<void(CopyWarningFacts &)>(same)
                                                          << QJsonObject{{kSpeakers, QStringLiteral("zero")}} << false;
        // Silence at either end is enough: here the captured speakers are audible, but the
        // headphones that would play the copy are at zero.
        QTest::newRow("heard output itself at zero volume") << std::function<void(CopyWarningFacts &)>(same)
                                                            << QJsonObject{{kHeadphones, QStringLiteral("zero")}} << false;
        // The same muted speakers silence the warning for an endpoint capture. For a process
        // capture they do not count, as the muted endpoint does not show that the process goes
        // unheard.
        QTest::newRow("process capture without isolation warns whatever the report")
            << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) { facts.sources[0].processCapture = true; })
            << QJsonObject{{kSpeakers, QStringLiteral("muted")}} << true;
        // Same report as the row above, but with the route taken over, playback isolated and the
        // speakers as guarded output, the process capture no longer warns.
        QTest::newRow("isolated process capture on the guarded output")
            << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
                   facts.sources[0].processCapture = facts.sources[0].tookOverRoute = facts.sources[0].playbackIsolated = true;
                   facts.guardedOutputId = kSpeakers;
               })
            << QJsonObject{{kSpeakers, QStringLiteral("muted")}} << false;
        QTest::newRow("unhealthy capture adds no source")
            << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) { facts.sources[0].healthy = false; }) << none << false;
        // A gain of -120 dB is finite but counts as silence, so the send does not carry the source
        // to the mix.
        QTest::newRow("send at -120 dB") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            setSend(facts, "gainDb", -120.0);
        }) << none << false;
        QTest::newRow("send muted") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            setSend(facts, "muted", true);
        }) << none << false;
        // A null gain makes the send inaudible, while the row below that removes the gain keeps it
        // audible. Reading both through one numeric default would break one of the two rows.
        QTest::newRow("send gain null") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            setSend(facts, "gainDb", QJsonValue(QJsonValue::Null));
        }) << none << false;
        // A missing enabled flag counts as off, unlike a missing gain, which does not silence the
        // send.
        QTest::newRow("send without enabled") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            setSend(facts, "enabled", QJsonValue(QJsonValue::Undefined));
        }) << none << false;
        QTest::newRow("send without gain counts as audible") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            setSend(facts, "gainDb", QJsonValue(QJsonValue::Undefined));
        }) << none << true;
        QTest::newRow("preview muted") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            facts.previewMuted = true;
        }) << none << false;
        QTest::newRow("preview gain 0") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            facts.previewGain = 0.0f;
        }) << none << false;
        QTest::newRow("preview offline") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            facts.previewSelection.insert(QStringLiteral("online"), false);
        }) << none << false;
        QTest::newRow("emergency mute") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            facts.emergency = true;
        }) << none << false;
        QTest::newRow("a silence reason") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &facts) {
            facts.silenceReasons = true;
        }) << none << false;
    }
    // Handles rows with and without a query. If the first evaluation launched one, its answer is
    // awaited and harvested 500 ms later on the facts' clock. If not, the first result must
    // already be the final one.
    void heardTwice()
    {
        QFETCH(std::function<void(CopyWarningFacts &)>, change);
        QFETCH(QJsonObject, report);
        QFETCH(bool, warns);
        ScriptedReporter reporter;
        reporter.answer = report;
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        change(facts);
        QJsonObject summary;
        const bool immediate = warning.evaluate(facts, summary);
        if (warning.taskRunning()) {
            QTRY_VERIFY_WITH_TIMEOUT(reporter.answered.load() == 1, 10000);
            facts.nowNs += 500 * kMs;
            // The lambda runs again on each retry: evaluate is what collects a finished task, so
            // waiting on taskRunning without calling it might never see the change.
            QTRY_VERIFY_WITH_TIMEOUT([&] {
                warning.evaluate(facts, summary);
                return !warning.taskRunning();
            }(), 10000);
        } else {
            // Nothing to ask about: the answer needs no report.
            QCOMPARE(immediate, warns);
        }
        // Evaluated once more at the same time, so rows with a report and rows without one end in
        // the same check.
        QCOMPARE(warning.evaluate(facts, summary), warns);
    }

    // A local monitor of a mix heard by hash: the output's "mix" is the decimal hash of its id.
    void localMonitorByMixHash()
    {
        ScriptedReporter reporter;
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        // This number differs from the hash of the monitored mix, so the output is not matched to
        // it and nothing is heard twice. The id is a decimal string because a JSON number held as
        // a double cannot keep every 64-bit value exact.
        facts.engineOutputs = QJsonArray{QJsonObject{{QStringLiteral("connected"), true}, {QStringLiteral("localMonitor"), true},
                                                     {QStringLiteral("deviceId"), base64(kHeadphones)},
                                                     {QStringLiteral("mix"), QStringLiteral("2474011563898946898")}}};
        QJsonObject summary;
        QCOMPARE(warning.evaluate(facts, summary), false);
        facts.engineOutputs = QJsonArray{QJsonObject{{QStringLiteral("connected"), true}, {QStringLiteral("localMonitor"), true},
                                                     {QStringLiteral("deviceId"), base64(kHeadphones)},
                                                     {QStringLiteral("mix"), QString::number(zolvMixHash())}}};
        QCOMPARE(warning.evaluate(facts, summary), true);
        // The summary is input as well as output: with this flag already set in it, facts that
        // warned a moment ago no longer do.
        summary.insert(QStringLiteral("additionalMonitorBlocked"), true);
        QCOMPARE(warning.evaluate(facts, summary), false);
    }

    // With the answer held back the evaluation still returns at once (from no report: it warns),
    // starts no second query, and uses the answer once it came.
    void delayedReportNeverBlocks()
    {
        // Starts with no permits, so the first query blocks at once. Each release(1) by the test
        // lets exactly one query through.
        QSemaphore hold;
        ScriptedReporter reporter;
        reporter.hold = &hold;
        reporter.answer = QJsonObject{{kSpeakers, QStringLiteral("muted")}};
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        QJsonObject summary;
        QVERIFY(warning.evaluate(facts, summary));
        // The evaluations fall 1.5 s, 3 s and 4.5 s after the launch. All are past the 1 s
        // spacing, so it is the query still in flight that keeps a second one from starting.
        for (int k = 1; k <= 3; ++k) {
            facts.nowNs += 1500 * kMs;
            QVERIFY(warning.evaluate(facts, summary));
        }
        QTRY_COMPARE_WITH_TIMEOUT(reporter.calls.load(), 1, 10000);
        // Still empty because the held query has not yet reached the line that records its ids.
        QCOMPARE(reporter.asked(), QStringList());
        hold.release();
        QTRY_COMPARE_WITH_TIMEOUT(reporter.answered.load(), 1, 10000);
        // The query covers both ends, the heard output first and then the captured endpoint, since
        // silence at either can settle the matter.
        QCOMPARE(reporter.asked(), (QStringList{kHeadphones, kSpeakers}));
        // The late answer was launched more than 2 s ago: it is harvested but too old to count, and
        // a fresh query starts at once.
        QTRY_VERIFY_WITH_TIMEOUT(warning.evaluate(facts, summary) && reporter.calls.load() == 2, 10000);
        hold.release();
        QTRY_COMPARE_WITH_TIMEOUT(reporter.answered.load(), 2, 10000);
        // The second query was launched at 4.5 s and is used at 4.6 s, well within 2 s, so its
        // muted speakers now count. The wait retries because the answer is counted just before the
        // task ends.
        facts.nowNs += 100 * kMs;
        QTRY_VERIFY_WITH_TIMEOUT(!warning.evaluate(facts, summary), 10000);
    }

    // A report counts under 2 s after its launch; launches are at least 1 s apart.
    void freshnessAndLaunchSpacing()
    {
        ScriptedReporter reporter;
        reporter.answer = QJsonObject{{kSpeakers, QStringLiteral("muted")}};
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        QVERIFY(!warnAfterReport(warning, reporter, facts));
        QCOMPARE(reporter.calls.load(), 1);
        // 0.9 s after the launch: no new launch, the report still counts.
        QJsonObject summary;
        // The helper moved only its own copy of the facts, so this is 900 ms after the launch, not
        // 1.4 s.
        facts.nowNs += 900 * kMs;
        QVERIFY(!warning.evaluate(facts, summary));
        QCOMPARE(reporter.calls.load(), 1);
        // The speakers are heard again; 1.0 s after the first launch a new query starts, and until its
        // answer is in the old report (under 2 s old) still counts.
        {
            // The pool thread reads the scripted answer under this lock, so a change after queries
            // have begun must hold it too.
            QMutexLocker lock(&reporter.mutex);
            reporter.answer = QJsonObject();
        }
        facts.nowNs += 100 * kMs;
        QVERIFY(!warning.evaluate(facts, summary));
        QTRY_COMPARE_WITH_TIMEOUT(reporter.answered.load(), 2, 10000);
        // Now 1.1 s after the first launch, when the old muted report would still be young enough
        // to count. A warning here can therefore only come from the second, empty report replacing
        // it.
        facts.nowNs += 100 * kMs;
        QTRY_VERIFY_WITH_TIMEOUT(warning.evaluate(facts, summary), 10000);
    }

    // Three kinds of change that make a report unusable. The last one swaps the captured endpoint,
    // and with it the set of ids a query would ask about.
    void invalidation_data()
    {
        QTest::addColumn<std::function<void(CopyWarningFacts &)>>("change");
        QTest::newRow("binding revision") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &f) { ++f.bindingRevision; });
        QTest::newRow("owner generation") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &f) { ++f.ownerGeneration; });
        QTest::newRow("device list") << std::function<void(CopyWarningFacts &)>([](CopyWarningFacts &f) {
            f.sources[0].endpointId = QStringLiteral("speakers-2");
        });
    }
    // A change drops the report at once; the new query waits until 1 s after the last launch.
    void invalidation()
    {
        QFETCH(std::function<void(CopyWarningFacts &)>, change);
        ScriptedReporter reporter;
        // Both possible capture endpoints are scripted as muted, so a counted answer for the
        // current endpoint would silence the warning. A warning after the change thus shows that
        // no such report is in use.
        reporter.answer = QJsonObject{{kSpeakers, QStringLiteral("muted")}, {QStringLiteral("speakers-2"), QStringLiteral("muted")}};
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        QVERIFY(!warnAfterReport(warning, reporter, facts));
        change(facts);
        QJsonObject summary;
        QVERIFY(warning.evaluate(facts, summary));
        // Dropping the report does not reset the launch spacing. At 0.9 s the warning stands and
        // nothing is asked; at 1.0 s the second query starts, and the warning remains until its
        // answer is harvested.
        facts.nowNs += 900 * kMs;
        QVERIFY(warning.evaluate(facts, summary));
        QCOMPARE(reporter.calls.load(), 1);
        facts.nowNs += 100 * kMs;
        QVERIFY(warning.evaluate(facts, summary));
        QTRY_COMPARE_WITH_TIMEOUT(reporter.calls.load(), 2, 10000);
    }

    // The first row is the one that reports; each other row changes a single column and must then
    // ask nothing. 12,500 ms lies just beyond the 12 s window.
    void physicalOutputCheck_data()
    {
        QTest::addColumn<bool>("virtualOutput");
        QTest::addColumn<bool>("heldByEngine");
        QTest::addColumn<bool>("spare");
        QTest::addColumn<std::int64_t>("afterSelectMs");
        QTest::addColumn<bool>("reported");
        QTest::newRow("muted physical output") << false << false << false << std::int64_t(100) << true;
        QTest::newRow("after 12 s") << false << false << false << std::int64_t(12'500) << false;
        QTest::newRow("virtual output") << true << false << false << std::int64_t(100) << false;
        QTest::newRow("held muted by the engine") << false << true << false << std::int64_t(100) << false;
        QTest::newRow("the muted spare") << false << false << true << std::int64_t(100) << false;
    }
    // Even with no capture involved, a physical monitor output chosen in the last 12 s is reported
    // when the system has it muted.
    void physicalOutputCheck()
    {
        QFETCH(bool, virtualOutput);
        QFETCH(bool, heldByEngine);
        QFETCH(bool, spare);
        QFETCH(std::int64_t, afterSelectMs);
        QFETCH(bool, reported);
        ScriptedReporter reporter;
        reporter.answer = QJsonObject{{QStringLiteral("native-desk"), QStringLiteral("muted")}};
        CopyMonitorWarning warning(reporter.function());
        CopyWarningFacts facts = heardSystemSound();
        // Without capture sources there is no copy to warn about, so a query can only come from
        // the check of the chosen output, and evaluate returns false in every row.
        facts.sources.clear();
        facts.chosenMonitorEndpointId = QStringLiteral("desk");
        // The inventory links two ids of one output. The choice and the muted spare name it by id,
        // \"desk\", while the report and the endpoints muted by the engine use nativeId,
        // \"native-desk\".
        facts.inventoryOutputs = QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("desk")},
                                                        {QStringLiteral("nativeId"), QStringLiteral("native-desk")},
                                                        {QStringLiteral("name"), QStringLiteral("Desk speakers")},
                                                        {QStringLiteral("virtual"), virtualOutput}}};
        if (heldByEngine)
            facts.takeoverMutedEndpoints = {QStringLiteral("native-desk")};
        if (spare)
            facts.mutedSpareOutputId = QStringLiteral("desk");
        // Arms the check as if the output had been chosen earlier: with the clock at 10,000 ms and
        // 100 ms since the choice, it is armed at 9,900 ms.
        warning.armPhysicalCheck(facts.nowNs - afterSelectMs * kMs);
        QJsonObject summary;
        if (!reported) {
            QVERIFY(!warning.evaluate(facts, summary));
            // No task may have started either: these cases are ruled out before asking, not by
            // discarding an answer.
            QVERIFY(!warning.taskRunning());
            QVERIFY(!summary.contains(QStringLiteral("physicalOutputSilence")));
            return;
        }
        // The finding travels through the summary and not the return value, which speaks only of
        // copies. That is why the helper is given this summary to fill.
        QVERIFY(!warnAfterReport(warning, reporter, facts, &summary));
        QCOMPARE(summary.value(QStringLiteral("physicalOutputSilence")), QJsonValue(QStringLiteral("muted")));
        QCOMPARE(summary.value(QStringLiteral("physicalOutputName")), QJsonValue(QStringLiteral("Desk speakers")));
    }

    // The simulated endpoints answer from their own volume and mute; failures and the wrong kind
    // of endpoint are left out.
    void simulatedEndpointsReport()
    {
        SimAudioWorld world(realServices());
        for (const char16_t *id : {u"muted", u"zero", u"loud", u"failing", u"unplugged"}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            world.addEndpoint(endpoint);
        }
        // Muted but a capture endpoint, so it must be missing from a report that covers render
        // endpoints only.
        SimEndpoint microphone;
        microphone.id = u"mic";
        microphone.flow = SimFlow::Capture;
        microphone.muted = true;
        world.addEndpoint(microphone);
        // Mute is set here at half volume, so the \"muted\" answer has to come from the mute flag
        // and not from the level.
        world.setEndpointVolume(u"muted", 0.5f, true);
        world.setEndpointVolume(u"zero", 0.0f, false);
        world.setEndpointVolume(u"loud", 0.7f, false);
        // This endpoint and the unplugged one are both at zero and muted. They would be reported
        // if readable, so their absence shows that a failed query is left out and not taken for
        // silence.
        world.setEndpointVolume(u"failing", 0.0f, true);
        world.setEndpointVolume(u"unplugged", 0.0f, true);
        world.unplug(u"unplugged");
        world.failNext(SimCall::EndpointVolume, E_FAIL, 1, u"failing");
        // The explicit length of 6 keeps the NUL inside the last id; without it the conversion
        // would stop after \"mu\". Neither that id nor the empty one may produce an entry.
        const QStringList ids{QStringLiteral("muted"), QStringLiteral("zero"), QStringLiteral("loud"),
                              QStringLiteral("failing"), QStringLiteral("unplugged"), QStringLiteral("mic"),
                              QStringLiteral("unknown"), QString(), QString::fromUtf16(u"mu\0ted", 6)};
        QCOMPARE(reportMutedRenderEndpoints(world, ids),
                 (QJsonObject{{QStringLiteral("muted"), QStringLiteral("muted")}, {QStringLiteral("zero"), QStringLiteral("zero")}}));
        // Nine ids go in and seven volume calls are expected, so two of the ids must be turned
        // away before the endpoint is asked.
        QCOMPARE(world.calls(SimCall::EndpointVolume), 7);
    }

    // The warning over the simulated world with a query that takes a second: the evaluation does
    // not wait, and the muted capture endpoint silences the warning once the answer is in.
    void simulatedSlowQuery()
    {
        SimAudioWorld world(realServices());
        for (const char16_t *id : {u"headphones", u"speakers"}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            world.addEndpoint(endpoint);
        }
        world.setEndpointVolume(u"speakers", 1.0f, true);
        world.delayVolumeQueries(1000);
        // The query below captures this counter and the world by reference and runs on a pool
        // thread. The wait at the end of the test keeps both alive until it is done.
        std::atomic<int> answered{0};
        CopyMonitorWarning warning([&](const QStringList &ids) {
            const QJsonObject report = reportMutedRenderEndpoints(world, ids);
            ++answered;
            return report;
        });
        CopyWarningFacts facts = heardSystemSound();
        // Starts from the real steady clock but is then moved by hand. The slow query takes real
        // time, yet the report is used at an age of 100 ms and so stays fresh.
        facts.nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        QJsonObject summary;
        QVERIFY(warning.evaluate(facts, summary));
        QVERIFY(warning.taskRunning());
        // Still zero right after evaluate returned, which shows that it did not wait for the
        // delayed volume query.
        QCOMPARE(answered.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(answered.load(), 1, 20000);
        facts.nowNs += 100 * kMs;
        // Keeps evaluating until the warning goes or the task is collected. The comparison that
        // follows decides the test.
        QTRY_VERIFY_WITH_TIMEOUT(!warning.evaluate(facts, summary) || !warning.taskRunning(), 10000);
        QCOMPARE(warning.evaluate(facts, summary), false);
        QThreadPool::globalInstance()->waitForDone(30000);
    }

private:
    // Declared outside the slots section, so Qt Test does not run it as a test.
    static quint64 zolvMixHash();
};

// Hashes the same mix id that heardSystemSound uses. If that id changes, this one must follow, or
// the local monitor would no longer match the mix.
quint64 TestCopyMonitorWarning::zolvMixHash()
{
    return zolv::session::fnv1a64(QStringLiteral("mix-monitor"));
}

} // namespace test_copy_monitor_warning

// Needs no GUI but still creates a core application, whose event loop the timed waits process. The
// moc output is included after it because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(test_copy_monitor_warning::TestCopyMonitorWarning)
#include "test_copy_monitor_warning.moc"
