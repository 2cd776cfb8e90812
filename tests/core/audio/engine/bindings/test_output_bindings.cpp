/*
 * Checks how an engine record turns a list of output bindings into a plan with one path and one
 * lane per channel pair, in list order. Most cases call prepareOutputPlan on a simulated world of
 * two endpoints and read the plan, the error text and the activation counts, which show whether a
 * path was shared or opened. Sharing depends on the posted plan, which post() sets up by hand
 * where a case needs one. Another case applies lists through a command thread, and the last one
 * checks failure texts from a stream description alone, without an engine.
 */
#include "../command_fixture.h"
#include "../fake_session_graph.h"
#include "binding_fixture.h"

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/bindings/output_bindings.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

namespace test_output_bindings {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

QString idOf(const char16_t *id)
{
    return zolv::engine::testing::endpointIdOf(id);
}

// Mix 0x51 is the one mix the fake graph of the refusal table has, so these bindings pass the mix
// check there. A case that needs another mix overwrites it afterwards.
OutputBinding binding(const char16_t *endpoint, std::int32_t left, std::int32_t right, bool main = false)
{
    OutputBinding result;
    result.endpointId = idOf(endpoint);
    result.mixKey = 0x51;
    result.left = left;
    result.right = right;
    result.mainMonitor = main ? 1 : 0;
    return result;
}

SimEndpoint wide(const char16_t *id)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.mixFormat.channels = 8;
    endpoint.mixFormat.channelMask = 0;
    // Copies the mix format, so the 8 channels must be set first. Eight channels leave room for
    // several separate pairs on one endpoint.
    endpoint.exclusiveFormats = {endpoint.mixFormat};
    return endpoint;
}

// A running engine record with its safety resources over a simulated world of two 8-channel
// endpoints, on automatic virtual time.
struct Engine : zolv::engine::testing::BindingEngine {
    Engine()
    {
        world.addEndpoint(wide(u"a"));
        world.addEndpoint(wide(u"b"));
    }

    // The plan as the submitter would leave it after a successful command.
    void post(const std::shared_ptr<OutputPlan> &plan, std::uint64_t key)
    {
        data->outputPlans[key] = plan;
        data->postedOutputPlanKey = key;
    }

    // A running input plan of one primary input of the microphone source.
    void postMicrophoneInput()
    {
        auto inputs = std::make_shared<InputPlan>();
        inputs->bindings.push_back(InputBinding{0x99, idOf(u"mic"), 0, 1, 1});
        data->inputPlans[8] = inputs;
        data->postedInputPlanKey = 8;
        data->microphoneSourceKey = 0x99;
    }

    // Lets virtual time run on while the test thread waits.
    void pass(int ms)
    {
        Event never(EventReset::Manual);
        services.waitOne(never, quint32(ms));
    }
};

} // namespace

// Each case makes its own Engine or none, so activation counts start at 0 in each case and row.
class TestOutputBindings : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void sameListTwiceOpensNothing();
    void appliedThroughTheEngine();
    void gateAndRetiredPlans();
    void monitorPairing_data();
    void monitorPairing();
    void offlinePathsAreNotReused();
    void pathStartFailures_data();
    void pathStartFailures();
    void periodFailureMessages();
};

