// The engine's real-time class on a private sound server when the system refuses its threads' own
// requests (as it does a desktop user without a real-time priority limit): the engine thread, the
// device threads and the sound server's loop thread ask RealtimeKit (a stand-in on a private bus);
// granted, the status reports the class; refused, the threads run at normal priority, the status
// says so and the log says it once.

#include "engine_run.h"

#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "fixtures/log_line_counter.h"
#include "fixtures/private_message_bus.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/realtime_kit_stand_in.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/realtime/realtime_kit_broker.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <QTest>

#include <cerrno>
#include <set>
#include <unistd.h>

namespace test_engine_realtime_class {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using fixture::RealtimeKitStandIn;

namespace {

const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kMicrophone = u"pulse:source:microphone";
constexpr int kMaxPriority = 12;

int refuseDirect(int)
{
    return EPERM;
}

} // namespace

class TestEngineRealtimeClass : public QObject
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
        bindSessionGraphLibrary();
    }
    void cleanup() { installProAudioScheduling({}); }
    void cleanupTestCase() { m_bus.stop(); }

    void theEngineReportsTheClassRealtimeKitGave_data()
    {
        QTest::addColumn<bool>("granting");
        QTest::newRow("granted") << true;
        QTest::newRow("refused") << false;
    }
    void theEngineReportsTheClassRealtimeKitGave()
    {
        QFETCH(bool, granting);
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        RealtimeKitStandIn service(kMaxPriority, 200000,
                                   granting ? RealtimeKitStandIn::Answer::Grant : RealtimeKitStandIn::Answer::Refuse);
        QVERIFY(service.serve(m_bus.address));
        RealtimeKitBroker broker(m_bus.address);
        installProAudioScheduling({&refuseDirect, &broker});
        const fixture::LogLineCounter lines(QStringLiteral("audio threads run at normal priority"));

        QJsonObject status;
        {
            PulseEndpointDevices devices;
            QVERIFY2(devices.connect(&error), qPrintable(error));
            SoundServerEngine engine;
            QVERIFY2(engine.start(devices, kSpeakers, kMicrophone, error), qPrintable(error));
            status = engine.audio->status();
        }

        // The sound server's loop thread, the engine thread, the capture and the render thread, each
        // for itself, within the service's rules (or the stand-in would have refused).
        const std::vector<fixture::RealtimeKitCall> calls = service.calls();
        std::set<quint64> threads;
        QString askers;
        for (const fixture::RealtimeKitCall &call : calls) {
            askers += QStringLiteral(" %1 (%2)").arg(call.threadName).arg(call.thread);
            QVERIFY(call.threadOfCaller);
            QCOMPARE(call.caller, quint32(::getpid()));
            QCOMPARE(call.priority, quint32(kMaxPriority));
            QVERIFY(call.hardRunTimeLimit >= 0 && call.hardRunTimeLimit <= 200000);
            threads.insert(call.thread);
        }
        qInfo("%zu threads asked RealtimeKit", threads.size());
        // A thread whose request ran out of the broker's budget makes it take the service for absent,
        // and the threads after it are refused without asking: the message says so.
        QVERIFY2(threads.size() >= 4,
                 qPrintable(QStringLiteral("asked:%1; the service's properties read %2 times; the broker took it for absent: %3; "
                                           "the engine thread joined: %4")
                                .arg(askers.isEmpty() ? QStringLiteral(" none") : askers)
                                .arg(service.propertyReads())
                                .arg(broker.isKnownAbsent() ? QStringLiteral("yes") : QStringLiteral("no"))
                                .arg(status.value(u"mmcss").toBool() ? QStringLiteral("yes") : QStringLiteral("no"))));
        QCOMPARE(threads.size(), calls.size());
        if (granting) {
            bool kernelGranted = true;
            for (const fixture::RealtimeKitCall &call : calls)
                kernelGranted = kernelGranted && call.granted;
            if (!kernelGranted)
                QSKIP("the kernel refuses real-time scheduling to this process, so the stand-in cannot grant it");
        }
        QCOMPARE(status.value(u"mmcss").toBool(), granting);
        QCOMPARE(lines.count(), granting ? 0 : 1);
    }
};

} // namespace test_engine_realtime_class

QTEST_GUILESS_MAIN(test_engine_realtime_class::TestEngineRealtimeClass)
#include "test_engine_realtime_class.moc"
