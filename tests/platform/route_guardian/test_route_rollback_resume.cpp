// A rollback that dies right after any one of its journal records (or right after the change that
// follows it) is finished by a fresh rollback from the journal file read back: the machine ends as
// the user had it, a default set that was applied before the crash counts as the rollback's own,
// and the role the user moved during the lease stays where the user put it.

#include "platform/route_guardian/decisions/route_rollback.h"
#include "platform/route_guardian/decisions/route_transaction.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "recorded_endpoints.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace test_route_rollback_resume {

namespace {

using namespace zolv::platform::route_guardian;
using zolv::testing::RecordedCall;
using zolv::testing::RecordedEndpoints;

const QJsonObject kJournal{{QStringLiteral("schema"), 1}, {QStringLiteral("nonce"), QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8")}};

// The journal file, and a process that dies after the k-th record: the endpoint system stops
// answering at once, or after the next change it makes.
class CrashingFileSink : public RouteJournalSink
{
public:
    CrashingFileSink(const QString &directory, RecordedEndpoints &system, int crashAt, bool afterNextChange)
        : m_file(directory, kJournal), m_system(system), m_crashAt(crashAt), m_afterNextChange(afterNextChange)
    {
    }

    int persists = 0;
    RouteOwnershipFacts lastRecorded;

    bool persist(const RouteOwnershipFacts &facts) override
    {
        if (m_system.crashed || !m_file.persist(facts))
            return false;
        m_system.log.push_back({QStringLiteral("persist"), -1, {}, false, facts});
        lastRecorded = facts;
        if (++persists == m_crashAt) {
            if (m_afterNextChange)
                m_system.afterChange = [](RecordedEndpoints &endpoints) { endpoints.crashed = true; };
            else
                m_system.crashed = true;
        }
        return true;
    }

    bool discard() override { return !m_system.crashed && m_file.discard(); }

private:
    RouteJournalFileSink m_file;
    RecordedEndpoints &m_system;
    int m_crashAt;
    bool m_afterNextChange;
};

// A defaults lease on a muted ingress, applied; the system moves the multimedia role along with
// the console; the user then moved the multimedia role to a headset.
RouteOwnershipFacts appliedLease(const QString &directory, RecordedEndpoints &system)
{
    RouteOwnershipFacts facts;
    facts.ingress = "ingress";
    facts.manageDefaults = true;
    facts.originalMute = true;
    facts.before = {"monitor", "live", {}};
    system.defaults = {"monitor", "live", "comms"};
    system.muted = true;
    system.followRoleZero = {1};
    RouteJournalFileSink sink(directory, kJournal);
    RouteApplyStage stage;
    const bool applied = applyRouteTransaction(facts, system, sink, stage);
    Q_ASSERT(applied);
    system.defaults[1] = "headset";
    system.log.clear();
    return facts;
}

const std::array<QByteArray, 3> kAsTheUserHadIt{"monitor", "headset", "comms"};

} // namespace

class TestRouteRollbackResume : public QObject
{
    Q_OBJECT

private slots:
    void uninterruptedRollbackRestores()
    {
        QTemporaryDir directory;
        RecordedEndpoints system("ingress");
        RouteOwnershipFacts facts = appliedLease(directory.path(), system);
        CrashingFileSink sink(directory.path(), system, 0, false);
        QString error;
        QVERIFY(rollbackRoute(facts, error, system, sink));
        QCOMPARE(system.defaults, kAsTheUserHadIt);
        QVERIFY(system.muted);
        QVERIFY(!QFileInfo::exists(routeJournalPath(directory.path())));
        QVERIFY(sink.persists >= 5);
    }

    void resumesAfterEveryRecord_data()
    {
        QTest::addColumn<int>("crashAt");
        QTest::addColumn<bool>("afterNextChange");
        QTemporaryDir directory;
        RecordedEndpoints system("ingress");
        RouteOwnershipFacts facts = appliedLease(directory.path(), system);
        CrashingFileSink counting(directory.path(), system, 0, false);
        QString error;
        rollbackRoute(facts, error, system, counting);
        for (int k = 1; k <= counting.persists; ++k) {
            QTest::addRow("record %d", k) << k << false;
            QTest::addRow("record %d and the next change", k) << k << true;
        }
    }

    void resumesAfterEveryRecord()
    {
        QFETCH(int, crashAt);
        QFETCH(bool, afterNextChange);
        QTemporaryDir directory;
        RecordedEndpoints system("ingress");
        RouteOwnershipFacts facts = appliedLease(directory.path(), system);
        CrashingFileSink dying(directory.path(), system, crashAt, afterNextChange);
        QString error;
        if (rollbackRoute(facts, error, system, dying)) {
            // No change followed the last record: the rollback finished before it could die.
            QVERIFY(afterNextChange && !system.crashed);
            QCOMPARE(system.defaults, kAsTheUserHadIt);
            return;
        }
        // Dying after the next change lets the records before that change through.
        if (afterNextChange)
            QVERIFY(dying.persists >= crashAt);
        else
            QCOMPARE(dying.persists, crashAt);
        // The set that went through just before the crash, when the record announced it.
        RecordedCall applied;
        if (afterNextChange && !system.log.empty() && system.log.back().kind == QLatin1String("setDefault")
            && system.log.back().id == dying.lastRecorded.pendingDefault)
            applied = system.log.back();

        // A new process: the endpoint system as the crash left it, the facts only from the journal.
        system.crashed = false;
        system.afterChange = nullptr;
        system.log.clear();
        QJsonObject journal;
        RouteOwnershipFacts resumed;
        QVERIFY2(readRouteJournal(directory.path(), journal, resumed, error), qPrintable(error));
        QVERIFY(resumed == dying.lastRecorded);
        RouteJournalFileSink sink(directory.path(), journal);
        QVERIFY2(rollbackRoute(resumed, error, system, sink), qPrintable(error));
        QCOMPARE(system.defaults, kAsTheUserHadIt);
        QVERIFY(system.muted);
        QVERIFY(!QFileInfo::exists(routeJournalPath(directory.path())));
        for (const RecordedCall &call : system.log) {
            if (call.kind != QLatin1String("setDefault"))
                continue;
            // Nothing goes back onto the ingress, and the user's role goes only to the user's choice.
            QVERIFY(call.id != "ingress");
            if (call.role == 1)
                QCOMPARE(call.id, QByteArray("headset"));
        }
        if (!applied.kind.isEmpty()) {
            // Taken as its own: not set again, and a role the system moved along with it is still
            // put back (as an outside change it would stay where the system moved it).
            for (const RecordedCall &call : system.log)
                QVERIFY(call.kind != QLatin1String("setDefault") || call.role != applied.role || call.id != applied.id);
        }
    }
};

} // namespace test_route_rollback_resume

QTEST_GUILESS_MAIN(test_route_rollback_resume::TestRouteRollbackResume)
#include "test_route_rollback_resume.moc"