// The setup numbers are read in refusals(): 0 plain, 1 not running, 2 session without graph, 3
// exclusive mode, 4 no ownership word, 5 cancelled start, 6 a graph with one mix and no ownership
// word. A new number needs a branch there, or it acts like 0.
void TestOutputBindings::refusals_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QList<OutputBinding>>("bindings");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("输出端点或声道对无效");
    OutputBinding zeroMix = binding(u"a", 0, 1);
    zeroMix.mixKey = 0;
    OutputBinding notBase64 = binding(u"a", 0, 1);
    notBase64.endpointId = QStringLiteral("synthetic-wired-mic");
    OutputBinding zeroByte = binding(u"a", 0, 1);
    // The explicit length keeps the zero byte inside the encoded id; otherwise the array would end
    // after "a".
    zeroByte.endpointId = QString::fromLatin1(QByteArray("a\0b", 3).toBase64());
    QList<OutputBinding> tooMany(33, OutputBinding{});
    QList<OutputBinding> thirtyTwo;
    // Consecutive entries take the same pair on b and then on a: i = 0 and 1 give channels 0-1, i
    // = 30 and 31 give 30-31. Each endpoint gets 16 pairs without overlap, and the remainder by 32
    // never wraps because the highest channel is 31.
    for (int i = 0; i < 32; ++i)
        thirtyTwo.append(binding(i % 2 ? u"a" : u"b", 2 * (i / 2) % 32, (2 * (i / 2) + 1) % 32));
    QTest::newRow("engine not running") << 1 << QList<OutputBinding>{binding(u"a", 0, 1)} << "原生音频线程未运行";
    QTest::newRow("session without graph") << 2 << QList<OutputBinding>{binding(u"a", 0, 1)}
                                           << "会话处理图尚未准备，未打开输出端点";
    QTest::newRow("33 bindings") << 0 << tooMany << "输出绑定数量超限";
    QTest::newRow("right 32") << 0 << QList<OutputBinding>{binding(u"a", 0, 32)} << invalid;
    QTest::newRow("left -1") << 0 << QList<OutputBinding>{binding(u"a", -1, 1)} << invalid;
    // An output needs two different channels, while an input may name one channel twice.
    QTest::newRow("left equals right") << 0 << QList<OutputBinding>{binding(u"a", 3, 3)} << invalid;
    QTest::newRow("mix key 0") << 0 << QList<OutputBinding>{zeroMix} << invalid;
    QTest::newRow("not Base64") << 0 << QList<OutputBinding>{notBase64} << invalid;
    QTest::newRow("zero byte in id") << 0 << QList<OutputBinding>{zeroByte} << invalid;
    // The two monitors sit on different endpoints, so the limit of one holds for the whole list
    // and not per device.
    QTest::newRow("two main monitors") << 0 << QList<OutputBinding>{binding(u"a", 0, 1, true), binding(u"b", 0, 1, true)}
                                       << "主监听只能绑定一个输出声道对";
    // These pairs do not overlap and are accepted in shared mode by a later case; the mode alone
    // refuses them.
    QTest::newRow("two pairs, exclusive mode") << 3 << QList<OutputBinding>{binding(u"a", 0, 1), binding(u"a", 2, 3)}
                                               << "独占低延迟模式每个输出端点只支持一个声道对；多声道对请使用共享模式";
    QTest::newRow("overlapping pairs") << 0 << QList<OutputBinding>{binding(u"a", 0, 1), binding(u"a", 1, 2)}
                                       << "同一输出声道已绑定，请先明确替换原绑定";
    QTest::newRow("no ownership word") << 4 << QList<OutputBinding>{binding(u"a", 0, 1)}
                                       << "输出安全资源未就绪，原绑定保持不变";
    QTest::newRow("cancelled start") << 5 << QList<OutputBinding>{binding(u"a", 0, 1)}
                                     << "输出安全资源未就绪，原绑定保持不变";
    // With a graph installed (it has mix 0x51 only) a binding must name one of its mixes.
    OutputBinding otherMix = binding(u"a", 0, 1);
    otherMix.mixKey = 0x52;
    // The first binding names the existing mix 0x51 and the second 0x52, so one wrong mix refuses
    // the whole list.
    QTest::newRow("mix not in the graph") << 6 << QList<OutputBinding>{binding(u"b", 0, 1), otherMix}
                                          << "输出绑定引用了不存在的混音组";
    // Setup 6 also lacks the ownership word. The safety message therefore means that the mix check
    // was passed, and no device opens.
    QTest::newRow("mix in the graph") << 6 << QList<OutputBinding>{binding(u"a", 0, 1)}
                                      << "输出安全资源未就绪，原绑定保持不变";
    // 32 valid pairs pass every check and reach the safety resources.
    QTest::newRow("32 valid bindings") << 4 << thirtyTwo << "输出安全资源未就绪，原绑定保持不变";
}

void TestOutputBindings::refusals()
{
    QFETCH(int, setup);
    QFETCH(QList<OutputBinding>, bindings);
    QFETCH(QString, message);
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    data.running = setup == 1 ? 0 : 1;
    data.sessionOnly = setup == 2 ? 1 : 0;
    data.mode = setup == 3 ? 1 : 0;
    // Without the word, preparation stops after the list checks, which lets rows with valid lists
    // end in a refusal too.
    if (setup == 4 || setup == 6)
        data.ownerWord.reset();
    auto graph = std::make_shared<zolv::engine::testing::FakeSessionGraph>();
    if (setup == 6) {
        graph->spec.mixes.assign(1, zolv::session::GraphMix{});
        graph->spec.mixes[0].id = 0x51;
        data.graphBlock = &zolv::engine::testing::fakeGraphOperations();
        // The aliasing constructor shares ownership with the fake graph but points at its session
        // view. The table entry keeps the fake alive, and it is destroyed as its own type.
        data.graphs[9] = std::shared_ptr<zolv::session::SessionGraph>(graph, graph->asSessionGraph());
        data.installedGraphKey = 9;
    }
    if (setup == 5)
        data.preparationCancel->set();
    QString error;
    const auto plan = data.prepareOutputPlan(std::vector<OutputBinding>(bindings.begin(), bindings.end()), error);
    QVERIFY(!plan);
    QCOMPARE(error, message);
    // A refused list must not have opened either endpoint.
    QCOMPARE(engine.world.activations(u"a") + engine.world.activations(u"b"), 0);
    QVERIFY(data.outputPlans.empty());
}

