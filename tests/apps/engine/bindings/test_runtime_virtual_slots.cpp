// Virtual slot bindings of a running Runtime through its own endpoint transport, against the
// stand-in endpoint service: a slot binding starts the transport and sets its slot, a slot the
// service does not grant is refused, changed slots are cleared before the new plan plays, and a
// clearing the link cannot do latches the fault with the outputs silent.

#include "tests/apps/engine/commands/command_bench.h"

#include "apps/engine/runtime/runtime.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/session/common/string_hash.h"
#include "platform/adapters/transport/endpoint_messages.h"

#include "tests/platform/adapters/transport/stand_in_endpoint_service.h"
#include "tests/platform/adapters/transport/virtual_endpoint_machine.h"

#include <QJsonArray>
#include <QTest>

namespace test_runtime_virtual_slots {

using namespace zolv::engine;
using fixture::endpointOf;
using zolv::testing::StandInEndpointService;
using zolv::testing::VirtualEndpointMachine;
using SlotKeys = std::array<std::uint64_t, kVirtualOutputSlots>;

namespace {

const QString kSlotNotGranted = QStringLiteral("当前驱动未提供所选虚拟输出槽；请使用签名的五槽驱动");
const QString kSlotClearFailed = QStringLiteral("变更槽的旧音频清空失败，已静音受影响槽；其它输出继续运行");
// What the stand-in's hello grants: every slot, or the live slot alone.
constexpr std::uint32_t kEveryEndpoint = 0x7D;
constexpr std::uint32_t kLiveEndpointOnly = 0x01;

const char *const kSlotNames[] = {"live", "mix2", "mix3", "mix4", "mix5"};

// The bench inventory with the five slots among the outputs and their recording endpoints (the
// driver's capture endpoints) among the inputs.
QJsonObject slotInventory()
{
    QJsonObject inventory = fixture::benchInventory();
    QJsonArray inputs = inventory.value("inputs").toArray();
    QJsonArray outputs = inventory.value("outputs").toArray();
    for (const char *name : kSlotNames) {
        QJsonObject slot = zolv::testing::endpoint(QStringLiteral("zolv-endpoint:%1").arg(QLatin1StringView(name)),
                                                   QStringLiteral("Zolv %1").arg(QLatin1StringView(name)));
        slot.insert("virtual", true);
        outputs.append(slot);
        inputs.append(zolv::testing::endpoint(QStringLiteral("{0.0.1.00000000}.{%1}").arg(QLatin1StringView(name)),
                                              QStringLiteral("Zolv capture %1").arg(QLatin1StringView(name))));
    }
    inventory.insert("inputs", inputs);
    inventory.insert("outputs", outputs);
    return inventory;
}

QString slotEndpoint(const char *slot)
{
    return QStringLiteral("zolv-endpoint:%1").arg(QLatin1StringView(slot));
}

// The stored bindings as "endpoint=mix", in order (the ids are the command's own).
QStringList pairsOf(const QJsonArray &bindings)
{
    QStringList pairs;
    for (const QJsonValue &binding : bindings)
        pairs.append(binding.toObject().value("endpointId").toString() + QLatin1Char('=')
                     + binding.toObject().value("mixId").toString());
    return pairs;
}

SlotKeys keys(std::initializer_list<std::pair<int, const char *>> assigned)
{
    SlotKeys result{};
    for (const auto &[slot, mix] : assigned)
        result[std::size_t(slot)] = zolv::session::fnv1a64(QString::fromLatin1(mix));
    return result;
}

} // namespace

// One running Runtime over the fakes on a machine whose endpoint service is the stand-in.
struct SlotBench {
    explicit SlotBench(const StandInEndpointService::Knobs &knobs) : service(knobs)
    {
        runtime = &bench.make([](QSettings &stored) { stored.setValue("devices/routingInitializedV1", true); }, {},
                              slotInventory());
        bench.attachIdleEngine(true);
    }

