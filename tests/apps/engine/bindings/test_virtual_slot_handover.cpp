// A binding change on a running engine and the virtual endpoint transport, over a recording engine
// and transport: the start on demand, the slot grant, the clearing of changed slots (transitional
// description first), the protocol-1 fallback, and the old description handed back when the engine
// refuses the plan.

#include "apps/engine/bindings/virtual_slot_handover.h"
#include "core/session/common/string_hash.h"

#include <QTest>

namespace test_virtual_slot_handover {

using namespace zolv::engine;

namespace {

const std::uint64_t kMix2 = zolv::session::fnv1a64(u"mix-2");
const std::uint64_t kLive = zolv::session::fnv1a64(u"mix-live");

struct Log {
    QStringList calls;
};

class FakeTransport final : public VirtualSlotTransport
{
public:
    explicit FakeTransport(Log &log) : m_log(log) {}
    bool running = false;
    std::uint32_t granted = 0b11111;
    bool selective = true;
    int linkProtocol = 2;
    bool confirms = true;

    bool isRunning() const override { return running; }
    bool start(std::uint32_t slotMask, QString &) override
    {
        m_log.calls.append(QStringLiteral("start %1").arg(slotMask));
        running = true;
        return true;
    }
    void requestStop() override
    {
        m_log.calls.append(QStringLiteral("stop"));
        running = false;
    }
    bool slotReady(int slot) const override { return running && ((granted >> slot) & 1u); }
    QString slotEndpointId(int slot) const override { return QStringLiteral("{slot-%1}").arg(slot); }
    bool supportsSelectiveReset() const override { return selective; }
    bool resetSlots(std::uint32_t slotMask) override
    {
        m_log.calls.append(QStringLiteral("reset %1").arg(slotMask));
        return confirms;
    }
    bool resyncReturn() override
    {
        m_log.calls.append(QStringLiteral("resync"));
        return confirms;
    }
    int protocol() const override { return linkProtocol; }
    zolv::platform::EndpointTransport *native() override
    {
        return running ? reinterpret_cast<zolv::platform::EndpointTransport *>(this) : nullptr;
    }

private:
    Log &m_log;
};

QString keysText(const VirtualSlotMixKeys &keys)
{
    QStringList parts;
    for (std::uint64_t key : keys)
        parts.append(key == 0 ? QStringLiteral("0") : key == kMix2 ? QStringLiteral("mix2") : QStringLiteral("live"));
    return parts.join(QLatin1Char(','));
}

class FakeEngine final : public OutputBindingEngine
{
public:
    explicit FakeEngine(Log &log) : m_log(log) {}
    QString refusal;
    QStringList faults;

    bool attachTransport(zolv::platform::EndpointTransport *transport, const VirtualSlotMixKeys &slotKeys, QString &) override
    {
        m_log.calls.append(QStringLiteral("attach %1 %2").arg(transport ? "T" : "-", keysText(slotKeys)));
        return true;
    }
    bool applyEntries(const std::vector<OutputClaim> &, zolv::platform::EndpointTransport *transport,
                      const VirtualSlotMixKeys &slotKeys, const std::function<bool()> &, QString &error) override
    {
        m_log.calls.append(QStringLiteral("apply %1 %2").arg(transport ? "T" : "-", keysText(slotKeys)));
        error = refusal;
        return refusal.isEmpty();
    }
    void latchAudioFault(const QString &message) override { faults.append(message); }

private:
    Log &m_log;
};

OutputBindingPlan slotPlan(std::uint32_t mask, const VirtualSlotMixKeys &keys)
{
    OutputBindingPlan plan;
    plan.slotMask = mask;
    plan.slotMixKeys = keys;
    return plan;
}

struct Bench {
    Log log;
    FakeTransport transport{log};
    FakeEngine engine{log};
    bool routesPass = true;
    // Slots whose recording endpoint the inventory lists.
    std::uint32_t present = 0b11111;

    bool apply(const OutputBindingPlan &plan, const VirtualSlotMixKeys &current, VirtualSlotMixKeys &accepted, QString &error)
    {
        const VirtualSlotHandover handover{engine, transport,
                                           [this](QString &text) {
                                               if (!routesPass)
                                                   text = QStringLiteral("route refused");
                                               return routesPass;
                                           },
                                           [this](int slot) { return ((present >> slot) & 1u) != 0; }};
        return handover.apply(plan, current, {}, accepted, error);
    }
};

} // namespace

class TestVirtualSlotHandover : public QObject
{
    Q_OBJECT

private slots:
    // "zolv-endpoint:mix2" on a stopped transport: the engine is detached, the transport started
    // with the mask, and the new description goes with the plan.
    void aFirstSlotStartsTheTransport()
    {
        Bench bench;
        VirtualSlotMixKeys accepted{};
        QString error;
        QVERIFY2(bench.apply(slotPlan(0b10, {0, kMix2, 0, 0, 0}), {}, accepted, error), qPrintable(error));
        QCOMPARE(bench.log.calls, (QStringList{"attach - 0,0,0,0,0", "start 2", "apply T 0,mix2,0,0,0"}));
        QCOMPARE(accepted, (VirtualSlotMixKeys{0, kMix2, 0, 0, 0}));
    }

    // A slot the service does not grant: refused, and the transport this call started is stopped;
    // a transport that already ran is left running.
    void anUngrantedSlotStopsOnlyTheTransportStartedHere()
    {
        for (const bool runningBefore : {false, true}) {
            Bench bench;
            bench.transport.running = runningBefore;
            bench.transport.granted = 0b00001;
            VirtualSlotMixKeys accepted{};
            QString error;
            QVERIFY(!bench.apply(slotPlan(0b10, {0, kMix2, 0, 0, 0}), {}, accepted, error));
            QCOMPARE(error, QStringLiteral("当前驱动未提供所选虚拟输出槽；请使用签名的五槽驱动"));
            QCOMPARE(bench.log.calls.contains("stop"), !runningBefore);
            QCOMPARE(bench.transport.running, runningBefore);
        }
    }

