// The route transaction, the rollback and the physical spare upkeep over an in-memory endpoint
// system whose log holds every set and every journal record in order: one row per edge case, and
// the order proofs (no default set before its intent is recorded, no mute set before muteOwned is,
// no rollback set before its pendingDefault is, every record readable).

#include "platform/route_guardian/decisions/physical_spare_upkeep.h"
#include "platform/route_guardian/decisions/route_rollback.h"
#include "platform/route_guardian/decisions/route_transaction.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "recorded_endpoints.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace test_route_decisions {

namespace {

using namespace zolv::platform::route_guardian;
using zolv::testing::RecordedCall;
using zolv::testing::RecordedEndpoints;
using zolv::testing::RecordedSink;
using zolv::testing::SimulatedEndpoint;

// systemFor does not insert this id into the endpoint map, so it counts as available and virtual.
// The spare's id is inserted with a hardware identity whenever the lease is a physical spare.
const QByteArray kIngress = "ingress";
const QByteArray kSpare = "spare";

// The third before value is left empty, which makes systemFor put "comms" on that role. Rollback
// rows that compare the defaults of such a lease expect to find "comms" there again.
RouteOwnershipFacts defaultsLease()
{
    RouteOwnershipFacts facts;
    facts.ingress = kIngress;
    facts.manageDefaults = true;
    facts.before = {"monitor", "live", {}};
    return facts;
}

// The monitor is also the before value of roles 0 and 1, so removing "speakers" takes away both
// destinations at once. The communications role has its own endpoint, which makes an unwanted move
// of that role visible.
RouteOwnershipFacts spareLease()
{
    RouteOwnershipFacts facts;
    facts.ingress = kSpare;
    facts.manageDefaults = true;
    facts.physicalSpare = true;
    facts.monitor = "speakers";
    facts.before = {"speakers", "speakers", "headset"};
    return facts;
}

// The endpoint system as the lease found it: the defaults equal the facts' before values.
RecordedEndpoints systemFor(const RouteOwnershipFacts &facts)
{
    RecordedEndpoints system(facts.ingress);
    // An empty before value on role 0 or 1 stands for a role that was already on the ingress. For
    // example, an all-empty before with the plain ingress gives the defaults ingress, ingress,
    // comms.
    for (std::size_t role = 0; role < 3; ++role)
        system.defaults[role] = facts.before[role].isEmpty() ? (role < 2 ? facts.ingress : QByteArray("comms")) : facts.before[role];
    system.muted = facts.originalMute;
    if (facts.physicalSpare) {
        // Each endpoint gets a different hardware identity, since an unlisted id would count as
        // virtual and could not serve as a physical destination.
        system.endpoints.insert("speakers", SimulatedEndpoint{true, "usb-speakers", QStringLiteral("USB\\VID_1")});
        system.endpoints.insert(kSpare, SimulatedEndpoint{true, "pci-card", QStringLiteral("PCI\\VEN_2")});
        system.endpoints.insert("headset", SimulatedEndpoint{true, "bt-headset", QStringLiteral("BTHENUM\\3")});
    }
    return system;
}

// What a passed transaction leaves for the spare lease.
RouteOwnershipFacts appliedSpare(RecordedEndpoints &system)
{
    RouteOwnershipFacts facts = spareLease();
    RecordedSink sink(system);
    RouteApplyStage stage;
    // The call stays outside the assertion so that it still runs in a build where Q_ASSERT expands
    // to nothing.
    const bool applied = applyRouteTransaction(facts, system, sink, stage, [] { return true; });
    Q_ASSERT(applied);
    // Callers judge just what happens after the acquisition. They also create their own sink,
    // whose persist counter starts again at zero.
    system.log.clear();
    return facts;
}

int countCalls(const RecordedEndpoints &system, const QString &kind)
{
    return int(std::count_if(system.log.begin(), system.log.end(), [&](const RecordedCall &call) { return call.kind == kind; }));
}

// The order proofs over one log.
void verifyRecordedBeforeChanged(const RecordedEndpoints &system, bool rollback)
{
    // Each set is judged against the latest record before it. An earlier record with the right
    // fields does not help once a newer one has replaced it, because a recovery would read the
    // newer one. A failed check returns from this helper alone, but Qt Test still marks the
    // running test as failed.
    const RecordedCall *lastPersist = nullptr;
    for (const RecordedCall &call : system.log) {
        if (call.kind == QLatin1String("persist")) {
            RouteOwnershipFacts parsed;
            // The round trip through JSON proves that the parser accepts the recorded facts and
            // that no compared field is lost or altered on the way.
            QVERIFY2(parseRouteOwnershipFacts(routeOwnershipFactsJson(call.facts), parsed), "a recorded facts object is refused");
            QVERIFY(parsed == call.facts);
            lastPersist = &call;
            continue;
        }
        if (call.kind == QLatin1String("setDefault")) {
            QVERIFY2(lastPersist, "a default was set before anything was recorded");
            if (rollback) {
                // A rollback set has to match the pending id exactly, so going back to two
                // different endpoints takes a new record between the two sets.
                QCOMPARE(lastPersist->facts.pendingDefault, call.id);
            } else {
                // One acquisition record can cover several sets. In the row where communications
                // follows onto the spare, the third persist precedes the sets of roles 0, 1 and 2,
                // so it must own all three; the fourth persist then gives up role 2.
                QVERIFY2(lastPersist->facts.owned[std::size_t(call.role)], "a default was set before its intent");
            }
        }
        // During a rollback the mute calls are not checked here; the rollback rows compare the
        // resulting mute state instead.
        if ((call.kind == QLatin1String("setMute") || call.kind == QLatin1String("repairMute")) && !rollback) {
            QVERIFY2(lastPersist && lastPersist->facts.muteOwned, "the mute was set before muteOwned was recorded");
        }
    }
}

} // namespace

