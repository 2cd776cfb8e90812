/*
 * Drives the audio device control from the test thread through whole start and stop cycles, with a
 * scripted preparation in place of real devices. A start checks its plan into output claims,
 * claims the shared ownership word and submits a request; the prepared job comes back with a
 * lease, which is adopted as the running session. A stop halts that session, moves the word to its
 * stop holds and completes once the lease has retired on a worker thread. The word is the state
 * that ties these steps together, so its flags, token and epoch are checked at each stage.
 * Separate cases cover the busy and recovery gates and the channel counts read from the inventory.
 */
#include "control_fixture.h"
#include "scripted_preparation.h"

#include "apps/engine/device_work/audio_device_work_seam.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "core/session/common/string_hash.h"

#include <QSemaphore>
#include <QTest>

namespace test_audio_device_control {

using namespace zolv::engine;
using namespace fixture;

namespace {

// Hashes an id the way a request stores its mix names, so claims can be compared with readable
// names. fromLatin1 is enough because the ids used here are plain ASCII.
std::uint64_t hashOf(const char *id)
{
    return zolv::session::fnv1a64(QString::fromLatin1(id));
}

// Pairs the control fixture with the scripted preparation it runs on. The default constructor
// delegates so that a single preparation object is created and then shared by the base and this
// struct.
struct ScriptedControl : ControlFixture {
    ScriptedControl()
        : ScriptedControl(std::make_shared<ScriptedPreparation>())
    {
    }
    // The base class is initialised before the members, so it takes its copy of the pointer first
    // and the move afterwards hands over the remaining one. Moving it into the base would leave
    // the member null.
    explicit ScriptedControl(std::shared_ptr<ScriptedPreparation> steps)
        : ControlFixture(steps),
          preparation(std::move(steps))
    {
    }
    // Starts on the headphones and adopts the prepared session as running.
    void startRunning()
    {
        // The three steps depend on each other: the start submits the request, the wait collects
        // the finished job, and only a job that is ok has a lease worth adopting. Adoption ends
        // the engaged phase, which is what the last check confirms.
        QString error;
        QVERIFY2(start(headphonePlan(), error), qPrintable(error));
        std::unique_ptr<PreparationJob> job = waitForPrepared();
        QVERIFY(job && job->ok);
        control->adoptRunningSession(job->lease);
        QVERIFY(!control->isAudioEngaged());
    }
    // Holds and latch bits of the current word, without its token and epoch. The word is read anew
    // at each call, so two calls around a stop can differ.
    std::uint8_t wordFlags() const { return ownership::flagsOf(claim.wordValue()); }