    // A refused route check stops a transport started here.
    void aRefusedRouteStopsTheStartedTransport()
    {
        Bench bench;
        bench.routesPass = false;
        VirtualSlotMixKeys accepted{};
        QString error;
        QVERIFY(!bench.apply(slotPlan(0b1, {kLive, 0, 0, 0, 0}), {}, accepted, error));
        QCOMPARE(error, QStringLiteral("route refused"));
        QCOMPARE(bench.log.calls.last(), QStringLiteral("stop"));
    }

    // Changed slots on a running transport: the engine gets the transitional description (changed
    // slots 0) before the old audio is cleared, and never the new one before that. Slots whose
    // recording endpoint is missing carry no mix.
    void changedSlotsAreClearedAfterTheTransitionalDescription()
    {
        Bench bench;
        bench.transport.running = true;
        bench.present = 0b11011; // mix3's recording endpoint is not listed
        VirtualSlotMixKeys accepted{};
        QString error;
        const VirtualSlotMixKeys current{kLive, kMix2, 0, 0, 0};
        QVERIFY2(bench.apply(slotPlan(0b101, {kLive, 0, kMix2, 0, 0}), current, accepted, error), qPrintable(error));
        QCOMPARE(bench.log.calls, (QStringList{"attach T live,0,0,0,0", "reset 2", "apply T live,0,0,0,0"}));
        QCOMPARE(accepted, (VirtualSlotMixKeys{kLive, 0, 0, 0, 0}));
    }

    // Removing every slot binding while the transport runs: it keeps running with all keys 0.
    void removingEverySlotKeepsTheTransportRunning()
    {
        Bench bench;
        bench.transport.running = true;
        VirtualSlotMixKeys accepted{};
        QString error;
        QVERIFY2(bench.apply(slotPlan(0, {}), {kLive, kMix2, 0, 0, 0}, accepted, error), qPrintable(error));
        QCOMPARE(bench.log.calls, (QStringList{"attach T 0,0,0,0,0", "reset 3", "apply T 0,0,0,0,0"}));
        QVERIFY(bench.transport.running);
    }

    // Without selective reset: the live slot alone on protocol 1 resynchronises the return path;
    // mix2 on protocol 1, or a reset without confirmation, latches the fault with the outputs silent.
    void clearingWithoutSelectiveReset_data()
    {
        QTest::addColumn<bool>("selective");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("confirms");
        QTest::addColumn<bool>("liveOnly");
        QTest::addColumn<QString>("clearing");
        QTest::addColumn<bool>("passes");
        QTest::newRow("live on protocol 1") << false << 1 << true << true << "resync" << true;
        QTest::newRow("mix2 on protocol 1") << false << 1 << true << false << "" << false;
        QTest::newRow("live on protocol 2 without reset") << false << 2 << true << true << "" << false;
        QTest::newRow("resync unconfirmed") << false << 1 << false << true << "resync" << false;
        QTest::newRow("reset unconfirmed") << true << 2 << false << false << "reset 2" << false;
    }
    void clearingWithoutSelectiveReset()
    {
        QFETCH(bool, selective);
        QFETCH(int, protocol);
        QFETCH(bool, confirms);
        QFETCH(bool, liveOnly);
        QFETCH(QString, clearing);
        QFETCH(bool, passes);
        Bench bench;
        bench.transport.running = true;
        bench.transport.selective = selective;
        bench.transport.linkProtocol = protocol;
        bench.transport.confirms = confirms;
        const VirtualSlotMixKeys current{kLive, kLive, 0, 0, 0};
        const OutputBindingPlan plan = liveOnly ? slotPlan(0b11, {kMix2, kLive, 0, 0, 0}) : slotPlan(0b11, {kLive, kMix2, 0, 0, 0});
        VirtualSlotMixKeys accepted{};
        QString error;
        QCOMPARE(bench.apply(plan, current, accepted, error), passes);
        QCOMPARE(bench.log.calls.contains(clearing), !clearing.isEmpty());
        if (passes)
            return;
        const QString text = QStringLiteral("变更槽的旧音频清空失败，已静音受影响槽；其它输出继续运行");
        QCOMPARE(error, text);
        QCOMPARE(bench.engine.faults, QStringList{text});
        QVERIFY(!bench.log.calls.last().startsWith(QLatin1String("apply")));
    }

    // The engine refuses the plan: the previous description goes back with the running transport,
    // nothing is accepted, and the transport is not stopped.
    void aRefusedPlanGetsTheOldDescriptionBack()
    {
        Bench bench;
        bench.transport.running = true;
        bench.engine.refusal = QStringLiteral("engine refused");
        VirtualSlotMixKeys accepted{7, 7, 7, 7, 7};
        QString error;
        const VirtualSlotMixKeys current{kLive, 0, 0, 0, 0};
        QVERIFY(!bench.apply(slotPlan(0b11, {kLive, kMix2, 0, 0, 0}), current, accepted, error));
        QCOMPARE(error, QStringLiteral("engine refused"));
        QCOMPARE(bench.log.calls.last(), QStringLiteral("attach T live,0,0,0,0"));
        QCOMPARE(accepted, (VirtualSlotMixKeys{7, 7, 7, 7, 7}));
        QVERIFY(!bench.log.calls.contains("stop"));
    }
};

} // namespace test_virtual_slot_handover

QTEST_GUILESS_MAIN(test_virtual_slot_handover::TestVirtualSlotHandover)
#include "test_virtual_slot_handover.moc"
