// Audio threads whose own real-time request the system refuses ask RealtimeKit, here a stand-in on a
// private bus: the thread's kernel id, a priority within the service's maximum and RLIMIT_RTTIME
// within its figure reach the service; the grant is undone on revert; a refusal or an absent service
// leaves the thread at normal priority, said once, and an absent service is not waited for again.

#include "fixtures/log_line_counter.h"
#include "fixtures/private_message_bus.h"
#include "fixtures/realtime_kit_stand_in.h"
#include "fixtures/test_services.h"
#include "platform/host/realtime/realtime_kit_broker.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/thread.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace test_realtime_kit_broker {

using namespace zolv::platform::host;
using fixture::RealtimeKitStandIn;

namespace {

// Stands for RLIM_INFINITY in the rows' signed columns; setRunTimeLimit() translates it.
constexpr qint64 kUnlimited = -1;
// Far below the bus's own 25 s default for a call, far above the broker's budget.
constexpr qint64 kPatienceMs = 5000;
// The log's word that a thread stays at normal priority.
const QString kNormalPriorityLine = QStringLiteral("audio threads run at normal priority");

// Hands the error number back as the result instead of setting errno, and so forces every join on
// to the broker.
int refuseDirect(int)
{
    return EPERM;
}
// Reports success without touching the thread's scheduling, so the test that uses it needs no
// privileges and checks no policy.
int grantDirect(int)
{
    return 0;
}

// One thread's join as it went: its kernel id, the grant, its policy while joined and after revert.
struct JoinOutcome {
    quint64 thread = 0;
    bool joined = false;
    bool brokered = false;
    // -1 is no scheduling policy, whereas SCHED_OTHER is 0: a field that was never filled in
    // cannot pass for normal priority.
    int policyWhileJoined = -1;
    int priorityWhileJoined = -1;
    int policyAfterRevert = -1;
    qint64 joinMs = -1;
    bool finished = false;
};

// Joins on a thread of its own while this thread serves the stand-in's bus.
JoinOutcome joinOnAThread()
{
    JoinOutcome outcome;
    // The outcome's fields are plain; the store to this flag after the last of them is what lets
    // the waiting thread read them without a race.
    std::atomic<bool> done{false};
    Thread thread;
    const bool started = thread.start([&] {
        // The kernel's id, not the pthread handle, because it is compared with the id that the
        // service received.
        outcome.thread = quint64(::gettid());
        QElapsedTimer clock;
        clock.start();
        ProAudioRegistration registration = joinProAudio();
        outcome.joinMs = clock.elapsed();
        outcome.joined = registration.isJoined();
        outcome.brokered = registration.isBrokered();
        sched_param parameter{};
        ::sched_getparam(0, &parameter);
        // Linux reports the reset-on-fork flag within the policy, so a round-robin thread that has
        // it reads 0x40000002; masked, it compares equal to SCHED_RR, which is 2.
        outcome.policyWhileJoined = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        outcome.priorityWhileJoined = parameter.sched_priority;
        registration.revert();
        outcome.policyAfterRevert = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        // Has to stay the last statement: whatever is written to the outcome after it could be
        // missed by the reader.
        done.store(true);
    });
    if (!started)
        return outcome;
    outcome.finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    if (outcome.finished)
        thread.join();
    return outcome;
}

// The limits are in microseconds and belong to the whole process, so they outlast the row that
// sets them. An unprivileged process gets false when it asks for a hard limit above its present
// one.
bool setRunTimeLimit(qint64 soft, qint64 hard)
{
    rlimit limit{};
    limit.rlim_cur = soft == kUnlimited ? RLIM_INFINITY : rlim_t(soft);
    limit.rlim_max = hard == kUnlimited ? RLIM_INFINITY : rlim_t(hard);
    return ::setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

} // namespace

class TestRealtimeKitBroker : public QObject
{
    Q_OBJECT

private:
    fixture::PrivateMessageBus m_bus;

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_bus.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }
    // Runs after each row, failed and skipped ones included, so that the installed pointer to that
    // row's broker, a local of the test function, does not carry over into the next row.
    void cleanup() { installProAudioScheduling({}); }
    void cleanupTestCase() { m_bus.stop(); }