    // The mix onto the slot's first pair; `replace` takes the pair from the mix bound there.
    bool bind(const char *slot, const char *mixId, QString &error, bool replace = false)
    {
        const QJsonObject reply = bench.run("sessionBind", QJsonObject{{"endpointId", slotEndpoint(slot)}, {"left", 0},
                                                                       {"right", 1}, {"mixId", mixId}, {"replace", replace}});
        error = reply.value("error").toString();
        return reply.value("ok").toBool();
    }
    QStringList stored() const { return pairsOf(runtime->outputBindings()); }
    fixture::FakeDeviceWork &work() { return *bench.fakes().deviceWork; }
    // The last slot description the engine was handed, with the transport it came with.
    fixture::FakeDeviceWork::TransportHandover lastHandover() { return work().transportHandovers.last(); }

    VirtualEndpointMachine machine;
    StandInEndpointService service;
    fixture::CommandBench bench;
    Runtime *runtime = nullptr;
};

class TestRuntimeVirtualSlots : public QObject
{
    Q_OBJECT

private slots:
    // mix2 on its slot: the transport starts on the multi-slot link (the engine had it detached
    // while it started), slot 1 carries the live mix's key, the rest are empty.
    void aSlotBindingStartsTheTransportAndSetsItsSlot()
    {
        SlotBench world(StandInEndpointService::Knobs{});
        QString error;
        QVERIFY2(world.bind("mix2", "mix-live", error), qPrintable(error));
        QCOMPARE(world.service.kind(), zolv::platform::endpoint_pipe::kMultiSlotKind);
        QVERIFY(world.work().transportHandovers.size() >= 2);
        QCOMPARE(world.work().transportHandovers.first().transport, nullptr);
        QCOMPARE(world.work().transportHandovers.first().slotKeys, SlotKeys{});
        QVERIFY(world.lastHandover().transport != nullptr);
        QCOMPARE(world.lastHandover().slotKeys, keys({{1, "mix-live"}}));
        QCOMPARE(pairsOf(world.runtime->routingState().activeOutputBindings), QStringList{"zolv-endpoint:mix2=mix-live"});
        QCOMPARE(world.service.resets(), 0);
    }

    // The service grants the live slot alone: the live binding runs on the live-only link, and
    // adding mix2 is refused with nothing handed to the engine and the link left running.
    void aSlotTheServiceDoesNotGrantIsRefused()
    {
        StandInEndpointService::Knobs knobs;
        knobs.endpointMask = kLiveEndpointOnly;
        SlotBench world(knobs);
        QString error;
        QVERIFY2(world.bind("live", "mix-live", error), qPrintable(error));
        QCOMPARE(world.service.kind(), zolv::platform::endpoint_pipe::kLiveOnlyKind);
        QCOMPARE(world.lastHandover().slotKeys, keys({{0, "mix-live"}}));
        const int handovers = world.work().transportHandovers.size();
        const int plans = world.work().appliedOutputEntries.size();

        QVERIFY(!world.bind("mix2", "mix-monitor", error));
        QCOMPARE(error, kSlotNotGranted);
        QCOMPARE(world.work().transportHandovers.size(), handovers);
        QCOMPARE(world.work().appliedOutputEntries.size(), plans);
        QCOMPARE(world.stored(), QStringList{"zolv-endpoint:live=mix-live"});
    }

    // A fresh start asking for a slot the service does not grant fails in the handshake, and the
    // transport this call started is not left running.
    void aFreshStartWithAnUngrantedSlotLeavesNoLink()
    {
        StandInEndpointService::Knobs knobs;
        knobs.endpointMask = kLiveEndpointOnly;
        SlotBench world(knobs);
        QString error;
        QVERIFY(!world.bind("mix2", "mix-live", error));
        QVERIFY2(error.contains(QStringLiteral("握手")), qPrintable(error));
        QCOMPARE(world.stored(), QStringList());
        QCOMPARE(world.work().appliedOutputEntries.size(), 0);
    }

