/*
 * Checks how an engine record turns a list of input bindings into a plan of capture paths, one
 * path per device and one lane per binding. Most cases call prepareInputPlan directly and read the
 * returned plan, the error text and the simulated world's activation counts, which tell a newly
 * opened device from a shared one. That call leaves the plan out of the engine's table, so a case
 * that needs a running plan posts it by hand. The last case goes through applyInputBindings with a
 * command thread, where posting, swapping and retiring happen for real.
 */
#include "../command_fixture.h"
#include "../fake_graph.h"
#include "binding_fixture.h"

#include "core/audio/engine/bindings/input_bindings.h"
#include "core/audio/engine/engine_data.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_input_bindings {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

// The constructor of Engine makes this the record's microphone source. The music key becomes a
// shared source only in the setups that assign it, so elsewhere it is an ordinary number.
constexpr std::uint64_t kMicrophoneKey = 0x10;
constexpr std::uint64_t kMusicKey = 0x11;

QString idOf(const char16_t *id)
{
    return endpointIdOf(id);
}

// Fills the struct by member order. Left and right are neighbours of the same type, so swapping
// those two members would still compile and reverse the channels in the cases here.
InputBinding input(std::uint64_t source, const char16_t *endpoint, std::int32_t left, std::int32_t right,
                   bool primary = false)
{
    return InputBinding{source, idOf(endpoint), left, right, std::uint8_t(primary ? 1 : 0)};
}

SimEndpoint captureEndpoint(const char16_t *id, std::uint32_t rate, std::uint16_t channels)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.flow = SimFlow::Capture;
    endpoint.mixFormat.rate = rate;
    endpoint.mixFormat.channels = channels;
    endpoint.mixFormat.channelMask = 0;
    // Copies the mix format, so rate, channels and mask have to be set before this line.
    endpoint.exclusiveFormats = {endpoint.mixFormat};
    endpoint.capture.signal = SimSignal::Sine;
    return endpoint;
}

// A running engine record with its safety resources over a simulated world of capture endpoints
// (a stereo microphone, an 8-channel line input, 44.1 and 96 kHz microphones), on automatic virtual
// time.
struct Engine : BindingEngine {
    Engine()
    {
        world.addEndpoint(captureEndpoint(u"mic", 48000, 2));
        world.addEndpoint(captureEndpoint(u"line", 48000, 8));
        world.addEndpoint(captureEndpoint(u"mic44", 44100, 2));
        world.addEndpoint(captureEndpoint(u"mic96", 96000, 2));
        data->microphoneSourceKey = kMicrophoneKey;
    }

    // Sums the four endpoints added above. An endpoint added to the world later must be added here
    // too, or its activations go unnoticed; an attempt on an id outside the world is not counted
    // either.
    int opened() const
    {
        return world.activations(u"mic") + world.activations(u"line") + world.activations(u"mic44")
            + world.activations(u"mic96");
    }

    // The plan as the submitter would leave it after a successful command.
    void post(const std::shared_ptr<InputPlan> &plan, std::uint64_t key)
    {
        // The key has to name an entry of the table, because a later prepareInputPlan finds the
        // paths it may share through this pair.
        data->inputPlans[key] = plan;
        data->postedInputPlanKey = key;
    }
};

// Setups of the refusal table.
enum Setup {
    // Rows carry the setup as an int, and refusals() turns it into changes of the record. Plain
    // changes nothing beyond the running and sessionOnly values given to the other rows as well.
    Plain,
    NotRunning,
    SessionWithoutGraph,
    SharedSources,        // music, system and effects sources named
    AppCaptureSlot,       // source 0x40 taken by an application capture
    EffectSlotSource,     // source 0x41 fed by playing effect slot 2
    GraphInstalled,       // a graph with sources 0x10, 0x20 and 0x21
    ManyAppCaptures,      // 60 application captures and the three shared sources
    // Stops a list after its own checks and before a device opens, so the safety message doubles
    // as proof that the list itself was accepted.
    NoOwnershipWord,
    Cancelled,
};

