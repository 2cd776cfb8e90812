// Reading per-application render preferences through the policy factory, over the simulated
// store's faults.

#include "platform/adapters/audio_policy_reader.h"
#include "platform/host/audio/sim_application_defaults.h"
#include "platform/host/host_system.h"
#include "tests/fixtures/installed_host_system.h"

#include <QTest>

using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

constexpr std::uint32_t kPid = 1234;
const std::u16string kLive = u"{0.0.0.00000000}.{live}";

HostSystem withPolicy(AudioPolicy *policy)
{
    HostSystem system = installedHostSystem();
    system.policy = policy;
    return system;
}

} // namespace

Q_DECLARE_METATYPE(SimApplicationDefaults::Faults)

class TestAudioPolicyReader : public QObject
{
    Q_OBJECT

private slots:
    void interfacePath()
    {
        QCOMPARE(renderEndpointInterfacePath(kLive),
                 u"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{live}#{e6327cad-dcec-4949-ae8a-991e976a79d2}");
    }

    void reads_data()
    {
        QTest::addColumn<SimApplicationDefaults::Faults>("faults");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("invalidArgumentIsNone");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("value");

        const QString live = QString::fromStdU16String(kLive);
        SimApplicationDefaults::Faults none;
        SimApplicationDefaults::Faults secondId;
        secondId.refuseFirstInterface = true;
        SimApplicationDefaults::Faults noIdentity;
        noIdentity.noAudioIdentity = {kPid};
        SimApplicationDefaults::Faults getFails;
        getFails.getFails = {{kPid, E_FAIL}};

        QTest::newRow("a preference") << none << live << false << true << live;
        QTest::newRow("no preference") << none << QString() << false << true << QString();
        QTest::newRow("second interface id") << secondId << live << false << true << live;
        QTest::newRow("no audio identity") << noIdentity << live << false << false << QString();
        QTest::newRow("no audio identity read as none") << noIdentity << live << true << true << QString();
        QTest::newRow("get fails") << getFails << live << true << false << QString();
        QTest::newRow("longest value") << none << QString(0x4000, QLatin1Char('x')) << false << true
                                       << QString(0x4000, QLatin1Char('x'));
        QTest::newRow("over-long value") << none << QString(0x4001, QLatin1Char('x')) << false << false << QString();
        QTest::newRow("value with NUL") << none << QStringLiteral("{0.0.0}") + QChar(0) + QStringLiteral("x") << false
                                        << false << QString();
    }
    void reads()
    {
        QFETCH(SimApplicationDefaults::Faults, faults);
        QFETCH(QString, stored);
        QFETCH(bool, invalidArgumentIsNone);
        QFETCH(bool, ok);
        QFETCH(QString, value);
        SimApplicationDefaults store;
        store.setPreference(kPid, 1, stored.toStdU16String());
        store.setFaults(faults);
        zolv::testing::InstalledHostSystem installed(withPolicy(&store));
        AudioPolicyReader reader;
        QVERIFY(reader.factory());
        std::u16string read = u"previous";
        QCOMPARE(readPersistedRenderEndpoint(reader.factory(), kPid, 1, read, invalidArgumentIsNone), ok);
        QCOMPARE(QString::fromStdU16String(read), value);
    }

    void noFactory()
    {
        SimApplicationDefaults store;
        SimApplicationDefaults::Faults faults;
        faults.activation = E_ACCESSDENIED;
        store.setFaults(faults);
        {
            zolv::testing::InstalledHostSystem installed(withPolicy(&store));
            AudioPolicyReader reader;
            QVERIFY(!reader.factory());
            std::u16string read;
            QVERIFY(!readPersistedRenderEndpoint(reader.factory(), kPid, 0, read));
        }
        zolv::testing::InstalledHostSystem installed(withPolicy(nullptr));
        AudioPolicyReader reader;
        QVERIFY(!reader.factory());
    }
};

QTEST_GUILESS_MAIN(TestAudioPolicyReader)
#include "test_audio_policy_reader.moc"