    std::shared_ptr<ScriptedPreparation> preparation;
};

} // namespace

// QtTest runs the private slots in the order they are declared, and calls a slot that has a
// matching _data function once for each row. Fixtures are locals of the slots, so no control or
// word passes from one test to the next.
class TestAudioDeviceControl : public QObject
{
    Q_OBJECT

private slots:
    void lifecycleGate_data();
    void lifecycleGate();
    void pluginRecoveryGate();
    void noSafeDevicePlanIsReportedOnce();
    void startClaimsTheWordAndSubmits();
    void outputClaims_data();
    void outputClaims();
    void slotClaimsOnPlayedOutputs_data();
    void slotClaimsOnPlayedOutputs();
    void latchedWordNeedsTheExpectedEpoch();
    void refusedSubmissionHaltsTheStart();
    void failedThreadCreationThenAGoodStart();
    void stopMovesTheWordToItsHoldsAndBack();
    void retirementOverFiveSecondsPoisons();
    void runtimeSeamStopsAndFinishesOnTheTick();
    void inventoryChannelCounts_data();
    void inventoryChannelCounts();
};

// Each row changes one fact of an otherwise idle state and gives the expected answer of both
// gates. The loose gate ignores work that the strict one waits for: a pending scene save, a queued
// effect load and a plain prepare job.
void TestAudioDeviceControl::lifecycleGate_data()
{
    QTest::addColumn<std::function<void(LifecycleFacts &)>>("change");
    QTest::addColumn<bool>("loose");
    QTest::addColumn<bool>("strict");
    using Change = std::function<void(LifecycleFacts &)>;
    // The facts keep the address of the completion flag, and the rows run after this function has
    // returned. Static storage keeps those addresses valid until then. Zero means the store task
    // is still running, non-zero that it is done.
    static const std::uint32_t running = 0, finished = 1;
    QTest::newRow("idle") << Change([](LifecycleFacts &) {}) << false << false;
    QTest::newRow("capture") << Change([](LifecycleFacts &f) { f.pluginCapturePending = true; }) << true << true;
    QTest::newRow("store running") << Change([](LifecycleFacts &f) { f.storeTaskDone = &running; }) << true << true;
    QTest::newRow("store done") << Change([](LifecycleFacts &f) { f.storeTaskDone = &finished; }) << false << false;
    // A capture status other than idle makes both gates busy; the idle text in the next row counts
    // the same as no status.
    QTest::newRow("tuning voice") << Change([](LifecycleFacts &f) { f.tuningCaptureStatus = QStringLiteral("voice"); })
                                  << true << true;
    QTest::newRow("tuning idle") << Change([](LifecycleFacts &f) { f.tuningCaptureStatus = QStringLiteral("idle"); })
                                 << false << false;
    QTest::newRow("scene save") << Change([](LifecycleFacts &f) { f.sceneSaveTimerActive = true; }) << false << true;
    QTest::newRow("effect load") << Change([](LifecycleFacts &f) { f.effectLoadsQueued = 1; }) << false << true;
    QTest::newRow("plain prepare") << Change([](LifecycleFacts &f) { f.pluginJobs.push_back({QStringLiteral("prepare"), {}}); })
                                   << false << true;
    // The same kind of job as in the row before, but carrying enableIntent. That flag alone moves
    // it from strict-only to busy for both gates, and it is tested in the instance queue instead
    // of the plug-in queue.
    QTest::newRow("prepare with intent")
        << Change([](LifecycleFacts &f) {
               f.instanceJobs.push_back({QStringLiteral("prepare"), QJsonObject{{QStringLiteral("enableIntent"), true}}});
           })
        << true << true;
    // Job kinds are compared with case: "Prepare" is not "prepare", so it falls under other jobs
    // and blocks both gates.
    QTest::newRow("other job") << Change([](LifecycleFacts &f) { f.instanceJobs.push_back({QStringLiteral("Prepare"), {}}); })
                               << true << true;
}

void TestAudioDeviceControl::lifecycleGate()
{
    QFETCH(std::function<void(LifecycleFacts &)>, change);
    QFETCH(bool, loose);
    QFETCH(bool, strict);
    LifecycleFacts facts;
    change(facts);
    // The same facts are put to both gates. The second argument selects the strict one, so a row
    // with false and true describes work that blocks the strict gate alone.
    QCOMPARE(isLifecycleBusy(facts, false), loose);
    QCOMPARE(isLifecycleBusy(facts, true), strict);
}

// Walks one set of facts through the automatic recovery check, changing a single thing at a time.
// The steps build on each other: the acknowledgement is tried against the status set before it,
// and the fault is set while that acknowledgement no longer matches.
void TestAudioDeviceControl::pluginRecoveryGate()
{
    auto effect = [](const char *id, const char *type = "vst3") {
        return QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("type"), QString::fromLatin1(type)}};
    };
    RecoveryPluginFacts facts;
    // Of the five effects only "a" and "b" have to be checked. "muted" sits in a muted channel,
    // "off" in a disabled send, and "eq" is an equalizer rather than a plug-in. A channel or send
    // that lacks the muted or enabled key counts as active, as the ones holding "a" and "b" show.
    facts.sessionDocument = QJsonObject{
        {QStringLiteral("channels"),
         QJsonArray{QJsonObject{{QStringLiteral("effects"), QJsonArray{effect("a")}}},
                    QJsonObject{{QStringLiteral("muted"), true}, {QStringLiteral("effects"), QJsonArray{effect("muted")}}}}},
        {QStringLiteral("sends"),
         QJsonArray{QJsonObject{{QStringLiteral("enabled"), false}, {QStringLiteral("effects"), QJsonArray{effect("off")}}},
                    QJsonObject{{QStringLiteral("effects"), QJsonArray{effect("b"), effect("eq", "equalizer")}}}}}};
    bool needsPreparation = false;
    QString error;
    // Neither of the two enabled plug-ins has an instance yet.
    QVERIFY(!checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    // Missing instances are no error: the check fails with an empty message and asks for
    // preparation instead, so a caller can tell "not yet" from "stopped".
    QVERIFY(needsPreparation);
    QVERIFY(error.isEmpty());
    // Only the address of this variable matters. It stands for a loaded plug-in in the instances
    // and again in the acknowledgement below.
    int plugin = 0;
    facts.instances = {{QStringLiteral("a"), {}, true, 1, &plugin}, {QStringLiteral("b"), {}, true, 2, &plugin}};
    QVERIFY(checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    // Instance 1 is "b". With this status its processing is unconfirmed, so recovery stops with a
    // message that names it.
    facts.instances[1].status = 10;
    QVERIFY(!checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    QCOMPARE(error, QStringLiteral("插件处理状态未确认，自动设备恢复已停止：b"));
    // A history reset acknowledged under the microphone mute, for this connection and token.
    facts.userMicMuted = true;
    facts.ownerGeneration = 3;
    facts.currentOwnerToken = 9;
    // The last two values are the connection generation and the owner token, equal to the 3 and 9
    // set above. With this match the unconfirmed status of "b" no longer blocks recovery.
    facts.micPrivacyAcks = {{QStringLiteral("b"), &plugin, {}, 3, 9}};
    QVERIFY(checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    // One token further and the acknowledgement belongs to an earlier owner, so "b" blocks again
    // although its entry is still in the list.
    facts.currentOwnerToken = 10;
    QVERIFY(!checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    // A fault text on "a" demands an explicit recovery. It is the message reported here, although
    // "b" is still unconfirmed as well.
    facts.instances[0].faultText = QStringLiteral("crashed");
    QVERIFY(!checkPluginsForAutomaticRecovery(facts, needsPreparation, error));
    QCOMPARE(error, QStringLiteral("插件需要明确恢复，自动设备恢复已停止：a"));
}

// A repeated report with the same text leaves the sequence at 1; a different text raises it to 2.
// Anyone watching the sequence therefore sees one event for each change of message and not one per
// attempt.
void TestAudioDeviceControl::noSafeDevicePlanIsReportedOnce()
{
    DeviceSwitchStatus status;
    reportNoSafeDevicePlan(status, QStringLiteral("one"));
    reportNoSafeDevicePlan(status, QStringLiteral("one"));
    QCOMPARE(status.sequence, 1u);
    QCOMPARE(status.status.value(QStringLiteral("reason")).toString(), QStringLiteral("no-safe-device-plan"));
    reportNoSafeDevicePlan(status, QStringLiteral("two"));
    QCOMPARE(status.status.value(QStringLiteral("sequence")).toInt(), 2);
}

// Follows one start from the untouched word to the running session and reads the status object at
// each stage, both as the connection that asked and as another one.
void TestAudioDeviceControl::startClaimsTheWordAndSubmits()
{
    ScriptedControl fixture;
    QVERIFY(!fixture.control->isAudioEngaged());
    QString error;
    QVERIFY2(fixture.start(fixture.headphonePlan(), error), qPrintable(error));
    const AudioDeviceRequest &request = fixture.control->outstandingStart();
    QVERIFY(request.stamp.isHeld());
    // The stamp in the request carries the token that the word holds after the claim. The two have
    // to agree for the request to count as the word's present owner.
    QCOMPARE(request.stamp.ownerToken, ownership::tokenOf(fixture.claim.wordValue()));
    // Device and control holds, narrowed from the initial stop hold.
    QCOMPARE(fixture.wordFlags(), std::uint8_t(0x48));
    QVERIFY(fixture.control->isAudioEngaged());
    // The argument is the connection that asks. The fixture starts as connection 1, so this view
    // includes the preparation and its budget of 5000 ms.
    QJsonObject status = fixture.control->audioDeviceWorkStatus(1);
    const QJsonObject preparing{{QStringLiteral("busy"), true}, {QStringLiteral("status"), QStringLiteral("preparing")},
                                {QStringLiteral("budgetMs"), 5000}};
    QCOMPARE(status.value(QStringLiteral("preparation")).toObject(), preparing);
    QCOMPARE(status.value(QStringLiteral("workers")).toInt(), 2);
    // Another connection does not see its own preparation.
    const QJsonObject idle{{QStringLiteral("busy"), false}};
    QCOMPARE(fixture.control->audioDeviceWorkStatus(2).value(QStringLiteral("preparation")).toObject(), idle);

    // The first start is still outstanding, so a second one is refused before it can disturb the
    // claim.
    QVERIFY(!fixture.start(fixture.headphonePlan(), error));
    QCOMPARE(error, QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动"));

    std::unique_ptr<PreparationJob> job = fixture.waitForPrepared();
    QVERIFY(job && job->ok);
    fixture.control->adoptRunningSession(job->lease);
    status = fixture.control->audioDeviceWorkStatus(1);
    QCOMPARE(status.value(QStringLiteral("preparation")).toObject(), idle);
    // The submitted and completed counters are written as strings, the present amounts as numbers.
    // After adoption one lease is still reserved with its one output, because the running session
    // keeps it.
    QCOMPARE(status.value(QStringLiteral("submitted")).toString(), QStringLiteral("1"));
    QCOMPARE(status.value(QStringLiteral("completed")).toString(), QStringLiteral("1"));
    QCOMPARE(status.value(QStringLiteral("reserved")).toInt(), 1);
    QCOMPARE(status.value(QStringLiteral("reservedOutputs")).toInt(), 1);
    // Running is not engaged; a running session refuses a further start.
    QVERIFY(!fixture.control->isAudioEngaged());
    QVERIFY(!fixture.start(fixture.headphonePlan(), error));
}

// Rows give the bindings, an optional separate monitor, the expected refusal text, the number of
// claims and the mask of virtual slots. A refused row expects no claims and an empty mask.
void TestAudioDeviceControl::outputClaims_data()
{
    QTest::addColumn<QJsonArray>("outputs");
    QTest::addColumn<QJsonObject>("preview");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("claims");
    QTest::addColumn<quint32>("slotMask");
    const QString headphones = inventoryId("headphones");
    const QString speakers = inventoryId("speakers");
    const QString slotRefusal = QStringLiteral("所选虚拟输出槽或声道无效，请检查输出绑定");
    auto binding = outputBinding;
    // The binding to a mix the graph does not have is dropped without an error, which leaves one
    // claim out of two bindings.
    QTest::newRow("missing mix skipped")
        << QJsonArray{binding("b1", headphones, "mix-gone", 0, 1), binding("b2", speakers, "mix-live", 2, 3)}
        << QJsonObject() << QString() << 1 << 0u;
    // Virtual slots become bits of the mask instead of output claims: live is bit 0 and mix2 is
    // bit 1, so the two together give 1 + 2 = 3 with zero claims.
    QTest::newRow("virtual slots") << QJsonArray{binding("v1", "zolv-endpoint:live", "mix-live", 0, 1),
                                                 binding("v2", "zolv-endpoint:mix2", "mix-capture", 0, 1)}
                                   << QJsonObject() << QString() << 0 << 3u;
    // The mix is missing too, yet the row is refused rather than skipped. The slot and channel
    // rules are therefore applied before the mix is looked up.
    QTest::newRow("virtual channels swapped, mix missing")
        << QJsonArray{binding("v", "zolv-endpoint:mix3", "mix-gone", 1, 0)} << QJsonObject() << slotRefusal << 0 << 0u;
    // A virtual slot takes left 0 and right 1. The pair 0 and 2 is refused just like the swapped
    // pair.
    QTest::newRow("virtual right 2") << QJsonArray{binding("v", "zolv-endpoint:mix4", "mix-live", 0, 2)}
                                     << QJsonObject() << slotRefusal << 0 << 0u;
    QTest::newRow("virtual monitor") << QJsonArray{binding("binding-monitor", "zolv-endpoint:live", "mix-monitor", 0, 1)}
                                     << QJsonObject() << slotRefusal << 0 << 0u;
    QTest::newRow("unknown virtual slot") << QJsonArray{binding("v", "zolv-endpoint:mix6", "mix-live", 0, 1)}
                                          << QJsonObject() << slotRefusal << 0 << 0u;
    // The two bindings are valid one by one; what is refused is that they put different mixes on
    // the same slot.
    QTest::newRow("two mixes on mix2")
        << QJsonArray{binding("v1", "zolv-endpoint:mix2", "mix-live", 0, 1),
                      binding("v2", "zolv-endpoint:mix2", "mix-capture", 0, 1)}
        << QJsonObject() << QStringLiteral("同一虚拟输出槽不能绑定多个混音组，请检查输出绑定") << 0 << 0u;
    QTest::newRow("right beyond channels") << QJsonArray{binding("b", headphones, "mix-live", 1, 2)} << QJsonObject()
                                           << QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择") << 0 << 0u;
    QTest::newRow("unknown device") << QJsonArray{binding("b", inventoryId("gone"), "mix-live", 0, 1)} << QJsonObject()
                                    << QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择") << 0 << 0u;
    // The separate monitor adds a claim of its own beside the bound output, which makes two.
    QTest::newRow("separate monitor")
        << QJsonArray{binding("b", speakers, "mix-live", 0, 1)}
        << QJsonObject{{QStringLiteral("endpointId"), headphones}, {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1}}
        << QString() << 2 << 0u;
    // The speakers are recorded (a loop-back): they can carry an output, never the monitor.
    QTest::newRow("monitor on a recorded output")
        << QJsonArray{binding("b", speakers, "mix-live", 2, 3)}
        << QJsonObject{{QStringLiteral("endpointId"), speakers}, {QStringLiteral("left"), 2}, {QStringLiteral("right"), 3}}
        << QStringLiteral("系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出") << 0 << 0u;
    // The channel rule holds for the separate monitor even without any binding. Its refusal has a
    // text of its own, so the user can tell it from a bad output binding.
    QTest::newRow("separate monitor channel")
        << QJsonArray{}
        << QJsonObject{{QStringLiteral("endpointId"), headphones}, {QStringLiteral("left"), 1}, {QStringLiteral("right"), 2}}
        << QStringLiteral("独立监听设备声道当前不可用") << 0 << 0u;
}

void TestAudioDeviceControl::outputClaims()
{
    QFETCH(QJsonArray, outputs);
    QFETCH(QJsonObject, preview);
    QFETCH(QString, refusal);
    QFETCH(int, claims);
    QFETCH(quint32, slotMask);
    ScriptedControl fixture;
    // The monitor mix and the mute come from the context and not from the plan. They are set to
    // differ from the mix of the ordinary bindings, so that a monitor claim and its volume can be
    // recognised below.
    fixture.context.monitorMixId = QStringLiteral("mix-capture");
    fixture.context.monitorMuted = true;
    QString error;
    // Kept to show that a refusal happens before the claim: the word must have the same value
    // afterwards, token and epoch included.
    const std::uint64_t wordBefore = fixture.claim.wordValue();
    QCOMPARE(fixture.start(fixture.plan(outputs, preview), error), refusal.isEmpty());
    QCOMPARE(error, refusal);
    if (!refusal.isEmpty()) {
        QCOMPARE(fixture.claim.wordValue(), wordBefore);
        QVERIFY(!fixture.control->isAudioEngaged());
        return;
    }
    const AudioDeviceRequest &request = fixture.control->outstandingStart();
    QCOMPARE(int(request.outputClaims.size()), claims);
    QCOMPARE(request.endpointSlotMask, slotMask);
    QCOMPARE(request.monitorVolume, 0.0f);
    // A hash and its mask bit have to appear together. For mask 3, slots 0 and 1 need a non-zero
    // hash and the other slots need zero; the device work refuses a request in which they
    // disagree.
    for (std::size_t slot = 0; slot < kVirtualOutputSlots; ++slot)
        QCOMPARE(request.endpointSlotMixHash[slot] != 0, bool((slotMask >> slot) & 1));
    for (const OutputClaim &claim : request.outputClaims) {
        // The monitor plays the Runtime's monitor mix, whatever its binding names.
        QCOMPARE(claim.noRecordingEndpoint, claim.endpointId == inventoryId("headphones"));
        if (claim.monitor) {
            QCOMPARE(claim.mixHash, hashOf("mix-capture"));
        } else {
            QCOMPARE(claim.mixHash, hashOf("mix-live"));
        }
    }
}

// Where ordinary output streams play the virtual slots, a slot's binding is an output claim on the
// slot's own output (never a transport slot), and no claim while that output is absent, as for a
// mix the graph does not have; the slot rules come first.
void TestAudioDeviceControl::slotClaimsOnPlayedOutputs_data()
{
    QTest::addColumn<QJsonArray>("outputs");
    QTest::addColumn<QStringList>("slotOutputs"); // live, mix2 … mix5
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QStringList>("claimed");
    const QString live = inventoryId("zolv_live_sink");
    const QString mix2 = inventoryId("zolv_mix2_sink");
    const QStringList played{live, mix2, "", "", ""};
    auto binding = outputBinding;
    QTest::newRow("the live slot") << QJsonArray{binding("v", "zolv-endpoint:live", "mix-live", 0, 1)} << played << QString()
                                   << QStringList{live + " mix-live"};
    QTest::newRow("two slots") << QJsonArray{binding("v1", "zolv-endpoint:mix2", "mix-live", 0, 1),
                                             binding("v2", "zolv-endpoint:live", "mix-capture", 0, 1)}
                               << played << QString() << QStringList{mix2 + " mix-live", live + " mix-capture"};
    // mix3 is the third slot and its entry in the list is empty, so its binding yields nothing,
    // while the binding to the live slot is still claimed.
    QTest::newRow("the slot's output absent")
        << QJsonArray{binding("v1", "zolv-endpoint:mix3", "mix-live", 0, 1), binding("v2", "zolv-endpoint:live", "mix-capture", 0, 1)}
        << played << QString() << QStringList{live + " mix-capture"};
    // Neither this row nor the next reaches the lookup of the slot's output: the channel and
    // one-mix rules refuse them with the same texts as for transport slots.
    QTest::newRow("channels swapped") << QJsonArray{binding("v", "zolv-endpoint:live", "mix-live", 1, 0)} << played
                                      << QStringLiteral("所选虚拟输出槽或声道无效，请检查输出绑定") << QStringList{};
    QTest::newRow("two mixes on one slot")
        << QJsonArray{binding("v1", "zolv-endpoint:live", "mix-live", 0, 1), binding("v2", "zolv-endpoint:live", "mix-capture", 0, 1)}
        << played << QStringLiteral("同一虚拟输出槽不能绑定多个混音组，请检查输出绑定") << QStringList{};
}

void TestAudioDeviceControl::slotClaimsOnPlayedOutputs()
{
    QFETCH(QJsonArray, outputs);
    QFETCH(QStringList, slotOutputs);
    QFETCH(QString, refusal);
    QFETCH(QStringList, claimed);
    ScriptedControl fixture;
    // QStringList::value returns an empty string for a position outside the list, which reads the
    // same as an absent output. The lambda refers to a local of this function, so it must not be
    // called after the function returns.
    fixture.services.slotOutput = [&](int slot) { return slotOutputs.value(slot); };
    QString error;
    QCOMPARE(fixture.start(fixture.plan(outputs), error), refusal.isEmpty());
    QCOMPARE(error, refusal);
    if (!refusal.isEmpty())
        return;
    const AudioDeviceRequest &request = fixture.control->outstandingStart();
    // With played outputs the transport has nothing to do, so no slot bit may be set even though
    // the bindings name virtual slots.
    QCOMPARE(request.endpointSlotMask, 0u);
    // Each claim as "<output> <mix>".
    QStringList endpoints;
    // A claim stores the hash of its mix, not the name. The name is found again by hashing the mix
    // of each binding and comparing, so a claim whose hash fits no binding ends up with an empty
    // name and fails the final comparison.
    for (const OutputClaim &claim : request.outputClaims) {
        QString mix;
        for (const QJsonValue &binding : outputs)
            if (hashOf(binding.toObject().value("mixId").toString().toLatin1().constData()) == claim.mixHash)
                mix = binding.toObject().value("mixId").toString();
        endpoints.append(claim.endpointId + u' ' + mix);
        QCOMPARE(std::pair(claim.left, claim.right), std::pair(0, 1));
        // A slot's output is an ordinary one: it is neither the monitor nor marked as an endpoint
        // that must not be recorded.
        QVERIFY(!claim.monitor && !claim.noRecordingEndpoint);
    }
    QCOMPARE(endpoints, claimed);
}

void TestAudioDeviceControl::latchedWordNeedsTheExpectedEpoch()
{
    ScriptedControl fixture;
    // A fault latched the word at token 0, epoch 1.
    QVERIFY(latchAudioOwnership(*fixture.claim.word(), 0, 0));
    // The epoch is read back from the word after the latch, since it is this value that a later
    // start must present.
    const std::uint32_t epoch = ownership::epochOf(fixture.claim.wordValue());
    QString error;
    QVERIFY(!fixture.start(fixture.headphonePlan(), error));
    QCOMPARE(error, QStringLiteral("当前音频状态无法启动，请等待正在处理的操作完成"));
    QVERIFY(!fixture.control->isStartOutstanding());
    QVERIFY(!fixture.control->isAudioEngaged());
    // An epoch that is off by one is refused like a missing one. Only the exact epoch lets the
    // next start through, and its stamp records that it expects to find the word latched.
    QVERIFY(!fixture.start(fixture.headphonePlan(), error, epoch + 1));
    QVERIFY2(fixture.start(fixture.headphonePlan(), error, epoch), qPrintable(error));
    QVERIFY(fixture.control->outstandingStart().stamp.expectLatched);
}

void TestAudioDeviceControl::refusedSubmissionHaltsTheStart()
{
    ScriptedControl fixture;
    // One full start and stop first, so that the device work exists and is idle again. Without it
    // there would be nothing to park a lease on.
    fixture.startRunning();
    QVERIFY(fixture.control->stopAudioDevices());
    QVERIFY(fixture.finishStop());
    // A parked lease keeps the work busy: the submission is refused after the claim.
    QString error;
    auto parked = fixture.control->deviceWork()->reserveAuxiliaryRetirement(1, error);
    QVERIFY(parked);
    int faultTicks = 0;
    // Called when a start is given up after its claim. The count must be exactly one, because the
    // refusal has to be announced and must not be announced twice.
    fixture.control->onStartAbandoned = [&] { ++faultTicks; };
    QVERIFY(!fixture.start(fixture.headphonePlan(), error));
    QCOMPARE(error, QStringLiteral("音频设备正在处理其他操作，请等待完成后重试"));
    QCOMPARE(faultTicks, 1);
    // Halted: cancelled, the word advanced to its stop holds, and the stop finishes once retired.
    QVERIFY(fixture.control->outstandingStart().cancelFlag->load());
    QVERIFY(fixture.claim.isStopping());
    // The mask 0x5C covers four hold bits: 0x48, which a start takes, and 0x14, the stop and
    // advance holds. The result 0x14 shows that the start's holds are gone and both stop holds are
    // set, whatever the remaining bits say.
    QCOMPARE(fixture.wordFlags() & 0x5C, 0x14);
    // The parked lease is what kept the work busy. Dropping it lets the retirement end, and then
    // the stop can clear the outstanding request.
    parked.reset();
    QVERIFY(fixture.finishStop());
    QVERIFY(!fixture.control->isStartOutstanding());
    QVERIFY(!fixture.control->isAudioEngaged());
}

void TestAudioDeviceControl::failedThreadCreationThenAGoodStart()
{
    ScriptedControl fixture;
    // The launcher is static, so it applies to the threads the next start tries to create.
    // Returning false with a text imitates a system that has no thread to give.
    AudioDeviceWork::setThreadLauncher([](std::function<void()>, QString &error) {
        error = QStringLiteral("Resource temporarily unavailable");
        return false;
    });
    QString error;
    QVERIFY(!fixture.start(fixture.headphonePlan(), error));
    // The message begins with the advice for the user and carries the system's own text as well,
    // so both parts are checked separately.
    QVERIFY(error.startsWith(QStringLiteral("音频设备准备通道不可用，请检查系统资源后重试")));
    QVERIFY(error.contains(QStringLiteral("Resource temporarily unavailable")));
    QVERIFY(!fixture.control->isAudioEngaged());
    // An empty function brings the normal launcher back. The second start on the same control then
    // succeeds, which shows that the failure left neither the word nor the control blocked.
    AudioDeviceWork::setThreadLauncher({});
    QVERIFY2(fixture.start(fixture.headphonePlan(), error), qPrintable(error));
    std::unique_ptr<PreparationJob> job = fixture.waitForPrepared();
    QVERIFY(job && job->ok);
}

void TestAudioDeviceControl::stopMovesTheWordToItsHoldsAndBack()
{
    ScriptedControl fixture;
    QString error;
    // With nothing running and nothing outstanding, a stop reports false and starts no retirement.
    QVERIFY(!fixture.control->stopAudioDevices());
    fixture.startRunning();
    // A parked object whose release waits for the test: the lease stays in its teardown meanwhile.
    QSemaphore release;
    // The deleter blocks until the semaphore is released, which holds the retirement thread inside
    // the teardown for as long as the checks need. It captures a local by reference, so the
    // release and the finished stop must come before this function ends.
    fixture.control->runningSession()->retainedObjects[1] =
        std::shared_ptr<void>(new int(0), [&release](void *object) {
            release.acquire();
            delete static_cast<int *>(object);
        });
    const std::uint32_t tokenBefore = ownership::tokenOf(fixture.claim.wordValue());
    QVERIFY(fixture.control->stopAudioDevices());
    // The lease is picked up by another thread, so the count has to be waited for. From then on it
    // stays at 1, because the deleter cannot return.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.control->audioDeviceWorkStatus(1).value(QStringLiteral("retiring")).toInt(), 1,
                              10000);
    const QJsonObject retiring = fixture.control->audioDeviceWorkStatus(1);
    // A lease keeps its reservation until its teardown is complete: still reserved, not yet
    // counted as destroyed.
    QCOMPARE(retiring.value(QStringLiteral("reserved")).toInt(), 1);
    QCOMPARE(retiring.value(QStringLiteral("destroyed")).toString(), QStringLiteral("0"));
    // Returns although the deleter is still blocked, so it checks on the retirement rather than
    // waiting for its end. The stop stays pending with its stamp held.
    fixture.control->awaitAudioRetirement();
    QVERIFY(fixture.control->currentStopStamp().isHeld());
    release.release();
    // Rotated token, stop and advance holds; the running session is halted and handed over.
    QCOMPARE(fixture.wordFlags(), std::uint8_t(0x14));
    QCOMPARE(ownership::tokenOf(fixture.claim.wordValue()), tokenBefore + 1);
    QVERIFY(!fixture.control->runningSession());
    QVERIFY(fixture.control->isAudioEngaged());
    // The stop is idempotent while it runs: a second one keeps the same stamp and word.
    const AudioOwnershipStamp stamp = fixture.control->currentStopStamp();
    const std::uint64_t word = fixture.claim.wordValue();
    QVERIFY(fixture.control->stopAudioDevices());
    QCOMPARE(fixture.control->currentStopStamp(), stamp);
    QCOMPARE(fixture.claim.wordValue(), word);
    QVERIFY(fixture.finishStop());
    // Finishing drops the advance hold from 0x14 and leaves 0x04, the stop hold alone. That is the
    // resting value from which the next start can claim the word.
    QCOMPARE(fixture.wordFlags(), std::uint8_t(0x04));
    QCOMPARE(fixture.claim.state(), claim::kStateIdle);
    QVERIFY(!fixture.control->isAudioEngaged());
    QCOMPARE(fixture.control->audioDeviceWorkStatus(1).value(QStringLiteral("destroyed")).toString(), QStringLiteral("1"));
    QVERIFY(fixture.errorText.isEmpty());
    // Nothing left to stop.
    QVERIFY(!fixture.control->stopAudioDevices());

    // A stop while a start is outstanding cancels it; its result retires with the stop.
    QVERIFY2(fixture.start(fixture.headphonePlan(), error), qPrintable(error));
    QVERIFY(fixture.control->stopAudioDevices());
    QVERIFY(fixture.control->outstandingStart().cancelFlag->load());
    QVERIFY(fixture.finishStop());
    QVERIFY(!fixture.control->isStartOutstanding());
    QVERIFY(fixture.control->deviceWork()->isIdle());
    QCOMPARE(fixture.wordFlags(), std::uint8_t(0x04));
}

void TestAudioDeviceControl::retirementOverFiveSecondsPoisons()
{
    ScriptedControl fixture;
    fixture.startRunning();
    // Somebody still holds the session: its retirement cannot finish.
    std::shared_ptr<AudioSessionLease> held = fixture.control->runningSession();
    QVERIFY(fixture.control->stopAudioDevices());
    // 50,000,000 times 100 ns is exactly 5 s on the fixture's clock. The limit has to be exceeded,
    // so at this point there is no error and the word is not saturated.
    fixture.clock.advance(std::chrono::nanoseconds(50000000LL * 100));
    fixture.control->awaitAudioRetirement();
    QVERIFY(fixture.errorText.isEmpty());
    QVERIFY(!ownership::isSaturated(fixture.claim.wordValue()));
    // The smallest step used here, 100 ns past the limit, is enough. The word then gets the
    // poisoned epoch and the latch bit, and the user is told to restart the program.
    fixture.clock.advance(std::chrono::nanoseconds(100));
    fixture.control->awaitAudioRetirement();
    QCOMPARE(fixture.errorText, QStringLiteral("音频设备资源回收超过 5 秒，已保持静音，请重新启动程序"));
    QCOMPARE(ownership::epochOf(fixture.claim.wordValue()), ownership::kPoisonedEpoch);
    QVERIFY(fixture.wordFlags() & ownership::kLatched);
    // Once the session lets go, the stop still finishes (the word stays poisoned).
    held.reset();
    QVERIFY(fixture.finishStop());
    // Finishing the stop does not restore the epoch, so the poisoning outlasts the end of the
    // retirement that caused it.
    QCOMPARE(ownership::epochOf(fixture.claim.wordValue()), ownership::kPoisonedEpoch);
}

void TestAudioDeviceControl::runtimeSeamStopsAndFinishesOnTheTick()
{
    ScriptedControl fixture;
    // The seam brings its own control and works on the fixture's claim, settings and clock. The
    // fixture's control is removed first so that just one control acts on the word, while
    // wordFlags() still reads the right one.
    fixture.control.reset();
    AudioDeviceWorkSeam seam({fixture.claim, *fixture.settings, fixture.mix, fixture.errorText, fixture.clock,
                              fixture.services},
                             fixture.preparation, fixture.context.sessionDocument);
    QString error;
    QVERIFY2(seam.control().beginAudioDeviceStart(fixture.headphonePlan(), QStringLiteral("shared"), fixture.context,
                                                  error),
             qPrintable(error));
    QVERIFY(seam.isAudioEngaged());
    // The Runtime's audio stop halts the start; the device ticks finish the stop once it retired. A
    // start that had already ended may retire within the stop itself, which forgets the request, so
    // its halt flag is held from before.
    const std::shared_ptr<std::atomic<bool>> halted = seam.control().outstandingStart().cancelFlag;
    QVERIFY(halted);
    seam.stopAudio();
    QVERIFY(halted->load());
    // Stands in for the Runtime's ticks: each round lets the seam look at the device work again,
    // then waits 5 ms. The 10 s deadline ends the loop if the stop never finishes, and the check
    // after it reports that.
    QDeadlineTimer deadline(10000);
    while (seam.isAudioEngaged() && !deadline.hasExpired()) {
        seam.onDeviceWorkChanged();
        QTest::qWait(5);
    }
    QVERIFY(!seam.isAudioEngaged());
    QCOMPARE(fixture.wordFlags(), std::uint8_t(0x04));
    QVERIFY(!seam.isRecoveryArmed());
    // A fact set on the control has to show through the seam, which answers the lifecycle question
    // from the same facts.
    seam.control().lifecycleFacts.pluginCapturePending = true;
    QVERIFY(seam.isLifecycleBusy(false));
}

// The channel count a start checks its claims against, from the inventory as discovery writes it.
void TestAudioDeviceControl::inventoryChannelCounts_data()
{
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<bool>("input");
    QTest::addColumn<int>("channels");
    const auto format = [](int channels) { return QJsonObject{{QStringLiteral("channels"), channels}}; };
    const QJsonObject id{{QStringLiteral("id"), QStringLiteral("dev")}};
    // With both formats present the device's own count of 8 is taken over the engine's 2. The
    // following rows remove one source at a time: the engine's format, then a bare count, then
    // nothing, which gives 0.
    QJsonObject both = id;
    both.insert(QStringLiteral("preferredFormat"), format(8));
    both.insert(QStringLiteral("engineFormat"), format(2));
    QTest::newRow("the device's own format") << both << false << 8;
    QJsonObject engineOnly = id;
    engineOnly.insert(QStringLiteral("engineFormat"), format(2));
    QTest::newRow("only the engine's format") << engineOnly << true << 2;
    QJsonObject bare = id;
    bare.insert(QStringLiteral("channels"), 6);
    QTest::newRow("a bare count") << bare << false << 6;
    QTest::newRow("no format") << id << false << 0;
}

void TestAudioDeviceControl::inventoryChannelCounts()
{
    QFETCH(QJsonObject, entry);
    QFETCH(bool, input);
    QFETCH(int, channels);
    // The entry is put in just one of the two lists. The services object is given the address of
    // the inventory, so the inventory is a named local that lives as long as it does.
    const QJsonObject inventory{{input ? QStringLiteral("inputs") : QStringLiteral("outputs"), QJsonArray{entry}}};
    InventoryStartServices services(&inventory);
    QCOMPARE(services.endpointChannelCount(QStringLiteral("dev"), input), channels);
    // The same id asked for in the other direction gives 0, and so does an unknown id. Zero
    // channels means "not available", so no left or right index can pass against it.
    QCOMPARE(services.endpointChannelCount(QStringLiteral("dev"), !input), 0);
    QCOMPARE(services.endpointChannelCount(QStringLiteral("other"), input), 0);
}

} // namespace test_audio_device_control

// The guiless main sets up a QCoreApplication, which the timed waits above need for their event
// loop. The class with Q_OBJECT is defined in this source file, so its moc output has to be
// included here.
QTEST_GUILESS_MAIN(test_audio_device_control::TestAudioDeviceControl)
#include "test_audio_device_control.moc"
