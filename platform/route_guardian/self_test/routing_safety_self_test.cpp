/*
 * Checks the route transaction, its rollback and the journal against a simulated endpoint system
 * and a temporary directory. Most scenarios share one path: takeover facts describe the state
 * before, the transaction changes the simulation and records in the facts what it owns, a fault or
 * an outside change may intervene, and the rollback works from those same facts. The simulation is
 * then compared with what the user should find. The facts object must therefore be carried from
 * the transaction to the rollback, not built anew.
 */
#include "platform/route_guardian/self_test/routing_safety_self_test.h"

#include "platform/route_guardian/decisions/route_rollback.h"
#include "platform/route_guardian/decisions/route_transaction.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/self_test/self_test_sinks.h"
#include "platform/route_guardian/self_test/simulated_endpoint_system.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

namespace zolv::platform::route_guardian {

namespace {

const QByteArray kIngress = QByteArrayLiteral("ingress");
const QByteArray kMonitor = QByteArrayLiteral("monitor");
const QByteArray kLive = QByteArrayLiteral("live");
const QByteArray kUser = QByteArrayLiteral("user");

// A new nonce on each call lets the round trip tell the journal just written from one left by the
// run before.
QJsonObject freshJournal()
{
    return QJsonObject{{QStringLiteral("schema"), kRouteJournalSchema},
                       {QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
}

// A lease that only mutes the output and leaves the default roles alone.
RouteOwnershipFacts roundTripFacts(bool muteOwned)
{
    RouteOwnershipFacts facts;
    facts.ingress = QByteArrayLiteral("test-monitor");
    facts.muteOutput = true;
    facts.muteOwned = muteOwned;
    return facts;
}

// The state before the takeover: role 0 on the monitor, role 1 on the live endpoint, role 2 empty.
// The scenarios expect the simulation to return to the first two.
RouteOwnershipFacts takeoverFacts()
{
    RouteOwnershipFacts facts;
    facts.ingress = kIngress;
    facts.before = {kMonitor, kLive, {}};
    facts.manageDefaults = true;
    return facts;
}

// Drops the error text, as the scenarios only need success or failure. The facts are passed by
// reference and may be changed by the rollback.
bool rolledBack(RouteOwnershipFacts &facts, SimulatedEndpointSystem &system, RouteJournalSink &sink)
{
    QString error;
    return rollbackRoute(facts, error, system, sink);
}

bool isAsTheUserHadIt(const SimulatedEndpointSystem &system, const QByteArray &consoleRole, const QByteArray &multimediaRole,
                      bool muted)
{
    return system.defaults[0] == consoleRole && system.defaults[1] == multimediaRole && system.muted == muted;
}

bool journalRoundTrips(const QString &directory)
{
    // Both runs write to the same directory, so the second also covers replacing an existing
    // journal. The facts are compared in their JSON form, the one that is stored.
    for (const bool muteOwned : {false, true}) {
        const RouteOwnershipFacts facts = roundTripFacts(muteOwned);
        const QJsonObject journal = freshJournal();
        QString error;
        QJsonObject read;
        RouteOwnershipFacts readFacts;
        if (!writeRouteJournal(directory, journal, facts, &error) || !readRouteJournal(directory, read, readFacts, error))
            return false;
        if (read.value(QStringLiteral("nonce")) != journal.value(QStringLiteral("nonce"))
            || routeOwnershipFactsJson(readFacts) != routeOwnershipFactsJson(facts))
            return false;
    }
    return true;
}

// A takeover whose journal cannot be written changes nothing.
bool unwritableJournalStopsTakeover(const QString &directory)
{
    // Writes into a subdirectory that is not created, so persisting fails when the journal is
    // opened. The expected "journal.open" prefix shows that the takeover stopped for this reason,
    // and zero changes show that the journal is written before an endpoint is touched.
    class AbsentDirectorySink : public RouteJournalSink
    {
    public:
        explicit AbsentDirectorySink(const QString &directory) : m_directory(QDir(directory).filePath(QStringLiteral("absent"))) {}
        bool persist(const RouteOwnershipFacts &facts) override { return writeRouteJournal(m_directory, freshJournal(), facts, &error); }
        bool discard() override { return true; }
        QString error;

    private:
        QString m_directory;
    };
    RouteOwnershipFacts facts = takeoverFacts();
    SimulatedEndpointSystem system;
    AbsentDirectorySink sink(directory);
    RouteApplyStage stage;
    return !applyRouteTransaction(facts, system, sink, stage) && system.changes == 0
        && sink.error.startsWith(QLatin1String("journal.open"));
}

bool faultMatrixRestores()
{
    struct Run {
        bool mutingFails;
        int failingRole;
        bool transactionSucceeds;
    };
    // A failingRole of -1 means that no role fails. A failed muting is tolerated and the takeover
    // still succeeds, while a failure on role 0 or 1 makes it fail.
    for (const Run &run : {Run{false, -1, true}, Run{true, -1, true}, Run{false, 0, false}, Run{false, 1, false}}) {
        RouteOwnershipFacts facts = takeoverFacts();
        SimulatedEndpointSystem system;
        system.switches.mutingFails = run.mutingFails;
        system.switches.failingRole = run.failingRole;
        MemoryJournalSink sink;
        RouteApplyStage stage;
        if (applyRouteTransaction(facts, system, sink, stage) != run.transactionSucceeds)
            return false;
        // The rollback runs after failed takeovers too: with role 1 failing, role 0 may already
        // have been moved and must be back on the monitor.
        if (!rolledBack(facts, system, sink) || !isAsTheUserHadIt(system, kMonitor, kLive, false))
            return false;
    }
    return true;
}

// A lease on a muted ingress unmutes it and mutes it again at the end, unless someone muted it
// again meanwhile and the lease gave up its ownership.
bool mutedIngressRestores()
{
    for (const bool mutedFromOutside : {false, true}) {
        RouteOwnershipFacts facts = takeoverFacts();
        facts.originalMute = true;
        SimulatedEndpointSystem system;
        system.muted = true;
        MemoryJournalSink sink;
        RouteApplyStage stage;
        // A successful takeover must have unmuted the ingress and recorded that it now owes the
        // mute back.
        if (!applyRouteTransaction(facts, system, sink, stage) || system.muted || !facts.muteOwned)
            return false;
        // A recovery in another process knows only the journal, so both mute facts have to survive
        // the JSON form.
        RouteOwnershipFacts reparsed;
        if (!parseRouteOwnershipFacts(routeOwnershipFactsJson(facts), reparsed) || !reparsed.originalMute || !reparsed.muteOwned)
            return false;
        // Plays the lease's part after an outside mute: ownership is given up. Both runs must end
        // muted, the first because the rollback mutes again, the second because it leaves the
        // user's mute alone.
        if (mutedFromOutside) {
            system.muted = true;
            facts.muteOwned = false;
        }
        if (!rolledBack(facts, system, sink) || !isAsTheUserHadIt(system, kMonitor, kLive, true))
            return false;
    }
    return true;
}

bool failedUnmuteChangesNothing()
{
    RouteOwnershipFacts facts = takeoverFacts();
    facts.originalMute = true;
    SimulatedEndpointSystem system;
    system.muted = true;
    system.switches.unmutingFails = true;
    MemoryJournalSink sink;
    RouteApplyStage stage;
    // The state is compared before the rollback runs, so the failed takeover itself must leave
    // everything as it was; the rollback after it must still succeed.
    return !applyRouteTransaction(facts, system, sink, stage) && isAsTheUserHadIt(system, kMonitor, kLive, true)
        && rolledBack(facts, system, sink);
}

bool userChangeWins()
{
    RouteOwnershipFacts facts = takeoverFacts();
    SimulatedEndpointSystem system;
    MemoryJournalSink sink;
    RouteApplyStage stage;
    if (!applyRouteTransaction(facts, system, sink, stage))
        return false;
    // The user picks another endpoint for role 0 during the lease. The rollback must keep that
    // choice and still return role 1, which nobody touched, to the live endpoint.
    system.defaults[0] = kUser;
    return rolledBack(facts, system, sink) && isAsTheUserHadIt(system, kUser, kLive, false);
}

bool unavailableIngressChangesNothing()
{
    RouteOwnershipFacts facts = takeoverFacts();
    SimulatedEndpointSystem system;
    system.switches.ingressUnavailable = true;
    MemoryJournalSink sink;
    RouteApplyStage stage;
    // No rollback is run here: a takeover that cannot reach its ingress must fail before its first
    // change, so there is nothing to undo.
    return !applyRouteTransaction(facts, system, sink, stage) && system.changes == 0;
}

bool failedIntentWriteRestores()
{
    RouteOwnershipFacts facts = takeoverFacts();
    SimulatedEndpointSystem system;
    SecondPersistFailsSink failing;
    RouteApplyStage stage;
    if (applyRouteTransaction(facts, system, failing, stage))
        return false;
    // The rollback gets a sink of its own, so that the write failure that stopped the takeover
    // does not also stop the restoration.
    MemoryJournalSink sink;
    return rolledBack(facts, system, sink) && isAsTheUserHadIt(system, kMonitor, kLive, false);
}

// A rollback interrupted halfway has to be resumable from the journal, so its targets, expected
// values and pending default must survive the JSON form.
bool rollbackStateRoundTrips()
{
    RouteOwnershipFacts facts = takeoverFacts();
    facts.owned = {true, true, false};
    facts.restoreActive = true;
    facts.targets = {kMonitor, kUser, {}};
    facts.expected = {kIngress, kIngress, {}};
    facts.pendingDefault = kMonitor;
    RouteOwnershipFacts parsed;
    if (!parseRouteOwnershipFacts(routeOwnershipFactsJson(facts), parsed) || !parsed.restoreActive
        || parsed.targets != facts.targets || parsed.expected != facts.expected || parsed.pendingDefault != facts.pendingDefault)
        return false;
    // The pending default was the monitor, one of the targets. This value occurs in none of the
    // recorded roles, and the parser must refuse such facts instead of restoring an endpoint that
    // the lease never knew.
    facts.pendingDefault = QByteArrayLiteral("unrelated");
    RouteOwnershipFacts refused;
    return !parseRouteOwnershipFacts(routeOwnershipFactsJson(facts), refused);
}

bool linkedRolesRestore()
{
    enum class Extra { None, LateFailure, UserBetween, UserOnRestore };
    struct Run {
        Extra extra;
        bool transactionSucceeds;
        QByteArray multimediaAfter;
    };
    // Role 0 must return to the monitor in all four runs. Role 1 returns to the live endpoint
    // unless the user changed it, either between takeover and rollback or while the rollback
    // restores; the user's endpoint then stays.
    for (const Run &run : {Run{Extra::None, true, kLive}, Run{Extra::LateFailure, false, kLive},
                           Run{Extra::UserBetween, true, kUser}, Run{Extra::UserOnRestore, true, kUser}}) {
        RouteOwnershipFacts facts = takeoverFacts();
        SimulatedEndpointSystem system;
        system.switches.linkedRoles = true;
        system.switches.lateFailure = run.extra == Extra::LateFailure;
        system.switches.userChangeOnRestore = run.extra == Extra::UserOnRestore;
        SnapshotJournalSink sink;
        RouteApplyStage stage;
        if (applyRouteTransaction(facts, system, sink, stage) != run.transactionSucceeds)
            return false;
        // This change is made by hand between the two steps; the other two disturbances are
        // switches set before the takeover.
        if (run.extra == Extra::UserBetween)
            system.defaults[1] = kUser;
        if (!rolledBack(facts, system, sink) || !isAsTheUserHadIt(system, kMonitor, run.multimediaAfter, false))
            return false;
    }
    return true;
}

} // namespace

bool routingSafetySelfTest()
{
    // A temporary directory that does not resolve comes back empty: never fall back to the working
    // directory.
    const QString temporary = QDir::tempPath();
    if (temporary.isEmpty() || QDir::isRelativePath(temporary))
        return false;
    // The X's are replaced by random characters, and the directory is removed with its contents
    // when this object goes out of scope.
    QTemporaryDir directory(QDir(temporary).filePath(QStringLiteral("zolv-route-journal-XXXXXX")));
    if (!directory.isValid())
        return false;
    // Stops at the first scenario that fails. The journal left by the round trip does not disturb
    // the next one, which writes to its own absent subdirectory; the rest work without the
    // directory.
    return journalRoundTrips(directory.path()) && unwritableJournalStopsTakeover(directory.path()) && faultMatrixRestores()
        && mutedIngressRestores() && failedUnmuteChangesNothing() && userChangeWins() && unavailableIngressChangesNothing()
        && failedIntentWriteRestores() && rollbackStateRoundTrips() && linkedRolesRestore();
}

} // namespace zolv::platform::route_guardian