void TestOutputBindings::sameListTwiceOpensNothing()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    // The list puts two pairs on a and one on b, so it covers both a crowded endpoint and a lone
    // pair.
    const std::vector<OutputBinding> list{binding(u"a", 0, 1, true), binding(u"a", 2, 3), binding(u"b", 0, 1)};
    QString error;
    const auto first = data.prepareOutputPlan(list, error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(first->paths.size(), std::size_t(3));
    QCOMPARE(first->lanes.size(), std::size_t(3));
    QCOMPARE(first->lanes[0].isMonitor, std::uint8_t(1));
    QCOMPARE(first->lanes[1].path, first->paths[1].get());
    // Each pair opens its own stream, so two pairs on a make two activations.
    QCOMPARE(engine.world.activations(u"a"), 2);
    // Two pairs on one endpoint: both paths stay shared, the main monitor asks for no ultra-low period.
    QCOMPARE(first->paths[0]->mode, 0);
    QCOMPARE(first->paths[0]->ultraLowRequested, std::uint8_t(0));
    QCOMPARE(first->paths[0]->ownerState->ownerId, 77u);
    // Each new path takes the next generation, which sets its owner record apart from that of the
    // other path on the same endpoint.
    QCOMPARE(first->paths[1]->ownerState->generation, first->paths[0]->ownerState->generation + 1);
    // Only a posted plan offers its paths for sharing, so this must come before the next call.
    engine.post(first, 1);

    const auto second = data.prepareOutputPlan(list, error);
    QVERIFY(second);
    // Comparing pointers shows that the very same paths are used, where equal settings would prove
    // less.
    for (std::size_t i = 0; i < list.size(); ++i)
        QCOMPARE(second->paths[i].get(), first->paths[i].get());
    QCOMPARE(engine.world.activations(u"a"), 2);
    QCOMPARE(engine.world.activations(u"b"), 1);

    // Another pair on a running endpoint opens one path; in exclusive mode it must be unbound first.
    std::vector<OutputBinding> changed = list;
    // Replaces pair 0-1 on b by 4-5. Paths are matched by pair as well as endpoint, so b is opened
    // a second time while both paths on a stay.
    changed[2] = binding(u"b", 4, 5);
    const auto third = data.prepareOutputPlan(changed, error);
    QVERIFY(third);
    QCOMPARE(engine.world.activations(u"b"), 2);
    QCOMPARE(third->paths[0].get(), first->paths[0].get());
    // The posted plan is still the first one, whose paths run on a with other pairs. An exclusive
    // stream cannot be opened beside them, so the change is refused.
    data.mode = 1;
    QVERIFY(!data.prepareOutputPlan({binding(u"a", 4, 5)}, error));
    QCOMPARE(error, QStringLiteral("更换独占输出声道前须先解绑该端点"));
}

void TestOutputBindings::appliedThroughTheEngine()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    engine.enableCommands();
    WasapiAudio audio = WasapiAudio::borrow(data);
    const std::vector<OutputBinding> list{binding(u"a", 0, 1, true), binding(u"b", 0, 1)};
    {
        zolv::engine::testing::CommandThread thread(data);
        QString error;
        QVERIFY2(audio.applyOutputBindings(list, error), qPrintable(error));
        const std::uint64_t firstKey = data.postedOutputPlanKey;
        QVERIFY(firstKey != 0);
        // A raw pointer into the table's plan. It is read again after the second apply, so retired
        // plans must not be collected before that.
        OutputPlan *first = data.outputPlans.at(firstKey).get();
        QCOMPARE(std::atomic_ref<OutputPlan *>(data.currentOutputPlan).load(), first);
        QCOMPARE(first->paths[0]->startFlag.load(), 1);
        // Taken before the second apply: an unchanged count is the sign that the shared path kept
        // playing without a restart.
        const std::uint64_t resets = first->paths[1]->laneResetCounter.load();

        // The same list again: the running paths are shared, nothing opens, nothing restarts.
        QVERIFY2(audio.applyOutputBindings(list, error), qPrintable(error));
        QVERIFY(data.postedOutputPlanKey != firstKey);
        QCOMPARE(engine.world.activations(u"a"), 1);
        QCOMPARE(engine.world.activations(u"b"), 1);
        QCOMPARE(first->paths[1]->laneResetCounter.load(), resets);

        // A refused list leaves the posted plan and the table as they were.
        const std::uint64_t posted = data.postedOutputPlanKey;
        const std::size_t plans = data.outputPlans.size();
        // Two main monitors are refused on the list alone, so nothing may be posted and no entry
        // may come or go.
        QVERIFY(!audio.applyOutputBindings({binding(u"a", 0, 1, true), binding(u"b", 0, 1, true)}, error));
        QCOMPARE(data.postedOutputPlanKey, posted);
        QCOMPARE(data.outputPlans.size(), plans);
    }
}