QList<InputBinding> monoInputs(int count)
{
    QList<InputBinding> list;
    // Input 31 takes channel 31 of the line input and input 32 starts again at channel 0 of the
    // microphone, so no channel repeats on one endpoint and no source key repeats. Most of these
    // channels do not exist on the devices, which does not matter here: that check needs an opened
    // device, and the row using this list stops earlier.
    for (int i = 0; i < count; ++i)
        list.append(input(0x100 + std::uint64_t(i), i < 32 ? u"line" : u"mic", i % 32, i % 32));
    return list;
}

// The table a converter for `deviceRate` must hold, computed here from its definition.
float expectedTap(std::uint32_t deviceRate, int phase, int tap)
{
    // The low-pass follows the lower of the two rates: 0.94 for 44.1 and 48 kHz, where the
    // quotient is capped at 1, and 0.5 * 0.94 = 0.47 for 96 kHz.
    const double cutoff = std::min(48000.0 / deviceRate, 1.0) * 0.94;
    double sum = 0.0;
    float wanted = 0.0f;
    for (int k = 0; k < 64; ++k) {
        // The centre lies where k + phase / 256 is 32: tap 32 at phase 0, tap 31 at phase 256.
        // Phase 256 is therefore phase 0 moved by one tap.
        const double x = (k + phase / 256.0 - 32) * std::numbers::pi;
        // At the centre the quotient would be 0 / 0, so its limit 1 is used.
        const double s = std::fabs(cutoff * x) < 1e-12 ? 1.0 : std::sin(cutoff * x) / (cutoff * x);
        // The cosine term is a Hann window, 1 at the centre and 0 at x = -32 pi, which is tap 0 of
        // phase 0. Rounding to float happens here, before the sum, and so affects the divisor.
        const float stored = float(s * cutoff * (0.5 + 0.5 * std::cos(x / 32)));
        sum += stored;
        if (k == tap)
            wanted = stored;
    }
    // Dividing by the sum makes the 64 taps of a phase add up to about 1, so a constant signal
    // keeps its level at each phase.
    return float(wanted / sum);
}

} // namespace

// Qt Test runs the private slots as cases and takes the rows of a case from the slot of the same
// name ending in _data. Each case builds its own Engine, so plans and activation counts do not
// carry over between cases or rows.
class TestInputBindings : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void devicesGroupTheirLanes();
    void convertersAndBuffersFollowTheDevice_data();
    void convertersAndBuffersFollowTheDevice();
    void sameListTwiceOpensNothing();
    void appliedThroughTheEngine();
};

