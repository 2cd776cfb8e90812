// The monitor mute entries over the simulated world, each held by a guardian of the scripted double:
// the endpoints' own mutes follow the user's setting, failures are kept and never retried, nothing
// moves without a client or an inventory, and an endpoint gets a new guardian only after its old one
// has been released.

#include "apps/engine/system_route/monitor_mute_takeover.h"
#include "apps/engine/system_route/monitor_mute_targets.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QJsonArray>
#include <QTest>

namespace test_monitor_mute_takeover {

using namespace zolv::engine;
using zolv::platform::host::SimAudioWorld;
using zolv::platform::host::SimEndpoint;
using zolv::platform::host::SimMuteChange;
using fixture::inventoryOutput;
using fixture::outputIdOf;

namespace {

const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");
const QString kHeadphones = QStringLiteral("{0.0.0.00000000}.{headphones}");
const QString kDataLocation = QStringLiteral("/data/zolv-test");
const QString kChangedFromOutside = QString::fromUtf8(MonitorMuteTakeover::kChangedFromOutside);

// The simulated machine with two playback endpoints, the guardian double on it, the takeover, and
// the inputs of the next reconciliation (a client connected, the inventory ready, nothing muted).
struct MuteBench {
    zolv::platform::host::VirtualServices services;
    SimAudioWorld world{services};
    fixture::ScriptedRouteGuardians guardians{world};
    QStringList lastErrors;
    std::vector<SimMuteChange> changes;
    std::unique_ptr<MonitorMuteTakeover> takeover;
    MonitorMuteInputs inputs;

    explicit MuteBench(const QString &dataLocation = kDataLocation)
    {
        for (const QString &id : {kSpeakers, kHeadphones}) {
            SimEndpoint endpoint;
            endpoint.id = id.toStdU16String();
            world.addEndpoint(endpoint);
        }
        world.addMuteObserver([this](const SimMuteChange &change) { changes.push_back(change); });
        takeover = std::make_unique<MonitorMuteTakeover>(MonitorMuteTakeover::Host{
            &guardians, dataLocation, [this](const QString &text) { lastErrors.append(text); }, {}});
        inputs.clientConnected = true;
        inputs.inventoryReady = true;
        inputs.outputs = QJsonArray{inventoryOutput(kSpeakers), inventoryOutput(kHeadphones)};
        inputs.monitorOutputId = outputIdOf(kSpeakers);
    }

    bool muted(const QString &id)
    {
        bool value = false;
        return zolv::platform::host::succeeded(world.endpointMute(id.toStdU16String(), value)) && value;
    }
    void sync() { takeover->sync(inputs); }
    // The mute as the user sets it, then reconciliations until the guardians have answered.
    void setOutputMuted(bool on)
    {
        inputs.outputMuted = on;
        sync();
        sync();
    }
    QJsonObject status() const { return takeover->status(inputs.outputMuted || inputs.previewMuted); }
};

} // namespace

class TestMonitorMuteTakeover : public QObject
{
    Q_OBJECT

private slots:
    // One guardian per endpoint, each in the journal folder of its endpoint, asking for a mute
    // only; the mute takes effect once the guardian answered, with the guardian's own context; the
    // unmute puts both back in one reconciliation.
    void muteAndUnmuteEveryEligibleEndpoint()
    {
        MuteBench bench;
        bench.inputs.outputMuted = true;
        bench.sync();
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, true, QString()));
        QVERIFY(!bench.muted(kSpeakers));
        const auto &requests = bench.guardians.record().requests;
        QCOMPARE(requests.size(), 2);
        QStringList directories;
        for (const SystemRouteLeaseRequest &request : requests) {
            QVERIFY(request.muteOutput);
            QVERIFY(!request.changeDefaults);
            QVERIFY(request.physicalMonitor.isEmpty() && request.liveRenders.isEmpty() && request.expectedDefault.isEmpty());
            QCOMPARE(request.directory, monitorMuteJournalDirectory(kDataLocation, request.ingress));
            directories.append(request.directory);
        }
        QCOMPARE(requests[0].ingress, kHeadphones); // in key order
        QCOMPARE(requests[1].ingress, kSpeakers);
        QVERIFY(directories[0] != directories[1]);

