/*
 * Starts real threads through the host layer and checks what they see from inside against what
 * their owner sees from outside: stack size, id, join results and scheduling class. The thread
 * bodies write their findings into locals captured by reference, and the test reads those only
 * after a successful join, which orders the accesses to the plain variables. Scheduling rights
 * differ between hosts, so a refused or brokered request is an accepted outcome and only narrows
 * what gets compared.
 */
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/wait_handle.h"
#include "platform/host/vocabulary/hresult.h"

#include <QTest>

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace test_host_threads {

using namespace zolv::platform::host;

class TestHostThreads : public QObject
{
    Q_OBJECT

private slots:
    void aThreadRunsOnTheStackItAskedFor()
    {
        Thread thread;
        QVERIFY(!thread.joinable());
        QCOMPARE(thread.id(), quint32(0));
        std::size_t stackBytes = 0;
        quint32 idInside = 0;
        QVERIFY(thread.start([&] {
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            // Asks the running thread for its real attributes, so the size is the one in force and
            // not just the one requested.
            pthread_attr_getstacksize(&attributes, &stackBytes);
            pthread_attr_destroy(&attributes);
            idInside = Thread::currentId();
        }, ThreadOptions{kAudioThreadStackBytes, "stack-test"}));
        QVERIFY(thread.joinable());
        QVERIFY(thread.id() != 0);
        QVERIFY(thread.id() != Thread::currentId());
        // Kept before the join, because the id is compared afterwards with the one the thread saw
        // itself.
        const quint32 id = thread.id();
        QVERIFY(thread.join());
        QCOMPARE(idInside, id);
        // A lower bound, since the system may give a thread more stack than it asked for.
        QVERIFY(stackBytes >= kAudioThreadStackBytes);
        QVERIFY(!thread.joinable());
        // A second join has nothing left to wait for: it must return false and leave an error
        // code, which is read straight after the call.
        QVERIFY(!thread.join());
        QCOMPARE(lastError(), ERROR_INVALID_HANDLE);
    }

    void joiningItselfIsARefusedDeadlock()
    {
        Thread thread;
        Thread slot;
        std::atomic<Thread *> self{nullptr};
        bool selfJoined = true;
        quint32 error = 0;
        bool stillJoinable = false;
        QVERIFY(thread.start([&] {
            Thread *mine = nullptr;
            // The thread spins until the test publishes the address of the slot that owns it by
            // then; its own handle is still being moved when it starts.
            while (!(mine = self.load())) {
            }
            selfJoined = mine->join();
            // Read on the thread whose join was refused, directly after that call.
            error = lastError();
            stillJoinable = mine->joinable();
        }));
        // Moved into another slot (as a test hands a thread to the engine); that slot joins it.
        slot = std::move(thread);
        QVERIFY(!thread.joinable());
        QVERIFY(slot.joinable());
        // Stored only after the move is complete, so the thread cannot reach the slot while it is
        // still being filled.
        self.store(&slot);
        QVERIFY(slot.join());
        QVERIFY(!selfJoined);
        QCOMPARE(error, ERROR_POSSIBLE_DEADLOCK);
        // The refused join must not use up the handle, otherwise the owner's join above would have
        // nothing to wait for.
        QVERIFY(stillJoinable);
    }

    void proAudioAndApartmentStandInsAreHarmless()
    {
        Thread thread;
        bool joined = true;
        // Starts as a failure code, so a thread body that never ran cannot pass the comparison
        // below.
        HRESULT apartment = E_FAIL;
        QVERIFY(thread.start([&] {
            apartment = initThreadApartment();
            ProAudioRegistration registration = joinProAudio();
            joined = registration.isJoined();
            registration.revert();
            // The second call checks that reverting an already reverted registration does no harm.
            registration.revert();
            releaseThreadApartment();
        }));
        QVERIFY(thread.join());
        QCOMPARE(apartment, S_FALSE);
        QVERIFY(succeeded(apartment));
        // The scheduling class is best effort: CI usually refuses it, a privileged host grants it.
        qInfo("pro-audio scheduling %s", joined ? "granted" : "refused");
        // A registration that never joined anything must accept a revert too.
        ProAudioRegistration never;
        never.revert();
        QVERIFY(!never.isJoined());
    }

    // A thread that watches audio threads runs one real-time step above them, an audio thread of
    // hosted code one step below them; each returns to its own policy, and refused, stays where it
    // was.
    void aWatchRunsAboveTheAudioClassAndHostedAudioBelow_data()
    {
        QTest::addColumn<bool>("watch");
        QTest::newRow("watch, above") << true;
        QTest::newRow("hosted audio, below") << false;
    }
    void aWatchRunsAboveTheAudioClassAndHostedAudioBelow()
    {
        QFETCH(bool, watch);
        struct Policy {
            // Stays at -1 when the query fails, a value distinct from a priority that was read.
            int policy = -1;
            int priority = -1;
        };
        const auto current = [] {
            Policy now;
            sched_param parameter{};
            if (::pthread_getschedparam(::pthread_self(), &now.policy, &parameter) == 0)
                now.priority = parameter.sched_priority;
            return now;
        };
        Policy before, audio, other, after;
        bool audioJoined = false, otherJoined = false, otherBrokered = false;
        Thread thread;
        QVERIFY(thread.start([&] {
            before = current();
            ProAudioRegistration audioClass = joinProAudio();
            audioJoined = audioClass.isJoined() && !audioClass.isBrokered();
            audio = current();
            // Given back before the next request, so the step starts from the thread's original
            // policy and the final reading can be compared with the first.
            audioClass.revert();
            ProAudioRegistration step = watch ? joinAboveProAudio() : joinBelowProAudio();
            otherJoined = step.isJoined();
            otherBrokered = step.isBrokered();
            other = current();
            step.revert();
            after = current();
        }));
        QVERIFY(thread.join());
        QCOMPARE(after.policy, before.policy);
        QCOMPARE(after.priority, before.priority);
        if (!otherJoined) {
            QCOMPARE(other.policy, before.policy);
            QCOMPARE(other.priority, before.priority);
            return;
        }
        // For a brokered grant only the return to the original policy, checked above, is asserted.
        if (otherBrokered)
            return;
        QCOMPARE(other.policy, SCHED_FIFO);
        // With the audio class at priority 10, the watch must run at 11 and hosted audio at 9. If
        // the audio class itself was refused or brokered, its reading is no base for this sum.
        if (audioJoined)
            QCOMPARE(other.priority, audio.priority + (watch ? 1 : -1));
    }
};

} // namespace test_host_threads

// Supplies a main() without a GUI application. The moc include that follows is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(test_host_threads::TestHostThreads)
#include "test_host_threads.moc"