// Each row gives a setup, a list and the exact message expected. Where a list breaks more than one
// rule, the message also fixes the order of the checks, so reordering them in the engine shows up
// here.
void TestInputBindings::refusals_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QList<InputBinding>>("bindings");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("输入音源、端点或声道无效");
    const QString unsafe = QStringLiteral("输入安全资源未就绪，原采集保持不变");
    InputBinding notBase64 = input(0x20, u"mic", 0, 1);
    // Replaces the encoded id with plain text, after input() has filled in the other members.
    notBase64.endpointId = QStringLiteral("synthetic-wired-mic");
    InputBinding zeroByte = input(0x20, u"mic", 0, 1);
    // The length 3 keeps the zero byte and the c after it. Without it the array would end at the
    // zero and encode just "m", which is well-formed text without a zero byte.
    zeroByte.endpointId = QString::fromLatin1(QByteArray("m\0c", 3).toBase64());
    InputBinding empty = input(0x20, u"mic", 0, 1);
    empty.endpointId.clear();

    // Qt Test stores a plain literal in a QString column as UTF-8, so this source must stay UTF-8
    // for the messages to match.
    QTest::newRow("engine not running") << int(NotRunning) << QList<InputBinding>{input(0x20, u"mic", 0, 1)}
                                        << "原生音频线程未运行";
    QTest::newRow("session without graph") << int(SessionWithoutGraph) << QList<InputBinding>{input(0x20, u"mic", 0, 1)}
                                           << "会话处理图尚未准备，未打开输入端点";
    // The count comes before any look at the contents.
    QTest::newRow("65 bindings") << int(Plain) << QList<InputBinding>(65, InputBinding{}) << "物理输入数量超限";
    QTest::newRow("source key 0") << int(Plain) << QList<InputBinding>{input(0, u"mic", 0, 1)} << invalid;
    QTest::newRow("empty id") << int(Plain) << QList<InputBinding>{empty} << invalid;
    QTest::newRow("not Base64") << int(Plain) << QList<InputBinding>{notBase64} << invalid;
    QTest::newRow("zero byte in id") << int(Plain) << QList<InputBinding>{zeroByte} << invalid;
    // Channel numbers run from 0 to 31 at this stage, whatever the device has; the 64-input row
    // shows that 31 still passes.
    QTest::newRow("right 32") << int(Plain) << QList<InputBinding>{input(0x20, u"mic", 0, 32)} << invalid;
    QTest::newRow("left -1") << int(Plain) << QList<InputBinding>{input(0x20, u"mic", -1, 1)} << invalid;
    // This binding breaks two rules, channel 32 and a source already used for music. The expected
    // text shows that the channel check answers first.
    QTest::newRow("invalid before shared source") << int(SharedSources)
                                                  << QList<InputBinding>{input(kMusicKey, u"mic", 0, 32)} << invalid;
    QTest::newRow("music source") << int(SharedSources) << QList<InputBinding>{input(kMusicKey, u"mic", 0, 1)}
                                  << "物理输入不能重复占用应用或音效音源标识";
    QTest::newRow("application capture") << int(AppCaptureSlot) << QList<InputBinding>{input(0x40, u"mic", 0, 1)}
                                         << "此音源标识已由应用捕获占用";
    QTest::newRow("effect slot") << int(EffectSlotSource) << QList<InputBinding>{input(0x41, u"mic", 0, 1)}
                                 << "此音源标识已由音效播放槽占用";
    // Source 0x20 is in the fake graph and 0x22 is not: one unknown source refuses the whole list.
    QTest::newRow("source not in the graph") << int(GraphInstalled)
                                             << QList<InputBinding>{input(0x20, u"mic", 0, 1), input(0x22, u"line", 0, 1)}
                                             << "物理输入引用了不存在的音源";
    QTest::newRow("one source twice") << int(Plain)
                                      << QList<InputBinding>{input(0x20, u"mic", 0, 1), input(0x20, u"line", 0, 1)}
                                      << "同一音源不能绑定多个物理输入";
    // The pairs 0-1 and 1-2 meet in channel 1. The source keys differ, so the duplicate source
    // check above cannot be what answers.
    QTest::newRow("overlapping channels") << int(Plain)
                                          << QList<InputBinding>{input(0x20, u"line", 0, 1), input(0x21, u"line", 1, 2)}
                                          << "同一物理输入声道不得被重复声明；请复用已有音源进行发送";
    // 60 captures, 3 shared sources and these 2 inputs make 65 sources, although two inputs are
    // few on their own. The limit covers the total.
    QTest::newRow("too many sources") << int(ManyAppCaptures) << QList<InputBinding>{input(0x20, u"mic", 0, 1), input(0x21, u"line", 0, 1)}
                                      << "物理输入与应用捕获的总音源数超限";
    QTest::newRow("no ownership word") << int(NoOwnershipWord) << QList<InputBinding>{input(0x20, u"mic", 0, 1)}
                                       << unsafe;
    QTest::newRow("cancelled start") << int(Cancelled) << QList<InputBinding>{input(0x20, u"mic", 0, 1)} << unsafe;
    // 64 valid inputs (mono on one channel each) pass every check and reach the safety resources.
    QTest::newRow("64 bindings") << int(NoOwnershipWord) << monoInputs(64) << unsafe;
    // This list passes the checks and the safety resources and fails at the device itself. The id
    // is not in the world, so opened() stays 0 here as well.
    QTest::newRow("device that does not exist") << int(Plain) << QList<InputBinding>{input(0x20, u"gone", 0, 1)}
                                                << "输入设备无法准备 0x80070490；原采集保持不变（独占与共享均失败）";
}