    void aRefusedDirectRequestJoinsThroughRealtimeKit_data()
    {
        QTest::addColumn<int>("maxPriority");
        QTest::addColumn<qint64>("maxRunTimeUs");
        QTest::addColumn<qint64>("startingSoft");
        QTest::addColumn<qint64>("startingHard");
        QTest::addColumn<int>("priority");
        QTest::addColumn<qint64>("soft");
        QTest::addColumn<qint64>("hard");
        // A limit, once lowered, cannot be raised again without privileges, so the rows start from
        // ever lower limits.
        QTest::newRow("the service allows less than asked; no limit yet")
            << 9 << qint64(300000) << kUnlimited << kUnlimited << 9 << qint64(300000) << qint64(300000);
        // The priority stays at the 20 that is asked for, as 20 is below 50. Both starting limits
        // are already under 300000 and are kept, since raising them is neither needed nor allowed.
        QTest::newRow("the service allows more; lower limits stay")
            << 50 << qint64(300000) << qint64(100000) << qint64(250000) << 20 << qint64(100000) << qint64(250000);
        // Each limit is capped by itself: the soft 50000 is under 150000 and stays, the hard
        // 250000 comes down to 150000. The row can start from a hard limit of 250000 because the
        // row before leaves it there.
        QTest::newRow("a soft limit below the service's, a hard one above it")
            << 20 << qint64(150000) << qint64(50000) << qint64(250000) << 20 << qint64(50000) << qint64(150000);
    }
    void aRefusedDirectRequestJoinsThroughRealtimeKit()
    {
        QFETCH(int, maxPriority);
        QFETCH(qint64, maxRunTimeUs);
        QFETCH(qint64, startingSoft);
        QFETCH(qint64, startingHard);
        QFETCH(int, priority);
        QFETCH(qint64, soft);
        QFETCH(qint64, hard);
        if (!setRunTimeLimit(startingSoft, startingHard))
            QSKIP("this process's RLIMIT_RTTIME is below the row's start already");
        RealtimeKitStandIn service(maxPriority, maxRunTimeUs, RealtimeKitStandIn::Answer::Grant);
        QVERIFY(service.serve(m_bus.address));
        RealtimeKitBroker broker(m_bus.address);
        installProAudioScheduling({&refuseDirect, &broker});
        const fixture::LogLineCounter lines(kNormalPriorityLine);

        const JoinOutcome outcome = joinOnAThread();
        QVERIFY(outcome.finished);
        const std::vector<fixture::RealtimeKitCall> calls = service.calls();
        QCOMPARE(calls.size(), std::size_t(1));
        const fixture::RealtimeKitCall &call = calls.front();
        QCOMPARE(call.thread, outcome.thread);
        QVERIFY(call.threadOfCaller);
        QCOMPARE(call.caller, quint32(::getpid()));
        QCOMPARE(call.priority, quint32(priority));
        // The limits are recorded with the call, so they have to be lowered before the request
        // goes out; lowering them after the grant would fail here.
        QCOMPARE(call.softRunTimeLimit, soft);
        QCOMPARE(call.hardRunTimeLimit, hard);
        // The checks above concern only what the broker sent and hold on any machine. Those below
        // need a kernel that really changed the thread's policy, hence a skip at this point and
        // not earlier.
        if (!call.granted)
            QSKIP("the kernel refuses real-time scheduling to this process, so the stand-in cannot grant it");
        QVERIFY(outcome.joined);
        QVERIFY(outcome.brokered);
        QCOMPARE(outcome.policyWhileJoined, SCHED_RR);
        QCOMPARE(outcome.priorityWhileJoined, priority);
        QCOMPARE(outcome.policyAfterRevert, SCHED_OTHER);
        QCOMPARE(lines.count(), 0);
        QVERIFY(!broker.isKnownAbsent());
    }

