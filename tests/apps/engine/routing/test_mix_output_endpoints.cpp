// The endpoints the session's mixes send to, asked again after each of its three inputs changed
// alone: the list follows the change, against the list written out by hand.

#include "apps/engine/routing/mix_output_endpoints.h"

#include <QTest>

namespace test_mix_output_endpoints {

using zolv::engine::MixOutputEndpoints;

namespace {

QJsonObject binding(const QString &mixId, const QString &endpointId)
{
    return {{"id", "binding-" + endpointId}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

QJsonObject sessionWithMixes(const QStringList &mixIds)
{
    QJsonArray mixes;
    for (const QString &id : mixIds)
        mixes.append(QJsonObject{{"id", id}, {"gainDb", 0.0}});
    return {{"mixes", mixes}, {"channels", QJsonArray()}};
}

const QJsonArray kConfigured{binding("mix-monitor", "headphones"), binding("mix-live", "cable")};
const QJsonArray kInForce{binding("mix-monitor", "headphones"), binding("mix-monitor", "speakers")};
const QJsonObject kSession = sessionWithMixes({"mix-monitor", "mix-live"});

} // namespace

class TestMixOutputEndpoints : public QObject
{
    Q_OBJECT

private slots:
    void followsEachInput_data()
    {
        QTest::addColumn<QJsonArray>("configured");
        QTest::addColumn<QJsonArray>("inForce");
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("unchanged") << kConfigured << kInForce << kSession << QStringList{"headphones", "cable", "speakers"};
        QTest::newRow("a configured binding more")
            << QJsonArray{binding("mix-monitor", "headphones"), binding("mix-live", "cable"), binding("mix-live", "usb")}
            << kInForce << kSession << QStringList{"headphones", "cable", "usb", "speakers"};
        QTest::newRow("the binding in force moved") << kConfigured
                                                    << QJsonArray{binding("mix-monitor", "headphones"), binding("mix-live", "hdmi")}
                                                    << kSession << QStringList{"headphones", "cable", "hdmi"};
        QTest::newRow("the live mix left the session") << kConfigured << kInForce << sessionWithMixes({"mix-monitor"})
                                                       << QStringList{"headphones", "speakers"};
        QTest::newRow("no mixes") << kConfigured << kInForce << sessionWithMixes({}) << QStringList();
    }

    // Asked first with the inputs of the first row, then with the row's: the row's list, the same
    // on a third asking, and worked out again only when an input changed.
    void followsEachInput()
    {
        QFETCH(QJsonArray, configured);
        QFETCH(QJsonArray, inForce);
        QFETCH(QJsonObject, session);
        QFETCH(QStringList, expected);
        MixOutputEndpoints endpoints;
        QCOMPARE(endpoints.ids(kConfigured, kInForce, kSession), (QStringList{"headphones", "cable", "speakers"}));
        QCOMPARE(endpoints.ids(configured, inForce, session), expected);
        QCOMPARE(endpoints.ids(configured, inForce, session), expected);
        const bool changed = configured != kConfigured || inForce != kInForce || session != kSession;
        QCOMPARE(endpoints.builds(), changed ? 2 : 1);
    }
};

} // namespace test_mix_output_endpoints

QTEST_GUILESS_MAIN(test_mix_output_endpoints::TestMixOutputEndpoints)
#include "test_mix_output_endpoints.moc"
