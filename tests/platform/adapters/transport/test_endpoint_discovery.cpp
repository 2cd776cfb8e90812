/*
 * Checks how endpoint discovery names slots, matches simulated capture endpoints to them and
 * decides which registered service counts as the endpoint service. Slots share one index order: 0
 * is live, 1 to 4 are mix2 to mix5, and 5 is return. The functions under test take no host
 * argument, so the last two tests install simulated facts or a simulated registry before they call
 * them.
 */
#include "platform/adapters/transport/endpoint_discovery.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/services/service_registry.h"

#include "fixtures/installed_host_system.h"
#include "stand_in_endpoint_service.h"

#include <QTest>

namespace test_endpoint_discovery {

using namespace zolv::platform;
using zolv::testing::VirtualEndpoint;
using zolv::testing::virtualEndpointWorld;

namespace {

// Builds the expected id in the format virtualEndpointWorld gives its endpoints, so the name in
// the endpoint list is enough to predict the id.
std::u16string endpointId(const char *name)
{
    return QStringLiteral("{0.0.1.00000000}.{%1}").arg(QLatin1String(name)).toStdU16String();
}

} // namespace

class TestEndpointDiscovery : public QObject {
    Q_OBJECT
private slots:
    void slotNames()
    {
        QCOMPARE(liveSlotName(0), QStringLiteral("zolv-endpoint:live"));
        QCOMPARE(liveSlotName(1), QStringLiteral("zolv-endpoint:mix2"));
        QCOMPARE(liveSlotName(4), QStringLiteral("zolv-endpoint:mix5"));
        // Only 0 to 4 have a live slot name. Index 5 is the return endpoint in the discovery
        // arrays, but it gets an empty string here.
        QVERIFY(liveSlotName(5).isEmpty());
        QVERIFY(liveSlotName(-1).isEmpty());
    }

    void slotsOfTheVirtualDriver()
    {
        const QList<VirtualEndpoint> endpoints = {
            {"live", "ZolvTopologyLive"},
            {"mix3", "ZolvTopologyMix3"},
            {"return", "ZolvTopologyReturn"},
            {"mix5-a", "ZolvTopologyMix5"},
            {"mix5-b", "ZolvTopologyMix5"},              // found twice: that slot is cleared
            {"wrong-case", "zolvtopologymix2"},          // names are case-sensitive
            {"foreign", "ZolvTopologyMix4", "ROOT\\SOMEONEELSE"}, // not under the driver's node
            {"upper-id", "ZolvTopologyMix4", "ROOT\\ZOLVVIRTUALAUDIOV1"}, // hardware id ignores case
        };
        host::SimPlatformDescription description;
        QString error;
        QVERIFY2(host::SimPlatformDescription::fromJson(virtualEndpointWorld(endpoints), description, &error), qPrintable(error));
        host::SimPlatformFacts facts(std::move(description));
        zolv::testing::InstalledHostSystem installed({nullptr, &facts, &facts, nullptr, nullptr});

        DiscoveredIds ids, topologies;
        // Slot 2 starts with a leftover value, so the mix3 comparison below also proves that
        // discovery replaces what the caller's array held.
        ids[2] = u"stale";
        discoverSlots(ids, topologies);
        QCOMPARE(ids[0], endpointId("live"));
        QCOMPARE(topologies[0], u"filter-live");
        QVERIFY(ids[1].empty());
        QCOMPARE(ids[2], endpointId("mix3"));
        // The foreign endpoint carries the same reference name. Had it been counted, slot 3 would
        // have two matches and be cleared like mix5, so the hardware id filter has to apply before
        // duplicates are judged.
        QCOMPARE(ids[3], endpointId("upper-id"));
        QVERIFY(ids[4].empty());
        QVERIFY(topologies[4].empty());
        QCOMPARE(ids[5], endpointId("return"));
        QCOMPARE(topologies[5], u"filter-return");
    }

    void serviceQuery_data()
    {
        // A query yields the registered pid, 4321, or 0 for refusal. Each row after the first
        // changes one condition of the accepted record, so a failure points at a single rule.
        QTest::addColumn<quint32>("state");
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("running as LocalSystem") << 4u << 16u << "LocalSystem" << true << 4321u;
        QTest::newRow("account in lower case") << 4u << 16u << "localsystem" << true << 4321u;
        QTest::newRow("another account") << 4u << 16u << "NT AUTHORITY\\LocalService" << true << 0u;
        QTest::newRow("shared process") << 4u << 32u << "LocalSystem" << true << 0u;
        QTest::newRow("stopped") << 1u << 16u << "LocalSystem" << true << 0u;
        QTest::newRow("not installed") << 4u << 16u << "LocalSystem" << false << 0u;
    }
    void serviceQuery()
    {
        QFETCH(quint32, state);
        QFETCH(quint32, type);
        QFETCH(QString, account);
        QFETCH(bool, installed);
        QFETCH(quint32, expected);
        host::SimServiceRegistry registry;
        if (installed)
            registry.install({QStringLiteral("ZolvAudioEndpoint"), state, type, account, 4321});
        host::installServiceRegistry(&registry);
        QCOMPARE(queryEndpointService(), expected);
        host::installServiceRegistry(nullptr);
        // With no registry installed the answer is 0 as well, even for rows that have just
        // returned 4321.
        QCOMPARE(queryEndpointService(), 0u);
    }
};

} // namespace test_endpoint_discovery

QTEST_GUILESS_MAIN(test_endpoint_discovery::TestEndpointDiscovery)
#include "test_endpoint_discovery.moc"