class TestRouteDecisions : public QObject
{
    Q_OBJECT

private slots:
    void transactionEdgeCases_data()
    {
        // The row name is the test's input, not just a label: the body matches it by whole text,
        // prefix or contained word. Renaming a row, or adding one that contains "spare", changes
        // the lease and the setup it gets.
        QTest::addColumn<QString>("name");
        for (const char *row : {"both roles already on the ingress", "console changed before the compare", "linked roles",
                                "communications follows onto the spare", "spare without a communications default",
                                "mute lease on a muted endpoint", "mute lease", "muted ingress of a defaults lease",
                                "intent cannot be recorded", "spare with mute output", "defaults with mute output",
                                "unavailable ingress", "spare calibration fails"})
            QTest::newRow(row) << QString::fromLatin1(row);
    }

    void transactionEdgeCases()
    {
        QFETCH(QString, name);
        RouteOwnershipFacts facts = name.contains(QLatin1String("spare")) ? spareLease() : defaultsLease();
        bool calibrated = true;
        bool expectApplied = true;
        QString expectStage = QStringLiteral("complete");
        int expectRole = -1;
        QStringList expectCalls;
        if (name == QLatin1String("both roles already on the ingress")) {
            // Facts that describe the found state have to be changed before systemFor runs,
            // because it derives the defaults and the mute from them. Empty before values put
            // roles 0 and 1 on the ingress, so there is nothing to take over.
            facts.before = {};
        } else if (name.startsWith(QLatin1String("mute lease"))) {
            facts.manageDefaults = false;
            facts.muteOutput = true;
            facts.before = {};
            // True for "mute lease on a muted endpoint" and false for plain "mute lease". The
            // first therefore expects a single snapshot record, the second a further record and
            // then the mute.
            facts.originalMute = name.contains(QLatin1String("muted"));
            // Mute-output mode ends at the snapshot stage.
            expectStage = QStringLiteral("journal.snapshot");
        } else if (name == QLatin1String("muted ingress of a defaults lease")) {
            // The ingress starts muted, and the expected calls unmute it after the second record
            // and before either default moves onto it.
            facts.originalMute = true;
        } else if (name == QLatin1String("spare with mute output") || name == QLatin1String("defaults with mute output")) {
            // Managing the defaults and muting the output exclude each other. The transaction has
            // to refuse the pair before it writes to the stage, so the sentinel values survive.
            facts.muteOutput = true;
            expectApplied = false;
            expectStage = QStringLiteral("untouched");
        }
        RecordedEndpoints system = systemFor(facts);
        RecordedSink sink(system);
        if (name == QLatin1String("console changed before the compare")) {
            // The facts say "monitor" for role 0 while the system now reads "headset". The compare
            // stops at that role after the snapshot record, and no default is set over the newer
            // choice.
            system.defaults[0] = "headset";
            expectApplied = false;
            expectStage = QStringLiteral("default.compare-before");
            expectRole = 0;
        } else if (name == QLatin1String("linked roles")) {
            // Setting role 0 brings role 1 along, so the expected calls hold no separate set for
            // role 1.
            system.followRoleZero = {1};
        } else if (name == QLatin1String("communications follows onto the spare")) {
            // Role 2 lands on the spare together with role 0. The transaction is expected to set
            // it back to "headset" and to end without owning it.
            system.followRoleZero = {2};
        } else if (name == QLatin1String("spare without a communications default")) {
            // The facts are changed after the system was built, so the system's role 2 is set by
            // hand as well. Communications then sits on the spare with no earlier endpoint to
            // return it to, and the compare fails at role 2.
            facts.before[2].clear();
            system.defaults[2] = kSpare;
            expectApplied = false;
            expectStage = QStringLiteral("default.compare-before");
            expectRole = 2;
        } else if (name == QLatin1String("intent cannot be recorded")) {
            // The first persist is the snapshot and the second carries the intents for the
            // defaults. Refusing the second has to stop the transaction before its first set; a
            // refused persist is not logged, so the log shows one record.
            sink.failAt = 2;
            expectApplied = false;
            expectStage = QStringLiteral("journal.all-default-intents");
        } else if (name == QLatin1String("unavailable ingress")) {
            // The entry has to be inserted explicitly, because an id missing from the map counts
            // as available.
            system.endpoints.insert(kIngress, SimulatedEndpoint{false, {}, {}});
            expectApplied = false;
            expectStage = QStringLiteral("ingress.available");
        } else if (name == QLatin1String("spare calibration fails")) {
            // The callback handed to the transaction returns this value, so the failure comes from
            // the calibration step and not from an endpoint.
            calibrated = false;
            expectApplied = false;
            expectStage = QStringLiteral("spare.verify-muted-capture");
        }
        if (name == QLatin1String("linked roles"))
            expectCalls = {"persist", "persist", "setDefault 0 ingress"};
        else if (name == QLatin1String("communications follows onto the spare"))
            expectCalls = {"persist", "persist", "setMute true", "persist", "setDefault 0 spare", "setDefault 1 spare",
                           "setDefault 2 headset", "persist"};
        else if (name == QLatin1String("both roles already on the ingress") || name == QLatin1String("mute lease on a muted endpoint")
                 || name == QLatin1String("console changed before the compare") || name == QLatin1String("intent cannot be recorded"))
            expectCalls = {"persist"};
        else if (name == QLatin1String("mute lease"))
            expectCalls = {"persist", "persist", "setMute true"};
        else if (name == QLatin1String("muted ingress of a defaults lease"))
            expectCalls = {"persist", "persist", "setMute false", "persist", "setDefault 0 ingress", "setDefault 1 ingress"};

        // The sentinels tell a stage that was never written from one that was. An up-front refusal
        // must leave role at -7, while other outcomes must write it, with -1 where no single role
        // is concerned.
        RouteApplyStage stage{QStringLiteral("untouched"), -7};
        const bool applied = applyRouteTransaction(facts, system, sink, stage, [&] { return calibrated; });
        QCOMPARE(applied, expectApplied);
        QCOMPARE(stage.stage, expectStage);
        QCOMPARE(stage.role, expectStage == QLatin1String("untouched") ? -7 : expectRole);
        if (!expectCalls.isEmpty())
            QCOMPARE(system.calls(), expectCalls);
        // An empty expectCalls skips the comparison above, so the row that expects no calls at all
        // needs its own check.
        if (name == QLatin1String("unavailable ingress"))
            QCOMPARE(system.calls(), QStringList());
        if (name == QLatin1String("both roles already on the ingress")) {
            QVERIFY(!facts.ownsAnyRole());
            QCOMPARE(countCalls(system, QStringLiteral("setDefault")), 0);
        }
        if (name == QLatin1String("communications follows onto the spare")) {
            QCOMPARE(system.defaults, (std::array<QByteArray, 3>{kSpare, kSpare, "headset"}));
            QVERIFY(facts.owned[0] && facts.owned[1] && !facts.owned[2]);
            QVERIFY(facts.muteOwned);
        }
        if (name == QLatin1String("mute lease on a muted endpoint"))
            QVERIFY(!facts.muteOwned);
        if (name == QLatin1String("intent cannot be recorded"))
            QCOMPARE(system.defaults[0], QByteArray("monitor"));
        // Runs for failed transactions too: whatever was set before the stop must still have been
        // recorded first.
        verifyRecordedBeforeChanged(system, false);
    }

