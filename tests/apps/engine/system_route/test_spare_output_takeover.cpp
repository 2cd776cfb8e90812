// The spare-output takeover over the simulated world, its lease held by the scripted guardian double:
// which spare is asked for and with what, the spare's own mute following the lease and coming back at
// its release, the retry of a spare that is still playing, the release of a spare whose system capture
// never comes up, and the release when the spare goes away or the guardian cannot restore.

#include "apps/engine/system_route/spare_output_takeover.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QJsonArray>
#include <QTest>

namespace test_spare_output_takeover {

using namespace zolv::engine;
using zolv::platform::host::SimAudioWorld;
using zolv::platform::host::SimEndpoint;
using fixture::inventoryOutput;
using fixture::outputIdOf;

namespace {

const QString kHeadphones = QStringLiteral("{0.0.0.00000000}.{headphones}"); // the physical monitor
const QString kDesk = QStringLiteral("{0.0.0.00000000}.{desk}");             // spare, sorts first by id
const QString kHdmi = QStringLiteral("{0.0.0.00000000}.{hdmi}");             // spare
const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");     // the system default
const QString kCableA = QStringLiteral("{0.0.0.00000000}.{cable-a}");        // live virtual endpoints
const QString kCableB = QStringLiteral("{0.0.0.00000000}.{cable-b}");
const QString kCableC = QStringLiteral("{0.0.0.00000000}.{cable-c}");
const QString kJournal = QStringLiteral("/data/zolv-test/windows-local-takeover-v1");
const QString kBusy = QString::fromLatin1(SpareOutputTakeover::kBusySpare);
const QString kNoSpare = QStringLiteral("No distinct idle physical spare with hardware mute is available");
constexpr std::int64_t kStart = 1'000'000;

QJsonObject physical(const QString &nativeId, bool isDefault = false)
{
    return inventoryOutput(nativeId, isDefault ? QStringLiteral(R"({"supportsEngineFormat":true,"isDefault":true})")
                                               : QStringLiteral(R"({"supportsEngineFormat":true})"));
}

// A virtual cable's playback side, whose recording side is "<id>-rec".
QJsonObject cable(const QString &nativeId)
{
    QJsonObject record = inventoryOutput(nativeId, QStringLiteral(R"({"virtual":true,"supportsEngineFormat":true})"));
    record.insert(QStringLiteral("recordingEndpointNativeId"), nativeId + QStringLiteral("-rec"));
    return record;
}

QJsonObject binding(const QString &id, const QString &mixId, const QString &endpointNativeId)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("mixId"), mixId},
                       {QStringLiteral("endpointId"), outputIdOf(endpointNativeId)}};
}

// The simulated machine with its playback endpoints, the guardian double, the local takeover's
// guardian client, the takeover, and the inputs of a ready step: audio runs, a client is connected,
// the headphones are the monitor, the live mix plays on cable A, nothing is muted.
struct SpareBench {
    zolv::platform::host::VirtualServices services;
    SimAudioWorld world{services};
    fixture::ScriptedRouteGuardians guardians{world};
    std::unique_ptr<RouteGuardianClient> guardian = guardians.createClient(kJournal);
    SpareRouteFlags flags;
    std::int64_t now = kStart;
    int monitorSelections = 0;
    int detaches = 0;
    QStringList faults;
    QStringList rollbacks;
    QStringList routeMatches;
    QStringList monitorMuted; // native ids the monitor mute holds
    SpareOutputInputs inputs;
    std::unique_ptr<SpareOutputTakeover> takeover;

