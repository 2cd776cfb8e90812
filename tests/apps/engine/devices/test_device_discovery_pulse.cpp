// Device discovery over Qt's device lists on a private PulseAudio server: its null sink and the
// capture source remapped from the sink's monitor are listed with a confirmed engine format, and
// without native facts the remapped monitor is never an automatic input.

#include "apps/engine/devices/device_discovery.h"
#include "apps/engine/devices/qt_audio_device_list.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "fixtures/pulse_audio_server.h"

#include <QJsonArray>
#include <QMediaDevices>
#include <QTest>

using namespace zolv::engine;
using zolv::testing::PulseAudioTestServer;

namespace {

QJsonObject entryWithNativeId(const QJsonObject &inventory, const char *list, const char *nativeId)
{
    for (const QJsonValue &entry : inventory.value(QLatin1StringView(list)).toArray()) {
        if (entry.toObject().value("nativeId").toString() == QLatin1StringView(nativeId))
            return entry.toObject();
    }
    return {};
}

} // namespace

class TestDeviceDiscoveryPulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_server.start(error))
            QSKIP(qPrintable(QStringLiteral("no PulseAudio test server: %1").arg(error)));
    }

    void cleanupTestCase() { m_server.stop(); }

    void listsTheNullSinkAndTheRemappedMonitor()
    {
        QMediaDevices changes; // Qt keeps its lists current only while an instance lives
        const QtAudioDeviceList devices;
        const DeviceDiscoverySources sources{&devices, nullptr, nullptr, QString()};
        QJsonObject inventory;
        QTRY_VERIFY_WITH_TIMEOUT(
            (inventory = discoverDevices(sources, EndpointRoles()),
             !entryWithNativeId(inventory, "outputs", PulseAudioTestServer::kSinkName).isEmpty()
                 && !entryWithNativeId(inventory, "inputs", PulseAudioTestServer::kSourceName).isEmpty()),
            3000);
        for (const auto &[list, nativeId] : {std::pair{"outputs", PulseAudioTestServer::kSinkName},
                                             std::pair{"inputs", PulseAudioTestServer::kSourceName}}) {
            const QJsonObject entry = entryWithNativeId(inventory, list, nativeId);
            QCOMPARE(entry.value("id").toString(), QString::fromLatin1(QByteArray(nativeId).toBase64()));
            QCOMPARE(entry.value("supportsEngineFormat"), QJsonValue(true));
            QCOMPARE(entry.value("engineFormat").toObject().value("sampleRate"), QJsonValue(48000));
            QCOMPARE(entry.value("roleKnown"), QJsonValue(false));
            QVERIFY(entry.value("softwareEnumerated").isNull());
        }
        QCOMPARE(inventory.value("endpointService"), QJsonValue(false));
        QVERIFY(!inventory.contains("systemIngress"));
        QCOMPARE(chooseAutomaticInput(inventory, true), QString());
    }

private:
    PulseAudioTestServer m_server;
};

QTEST_GUILESS_MAIN(TestDeviceDiscoveryPulse)
#include "test_device_discovery_pulse.moc"