    void rollbackEdgeCases_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *row : {"nothing owned", "user's headset kept", "applied pending default is its own",
                                "default another program keeps changing", "spare unplugged while muted",
                                "spare destination removed, monitor physical", "spare destination removed, another physical",
                                "spare destination removed, nothing physical", "mute ownership lost",
                                "spare defaults incomplete keep the mute", "virtual mixer endpoint 10 fallback",
                                "virtual mixer endpoint 10 without fallback", "journal cannot be removed"})
            QTest::newRow(row) << QString::fromLatin1(row);
    }

    // Most rows take the lease with a real transaction, disturb the system or the facts, and then
    // roll back. The disturbance comes after the acquisition so that the rollback starts from
    // facts the transaction itself produced.
    void rollbackEdgeCases()
    {
        QFETCH(QString, name);
        const bool spare = name.startsWith(QLatin1String("spare"));
        RouteOwnershipFacts lease = spare ? spareLease() : defaultsLease();
        // With a mute found on the ingress, the transaction unmutes it and owns that change. The
        // rollback of these two rows then has a mute to put back, or to leave alone when ownership
        // is lost.
        if (name == QLatin1String("mute ownership lost") || name == QLatin1String("default another program keeps changing"))
            lease.originalMute = true;
        RecordedEndpoints system = systemFor(lease);
        RecordedSink sink(system);
        RouteApplyStage stage;
        RouteOwnershipFacts facts = lease;
        // Without the transaction the facts own no role and no mute, which is the state this row
        // needs.
        if (name != QLatin1String("nothing owned"))
            QVERIFY(applyRouteTransaction(facts, system, sink, stage, [] { return true; }));
        system.log.clear();
        // The expectation starts as the state before the lease, built afresh because the
        // transaction has changed the system. Rows below override just what differs.
        std::array<QByteArray, 3> expectDefaults = systemFor(lease).defaults;
        bool expectMuted = lease.originalMute;
        bool expectRestored = true;
        QString expectError = QStringLiteral("untouched");
        bool expectDiscarded = true;
        int readsBeforeRollback = 0;
        int reads = 0;

        if (name == QLatin1String("nothing owned")) {
            // Counts default reads, to show that a rollback with nothing to give back goes
            // straight to discarding the journal.
            system.beforeRead = [&](RecordedEndpoints &, int) { ++reads; };
        } else if (name == QLatin1String("user's headset kept")) {
            // Role 0 no longer holds the ingress, so the rollback must treat it as the user's
            // choice and set role 1 alone.
            system.defaults[0] = "headset";
            expectDefaults[0] = "headset";
        } else if (name == QLatin1String("applied pending default is its own")) {
            // Interrupted right after recording the console's set, which the system then applied and
            // moved the multimedia role along with.
            facts.restoreActive = true;
            // Role 1 reads "monitor", which is neither its expected ingress nor its target "live".
            // The pending default explains the value as the lease's own doing, so role 1 still
            // goes to "live". Role 0 already holds its target and needs no set.
            facts.targets = {"monitor", "live", {}};
            facts.expected = {kIngress, kIngress, {}};
            facts.pendingDefault = "monitor";
            system.defaults = {"monitor", "monitor", "comms"};
        } else if (name == QLatin1String("default another program keeps changing")) {
            // Reads of role 1 alternate between "other-a" on odd counts and "other-b" on even
            // ones, so no two reads in a row agree and the rollback cannot settle what the role
            // holds.
            system.beforeRead = [&](RecordedEndpoints &endpoints, int role) {
                if (role == 1)
                    endpoints.defaults[1] = (++reads % 2) ? "other-a" : "other-b";
            };
            expectRestored = false;
            expectDiscarded = false;
            expectError = QStringLiteral("Route rollback is incomplete; retained ownership journal for recovery");
            // Role 1 depends on how many reads took place, so the full comparison is skipped for
            // this row and role 0 is checked on its own below.
            expectDefaults = {};
        } else if (name == QLatin1String("spare unplugged while muted")) {
            // The hook fires after each set that took effect. Reading the mute starts to fail once
            // both roles are back on "speakers", which places the unplugging between the restored
            // defaults and the unmute.
            system.afterChange = [](RecordedEndpoints &endpoints) {
                if (endpoints.defaults[0] == "speakers" && endpoints.defaults[1] == "speakers")
                    endpoints.muteReadFails = true;
            };
            // With the probe reporting the ingress absent, the outcome is a success that keeps the
            // journal: the call returns true, error becomes null, and the last record still owns
            // the mute and marks it as disconnected.
            system.presence = {false, 0x80070490u, 0};
            expectMuted = true;
            expectDiscarded = false;
            expectError = QString();
        } else if (name.startsWith(QLatin1String("spare destination removed"))) {
            // The entry stays in the map and is marked unavailable. Erasing it would make the id
            // available again, as a virtual endpoint.
            system.endpoints["speakers"].available = false;
            if (name.endsWith(QLatin1String("monitor physical"))) {
                // Both "usb-monitor" and "headset" are physical and available here; the expected
                // defaults show that the monitor in the facts is preferred.
                facts.monitor = "usb-monitor";
                system.endpoints.insert("usb-monitor", SimulatedEndpoint{true, "usb-2", QStringLiteral("USB\\VID_9")});
                expectDefaults = {"usb-monitor", "usb-monitor", "headset"};
            } else if (name.endsWith(QLatin1String("another physical"))) {
                // The monitor is still the removed "speakers" and the spare is what the roles must
                // leave, so "headset" is the one physical endpoint left for roles 0 and 1.
                expectDefaults = {"headset", "headset", "headset"};
            } else {
                // The roles stay on the spare, no longer owned; the spare is unmuted as it was found.
                system.endpoints["headset"].hardware.clear();
                expectDefaults = {kSpare, kSpare, "headset"};
            }
            expectMuted = false;
        } else if (name == QLatin1String("mute ownership lost")) {
            // Someone else has changed the mute since. The original mute was true, but the
            // rollback must not put it back, and the row also checks that setMute was not called.
            system.muted = false;
            system.ownershipLost = true;
            expectMuted = false;
        } else if (name == QLatin1String("spare defaults incomplete keep the mute")) {
            // Role 0 cannot leave the spare. The spare has to stay muted while defaults still
            // point at it, so the mute is expected to survive together with the journal.
            system.failingSetRole = 0;
            expectDefaults = {kSpare, kSpare, "headset"};
            expectMuted = true;
            expectRestored = false;
            expectDiscarded = false;
            expectError = QStringLiteral("Route rollback is incomplete; retained ownership journal for recovery");
        } else if (name.startsWith(QLatin1String("virtual mixer endpoint 10"))) {
            // This topology makes the rollback choose a physical fallback in place of the original
            // defaults: "monitor" and "live" are unlisted and so virtual. "cable" and "soft" have
            // no hardware identity either, which leaves "usb-out" or nothing.
            system.topology = kVirtualMixerFallbackTopology;
            system.endpoints.insert("cable", SimulatedEndpoint{true, {}, QStringLiteral("ROOT\\MEDIA\\0001")});
            system.endpoints.insert("soft", SimulatedEndpoint{true, {}, QStringLiteral("SWD\\MMDEVAPI\\x")});
            if (!name.contains(QLatin1String("without"))) {
                system.endpoints.insert("usb-out", SimulatedEndpoint{true, "usb-3", QStringLiteral("USB\\VID_5")});
                expectDefaults = {"usb-out", "usb-out", "comms"};
            } else {
                expectRestored = false;
                expectDiscarded = false;
                expectError = QStringLiteral("No available physical playback fallback; recovery journal retained");
                expectDefaults = {kIngress, kIngress, "comms"};
            }
        } else if (name == QLatin1String("journal cannot be removed")) {
            // The discard is the last step, so defaults and mute are already back when it fails.
            // The call still returns false, because the journal remains.
            sink.discardFails = true;
            expectRestored = false;
            expectDiscarded = false;
            expectError = QStringLiteral("Cannot remove completed route rollback journal");
        }
        readsBeforeRollback = reads;

        // A plain success must not write to error, so the sentinel is expected back. The unplugged
        // spare differs: it succeeds and resets error to a null string.
        QString error = QStringLiteral("untouched");
        QCOMPARE(rollbackRoute(facts, error, system, sink), expectRestored);
        QCOMPARE(error, expectError);
        QCOMPARE(sink.discarded, expectDiscarded);
        if (name != QLatin1String("default another program keeps changing"))
            QCOMPARE(system.defaults, expectDefaults);
        if (!system.muteReadFails)
            QCOMPARE(system.muted, expectMuted);
        verifyRecordedBeforeChanged(system, true);

        if (name == QLatin1String("nothing owned")) {
            QCOMPARE(reads, readsBeforeRollback);
            QCOMPARE(system.calls(), QStringList{QStringLiteral("discard")});
        } else if (name == QLatin1String("user's headset kept")) {
            QCOMPARE(system.calls().filter(QStringLiteral("setDefault")), QStringList{QStringLiteral("setDefault 1 live")});
        } else if (name == QLatin1String("applied pending default is its own")) {
            QCOMPARE(system.calls().filter(QStringLiteral("setDefault")), QStringList{QStringLiteral("setDefault 1 live")});
        } else if (name == QLatin1String("default another program keeps changing")) {
            QCOMPARE(system.calls().filter(QStringLiteral("setDefault")), QStringList{});
            QCOMPARE(system.defaults[0], kIngress);
            // The defaults stay incomplete, the mute is still put back, and the journal keeps the rest.
            QVERIFY(system.muted);
            // The mute has been put back and dropped from the record while role 0 is still owned,
            // so a later recovery has just the defaults left to finish.
            QVERIFY(sink.last.restoreActive && sink.last.owned[0] && !sink.last.muteOwned);
        } else if (name == QLatin1String("spare unplugged while muted")) {
            QVERIFY(error.isNull());
            QVERIFY(sink.last.disconnectedMute && sink.last.muteOwned && !sink.last.restoreActive && !sink.last.ownsAnyRole());
        } else if (name == QLatin1String("mute ownership lost")) {
            QCOMPARE(countCalls(system, QStringLiteral("setMute")), 0);
        } else if (name == QLatin1String("virtual mixer endpoint 10 without fallback")) {
            // Without a fallback the rollback has to stop before it writes any record, which
            // leaves the recovery journal as it was.
            QCOMPARE(countCalls(system, QStringLiteral("persist")), 0);
        } else if (name == QLatin1String("spare destination removed, nothing physical")) {
            QVERIFY(!sink.last.ownsAnyRole());
        }
    }

    // The journal-file form: a journal found without a session needs one on its ingress.
    // The server took the move to the ingress as a wish and makes it only after the acquisition's
    // readback gave up: the rollback asks for the user's defaults again, so that the server's last
    // wish is theirs and nothing is left on the ingress once it has made its wishes.
    void aMoveTheServerMakesLateIsAskedBack()
    {
        RouteOwnershipFacts facts = defaultsLease();
        RecordedEndpoints system = systemFor(facts);
        RecordedSink sink(system);
        // A set to another endpoint now returns false and the defaults still read "monitor" and
        // "live". The transaction therefore fails while the ingress stays stored as the wish of
        // role 0.
        system.appliesLater = true;
        RouteApplyStage stage;
        QVERIFY(!applyRouteTransaction(facts, system, sink, stage, [] { return true; }));
        QCOMPARE(system.wishes[0], kIngress);
        QString error;
        QVERIFY2(rollbackRoute(facts, error, system, sink), qPrintable(error));
        // The log was not cleared, so it holds the sets of both the acquisition and the rollback.
        // The acquisition form of the check asks that the latest record own the role at each set,
        // so the rollback may give up ownership only after asking for the old default.
        verifyRecordedBeforeChanged(system, false);
        // A rollback that trusted the unchanged readback and set nothing would be exposed here, as
        // role 0 would move to the ingress.
        system.applyWishes();
        QCOMPARE(system.defaults[0], QByteArray("monitor"));
        QCOMPARE(system.defaults[1], QByteArray("live"));
        QVERIFY(!facts.ownsAnyRole());
        QCOMPARE(sink.last.restoreActive, false);
    }

    // The server makes the acquisition's late move while the rollback runs: that is the lease's own
    // doing, and the role goes back to the user's default.
    void aLateMoveDuringTheRollbackIsPutBack()
    {
        RouteOwnershipFacts facts = defaultsLease();
        RecordedEndpoints system = systemFor(facts);
        RecordedSink sink(system);
        system.appliesLater = true;
        RouteApplyStage stage;
        QVERIFY(!applyRouteTransaction(facts, system, sink, stage, [] { return true; }));
        // From here a set takes effect at once, so the rollback can correct the role within the
        // same run.
        system.appliesLater = false;
        int reads = 0;
        system.beforeRead = [&reads](RecordedEndpoints &endpoints, int) {
            // The counter covers reads of every role, so the move lands after two reads have
            // already gone by. A change in how often the rollback reads the defaults shifts this
            // point.
            if (++reads == 3)
                endpoints.defaults[0] = kIngress;
        };
        QString error;
        QVERIFY2(rollbackRoute(facts, error, system, sink), qPrintable(error));
        system.beforeRead = {};
        QCOMPARE(system.defaults[0], QByteArray("monitor"));
        QCOMPARE(system.defaults[1], QByteArray("live"));
    }

    // Rolls back one journal twice. The first attempt cannot open the ingress and must leave the
    // file byte for byte as it was, so that the second attempt can still succeed and remove it.
    void rollbackOfAFoundJournal()
    {
        QTemporaryDir directory;
        const QJsonObject journal{{QStringLiteral("schema"), 1}, {QStringLiteral("nonce"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")}};
        RouteOwnershipFacts facts = defaultsLease();
        // No transaction runs in this test, so the ownership is set by hand to give the rollback
        // two roles to return.
        facts.owned = {true, true, false};
        QVERIFY(writeRouteJournal(directory.path(), journal, facts));
        // The lambda's file object is closed on return, so no handle is open on the journal when
        // the rollback gets to work on it.
        const QByteArray written = [&] {
            QFile file(routeJournalPath(directory.path()));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QString error;
        // With no session passed in, the rollback has to ask the opener for one, and this opener
        // returns null.
        QVERIFY(!rollbackRoute(directory.path(), journal, facts, error, nullptr, [](const QByteArray &) { return nullptr; }));
        QCOMPARE(error, QStringLiteral("Cannot open original route ingress for rollback"));
        QFile file(routeJournalPath(directory.path()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), written);
        file.close();

        QByteArray openedOn;
        const auto open = [&](const QByteArray &ingress) {
            openedOn = ingress;
            // The rollback receives ownership of this system, so the test cannot inspect it
            // afterwards. It checks the id the opener was given and that the journal is gone.
            auto system = std::make_unique<RecordedEndpoints>(ingress);
            system->defaults = {kIngress, kIngress, "comms"};
            return std::unique_ptr<RouteEndpointBackend>(std::move(system));
        };
        error.clear();
        QVERIFY2(rollbackRoute(directory.path(), journal, facts, error, nullptr, open), qPrintable(error));
        QCOMPARE(openedOn, kIngress);
        QVERIFY(!QFileInfo::exists(routeJournalPath(directory.path())));
    }

    void spareUpkeep_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *row : {"intact", "console moved to the monitor", "fifth move in one window", "console moved elsewhere",
                                "multimedia moved to a live render", "communications onto the spare", "spare unmuted",
                                "spare unmuted with a moved default"})
            QTest::newRow(row) << QString::fromLatin1(row);
    }

    void spareUpkeep()
    {
        QFETCH(QString, name);
        RecordedEndpoints system = systemFor(spareLease());
        // Leaves roles 0 and 1 on the spare, communications on "headset", the spare muted and the
        // log empty. Each row then disturbs that state.
        RouteOwnershipFacts facts = appliedSpare(system);
        RecordedSink sink(system);
        // A move of the multimedia role to an endpoint in this list is taken back, whereas
        // "stranger" is not in it and ends the hold.
        const QJsonArray liveRenders{QStringLiteral("live-cable")};
        bool repairAllowed = true;
        bool expectHeld = true;
        bool expectChanged = false;
        if (name == QLatin1String("console moved to the monitor") || name == QLatin1String("fifth move in one window")) {
            // The system moved the multimedia role along with the console.
            system.defaults[0] = "speakers";
            system.defaults[1] = "speakers";
            system.followRoleZero = {1};
            // Both rows build the same system state and differ in this permission alone. The moves
            // are not counted here: the caller decides whether another repair is allowed, and
            // without it the route is not held.
            repairAllowed = name.startsWith(QLatin1String("console"));
            expectHeld = repairAllowed;
            expectChanged = repairAllowed;
        } else if (name == QLatin1String("console moved elsewhere")) {
            system.defaults[0] = "stranger";
            expectHeld = false;
        } else if (name == QLatin1String("multimedia moved to a live render")) {
            system.defaults[1] = "live-cable";
            expectChanged = true;
        } else if (name == QLatin1String("communications onto the spare")) {
            // Communications is never meant to play into the spare, so this move ends the hold
            // instead of being repaired.
            system.defaults[2] = kSpare;
            expectHeld = false;
        } else if (name == QLatin1String("spare unmuted")) {
            // A lone unmute is repaired in place. The route is held and changed stays false,
            // because that flag reports moved defaults and not the mute.
            system.muted = false;
        } else if (name == QLatin1String("spare unmuted with a moved default")) {
            // Either change might be repaired alone, but the two together are taken as someone
            // else using the spare, and the hold ends.
            system.muted = false;
            system.defaults[1] = "speakers";
            expectHeld = false;
        }
        // Starts as true so that a path which forgets to write false is caught.
        bool changed = true;
        QCOMPARE(holdPhysicalSpareRoute(facts, system, liveRenders, sink, repairAllowed, changed), expectHeld);
        QCOMPARE(changed, expectChanged);
        if (expectChanged) {
            QCOMPARE(system.defaults, (std::array<QByteArray, 3>{kSpare, kSpare, "headset"}));
            QVERIFY(!facts.owned[2]);
            // The journal must end with the same facts as the ones in memory, or a recovery would
            // work from an outdated state.
            QCOMPARE(sink.last, facts);
        }
        if (name == QLatin1String("console moved to the monitor")) {
            QCOMPARE(facts.before[0], QByteArray("speakers"));
            // The multimedia role followed the console back: one set only.
            QCOMPARE(system.calls().filter(QStringLiteral("setDefault")), QStringList{QStringLiteral("setDefault 0 spare")});
        }
        verifyRecordedBeforeChanged(system, false);
        if (name == QLatin1String("spare unmuted")) {
            QVERIFY(system.muted);
            QVERIFY(!facts.originalMute && facts.muteOwned);
            // A later rollback leaves the spare unmuted, as someone last set it.
            QString error;
            QVERIFY(rollbackRoute(facts, error, system, sink));
            QVERIFY(!system.muted);
        }
    }

    void monitorMoves_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("moved");
        QTest::newRow("another physical device") << QStringLiteral("headset") << true;
        QTest::newRow("the spare itself") << QStringLiteral("spare") << false;
        QTest::newRow("another endpoint of the spare's device") << QStringLiteral("spare-digital") << false;
        QTest::newRow("a virtual endpoint") << QStringLiteral("virtual") << false;
        QTest::newRow("during a rollback") << QStringLiteral("restore") << false;
        QTest::newRow("with a disconnected spare") << QStringLiteral("disconnected") << false;
        QTest::newRow("journal cannot be written") << QStringLiteral("unwritable") << false;
    }

    void monitorMoves()
    {
        QFETCH(QString, name);
        QFETCH(bool, moved);
        RecordedEndpoints system = systemFor(spareLease());
        RouteOwnershipFacts facts = appliedSpare(system);
        // Shares the hardware identity "pci-card" with the spare, so it is another output of the
        // same device and cannot become the monitor.
        system.endpoints.insert("spare-digital", SimulatedEndpoint{true, "pci-card", {}});
        system.endpoints.insert("virtual", SimulatedEndpoint{true, {}, {}});
        RecordedSink sink(system);
        // For the endpoint rows the name is the id to move to. The state rows replace it with
        // "headset", which is accepted in the first row, so their refusal can come only from the
        // state they set up.
        QByteArray monitor = name.toUtf8();
        if (name == QLatin1String("restore")) {
            facts.restoreActive = true;
            monitor = "headset";
        } else if (name == QLatin1String("disconnected")) {
            facts.disconnectedMute = true;
            monitor = "headset";
        } else if (name == QLatin1String("unwritable")) {
            // This sink is new and its counter is at zero, so the very first persist of the move
            // is refused.
            sink.failAt = 1;
            monitor = "headset";
        }
        // A refused move has to leave the facts untouched as a whole, including when just the
        // write fails, so that memory and journal do not drift apart.
        const RouteOwnershipFacts before = facts;
        QCOMPARE(movePhysicalMonitor(facts, system, monitor, sink), moved);
        if (!moved) {
            QVERIFY(facts == before);
            return;
        }
        QCOMPARE(facts.monitor, QByteArray("headset"));
        // Roles 0 and 1 change from "speakers" to the new monitor, so a later rollback returns
        // them there. Role 2 held "headset" from the start.
        QCOMPARE(facts.before, (std::array<QByteArray, 3>{"headset", "headset", "headset"}));
        QCOMPARE(sink.last, facts);
    }
};

} // namespace test_route_decisions

// The endpoints live in memory, so the tests need no GUI application and can run without a
// display.
QTEST_GUILESS_MAIN(test_route_decisions::TestRouteDecisions)
#include "test_route_decisions.moc"