    void aRefusalLeavesEachThreadAtNormalPrioritySaidOnce()
    {
        RealtimeKitStandIn service(20, 200000, RealtimeKitStandIn::Answer::Refuse);
        QVERIFY(service.serve(m_bus.address));
        RealtimeKitBroker broker(m_bus.address);
        installProAudioScheduling({&refuseDirect, &broker});
        const fixture::LogLineCounter lines(kNormalPriorityLine);

        for (int thread = 0; thread < 3; ++thread) {
            const JoinOutcome outcome = joinOnAThread();
            QVERIFY(outcome.finished);
            QVERIFY(!outcome.joined);
            QCOMPARE(outcome.policyWhileJoined, SCHED_OTHER);
        }
        // A service that answered is asked again by the next thread; the log says it once.
        QCOMPARE(service.calls().size(), std::size_t(3));
        // A refusal is still an answer, so it must not mark the service absent; otherwise the
        // second and third thread would never have asked.
        QVERIFY(!broker.isKnownAbsent());
        QCOMPARE(lines.count(), 1);
    }

    // The three rows fail at different stages: the name has no owner, the connection cannot be
    // made, or the call is delivered and gets no reply. The outcome must be the same for all.
    void anAbsentServiceIsAskedOnce_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("standIn");
        QTest::newRow("no service on the bus") << QStringLiteral("bus") << false;
        QTest::newRow("no bus") << QStringLiteral("nowhere") << false;
        QTest::newRow("a service that never answers") << QStringLiteral("bus") << true;
    }
    void anAbsentServiceIsAskedOnce()
    {
        QFETCH(QString, where);
        QFETCH(bool, standIn);
        std::unique_ptr<RealtimeKitStandIn> service;
        if (standIn) {
            service = std::make_unique<RealtimeKitStandIn>(20, 200000, RealtimeKitStandIn::Answer::Withhold);
            QVERIFY(service->serve(m_bus.address));
        }
        // A socket path inside the bus's own folder where nothing listens, so connecting fails.
        const QString address = where == u"bus" ? m_bus.address
                                                : QStringLiteral("unix:path=") + m_bus.folder.filePath(QStringLiteral("none"));
        RealtimeKitBroker broker(address);
        installProAudioScheduling({&refuseDirect, &broker});
        const fixture::LogLineCounter lines(kNormalPriorityLine);

        const JoinOutcome first = joinOnAThread();
        QVERIFY(first.finished);
        QVERIFY(!first.joined);
        QCOMPARE(first.policyWhileJoined, SCHED_OTHER);
        // The silent service is the row that tests this bound: a broker relying on the bus's
        // default time-out would take about 25 s and fail.
        QVERIFY2(first.joinMs < kPatienceMs, qPrintable(QString::number(first.joinMs)));
        QVERIFY(broker.isKnownAbsent());
        const JoinOutcome second = joinOnAThread();
        QVERIFY(second.finished);
        QVERIFY(!second.joined);
        if (service)
            QCOMPARE(service->calls().size(), std::size_t(1));
        QCOMPARE(lines.count(), 1);
    }

    void aGrantedDirectRequestNeverAsksRealtimeKit()
    {
        RealtimeKitStandIn service(20, 200000, RealtimeKitStandIn::Answer::Grant);
        QVERIFY(service.serve(m_bus.address));
        RealtimeKitBroker broker(m_bus.address);
        installProAudioScheduling({&grantDirect, &broker});
        // Compared with a reading and not with fixed figures, because earlier rows may have
        // lowered the process's limits for good.
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_RTTIME, &before) == 0);
        const fixture::LogLineCounter lines(kNormalPriorityLine);

        const JoinOutcome outcome = joinOnAThread();
        QVERIFY(outcome.finished);
        QVERIFY(outcome.joined);
        QVERIFY(!outcome.brokered);
        QCOMPARE(service.calls().size(), std::size_t(0));
        // Not even the service's maximum figures may be read: the broker has to stay out of it
        // entirely when the direct request succeeds.
        QCOMPARE(service.propertyReads(), 0);
        QCOMPARE(lines.count(), 0);
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_RTTIME, &limit) == 0);
        QCOMPARE(limit.rlim_cur, before.rlim_cur);
        QCOMPARE(limit.rlim_max, before.rlim_max);
    }
};

} // namespace test_realtime_kit_broker

// Provides the application object and event loop that qWaitFor() relies on, without needing a
// display.
QTEST_GUILESS_MAIN(test_realtime_kit_broker::TestRealtimeKitBroker)
#include "test_realtime_kit_broker.moc"