    SpareBench()
    {
        for (const QString &id : {kHeadphones, kDesk, kHdmi, kSpeakers, kCableA, kCableB, kCableC}) {
            SimEndpoint endpoint;
            endpoint.id = id.toStdU16String();
            world.addEndpoint(endpoint);
        }
        SpareOutputTakeover::Host host;
        host.guardian = guardian.get();
        host.flags = &flags;
        host.nowMs = [this] { return now; };
        host.selectMonitorOutput = [this](QString &) {
            ++monitorSelections;
            return true;
        };
        host.detachExternalCaptures = [this](QString &) {
            ++detaches;
            return true;
        };
        host.latchAudioFault = [this](const QString &text) { faults.append(text); };
        host.guardedOutputId = [this] {
            return takeover->spareGuarded()
                ? QString::fromUtf8(QByteArray::fromBase64(takeover->mutedSpareOutputId().toLatin1()))
                : QString();
        };
        host.noteRouteMatch = [this](const QString &guarded) { routeMatches.append(guarded); };
        host.rollbackRequired = [this](const QString &text) { rollbacks.append(text); };
        host.monitorMuteHolds = [this](const QString &nativeId) { return monitorMuted.contains(nativeId); };
        takeover = std::make_unique<SpareOutputTakeover>(std::move(host));

        inputs.audioReady = true;
        inputs.clientConnected = true;
        inputs.inventoryReady = true;
        setOutputs({physical(kHeadphones), physical(kDesk), physical(kHdmi), physical(kSpeakers, true), cable(kCableA),
                    cable(kCableB), cable(kCableC)});
        inputs.monitorOutputId = outputIdOf(kHeadphones);
        inputs.appliedOutputBindings = {binding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"), kHeadphones),
                                        binding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), kCableA)};
        inputs.mixOutputEndpointIds = {outputIdOf(kHeadphones), outputIdOf(kCableA)};
        inputs.sessionHasSystemSource = true;
    }

    void setOutputs(const QJsonArray &outputs) { inputs.inventory = QJsonObject{{QStringLiteral("outputs"), outputs}}; }
    bool muted(const QString &id)
    {
        bool value = false;
        return zolv::platform::host::succeeded(world.endpointMute(id.toStdU16String(), value)) && value;
    }
    bool step() { return takeover->step(inputs); }
    const QList<SystemRouteLeaseRequest> &requests() const { return guardians.record().requests; }
    // Steps until the spare is held by an admitted lease.
    void holdSpare()
    {
        QVERIFY(!step()); // requested
        QVERIFY(step());  // admitted and held
        QVERIFY(flags.held);
    }
};

} // namespace

class TestSpareOutputTakeover : public QObject
{
    Q_OBJECT

private slots:
    // The first candidate in id order is asked for with the monitor and the live endpoints named; the
    // spare is muted once the guardian admitted the lease, the captures follow it, and the release
    // after an audio stop puts its mute back without moving the default (the guardian did that).
    void spareIsMutedWhileHeldAndRestoredAtRelease()
    {
        SpareBench bench;
        QVERIFY(!bench.step());
        QCOMPARE(bench.requests().size(), 1);
        const SystemRouteLeaseRequest &request = bench.requests().first();
        QCOMPARE(request.ingress, kDesk);
        QCOMPARE(request.directory, kJournal);
        QVERIFY(request.changeDefaults);
        QVERIFY(!request.muteOutput);
        QCOMPARE(request.physicalMonitor, kHeadphones);
        QCOMPARE(request.liveRenders, QStringList{kCableA});
        QCOMPARE(request.expectedDefault, QString());
        QCOMPARE(bench.takeover->mutedSpareOutputId(), outputIdOf(kDesk));
        QVERIFY(!bench.muted(kDesk));
        QVERIFY(!bench.takeover->spareGuarded());

        QVERIFY(bench.step());
        QVERIFY(bench.muted(kDesk));
        QVERIFY(bench.takeover->spareGuarded());
        QVERIFY(bench.takeover->ownsDefaultPlayback());
        QCOMPARE(bench.detaches, 1);
        QCOMPARE(bench.routeMatches, QStringList{kDesk});
        QCOMPARE(bench.takeover->captureDeadlineMs(), kStart + SpareOutputTakeover::kCaptureDeadlineMs);

        QVERIFY(bench.step()); // kept: no second request, no second detach
        QCOMPARE(bench.requests().size(), 1);
        QCOMPARE(bench.detaches, 1);

        bench.takeover->releaseAfterStop();
        QVERIFY(!bench.muted(kDesk));
        QCOMPARE(bench.takeover->mutedSpareOutputId(), QString());
        QVERIFY(!bench.flags.held);
        QVERIFY(!bench.takeover->ownsDefaultPlayback());
        QCOMPARE(bench.monitorSelections, 0);
        QCOMPARE(bench.guardians.record().runningGuardians, 0);
    }