void TestOutputBindings::gateAndRetiredPlans()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    QString error = QStringLiteral("unchanged");
    // A gate that returns false ends the call without a plan and without a message, so a caller
    // has to tell this case from a refusal by the untouched error text.
    QVERIFY(!data.prepareOutputPlan({binding(u"a", 0, 1)}, error, [] { return false; }));
    QCOMPARE(error, QStringLiteral("unchanged"));

    // A retired plan leaves the table first, so its paths are not reused.
    QString ignored;
    const auto first = data.prepareOutputPlan({binding(u"a", 0, 1)}, ignored);
    QVERIFY(first);
    engine.post(first, 4);
    // The plan is still held here and its path still runs; queueing its key as retired is enough
    // to stop the sharing.
    QVERIFY(data.retiredOutputPlans.push(4));
    const auto second = data.prepareOutputPlan({binding(u"a", 0, 1)}, ignored);
    QVERIFY(second);
    QVERIFY(!data.outputPlans.contains(4));
    QVERIFY(second->paths[0] != first->paths[0]);
    // The count is 3 and not 2: the gated call opened a stream as well, so the gate is asked after
    // the path has been opened. The other two come from the first and second plans.
    QCOMPARE(engine.world.activations(u"a"), 3);
}

// The monitor column is the index of the main monitor in the list, which is also its index among
// lanes and paths. The ultra-low column is the expected request of that path.
void TestOutputBindings::monitorPairing_data()
{
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<QList<OutputBinding>>("bindings");
    QTest::addColumn<int>("monitor");
    QTest::addColumn<int>("ultraLow");
    QTest::newRow("lone main monitor") << true << QList<OutputBinding>{binding(u"b", 0, 1, true)} << 0 << 1;
    QTest::newRow("another endpoint beside it") << true
                                                << QList<OutputBinding>{binding(u"a", 0, 1), binding(u"b", 0, 1, true)}
                                                << 1 << 1;
    QTest::newRow("another pair on its endpoint")
        << true << QList<OutputBinding>{binding(u"b", 0, 1, true), binding(u"b", 2, 3)} << 0 << 0;
    // The other pair on b stands before the monitor with a different endpoint between them, so the
    // whole list has to be searched and not just the entries after it or next to it.
    QTest::newRow("another pair listed first")
        << true << QList<OutputBinding>{binding(u"b", 2, 3), binding(u"a", 0, 1), binding(u"b", 0, 1, true)} << 2 << 0;
    QTest::newRow("no microphone input yet") << false << QList<OutputBinding>{binding(u"b", 0, 1, true)} << 0 << 1;
}

// A main monitor asks for the ultra-low period when it has its endpoint to itself, whether or not
// the microphone is bound yet: the engine thread pairs the two once both ends run.
void TestOutputBindings::monitorPairing()
{
    QFETCH(bool, microphone);
    QFETCH(QList<OutputBinding>, bindings);
    QFETCH(int, monitor);
    QFETCH(int, ultraLow);
    Engine engine;
    // Needed before the call, since preparation can see the microphone's binding only through the
    // posted input plan.
    if (microphone)
        engine.postMicrophoneInput();
    QString error;
    const auto plan = engine.data->prepareOutputPlan(std::vector<OutputBinding>(bindings.begin(), bindings.end()), error);
    QVERIFY2(plan, qPrintable(error));
    QCOMPARE(plan->lanes[std::size_t(monitor)].isMonitor, std::uint8_t(1));
    QCOMPARE(int(plan->paths[std::size_t(monitor)]->ultraLowRequested), ultraLow);
    // Asking for the short period does not change the mode; the path stays shared.
    QCOMPARE(plan->paths[std::size_t(monitor)]->mode, 0);
}