        bench.sync();
        QVERIFY(bench.muted(kSpeakers) && bench.muted(kHeadphones));
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, false, QString()));
        QVERIFY(bench.takeover->holdsHealthy(kSpeakers));
        for (const SimMuteChange &change : bench.changes)
            QCOMPARE(change.context, fixture::ScriptedRouteGuardians::muteContext());

        bench.inputs.outputMuted = false;
        bench.sync();
        QVERIFY(!bench.muted(kSpeakers) && !bench.muted(kHeadphones));
        QVERIFY(!bench.takeover->holds(kSpeakers) && !bench.takeover->holds(kHeadphones));
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(false, false, QString()));
        QCOMPARE(bench.guardians.record().runningGuardians, 0);
        QVERIFY(bench.lastErrors.isEmpty());
    }

    // An endpoint muted before stays muted after the release: its previous state comes back.
    void releaseRestoresThePreviousMute()
    {
        MuteBench bench;
        QCOMPARE(bench.world.setEndpointMute(kHeadphones.toStdU16String(), true, QUuid()), zolv::platform::host::S_OK);
        bench.setOutputMuted(true);
        bench.setOutputMuted(false);
        QVERIFY(bench.muted(kHeadphones));
        QVERIFY(!bench.muted(kSpeakers));
    }

    void previewMuteTakesOnlyTheMonitor()
    {
        MuteBench bench;
        bench.inputs.previewMuted = true;
        bench.sync();
        bench.sync();
        QVERIFY(bench.muted(kSpeakers));
        QVERIFY(!bench.muted(kHeadphones));
        QVERIFY(!bench.takeover->holds(kHeadphones));
    }

    void theHeldSpareIsLeftAlone()
    {
        MuteBench bench;
        bench.inputs.mutedSpareOutputId = outputIdOf(kHeadphones);
        bench.setOutputMuted(true);
        QVERIFY(bench.muted(kSpeakers));
        QVERIFY(!bench.takeover->holds(kHeadphones));
    }

    void nothingMovesWithout_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::newRow("a control client") << QStringLiteral("client");
        QTest::newRow("a ready inventory") << QStringLiteral("inventory");
        QTest::newRow("native devices (regression fixture)") << QStringLiteral("fixture");
    }

    // Neither a new mute nor the release of one that is held: existing mutes stay in force although
    // the setting was turned off meanwhile.
    void nothingMovesWithout()
    {
        QFETCH(QString, missing);
        MuteBench bench;
        bench.inputs.previewMuted = true;
        bench.sync();
        bench.sync();
        QVERIFY(bench.muted(kSpeakers));
        const auto block = [&](bool blocked) {
            bench.inputs.clientConnected = !(blocked && missing == QLatin1String("client"));
            bench.inputs.inventoryReady = !(blocked && missing == QLatin1String("inventory"));
            bench.inputs.fixtureInstalled = blocked && missing == QLatin1String("fixture");
        };
        block(true);
        bench.inputs.previewMuted = false;
        bench.inputs.outputMuted = true;
        bench.sync();
        bench.sync();
        QVERIFY(bench.muted(kSpeakers));
        QVERIFY(!bench.muted(kHeadphones));
        QCOMPARE(bench.guardians.record().clientsMade, 1);

        bench.inputs.outputMuted = false;
        bench.sync();
        QVERIFY(bench.muted(kSpeakers));
        block(false);
        bench.sync();
        QVERIFY(!bench.muted(kSpeakers));
    }

    void failuresAreKeptAndNeverRetried_data()
    {
        QTest::addColumn<QString>("dataLocation");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("unmutedFromOutside");
        QTest::addColumn<QString>("error");
        QTest::newRow("journal folder not absolute") << QStringLiteral("relative/data") << QString() << QString() << false
                                                     << QStringLiteral("Route journal directory must be absolute");
        QTest::newRow("acquisition refused") << kDataLocation << QStringLiteral("Cannot start the guardian") << QString()
                                             << false << QStringLiteral("Cannot start the guardian");
        QTest::newRow("the guardian answers an error")
            << kDataLocation << QString() << QStringLiteral("Pending independent route journal requires recovery") << false
            << QStringLiteral("Pending independent route journal requires recovery");
        QTest::newRow("unmuted from outside after admission")
            << kDataLocation << QString() << QString() << true << kChangedFromOutside;
    }

    // The failed entry keeps its endpoint, shows its error, asks for no new guardian on later
    // reconciliations, and leaves only when the mute is turned off.
    void failuresAreKeptAndNeverRetried()
    {
        QFETCH(QString, dataLocation);
        QFETCH(QString, refusal);
        QFETCH(QString, failure);
        QFETCH(bool, unmutedFromOutside);
        QFETCH(QString, error);
        MuteBench bench(dataLocation);
        bench.inputs.previewMuted = true;
        bench.guardians.script(kSpeakers, {refusal, failure, 0, 0, QString()});
        bench.sync();
        bench.sync();
        if (unmutedFromOutside)
            bench.world.setEndpointVolume(kSpeakers.toStdU16String(), 1.0f, false);
        for (int round = 0; round < 3; ++round)
            bench.sync();
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, false, error));
        QVERIFY(bench.takeover->holds(kSpeakers));
        QVERIFY(!bench.takeover->holdsHealthy(kSpeakers));
        QVERIFY(!bench.muted(kSpeakers));
        QCOMPARE(bench.guardians.record().clientsMade, 1);

        bench.inputs.previewMuted = false;
        bench.sync();
        QVERIFY(!bench.takeover->holds(kSpeakers));
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(false, false, QString()));
    }

    // With several failed entries the one latest in key order is shown; a failure stops no other
    // entry.
    void theLatestFailureInKeyOrderIsShown()
    {
        MuteBench bench;
        bench.guardians.script(kSpeakers, {QString(), QStringLiteral("speakers failed"), 0, 0, QString()});
        bench.guardians.script(kHeadphones, {QString(), QStringLiteral("headphones failed"), 0, 0, QString()});
        bench.setOutputMuted(true);
        // "{0.0.0.00000000}.{speakers}" sorts after "{0.0.0.00000000}.{headphones}".
        QCOMPARE(bench.status().value("error").toString(), QStringLiteral("speakers failed"));

        MuteBench partly;
        partly.guardians.script(kHeadphones, {QString(), QStringLiteral("headphones failed"), 0, 0, QString()});
        partly.setOutputMuted(true);
        QCOMPARE(partly.status().value("error").toString(), QStringLiteral("headphones failed"));
        QVERIFY(partly.muted(kSpeakers));
    }

    // Turned off and on again while the guardian is still completing its release: the endpoint gets
    // a new guardian only in the reconciliation that removes the old one, so at no time do two
    // guardians hold it.
    void aNewGuardianOnlyAfterTheOldReleaseCompleted()
    {
        MuteBench bench;
        bench.inputs.previewMuted = true;
        bench.guardians.script(kSpeakers, {QString(), QString(), 0, 2, QString()});
        bench.sync();
        bench.sync();
        bench.inputs.previewMuted = false;
        bench.sync();
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(false, true, QString()));
        bench.inputs.previewMuted = true;
        bench.sync();
        QCOMPARE(bench.guardians.record().clientsMade, 1);
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, true, QString()));
        QVERIFY(bench.guardians.record().runningGuardians <= 1);
        bench.sync(); // the release completes: removed and made again at once
        QCOMPARE(bench.guardians.record().releasesCompleted, 1);
        QCOMPARE(bench.guardians.record().clientsMade, 2);
        QVERIFY(bench.guardians.record().runningGuardians <= 1);
        bench.sync();
        QVERIFY(bench.muted(kSpeakers));
        QVERIFY(bench.takeover->holdsHealthy(kSpeakers));
    }

    // A release whose journal recovery failed becomes the engine's last error; the entry goes.
    void aFailedRestoreBecomesTheLastError()
    {
        MuteBench bench;
        bench.guardians.script(kSpeakers, {QString(), QString(), 0, 0, QStringLiteral("rollback failed")});
        bench.setOutputMuted(true);
        bench.setOutputMuted(false);
        QCOMPARE(bench.lastErrors, QStringList{QString::fromUtf8(MonitorMuteTakeover::kRestoreIncomplete)
                                               + QStringLiteral("rollback failed")});
        QVERIFY(!bench.takeover->holds(kSpeakers));
    }

    // The acquisition is pending until the guardian answers; "pending" shows it.
    void pendingWhileTheGuardianHasNotAnswered()
    {
        MuteBench bench;
        bench.inputs.previewMuted = true;
        bench.guardians.script(kSpeakers, {QString(), QString(), 2, 0, QString()});
        for (int round = 0; round < 3; ++round) {
            bench.sync();
            QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, true, QString()));
            QVERIFY(!bench.muted(kSpeakers));
        }
        bench.sync();
        QCOMPARE(bench.status(), fixture::monitorMuteStatus(true, false, QString()));
        QVERIFY(bench.muted(kSpeakers));
    }

    // A guardian that dies is put back by the journal recovery of its release; clearing the
    // takeover (the Runtime's destruction) releases every endpoint.
    void deadGuardiansAndClearingPutTheMutesBack()
    {
        MuteBench bench;
        bench.setOutputMuted(true);
        bench.guardians.kill(kHeadphones);
        bench.sync();
        QCOMPARE(bench.status().value("error").toString(), kChangedFromOutside);
        QVERIFY(bench.muted(kHeadphones));
        bench.takeover->clear();
        QVERIFY(!bench.muted(kHeadphones));
        QVERIFY(!bench.muted(kSpeakers));
        QCOMPARE(bench.guardians.record().runningGuardians, 0);
    }

    // The monitor output selection that waited for a held mute is tried once more on each
    // reconciliation until it succeeds.
    void aWaitingMonitorSelectionIsRetried()
    {
        MuteBench bench;
        int attempts = 0;
        MonitorMuteTakeover takeover({&bench.guardians, kDataLocation, {}, [&] { return ++attempts == 2; }});
        takeover.sync(bench.inputs);
        QCOMPARE(attempts, 0);
        takeover.setSelectionPending(true);
        takeover.sync(bench.inputs);
        QVERIFY(takeover.selectionPending());
        takeover.sync(bench.inputs);
        QVERIFY(!takeover.selectionPending());
        takeover.sync(bench.inputs);
        QCOMPARE(attempts, 2);
    }
};

} // namespace test_monitor_mute_takeover

QTEST_GUILESS_MAIN(test_monitor_mute_takeover::TestMonitorMuteTakeover)
#include "test_monitor_mute_takeover.moc"