    // Which spare is asked for, if any, and which live endpoints the request names.
    void requestedSpare_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("ingress"); // empty: nothing is requested
        QTest::addColumn<QStringList>("liveRenders");
        QTest::newRow("first in id order") << "" << kDesk << QStringList{kCableA};
        QTest::newRow("only the monitor and the default") << "only-monitor-and-default" << "" << QStringList();
        QTest::newRow("a usable output bound to a mix") << "spare-bound" << "" << QStringList();
        QTest::newRow("no system source") << "no-system-source" << "" << QStringList();
        QTest::newRow("monitor not usable") << "monitor-unplugged" << "" << QStringList();
        QTest::newRow("monitor-muted endpoint skipped") << "desk-monitor-muted" << kHdmi << QStringList{kCableA};
        QTest::newRow("two live endpoints") << "two-live" << kDesk << QStringList{kCableA, kCableB};
        QTest::newRow("three live endpoints count as none") << "three-live" << kDesk << QStringList();
        QTest::newRow("user mute") << "output-muted" << "" << QStringList();
        QTest::newRow("ownership busy") << "ownership-busy" << "" << QStringList();
        QTest::newRow("virtual-cable takeover runs") << "system-route" << "" << QStringList();
        QTest::newRow("regression fixture") << "fixture" << "" << QStringList();
    }
    void requestedSpare()
    {
        QFETCH(QString, setup);
        QFETCH(QString, ingress);
        QFETCH(QStringList, liveRenders);
        SpareBench bench;
        SpareOutputInputs &in = bench.inputs;
        if (setup == QLatin1String("only-monitor-and-default"))
            bench.setOutputs({physical(kHeadphones), physical(kSpeakers, true), cable(kCableA)});
        else if (setup == QLatin1String("spare-bound"))
            in.mixOutputEndpointIds.append(outputIdOf(kHdmi));
        else if (setup == QLatin1String("no-system-source"))
            in.sessionHasSystemSource = false;
        else if (setup == QLatin1String("monitor-unplugged"))
            bench.setOutputs({fixture::withChanges(physical(kHeadphones), QStringLiteral(R"({"jackKnown":true,"jackConnected":false})")),
                              physical(kDesk), physical(kHdmi), physical(kSpeakers, true), cable(kCableA)});
        else if (setup == QLatin1String("desk-monitor-muted"))
            bench.monitorMuted.append(kDesk);
        else if (setup == QLatin1String("output-muted"))
            in.outputMuted = true;
        else if (setup == QLatin1String("ownership-busy"))
            in.ownershipBusy = true;
        else if (setup == QLatin1String("system-route"))
            in.systemRouteBusy = true;
        else if (setup == QLatin1String("fixture"))
            in.fixtureInstalled = true;
        if (setup == QLatin1String("two-live") || setup == QLatin1String("three-live"))
            in.appliedOutputBindings.append(binding(QStringLiteral("binding-live-2"), QStringLiteral("mix-live"), kCableB));
        if (setup == QLatin1String("three-live"))
            in.appliedOutputBindings.append(binding(QStringLiteral("binding-live-3"), QStringLiteral("mix-live"), kCableC));

        QCOMPARE(bench.step(), ingress.isEmpty());
        if (ingress.isEmpty()) {
            QVERIFY(bench.requests().isEmpty());
            QCOMPARE(bench.takeover->mutedSpareOutputId(), QString());
            return;
        }
        QCOMPARE(bench.requests().size(), 1);
        QCOMPARE(bench.requests().first().ingress, ingress);
        QCOMPARE(bench.requests().first().liveRenders, liveRenders);
    }

    // A spare the guardian finds still playing is asked for again no sooner than 1000 ms later, the
    // retry expecting the monitor as the default; any other refusal is not retried.
    void busySpareIsRetriedAfterOneSecond_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("retried");
        QTest::newRow("still playing") << kBusy << true;
        QTest::newRow("no idle spare") << kNoSpare << false;
    }
    void busySpareIsRetriedAfterOneSecond()
    {
        QFETCH(QString, failure);
        QFETCH(bool, retried);
        SpareBench bench;
        bench.setOutputs({physical(kHeadphones), physical(kDesk), physical(kSpeakers, true), cable(kCableA)});
        bench.guardians.script(kDesk, {QString(), failure});
        QVERIFY(!bench.step()); // requested
        QVERIFY(!bench.step()); // refused by the guardian: released
        QCOMPARE(bench.takeover->lastAcquisitionError(), failure);
        QVERIFY(bench.takeover->releasing());
        QVERIFY(bench.step()); // release complete; the spare waits
        QCOMPARE(bench.requests().size(), 1);
        QVERIFY(!bench.muted(kDesk));

        bench.guardians.script(kDesk, {});
        bench.now += SpareOutputTakeover::kBusySpareRetryMs - 1;
        QVERIFY(bench.step());
        QCOMPARE(bench.requests().size(), 1);
        bench.now += 1;
        QCOMPARE(bench.step(), !retried);
        QCOMPARE(bench.requests().size(), retried ? 2 : 1);
        if (retried) {
            QCOMPARE(bench.requests().last().expectedDefault, kHeadphones);
            QVERIFY(bench.step());
            QVERIFY(bench.muted(kDesk));
            QVERIFY(bench.takeover->spareGuarded());
            return;
        }
        bench.now += 10 * SpareOutputTakeover::kBusySpareRetryMs;
        QVERIFY(bench.step());
        QCOMPARE(bench.requests().size(), 1);
    }

    // A held spare whose system capture has not come up 10 s after it was taken is given up; a
    // capturing system source disarms the deadline, the user's emergency mute defers it.
    void spareWithoutCaptureIsReleasedAfterTenSeconds_data()
    {
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<bool>("emergency");
        QTest::addColumn<bool>("released");
        QTest::addColumn<qint64>("deadlineAfter"); // relative to the deadline; -1: unarmed
        QTest::newRow("no capture") << false << false << true << qint64(-1);
        QTest::newRow("capturing") << true << false << false << qint64(-1);
        QTest::newRow("emergency mute") << false << true << false << qint64(SpareOutputTakeover::kCaptureDeadlineMs);
    }
    void spareWithoutCaptureIsReleasedAfterTenSeconds()
    {
        QFETCH(bool, capturing);
        QFETCH(bool, emergency);
        QFETCH(bool, released);
        QFETCH(qint64, deadlineAfter);
        SpareBench bench;
        bench.holdSpare();
        const std::int64_t deadline = bench.takeover->captureDeadlineMs();
        QCOMPARE(deadline, kStart + SpareOutputTakeover::kCaptureDeadlineMs);
        bench.inputs.systemSourceCapturing = capturing;
        bench.inputs.emergencyMuted = emergency;
        bench.now = deadline - 1;
        QVERIFY(bench.step());
        QVERIFY(bench.flags.held);
        bench.now = deadline;
        QCOMPARE(bench.step(), !released);
        QCOMPARE(bench.flags.held, !released);
        if (released) {
            QVERIFY(!bench.step()); // the release completes and the next spare is asked for
            QVERIFY(!bench.muted(kDesk));
            QCOMPARE(bench.detaches, 2); // taken, then given up
            QCOMPARE(bench.requests().size(), 2);
            QCOMPARE(bench.requests().last().ingress, kHdmi);
            return;
        }
        QVERIFY(bench.muted(kDesk));
        QCOMPARE(bench.takeover->captureDeadlineMs(), deadlineAfter < 0 ? 0 : deadline + deadlineAfter);
    }

    // The spare leaves the inventory: the lease is released, the spare's mute comes back, and the
    // default goes back to the physical monitor.
    void goneSpareIsReleasedAndTheMonitorSelected()
    {
        SpareBench bench;
        bench.holdSpare();
        bench.setOutputs({physical(kHeadphones), physical(kHdmi), physical(kSpeakers, true), cable(kCableA)});
        QVERIFY(!bench.step()); // not a candidate any more: release requested
        QVERIFY(!bench.flags.held);
        QVERIFY(bench.takeover->releasing());
        QCOMPARE(bench.monitorSelections, 0);
        QVERIFY(bench.step()); // complete; the monitor becomes the default again, nothing else tried
        QVERIFY(!bench.muted(kDesk));
        QCOMPARE(bench.monitorSelections, 1);
        QCOMPARE(bench.requests().size(), 1);
        QVERIFY(bench.faults.isEmpty());
    }

    // A held spare is given up, its mute coming back, when it stops being a candidate, the live
    // endpoints change, a routing change gives it up, or its guardian dies.
    void heldSpareIsReleased_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("spare bound to a mix") << "bound";
        QTest::newRow("live endpoints changed") << "live";
        QTest::newRow("route change") << "route-change";
        QTest::newRow("guardian died") << "killed";
    }
    void heldSpareIsReleased()
    {
        QFETCH(QString, reason);
        SpareBench bench;
        bench.holdSpare();
        QVERIFY(bench.muted(kDesk));
        if (reason == QLatin1String("bound"))
            bench.inputs.mixOutputEndpointIds.append(outputIdOf(kDesk));
        else if (reason == QLatin1String("live"))
            bench.inputs.appliedOutputBindings.append(binding(QStringLiteral("binding-live-2"), QStringLiteral("mix-live"), kCableB));
        else if (reason == QLatin1String("route-change"))
            bench.flags.releasedForRouteChange = true;
        else
            bench.guardians.kill(kDesk);
        ++bench.inputs.bindingRevision; // what the Runtime does with every change of the bindings
        QVERIFY(!bench.step());
        QVERIFY(!bench.flags.held);
        QCOMPARE(bench.detaches, 2);
        bench.step();
        QVERIFY(!bench.muted(kDesk));
        QVERIFY(!bench.flags.releasedForRouteChange);
        QVERIFY(bench.faults.isEmpty());
    }

    // A virtual-cable takeover that starts while a spare lease is acquiring or held: the lease is given
    // up (so the spare is no longer kept out of the monitor mute), its mute comes back, the default is
    // left to the takeover's guardian, and no spare is asked for while the takeover runs.
    void spareGivesWayToTheSystemRoute_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("acquiring") << false;
        QTest::newRow("held") << true;
    }
    void spareGivesWayToTheSystemRoute()
    {
        QFETCH(bool, held);
        SpareBench bench;
        if (held)
            bench.holdSpare();
        else
            QVERIFY(!bench.step());
        QCOMPARE(bench.takeover->mutedSpareOutputId(), outputIdOf(kDesk));
        bench.inputs.systemRouteBusy = true;
        QVERIFY(!bench.step()); // release requested: the route's poll waits
        QVERIFY(!bench.flags.held);
        QVERIFY(bench.takeover->releasing());
        QCOMPARE(bench.detaches, held ? 2 : 0);
        QVERIFY(bench.step()); // released
        QCOMPARE(bench.takeover->mutedSpareOutputId(), QString());
        QVERIFY(!bench.takeover->releasing());
        QVERIFY(!bench.muted(kDesk));
        QCOMPARE(bench.guardians.record().runningGuardians, 0);
        for (int tick = 0; tick < 3; ++tick)
            QVERIFY(bench.step());
        QCOMPARE(bench.requests().size(), 1);
        QCOMPARE(bench.monitorSelections, 0);
        QVERIFY(bench.faults.isEmpty());
    }

    // A routing change that finds the user muting the outputs keeps the spare muted until they unmute.
    void routeChangeWaitsWhileTheUserMutes()
    {
        SpareBench bench;
        bench.holdSpare();
        bench.flags.releasedForRouteChange = true;
        bench.inputs.previewMuted = true;
        QVERIFY(!bench.step());
        QVERIFY(!bench.step());
        QVERIFY(bench.muted(kDesk));
        QVERIFY(!bench.takeover->releasing());
        bench.inputs.previewMuted = false;
        QVERIFY(!bench.step());
        QVERIFY(bench.takeover->releasing());
    }

    // A moved monitor is handed to the live guardian; the spare stays held.
    void movedMonitorIsPassedToTheGuardian()
    {
        SpareBench bench;
        bench.holdSpare();
        bench.inputs.appliedOutputBindings[0] =
            binding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"), kHdmi);
        bench.inputs.mixOutputEndpointIds = {outputIdOf(kHdmi), outputIdOf(kCableA)};
        QVERIFY(bench.step());
        QVERIFY(bench.flags.held);
        QVERIFY(bench.muted(kDesk));
        QCOMPARE(bench.guardian->status().value(QStringLiteral("facts")).toObject().value(QStringLiteral("physicalMonitor")),
                 QJsonValue(kHdmi));
        QCOMPARE(bench.requests().size(), 1);
    }

    // After a lost lease the takeover follows what the system does with the default: left on the lost
    // spare (or moved to a device the user chose), no spare is tried again; moved onto the monitor,
    // the search starts again expecting the monitor as the default.
    void lostLeaseFollowsTheDefault()
    {
        SpareBench bench;
        bench.holdSpare();
        // The spare is the system's default while the lease holds it.
        bench.setOutputs({physical(kHeadphones), physical(kDesk, true), physical(kHdmi), physical(kSpeakers), cable(kCableA)});
        QVERIFY(bench.step());
        bench.guardians.kill(kDesk);
        QVERIFY(!bench.step()); // lost: released with requeueing
        for (int tick = 0; tick < 3; ++tick)
            QVERIFY(bench.step());
        QCOMPARE(bench.requests().size(), 1);
        QVERIFY(!bench.muted(kDesk));

        bench.setOutputs({physical(kHeadphones, true), physical(kDesk), physical(kHdmi), physical(kSpeakers), cable(kCableA)});
        QVERIFY(!bench.step());
        QCOMPARE(bench.requests().size(), 2);
        QCOMPARE(bench.requests().last().ingress, kDesk);
        QCOMPARE(bench.requests().last().expectedDefault, kHeadphones);
    }

    // A guardian that cannot put everything back leaves the route needing a rollback and latches a fault.
    void failedRestoreNeedsRollback()
    {
        SpareBench bench;
        bench.guardians.script(kDesk, {QString(), QString(), 0, 0, QStringLiteral("journal kept")});
        bench.holdSpare();
        bench.guardians.kill(kDesk);
        QVERIFY(!bench.step()); // the guardian is gone: released
        QVERIFY(!bench.step()); // the release's journal recovery fails
        QCOMPARE(bench.takeover->localTakeoverError(), QStringLiteral("journal kept"));
        QCOMPARE(bench.rollbacks, QStringList{QStringLiteral("journal kept")});
        QCOMPARE(bench.faults, QStringList{QStringLiteral("journal kept")});
    }

    // After a route stop no spare is taken until audio has been stopped once more.
    void routeStopSuppressesUntilTheNextAudioStop()
    {
        SpareBench bench;
        bench.inputs.suppressed = true;
        QVERIFY(bench.step());
        QVERIFY(bench.requests().isEmpty());
        bench.inputs.suppressed = false;
        QVERIFY(!bench.step());
        QCOMPARE(bench.requests().size(), 1);
    }

    // With no spare involved the release after a stop puts the default back on the monitor, once per
    // audio run in which the takeover got past its preconditions; a stop with nothing engaged (an
    // engine that never played) leaves the default alone.
    void releaseAfterStopWithoutSpareSelectsTheMonitor()
    {
        SpareBench bench;
        bench.takeover->releaseAfterStop();
        QCOMPARE(bench.monitorSelections, 0);
        bench.inputs.outputMuted = true; // engaged, but nothing is tried
        QVERIFY(bench.step());
        bench.takeover->releaseAfterStop();
        QCOMPARE(bench.monitorSelections, 1);
        bench.takeover->releaseAfterStop();
        QCOMPARE(bench.monitorSelections, 1);
        QCOMPARE(bench.guardians.record().runningGuardians, 0);
    }
};

} // namespace test_spare_output_takeover

QTEST_GUILESS_MAIN(test_spare_output_takeover::TestSpareOutputTakeover)
#include "test_spare_output_takeover.moc"