// A path of the running plan whose device went away is replaced, never shared into the new plan,
// and does not hold its endpoint against an exclusive channel change.
void TestOutputBindings::offlinePathsAreNotReused()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    const std::vector<OutputBinding> list{binding(u"a", 0, 1), binding(u"b", 0, 1)};
    QString error;
    const auto first = data.prepareOutputPlan(list, error);
    QVERIFY2(first, qPrintable(error));
    engine.post(first, 1);
    engine.world.unplug(u"a");
    // Gives the path's thread 2100 ms of virtual time to notice the loss and end. The checks below
    // rely on that having happened.
    engine.pass(2100);
    QVERIFY(first->paths[0]->threadEnded.load());
    QVERIFY(!first->paths[0]->running.load());
    QVERIFY(first->paths[1]->running.load());
    // The same id returns as a new endpoint. The old path does not come back to life, so the next
    // plan has to open a new one.
    engine.world.addEndpoint(wide(u"a")); // plugged in again

    const auto second = data.prepareOutputPlan(list, error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(second->paths[0] != first->paths[0]);
    QVERIFY(second->paths[0]->running.load());
    QCOMPARE(second->paths[1], first->paths[1]);
    // One activation from the first plan and one for the replacement; b keeps its single one
    // because its path was shared.
    QCOMPARE(engine.world.activations(u"a"), 2);
    QCOMPARE(engine.world.activations(u"b"), 1);

    // The posted plan is still the first, with pair 0-1 on a. A running path there would refuse
    // pair 2-3 in exclusive mode, but this one has ended and no longer counts.
    data.mode = 1;
    const auto exclusive = data.prepareOutputPlan({binding(u"a", 2, 3)}, error);
    QVERIFY2(exclusive, qPrintable(error));
    QCOMPARE(engine.world.activations(u"a"), 3);
}

void TestOutputBindings::pathStartFailures_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("message");
    // Both rows fail on the same absent endpoint. The texts differ because exclusive mode goes on
    // to try a shared stream before giving up, and the message has to say so.
    QTest::newRow("shared") << 0 << "输出设备或声道对无法打开 0x80070490；原绑定保持不变，未回退共享模式";
    QTest::newRow("exclusive, shared retry") << 1 << "输出设备或声道对无法打开 0x80070490；已尝试共享模式仍失败，原绑定保持不变";
}

void TestOutputBindings::pathStartFailures()
{
    QFETCH(int, mode);
    QFETCH(QString, message);
    Engine engine;
    engine.data->mode = mode;
    QString error;
    // The id is well formed and the pair valid, so the call gets past the checks and fails on
    // opening.
    QVERIFY(!engine.data->prepareOutputPlan({binding(u"missing", 0, 1)}, error));
    QCOMPARE(error, message);
}

// The stream is filled in by hand and changed step by step, so each expectation also depends on
// the values left by the steps before it.
void TestOutputBindings::periodFailureMessages()
{
    StreamClient stream;
    stream.format = makeWaveFormat(48000, 2, true, 32, 32, true).release();
    // The stream is not marked exclusive yet, which selects the shared text whatever the other
    // values are.
    QCOMPARE(describeExclusivePeriodFailure(stream),
             QStringLiteral("共享输入设备的采集节拍或设备时钟尚未稳定，已保持静音并释放，请检查设备连接和驱动"));
    stream.exclusive = true;
    // 146 frames at 48 kHz last about 3.042 ms, longer than the 3.000 ms requested. The minimum
    // period counts units of 100 ns, so 35000 is printed as 3.500 ms.
    stream.bufferFrames = 146;
    stream.minimumDevicePeriod = 35000;
    QCOMPARE(describeExclusivePeriodFailure(stream),
             QStringLiteral("独占设备无法满足请求周期 3.000 ms（设备最小周期 3.500 ms，对齐包 146 帧）；已保持静音并释放，"
                            "未回退共享模式"));
    // 144 frames are exactly 3.000 ms, so the size now fits and the measured values are reported
    // instead: 4100 microseconds as 4.100 ms and the clock ratio as 1.200. The minimum period is
    // still 35000 here, so it does not pick the text by itself.
    stream.bufferFrames = 144;
    stream.averageEventIntervalUs = 4100.0;
    stream.clockRateRatio = 1.2;
    QCOMPARE(describeExclusivePeriodFailure(stream),
             QStringLiteral("实际事件周期/设备时钟未满足请求周期 3.000 ms（对齐包 3.000 ms，平均事件 4.100 ms，音频时钟/墙钟 "
                            "1.200，期望 1.000）；已保持静音并释放，未回退共享模式"));
}

} // namespace test_output_bindings

// Needs no GUI application. The include below brings in the meta-object code for the class defined
// in this source.
QTEST_GUILESS_MAIN(test_output_bindings::TestOutputBindings)
#include "test_output_bindings.moc"
