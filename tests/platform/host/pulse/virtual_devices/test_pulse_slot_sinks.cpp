// Which sinks of a sound server's device list play the own virtual endpoint slots, and which are
// the system's own at all: a null sink with the slot marker is the system's; it plays a slot only
// when the slot's source records its monitor, and only when it is the one sink that does.
#include "platform/host/pulse/virtual_devices/pulse_slot_sinks.h"

#include <QTest>

#include <algorithm>

namespace test_pulse_slot_sinks {

using namespace zolv::platform::host;

namespace {

// The monitor name is always the sink's name plus ".monitor"; the rows spell that string out as a
// source's master, and it is the only link between the two devices. An empty slot stands for a
// device without the marker.
PulseDevice sink(const char *name, const char *slot, bool nullSink = true)
{
    PulseDevice device;
    device.serverName = name;
    device.isSink = true;
    device.nullSink = nullSink;
    device.monitorName = std::string(name) + ".monitor";
    device.endpoint.id = pulseEndpointId(true, name);
    device.facts.zolvSlot = slot;
    return device;
}

PulseDevice source(const char *name, const char *slot, const char *master)
{
    PulseDevice device;
    device.serverName = name;
    device.endpoint.id = pulseEndpointId(false, name);
    device.facts.zolvSlot = slot;
    device.facts.masterDevice = master;
    return device;
}

// Keeps the list's order and its empty entries, so a slot without a sink still takes its place in
// the comparison.
QStringList ids(const std::vector<std::u16string> &list)
{
    QStringList result;
    for (const std::u16string &id : list)
        result.append(QString::fromStdU16String(id));
    return result;
}

} // namespace

class TestPulseSlotSinks : public QObject
{
    Q_OBJECT

private slots:
    void slotSinks_data()
    {
        QTest::addColumn<std::vector<PulseDevice>>("devices");
        QTest::addColumn<QStringList>("slotSinks"); // live, mix2 … mix5
        QTest::addColumn<QStringList>("ownSinks");
        // One entry per slot, since the comparison covers length as well as content. A null
        // QString equals "", so an empty id matches either way.
        const QStringList none{"", "", "", "", ""};
        const QString live = QStringLiteral("pulse:sink:zolv_live_sink");
        QTest::newRow("a whole slot") << std::vector{sink("zolv_live_sink", "live"),
                                                     source("zolv_live", "live", "zolv_live_sink.monitor")}
                                      << QStringList{live, "", "", "", ""} << QStringList{live};
        // The mix3 source comes before its sink and the live source after its own, so a single
        // pass that expects one order would miss a pair. The sinks land at index 0 and index 2,
        // with the gap for mix2 left empty.
        QTest::newRow("two slots, listed in any order")
            << std::vector{source("zolv_mix3", "mix3", "zolv_mix3_sink.monitor"), sink("zolv_live_sink", "live"),
                           sink("zolv_mix3_sink", "mix3"), source("zolv_live", "live", "zolv_live_sink.monitor")}
            << QStringList{live, "", "pulse:sink:zolv_mix3_sink", "", ""}
            << QStringList{live, "pulse:sink:zolv_mix3_sink"};
        QTest::newRow("its source gone") << std::vector{sink("zolv_live_sink", "live")} << none << QStringList{live};
        // The source records the live sink's monitor but carries the mix2 marker, so neither live
        // nor mix2 gets a sink.
        QTest::newRow("the source of another slot")
            << std::vector{sink("zolv_live_sink", "live"), source("zolv_mix2", "mix2", "zolv_live_sink.monitor")} << none
            << QStringList{live};
        QTest::newRow("the source over another sink")
            << std::vector{sink("zolv_live_sink", "live"), sink("speakers", ""),
                           source("zolv_live", "live", "speakers.monitor")}
            << none << QStringList{live};
        // With nullSink false the marker counts for nothing: the sink is missing even from the own
        // sinks, unlike in the rows above.
        QTest::newRow("a marker on a sink with a device behind it")
            << std::vector{sink("zolv_live_sink", "live", false), source("zolv_live", "live", "zolv_live_sink.monitor")}
            << none << QStringList{};
        QTest::newRow("a Zolv name without the marker")
            << std::vector{sink("zolv_live_sink", ""), source("zolv_live", "live", "zolv_live_sink.monitor")} << none
            << QStringList{};
        // The pair is complete and its markers agree, but mix6 lies outside live and mix2 to mix5,
        // so the sink is not an own one either.
        QTest::newRow("a marker naming no slot")
            << std::vector{sink("zolv_mix6_sink", "mix6"), source("zolv_mix6", "mix6", "zolv_mix6_sink.monitor")} << none
            << QStringList{};
        // Each pair would do alone. Together they leave the slot empty instead of letting the
        // first one win, while both sinks still count as own.
        QTest::newRow("two pairs on one slot")
            << std::vector{sink("zolv_live_sink", "live"), source("zolv_live", "live", "zolv_live_sink.monitor"),
                           sink("zolv_live_sink.2", "live"), source("zolv_live.2", "live", "zolv_live_sink.2.monitor")}
            << none << QStringList{live, "pulse:sink:zolv_live_sink.2"};
    }
    void slotSinks()
    {
        QFETCH(std::vector<PulseDevice>, devices);
        QFETCH(QStringList, slotSinks);
        QFETCH(QStringList, ownSinks);
        const PulseSlotSinks found = findPulseSlotSinks(devices);
        // The braces copy the slots into the vector that ids() takes, with the index in the list
        // still naming the slot.
        QCOMPARE(ids({found.slotSinks.begin(), found.slotSinks.end()}), slotSinks);
        QCOMPARE(ids(found.ownSinks), ownSinks);
    }
};

} // namespace test_pulse_slot_sinks

QTEST_GUILESS_MAIN(test_pulse_slot_sinks::TestPulseSlotSinks)
#include "test_pulse_slot_sinks.moc"