    // Rebinding mix2 to another mix: the engine stops writing slot 1 (transitional description)
    // before the service resets exactly that slot, then gets the new description.
    void changedSlotsAreClearedBySelectiveReset()
    {
        SlotBench world(StandInEndpointService::Knobs{});
        QString error;
        QVERIFY2(world.bind("live", "mix-live", error), qPrintable(error));
        // mix2 bound beside the running live slot is a change of slot 1 already.
        QCOMPARE(world.service.resets(), 0);
        QVERIFY2(world.bind("mix2", "mix-live", error), qPrintable(error));
        QCOMPARE(world.service.resets(), 1);
        QCOMPARE(world.service.lastResetMask(), 0b10u);
        const int before = world.work().transportHandovers.size();

        QVERIFY2(world.bind("mix2", "mix-monitor", error, true), qPrintable(error));
        QCOMPARE(world.service.resets(), 2);
        QCOMPARE(world.service.lastResetMask(), 0b10u);
        const QList<fixture::FakeDeviceWork::TransportHandover> after = world.work().transportHandovers.mid(before);
        QCOMPARE(after.size(), 2);
        QCOMPARE(after[0].slotKeys, keys({{0, "mix-live"}}));
        QCOMPARE(after[1].slotKeys, keys({{0, "mix-live"}, {1, "mix-monitor"}}));
        QCOMPARE(after[1].transport, after[0].transport);
        QVERIFY(!world.runtime->safetyStopSet());

        // The same bindings again change no slot: nothing is reset.
        QVERIFY2(world.bind("mix2", "mix-monitor", error, true), qPrintable(error));
        QCOMPARE(world.service.resets(), 2);
        QCOMPARE(world.stored(), (QStringList{"zolv-endpoint:live=mix-live", "zolv-endpoint:mix2=mix-monitor"}));
    }

    // Without selective reset the live slot alone on the live-only link is cleared by resynchronising
    // its return path; a mix2 change on a link without reset, or a resynchronisation the service
    // never confirms, latches the fault with the outputs silent.
    void clearingWithoutSelectiveReset_data()
    {
        QTest::addColumn<std::uint32_t>("granted");
        QTest::addColumn<std::uint32_t>("capability");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("live on protocol 1") << kLiveEndpointOnly << 0u << true << "live" << true;
        QTest::newRow("live on protocol 1, unconfirmed") << kLiveEndpointOnly << 0u << false << "live" << false;
        QTest::newRow("mix2 on protocol 2 without reset") << kEveryEndpoint << 0u << true << "mix2" << false;
    }
    void clearingWithoutSelectiveReset()
    {
        QFETCH(std::uint32_t, granted);
        QFETCH(std::uint32_t, capability);
        QFETCH(bool, answers);
        QFETCH(QString, slot);
        QFETCH(bool, cleared);
        StandInEndpointService::Knobs knobs;
        knobs.endpointMask = granted;
        knobs.capability = capability;
        // The link keeps running until the resync, whose flush is never answered. (A service silent from
        // its first audio message would end the link 50 ms later, and a bind after that starts a new one.)
        knobs.silentFromFlush = !answers;
        SlotBench world(knobs);
        const QByteArray name = slot.toLatin1();
        QString error;
        QVERIFY2(world.bind(name.constData(), "mix-live", error), qPrintable(error));
        const int flushes = world.service.flushes();
        const int plans = world.work().appliedOutputEntries.size();

        const bool bound = world.bind(name.constData(), "mix-monitor", error, true);
        QCOMPARE(bound, cleared);
        QCOMPARE(world.service.resets(), 0);
        if (cleared) {
            QVERIFY(world.service.flushes() > flushes);
            QVERIFY(!world.runtime->safetyStopSet());
            QCOMPARE(world.stored(), QStringList{slotEndpoint(name.constData()) + "=mix-monitor"});
            return;
        }
        QCOMPARE(error, kSlotClearFailed);
        QCOMPARE(world.runtime->errorText(), kSlotClearFailed);
        QVERIFY(world.runtime->safetyStopSet());
        QVERIFY(ownership::flagsOf(world.runtime->audioOwnershipWord()) & ownership::kLatched);
        QCOMPARE(world.work().appliedOutputEntries.size(), plans);
        QCOMPARE(world.stored(), QStringList{slotEndpoint(name.constData()) + "=mix-live"});
    }
};

} // namespace test_runtime_virtual_slots

QTEST_GUILESS_MAIN(test_runtime_virtual_slots::TestRuntimeVirtualSlots)
#include "test_runtime_virtual_slots.moc"