void TestInputBindings::refusals()
{
    QFETCH(int, setup);
    QFETCH(QList<InputBinding>, bindings);
    QFETCH(QString, message);
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    data.running = setup == NotRunning ? 0 : 1;
    data.sessionOnly = setup == SessionWithoutGraph ? 1 : 0;
    if (setup == SharedSources || setup == ManyAppCaptures) {
        data.musicSourceKey = kMusicKey;
        data.systemSourceKey = 0x12;
        data.effectsSourceKey = 0x13;
    }
    // A slot other than the first, so the search has to go beyond slot 0.
    if (setup == AppCaptureSlot)
        data.appCaptureSlots[7] = 0x40;
    // Fills the whole array with distinct keys from 0x1000 up, clear of 0x20 and 0x21, so that the
    // total is refused and not a duplicate key.
    if (setup == ManyAppCaptures)
        for (std::size_t i = 0; i < data.appCaptureSlots.size(); ++i)
            data.appCaptureSlots[i] = 0x1000 + i;
    if (setup == EffectSlotSource) {
        // The source and the slot's bit are set together; for slot 2 the mask is 1 << 2 = 4.
        data.playingSlotSources[2] = 0x41;
        data.occupiedSlotMask = 1 << 2;
    }
    if (setup == GraphInstalled) {
        // The sources are filled in through the raw pointer before ownedFakeGraph wraps it for the
        // table. installedGraphKey must then name that same entry.
        auto *graph = new FakeGraph;
        graph->sources = {0x10, 0x20, 0x21};
        data.graphCommands = &fakeGraphCommandOperations();
        data.graphs[9] = ownedFakeGraph(graph);
        data.installedGraphKey = 9;
    }
    if (setup == NoOwnershipWord)
        data.ownerWord.reset();
    // Sets the very signal that new paths receive as their cancelSignal, so preparation starts out
    // already cancelled.
    if (setup == Cancelled)
        data.preparationCancel->set();
    QString error;
    const auto plan = data.prepareInputPlan(std::vector<InputBinding>(bindings.begin(), bindings.end()), error);
    QVERIFY(!plan);
    QCOMPARE(error, message);
    // A refusal must come before a device is touched, or a rejected list could disturb a capture
    // that is running.
    QCOMPARE(engine.opened(), 0);
    QVERIFY(data.inputPlans.empty());
}

void TestInputBindings::devicesGroupTheirLanes()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    // The line input is named first and third with the microphone between, so grouping cannot
    // depend on neighbours: captures[0] gets sources 0x20 and 0x22, captures[1] gets 0x21.
    const std::vector<InputBinding> list{input(0x20, u"line", 0, 1), input(0x21, u"mic", 1, 1),
                                         input(0x22, u"line", 2, 3)};
    QString error;
    const auto plan = data.prepareInputPlan(list, error);
    QVERIFY2(plan, qPrintable(error));
    QCOMPARE(plan->bindings.size(), list.size());
    QCOMPARE(plan->replacesDirectInput, std::uint8_t(1));
    QCOMPARE(plan->paths.size(), std::size_t(2));
    QCOMPARE(plan->captures.size(), std::size_t(2));
    QCOMPARE(engine.world.activations(u"line"), 1);
    QCOMPARE(engine.world.activations(u"mic"), 1);

    // Devices in order of first use; each binding one lane of its device, in binding order.
    const InputCapture &line = *plan->captures[0];
    QCOMPARE(line.path, plan->paths[0]);
    QCOMPARE(line.lanes.size(), std::size_t(2));
    QCOMPARE(line.lanes[0]->sourceKey, 0x20u);
    QCOMPARE(line.lanes[1]->sourceKey, 0x22u);
    QCOMPARE(line.lanes[1]->leftChannel, 2);
    QCOMPARE(line.lanes[1]->rightChannel, 3);
    // Scratch space is counted in samples, not frames: 1029 frames of all 8 device channels,
    // though the two lanes use four of them.
    QCOMPARE(line.scratch.size(), std::size_t(1029 * 8));
    // A mono input uses one channel twice.
    const InputCapture &mic = *plan->captures[1];
    QCOMPARE(mic.lanes.size(), std::size_t(1));
    QCOMPARE(mic.lanes[0]->leftChannel, 1);
    QCOMPARE(mic.lanes[0]->rightChannel, 1);
    QCOMPARE(mic.wasRunning, std::uint8_t(1));

    // Every new path runs under its own owner record of the engine's owner.
    QVERIFY(line.path->running.load());
    QCOMPARE(line.path->ownerState->ownerId, 77u);
    // Generations rise by one per new path. The third binding joined the line input's path and
    // used up none.
    QCOMPARE(mic.path->ownerState->generation, line.path->ownerState->generation + 1);
    QCOMPARE(line.path->ownershipWord, data.ownerWord);
    QCOMPARE(line.path->cancelSignal, data.preparationCancel);
    QVERIFY(!line.path->ultraLowRequested);

    // Channels are checked against the opened device: channel 2 of the stereo microphone is not there.
    QVERIFY(!data.prepareInputPlan({input(0x20, u"mic", 0, 2)}, error));
    QCOMPARE(error, QStringLiteral("所选输入声道不属于设备实际声道范围"));
    // Neither call added an entry, not even the successful one: prepareInputPlan hands its plan
    // back and the caller posts it.
    QVERIFY(data.inputPlans.empty());
}

