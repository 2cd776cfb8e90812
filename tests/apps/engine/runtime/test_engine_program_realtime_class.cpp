// The engine program as a desktop user runs it: without the capability to raise its threads' priority
// (setpriv takes it away), on a private sound server, with RealtimeKit (a stand-in) on a private
// system bus. Its audio threads ask the service for themselves once the system refuses them; granted,
// they run real-time and the log is silent about it; refused, the log says once that they run at
// normal priority.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/private_message_bus.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/realtime_kit_stand_in.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <set>

namespace test_engine_program_realtime_class {

using fixture::RealtimeKitStandIn;
using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

constexpr int kMaxPriority = 15;
constexpr qint64 kMaxRunTimeUs = 200000;
// The engine, capture and render threads and the sound server's loop thread.
constexpr std::size_t kAudioThreads = 4;
const QString kNormalPriorityLine = QStringLiteral("audio threads run at normal priority");

// setpriv with the real-time capability gone from this process's sets, so that a root test runs the
// program as a desktop user's would be.
QStringList withoutRealtimeCapability()
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return {};
    return {setpriv, QStringLiteral("--inh-caps=-sys_nice"), QStringLiteral("--bounding-set=-sys_nice"), QStringLiteral("--")};
}

// The system refuses SCHED_FIFO to a program started that way (no rtprio limit either).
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

class TestEngineProgramRealtimeClass : public QObject
{
    Q_OBJECT

private slots:
    void theProgramAsksRealtimeKitWhenTheSystemRefuses_data()
    {
        QTest::addColumn<bool>("granting");
        QTest::newRow("granted") << true;
        QTest::newRow("refused") << false;
    }
    void theProgramAsksRealtimeKitWhenTheSystemRefuses()
    {
        QFETCH(bool, granting);
        const QStringList launcher = withoutRealtimeCapability();
        if (launcher.isEmpty() || !realtimeRefusedUnder(launcher))
            QSKIP("setpriv cannot take the real-time capability away here");
        fixture::PrivateMessageBus bus;
        QString error;
        if (!bus.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        PulseTestWorld world;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        RealtimeKitStandIn service(kMaxPriority, kMaxRunTimeUs,
                                   granting ? RealtimeKitStandIn::Answer::Grant : RealtimeKitStandIn::Answer::Refuse);
        QVERIFY(service.serve(bus.address));

        ServerEngine engine;
        engine.launcher = launcher;
        engine.extraEnvironment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address);
        engine.keepErrors = true;
        QVERIFY2(engine.start(world.server().address(), error), qPrintable(error));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson(QJsonDocument::Compact).constData());
        QVERIFY(ControlTestClient::spinUntil([&] { return service.calls().size() >= kAudioThreads; }, 20000));

        const auto enginePid = quint32(engine.process.processId());
        std::set<quint64> threads;
        for (const fixture::RealtimeKitCall &call : service.calls()) {
            QCOMPARE(call.caller, enginePid);
            QVERIFY(call.threadOfCaller);
            QCOMPARE(call.priority, quint32(kMaxPriority));
            QVERIFY(call.hardRunTimeLimit >= 0 && call.hardRunTimeLimit <= kMaxRunTimeUs);
            QCOMPARE(call.granted, granting);
            threads.insert(call.thread);
        }
        QVERIFY(threads.size() >= kAudioThreads);

        ServerEngine::leave(client);
        engine.process.terminate();
        QVERIFY(engine.process.waitForFinished(20000));
        const QString errors = QString::fromUtf8(engine.process.readAllStandardError());
        QCOMPARE(errors.count(kNormalPriorityLine), granting ? 0 : 1);
    }
};

} // namespace test_engine_program_realtime_class

QTEST_GUILESS_MAIN(test_engine_program_realtime_class::TestEngineProgramRealtimeClass)
#include "test_engine_program_realtime_class.moc"
