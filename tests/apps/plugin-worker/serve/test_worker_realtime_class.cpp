// The worker as a desktop user's engine starts it: without the capability to raise its threads'
// priority (setpriv takes it away) and with RLIMIT_RTPRIO 0, so that the system refuses its audio
// thread a real-time class, with RealtimeKit (a stand-in) on a private system bus. The thread then
// asks the service for itself; granted, it runs round-robin and the log is silent about it;
// refused, it runs on at normal priority and the log says so once. Either way the audio flows.
#include "fixtures/private_message_bus.h"
#include "fixtures/realtime_kit_stand_in.h"
#include "fixtures/test_services.h"
#include "fixtures/vst3/gain_parameters.h"
#include "fixtures/worker_peer.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>

namespace test_worker_realtime_class {

using namespace zolv::plugins;
using fixture::RealtimeKitStandIn;
using zolv::testing::WorkerPeer;
namespace gain = zolv::vst3fixture::gain;

namespace {

constexpr int kMaxPriority = 15;
constexpr qint64 kMaxRunTimeUs = 200000;
constexpr quint32 kQuantum = 128;
const QString kNormalPriorityLine = QStringLiteral("audio threads run at normal priority");

// prlimit and setpriv in front of the worker: no real-time priority limit and no capability.
QStringList desktopUserLauncher()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (prlimit.isEmpty() || setpriv.isEmpty())
        return {};
    return {prlimit, QStringLiteral("--rtprio=0:0"), setpriv, QStringLiteral("--inh-caps=-sys_nice"),
            QStringLiteral("--bounding-set=-sys_nice"), QStringLiteral("--")};
}

// The system refuses SCHED_FIFO to a program started that way.
bool realtimeRefusedUnder(const QStringList &launcher)
{
    const QString chrt = QStandardPaths::findExecutable(QStringLiteral("chrt"));
    if (chrt.isEmpty())
        return false;
    QStringList words = launcher;
    words << chrt << QStringLiteral("-f") << QStringLiteral("20") << QStringLiteral("true");
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(words.takeFirst(), words);
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() != 0;
}

} // namespace

class TestWorkerRealtimeClass : public QObject {
    Q_OBJECT

private slots:
    void theAudioThreadAsksRealtimeKitWhenTheSystemRefuses_data()
    {
        QTest::addColumn<bool>("granting");
        QTest::newRow("granted") << true;
        QTest::newRow("refused") << false;
    }
    void theAudioThreadAsksRealtimeKitWhenTheSystemRefuses()
    {
        QFETCH(bool, granting);
        const QStringList launcher = desktopUserLauncher();
        if (launcher.isEmpty() || !realtimeRefusedUnder(launcher))
            QSKIP("prlimit and setpriv cannot take real-time scheduling away here");
        fixture::PrivateMessageBus bus;
        QString error;
        if (!bus.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        RealtimeKitStandIn service(kMaxPriority, kMaxRunTimeUs,
                                   granting ? RealtimeKitStandIn::Answer::Grant : RealtimeKitStandIn::Answer::Refuse);
        QVERIFY(service.serve(bus.address));

        QTemporaryDir folder;
        const QString errors = folder.filePath(QStringLiteral("errors.txt"));
        WorkerPeer peer(QStringLiteral(ZOLV_PLUGIN_WORKER), kQuantum);
        peer.setLaunch({launcher, {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + bus.address}, errors});
        QVERIFY(peer.start());
        QTRY_VERIFY_WITH_TIMEOUT(!service.calls().empty(), 20000);

        // One thread asked: the worker's own, for the highest priority the service allows.
        const std::vector<fixture::RealtimeKitCall> calls = service.calls();
        QCOMPARE(calls.size(), std::size_t(1));
        const fixture::RealtimeKitCall &call = calls.front();
        QCOMPARE(call.caller, quint32(peer.pid()));
        QVERIFY(call.threadOfCaller);
        QCOMPARE(call.priority, quint32(kMaxPriority));
        QVERIFY(call.hardRunTimeLimit >= 0 && call.hardRunTimeLimit <= kMaxRunTimeUs);
        QCOMPARE(call.granted, granting);
        const int policy = sched_getscheduler(pid_t(call.thread)) & ~SCHED_RESET_ON_FORK;
        QCOMPARE(policy, granting ? SCHED_RR : SCHED_OTHER);

        // The thread serves audio either way.
        QCOMPARE(peer.initialize(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), QString::fromLatin1(gain::kGainClassId))
                     .status(),
                 kReplyDone);
        QCOMPARE(peer.setParameter(gain::kGain, 0.5).status(), kReplyDone);
        QCOMPARE(peer.resume().status(), kReplyDone);
        const std::vector<float> input(2 * kQuantum, 0.5f);
        QVERIFY(peer.pushInput(1, input));
        quint64 sequence = 0;
        std::vector<float> output;
        QVERIFY(peer.popOutput(sequence, output));
        QCOMPARE(output.front(), 0.25f);
        QCOMPARE(output.back(), 0.25f);

        peer.block().exchange(block_offset::stopRequest, 1);
        QCOMPARE(peer.waitForExit().exitCode, 0);
        QFile log(errors);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(log.readAll()).count(kNormalPriorityLine), granting ? 0 : 1);
    }
};

} // namespace test_worker_realtime_class

QTEST_GUILESS_MAIN(test_worker_realtime_class::TestWorkerRealtimeClass)
#include "test_worker_realtime_class.moc"