// The ratio is device frames per 48 kHz frame, for example 44100 / 48000 = 0.91875. The buffer
// sizes are frames times 2 channels: 1029, 945 and 2055 frames.
void TestInputBindings::convertersAndBuffersFollowTheDevice_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("bufferFloats");
    QTest::newRow("48 kHz") << "mic" << 48000 << 1.0 << 2058;
    QTest::newRow("44.1 kHz") << "mic44" << 44100 << 0.91875 << (943 + 2) * 2;
    QTest::newRow("96 kHz") << "mic96" << 96000 << 2.0 << (2053 + 2) * 2;
}

void TestInputBindings::convertersAndBuffersFollowTheDevice()
{
    QFETCH(QString, device);
    QFETCH(int, rate);
    QFETCH(double, ratio);
    QFETCH(int, bufferFloats);
    Engine engine;
    const std::u16string id = device.toStdU16String();
    QString error;
    const auto plan = engine.data->prepareInputPlan({input(0x20, reinterpret_cast<const char16_t *>(id.c_str()), 0, 1)},
                                                    error);
    QVERIFY2(plan, qPrintable(error));
    const InputCapture &capture = *plan->captures.front();
    QCOMPARE(capture.scratch.size(), std::size_t(bufferFloats));
    QVERIFY(std::all_of(capture.scratch.begin(), capture.scratch.end(), [](float v) { return v == 0.0f; }));
    const InputLane &lane = *capture.lanes.front();
    QCOMPARE(lane.resampler.step, ratio);
    QCOMPARE(lane.resampler.phase, 1.0);
    // The rate here is 48000 in each row, whatever the device rate. The value is about 0.99869.
    QCOMPARE(lane.dcBlocker.coefficient, std::exp(-2.0 * std::numbers::pi * 10.0 / 48000.0));
    // Phase 256 is read too, so the table needs 257 phases. The taps cover both ends and the three
    // around the centre, where a shift by one would show most.
    for (int phase : {0, 1, 128, 255, 256})
        for (int tap : {0, 20, 31, 32, 33, 63})
            QVERIFY2(std::fabs(lane.resampler.taps[phase][tap] - expectedTap(rate, phase, tap)) < 1e-7f,
                     qPrintable(QStringLiteral("phase %1 tap %2").arg(phase).arg(tap)));
}

void TestInputBindings::sameListTwiceOpensNothing()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    const std::vector<InputBinding> list{input(0x20, u"line", 0, 1), input(0x21, u"mic", 0, 1)};
    QString error;
    const auto first = data.prepareInputPlan(list, error);
    QVERIFY2(first, qPrintable(error));
    // Without this step the second call would find no running plan to share from and would open
    // both devices again.
    engine.post(first, 3);
    const auto second = data.prepareInputPlan(list, error);
    QVERIFY2(second, qPrintable(error));
    QCOMPARE(engine.opened(), 2);
    QCOMPARE(second->paths[0], first->paths[0]);
    QCOMPARE(second->paths[1], first->paths[1]);
    // The new plan has its own captures and lanes over the shared paths.
    QVERIFY(second->captures[0].get() != first->captures[0].get());
    QCOMPARE(second->captures[0]->path, first->paths[0]);

    // A retired plan leaves the table first, so its paths are not reused.
    QVERIFY(data.retiredInputPlans.push(3));
    // The test still holds the first plan, so its paths are alive; being retired is what keeps
    // them out. Two new activations make the total 4.
    const auto third = data.prepareInputPlan(list, error);
    QVERIFY(third);
    QVERIFY(!data.inputPlans.contains(3));
    QCOMPARE(engine.opened(), 4);

    // A lone primary microphone input pairs with a main monitor of the running output plan.
    auto outputs = std::make_shared<OutputPlan>();
    // This plan has no paths and its endpoint is not in the world, so the pairing can rest on
    // nothing more than the binding.
    outputs->bindings.push_back(OutputBinding{idOf(u"speakers"), 0x51, 0, 1, 1, 0});
    data.outputPlans[5] = outputs;
    data.postedOutputPlanKey = 5;
    const auto paired = data.prepareInputPlan({input(kMicrophoneKey, u"mic44", 0, 1, true)}, error);
    QVERIFY(paired);
    QVERIFY(paired->paths[0]->ultraLowRequested);
    // Mode 1 is exclusive mode. Another microphone is used so that the path is newly made under
    // this mode.
    data.mode = 1;
    const auto exclusive = data.prepareInputPlan({input(kMicrophoneKey, u"mic96", 0, 1, true)}, error);
    QVERIFY(exclusive);
    QVERIFY(!exclusive->paths[0]->ultraLowRequested);
}

void TestInputBindings::appliedThroughTheEngine()
{
    Engine engine;
    WasapiAudio::Data &data = *engine.data;
    engine.enableCommands();
    WasapiAudio audio = WasapiAudio::borrow(data);
    const std::vector<InputBinding> list{input(0x20, u"line", 0, 1), input(0x21, u"line", 2, 3)};
    {
        // Serves the commands that applyInputBindings submits. It is declared after the record it
        // works on and is destroyed before it.
        CommandThread thread(data);
        QString error;
        QVERIFY2(audio.applyInputBindings(list, error), qPrintable(error));
        const std::uint64_t firstKey = data.postedInputPlanKey;
        QVERIFY(firstKey != 0);
        InputPlan *first = data.inputPlans.at(firstKey).get();
        // The field is a plain pointer that the engine side changes while this thread runs, hence
        // the atomic read.
        QCOMPARE(std::atomic_ref<InputPlan *>(data.currentInputPlan).load(), first);
        // Shares ownership, because the raw pointer above dies with its table entry while the path
        // is examined to the end of the case.
        const std::shared_ptr<InputPath> path = first->paths[0];
        QCOMPARE(path->captureWanted.load(), std::uint8_t(1));

        // The same list again: the running path is shared, nothing opens.
        QVERIFY2(audio.applyInputBindings(list, error), qPrintable(error));
        QVERIFY(data.postedInputPlanKey != firstKey);
        QCOMPARE(engine.world.activations(u"line"), 1);
        QCOMPARE(data.inputPlans.at(data.postedInputPlanKey)->paths[0], path);

        // A path that cannot start leaves the posted plan, the table and the running capture as they
        // were (the plan the engine retired is gone first).
        audio.collectRetired();
        const std::uint64_t posted = data.postedInputPlanKey;
        const std::size_t plans = data.inputPlans.size();
        // The first binding could be served and the second cannot, so this shows that a list is
        // applied whole or not at all.
        QVERIFY(!audio.applyInputBindings({input(0x20, u"line", 0, 1), input(0x22, u"gone", 0, 1)}, error));
        QCOMPARE(error, QStringLiteral("输入设备无法准备 0x80070490；原采集保持不变（独占与共享均失败）"));
        QCOMPARE(data.postedInputPlanKey, posted);
        QCOMPARE(data.inputPlans.size(), plans);
        QVERIFY(path->running.load());
        QCOMPARE(path->captureWanted.load(), std::uint8_t(1));

        // An empty list is a plan without inputs; the path only the old plans held stops capturing.
        QVERIFY2(audio.applyInputBindings({}, error), qPrintable(error));
        QVERIFY(std::atomic_ref<InputPlan *>(data.currentInputPlan).load()->captures.empty());
        QCOMPARE(path->captureWanted.load(), std::uint8_t(0));
    }
}

} // namespace test_input_bindings

// Runs the cases without a GUI application. The class is defined in a source file with Q_OBJECT,
// so the moc output has to be included below it.
QTEST_GUILESS_MAIN(test_input_bindings::TestInputBindings)
#include "test_input_bindings.moc"
