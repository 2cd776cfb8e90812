/*
 * Runs the first audio preparation of an engine, and at the end its adoption, over a simulated
 * device world on virtual time. StartEngine wires the engine record to a graph builder, a
 * transport and endpoint services whose behaviour the tests steer, partly through static fields
 * that its constructor resets. A test builds a StartEngine, sets the fault or the bindings it
 * wants, announces the warning it expects, calls prepare, and then reads the result, the error
 * text and the record that a failed call leaves behind. The checks depend on the order of work:
 * binding counts, graph build, virtual output slots, outputs, inputs, then the last cancel check.
 */
#include "../fake_session_graph.h"
#include "binding_fixture.h"

#include "core/audio/engine/bindings/initial_preparation.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/bindings/transport_queries.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/commands/graph_command_operations.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/settings/mix_settings.h"
#include "../command_fixture.h"

#include <QRegularExpression>
#include <QTest>

namespace test_initial_preparation {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using zolv::platform::EndpointTransport;

namespace {

// The keys a StartEngine spec holds: two sources and three mixes. Other keys in the tests, such as
// 0x77 or 0x99, therefore name nothing in the graph; 0x21 does so only until a test adds it as a
// source.
constexpr std::uint64_t kMicrophoneKey = 0x10;
constexpr std::uint64_t kVoiceKey = 0x20;
constexpr std::uint64_t kMonitorMix = 0x51;
constexpr std::uint64_t kLiveMix = 0x52;
constexpr std::uint64_t kMix3 = 0x53;

// What the stand-in graph library does when asked for a start's graph.
struct GraphLibrary {
    static inline std::uint32_t failWith = 0;        // nonzero: the build fails with this code
    static inline std::shared_ptr<AudioStopContext> cancelOnBuild; // set while the graph is built
    // Counts calls, not successes, so 0 proves that a preparation stopped before it asked for a
    // graph, and 1 that it got past the checks before that.
    static inline int builds = 0;
};

// Counts the call and sets the cancel record before it looks at the failure code, so a build that
// fails still leaves both traces.
std::shared_ptr<zolv::session::SessionGraph> buildGraph(const zolv::session::GraphSpec &spec, std::uint32_t rate,
                                                        std::uint64_t capacity, std::uint32_t &error)
{
    ++GraphLibrary::builds;
    // The build goes on after the cancel and can still return a graph. The preparation must then
    // notice the cancel itself at its next check, and is not stopped by a missing graph.
    if (GraphLibrary::cancelOnBuild)
        GraphLibrary::cancelOnBuild->set();
    error = GraphLibrary::failWith;
    // Only a 48 kHz graph of 256 frames is built. A request with other values gets null while
    // error stays at failWith, so a change of either argument shows up as a failed start.
    if (error != 0 || rate != 48000 || capacity != 256)
        return nullptr;
    auto graph = std::make_shared<FakeSessionGraph>();
    graph->spec = spec;
    // The aliasing constructor: the returned pointer points at the SessionGraph view but owns the
    // whole fake, which lives as long as the last copy. Returning the view with an owner of its
    // own would delete it twice or leave it dangling.
    return std::shared_ptr<zolv::session::SessionGraph>(graph, graph->asSessionGraph());
}

// Starts from the unbound table and fills in just the two entries set here. The table is static
// because engine records keep a pointer to it.
const GraphCommandOperations &startGraphOperations()
{
    static const GraphCommandOperations operations = [] {
        GraphCommandOperations table = unboundGraphCommandOperations();
        table.createGraph = buildGraph;
        // 960 frames are 20 ms at the 48 kHz that buildGraph accepts.
        table.startLatencyFrames = [](const zolv::session::SessionGraph &) { return std::uint32_t(960); };
        return table;
    }();
    return operations;
}

// The stand-in transport: running or not, with a ready mask over its five slots.
struct TransportState {
    static inline bool running = true;
    // Bit n stands for slot n: 0x1f has bits 0 to 4 set, so all five slots are ready.
    static inline std::uint32_t readyMask = 0x1f;
};

const EndpointTransportQueries &testTransportQueries()
{
    // Both queries ignore the transport they are given and answer from TransportState. That lets a
    // test pass an address with no transport behind it.
    static const EndpointTransportQueries queries{
        [](const EndpointTransport &) { return TransportState::running; },
        [](const EndpointTransport &, std::uint32_t slot) {
            // The slot is compared with 5 before the shift, so a large number cannot shift past
            // the width of the mask. With mask 0x1b, slot 2 gives 0x1b >> 2 = 6, whose lowest bit
            // is 0: not ready.
            return TransportState::running && slot < 5 && (TransportState::readyMask >> slot & 1);
        },
    };
    return queries;
}

// Endpoint services over the simulated world that can hold a device thread in its first call for
// a long (virtual) time, or set the cancel record there and fail.
class SlowDevices final : public EndpointDevices
{
public:
    SlowDevices(Services &services, SimAudioWorld &world)
        : m_services(services)
        , m_world(world)
    {
    }

    // The hold comes first, then the cancel, then the simulated world. With hangMs at 0 and no
    // cancel record, the call passes straight through.
    HRESULT getDevice(std::u16string_view id) override
    {
        if (hangMs != 0) {
            // Nobody sets this event, so the wait ends only by its timeout, after hangMs of
            // virtual time.
            Event never(EventReset::Manual);
            m_services.waitOne(never, hangMs);
        }
        // Returns without asking the world, so a start cancelled here leaves no activation to be
        // counted by opened().
        if (cancelWith) {
            cancelWith->set();
            return cancelResult;
        }
        return m_world.getDevice(id);
    }
    // Forwarded unchanged: the hold and the cancel act in getDevice alone.
    HRESULT activate(std::u16string_view id, std::unique_ptr<AudioClient> &client) override
    {
        return m_world.activate(id, client);
    }
    QString hardwareIdentity(std::u16string_view id) override { return m_world.hardwareIdentity(id); }

    quint32 hangMs = 0;
    std::shared_ptr<AudioStopContext> cancelWith;
    // Read only when cancelWith is set. A test that sets the one sets the other, since S_OK would
    // report success for a device that was never looked up.
    HRESULT cancelResult = S_OK;

private:
    Services &m_services;
    SimAudioWorld &m_world;
};

// Describes an endpoint whose exclusive formats hold just its mix format, so shared and exclusive
// opens see the same rate and channel count. The sine is set for render endpoints too, where there
// is no capture to use it.
SimEndpoint endpoint(const char16_t *id, SimFlow flow, std::uint16_t channels, std::uint32_t rate = 48000)
{
    SimEndpoint result;
    result.id = id;
    result.flow = flow;
    result.mixFormat.rate = rate;
    result.mixFormat.channels = channels;
    result.mixFormat.channelMask = 0;
    result.exclusiveFormats = {result.mixFormat};
    result.capture.signal = SimSignal::Sine;
    return result;
}

// Channels count from 0, so (0, 1) is the first pair of a device. The plain endpoint name is
// encoded here; tests for malformed ids overwrite endpointId afterwards.
OutputBinding output(const char16_t *endpoint, std::int32_t left, std::int32_t right, std::uint64_t mix = kMonitorMix,
                     bool main = false)
{
    return OutputBinding{endpointIdOf(endpoint), mix, left, right, std::uint8_t(main ? 1 : 0), 0};
}

// The source is the graph key that the captured signal feeds; several bindings may name the same
// endpoint with different sources.
InputBinding input(std::uint64_t source, const char16_t *endpoint, std::int32_t left, std::int32_t right,
                   bool primary = false)
{
    return InputBinding{source, endpointIdOf(endpoint), left, right, std::uint8_t(primary ? 1 : 0)};
}

// An engine before its first start over two 8-channel outputs, a stereo 48 kHz microphone and a
// stereo 44.1 kHz line input, with the stand-in graph library and transport.
struct StartEngine : BindingEngine {
    // The base class is built first, so devices can hold references to its services and world.
    StartEngine()
        : devices(services, world)
    {
        world.addEndpoint(endpoint(u"speakers", SimFlow::Render, 8));
        world.addEndpoint(endpoint(u"headset", SimFlow::Render, 8));
        world.addEndpoint(endpoint(u"mic", SimFlow::Capture, 2));
        world.addEndpoint(endpoint(u"line", SimFlow::Capture, 2, 44100));
        // Replaces the world that BindingEngine put here, so that device lookups pass through
        // SlowDevices, where a test can hold or cancel them.
        data->endpointDevices = &devices;
        data->graphCommands = &startGraphOperations();
        data->graphBlock = &fakeGraphOperations();
        data->transportQueries = &testTransportQueries();
        spec.sources = {{kMicrophoneKey}, {kVoiceKey}};
        spec.mixes.resize(3);
        spec.mixes[0].id = kMonitorMix;
        spec.mixes[1].id = kLiveMix;
        spec.mixes[2].id = kMix3;
        // Matches the key that the microphone inputs carry, which is what permits the ultra-low
        // pairing. A test that must do without the pairing changes it before prepare.
        device.microphoneSourceKey = kMicrophoneKey;
        // These fields are static and outlive the engine, so what an earlier test or row left in
        // them is undone here. A test must therefore set them after it constructs its StartEngine;
        // values set earlier are lost.
        GraphLibrary::failWith = 0;
        GraphLibrary::cancelOnBuild.reset();
        GraphLibrary::builds = 0;
        TransportState::running = true;
        TransportState::readyMask = 0x1f;
    }
    // Paths in the record can still have device threads at work in devices, the world and the
    // services. Dropping the record in the destructor body ends that use before any member goes,
    // whatever order the members are declared in.
    ~StartEngine() { record.reset(); }

    // Borrows the engine data for one call. The results stay in record and error, also on failure,
    // which is how the tests see how far a refused preparation got.
    bool prepare(const std::vector<InputBinding> &inputs, const std::vector<OutputBinding> &outputs,
                 EndpointTransport *transport = nullptr,
                 const std::array<std::uint64_t, kVirtualOutputSlots> *slotKeys = nullptr)
    {
        WasapiAudio audio = WasapiAudio::borrow(*data);
        return audio.prepareInitialAudio(*record, spec, device, inputs, outputs, error, transport, slotKeys);
    }

    // Sums the activations of the four endpoints that the constructor added. 0 means that none of
    // these devices was opened.
    int opened() const
    {
        return world.activations(u"speakers") + world.activations(u"headset") + world.activations(u"mic")
            + world.activations(u"line");
    }

    SlowDevices devices;
    zolv::session::GraphSpec spec;
    DeviceRecord device;
    // One record serves one start. A test that prepares a second time and wants no traces of the
    // first puts in a new one.
    std::unique_ptr<PreparationRecord> record = makePreparationRecord();
    QString error;
};

EndpointTransport *standInTransport()
{
    static int object = 0;
    return reinterpret_cast<EndpointTransport *>(&object);
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with _data adds. Each run
// builds its own StartEngine, so rows share only the static fields that its constructor resets.
class TestInitialPreparation : public QObject
{
    Q_OBJECT

private slots:
    void invalidOutputBindings_data();
    void invalidOutputBindings();
    void invalidInputBindings_data();
    void invalidInputBindings();
    void tooManyBindingsBuildNothing_data();
    void tooManyBindingsBuildNothing();
    void pathsPlansAndLanes();
    void inputChannelsAreCheckedOnTheOpenedDevice();
    void virtualOutputSlots_data();
    void virtualOutputSlots();
    void graphFailures_data();
    void graphFailures();
    void pathThatNeverSignalsReady();
    void deviceFailureMarksRecovery();
    void cancellation_data();
    void cancellation();
    void adoptedAndConfirmedOnceEveryLaneRestarted();
};

// Each row gives the bindings, the numeric reason, the position of the bad binding counted from 1,
// whether its mix exists, the reason's name in the log, and the text for the user.
void TestInitialPreparation::invalidOutputBindings_data()
{
    QTest::addColumn<QList<OutputBinding>>("outputs");
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("mixPresent");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    OutputBinding empty = output(u"speakers", 0, 1);
    empty.endpointId.clear();
    OutputBinding notBase64 = output(u"speakers", 0, 1);
    // The space and the exclamation mark are outside the Base64 alphabet, so decoding itself
    // fails.
    notBase64.endpointId = QStringLiteral("spea kers!");
    OutputBinding zeroByte = output(u"speakers", 0, 1);
    // The length 4 is needed: without it the array would end at the zero byte and encode a valid
    // "sp". The Base64 text is well formed, so the zero byte shows only after decoding.
    zeroByte.endpointId = QString::fromLatin1(QByteArray("sp\0k", 4).toBase64());
    OutputBinding notUtf8 = output(u"speakers", 0, 1);
    // The bytes 0xff and 0xfe never occur in UTF-8. The Base64 is valid, so this row gets past the
    // encoding check and fails on the decoded bytes.
    notUtf8.endpointId = QString::fromLatin1(QByteArray("\xff\xfe\x41").toBase64());
    QTest::newRow("empty id") << QList<OutputBinding>{empty} << 1 << 1 << 1 << "id-empty"
                              << "输出设备标识为空，请重新选择所需输出设备";
    QTest::newRow("not Base64") << QList<OutputBinding>{notBase64} << 2 << 1 << 1 << "id-encoding"
                                << "输出设备标识编码无效，请重新选择原设备";
    QTest::newRow("zero byte") << QList<OutputBinding>{zeroByte} << 3 << 1 << 1 << "id-nul"
                               << "输出设备标识含空字符，请重新选择原设备";
    QTest::newRow("not UTF-8") << QList<OutputBinding>{notUtf8} << 4 << 1 << 1 << "id-utf8"
                               << "输出设备标识格式无效，请重新选择原设备";
    QTest::newRow("left -1") << QList<OutputBinding>{output(u"speakers", -1, 1)} << 5 << 1 << 1 << "channel-range"
                             << "输出声道超出 0–31 范围，请检查设备声道映射";
    QTest::newRow("right 32") << QList<OutputBinding>{output(u"speakers", 0, 32)} << 5 << 1 << 1 << "channel-range"
                              << "输出声道超出 0–31 范围，请检查设备声道映射";
    // An output pair needs two different channels. Inputs have no such rule: pathsPlansAndLanes
    // binds channel 1 of the line input to both sides.
    QTest::newRow("same channels") << QList<OutputBinding>{output(u"speakers", 3, 3)} << 6 << 1 << 1
                                   << "channel-pair" << "立体声输出不能使用相同左右声道，请检查声道映射";
    // The channel checks come before the mix check.
    QTest::newRow("range before mix") << QList<OutputBinding>{output(u"speakers", 0, 40, 0x99)} << 5 << 1 << 0
                                      << "channel-range" << "输出声道超出 0–31 范围，请检查设备声道映射";
    // The first binding is valid, so it is started before the second is refused; this is the row
    // where index - 1 expects one lane and not none.
    QTest::newRow("mix missing, second") << QList<OutputBinding>{output(u"speakers", 0, 1), output(u"headset", 0, 1, 0x99)}
                                         << 7 << 2 << 0 << "mix-missing"
                                         << "输出引用的混音组不在当前场景中，请检查场景输出绑定";
}

void TestInitialPreparation::invalidOutputBindings()
{
    QFETCH(QList<OutputBinding>, outputs);
    QFETCH(int, reason);
    QFETCH(int, index);
    QFETCH(int, mixPresent);
    QFETCH(QString, name);
    QFETCH(QString, text);
    StartEngine engine;
    // The index counts from 1, as in the message to the user.
    const OutputBinding &bad = outputs[index - 1];
    // Must be announced before the call. Qt Test fails the test if the warning does not arrive
    // with exactly this text, so the log line is checked as well.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Invalid initial output binding: reason=%1; output=%2; "
                                                                 "left=%3; right=%4; mixPresent=%5")
                                                      .arg(name)
                                                      .arg(index)
                                                      .arg(bad.left)
                                                      .arg(bad.right)
                                                      .arg(mixPresent)));
    // The microphone input is valid, so the output alone causes the refusal. That the microphone
    // stays closed shows that outputs are handled before inputs.
    QVERIFY(!engine.prepare({input(kMicrophoneKey, u"mic", 0, 1)}, std::vector<OutputBinding>(outputs.begin(), outputs.end())));
    QCOMPARE(engine.error, QStringLiteral("初始输出绑定无效（第 %1 项，声道 %2/%3）：%4")
                               .arg(index)
                               .arg(bad.left)
                               .arg(bad.right)
                               .arg(text));
    const InitialOutputBindingError snapshot = ownerStateSnapshot(*engine.record);
    QCOMPARE(int(snapshot.reason), reason);
    QCOMPARE(snapshot.bindingIndex, index);
    QCOMPARE(snapshot.left, bad.left);
    QCOMPARE(snapshot.right, bad.right);
    QCOMPARE(int(snapshot.mixPresent), mixPresent);
    QCOMPARE(QString::fromLatin1(initialOutputBindingErrorName(snapshot.reason)), name);
    // Valid bindings before it were started; no input was.
    QCOMPARE(engine.record->outputPlan->lanes.size(), std::size_t(index - 1));
    QCOMPARE(engine.world.activations(u"mic"), 0);
    // A wrong binding is no device failure, so it must not mark the start for recovery.
    QVERIFY(!engine.data->lastStartFailed.load());

    // A new preparation clears the binding error first.
    engine.record = makePreparationRecord();
    // Plants an old reason by hand. The preparation after it has no bindings at all, which is
    // accepted, and must bring the reason back to 0.
    engine.record->bindingError.reason = BindingReasonMixMissing;
    QVERIFY(engine.prepare({}, {}));
    QCOMPARE(int(engine.record->bindingError.reason), 0);
}

// The rows hold only the bad binding; the test puts a valid one before it, so the log and the
// error name item 2.
void TestInitialPreparation::invalidInputBindings_data()
{
    QTest::addColumn<InputBinding>("bad");
    QTest::addColumn<QString>("name");
    InputBinding empty = input(kMicrophoneKey, u"mic", 0, 1);
    empty.endpointId.clear();
    InputBinding notBase64 = input(kMicrophoneKey, u"mic", 0, 1);
    notBase64.endpointId = QStringLiteral("m*c");
    InputBinding zeroByte = input(kMicrophoneKey, u"mic", 0, 1);
    // The explicit length keeps the zero byte and the "c" after it inside the id.
    zeroByte.endpointId = QString::fromLatin1(QByteArray("m\0c", 3).toBase64());
    QTest::newRow("empty id") << empty << "id-empty";
    QTest::newRow("not Base64") << notBase64 << "id-encoding";
    QTest::newRow("zero byte") << zeroByte << "id-nul";
    QTest::newRow("source not in the graph") << input(0x77, u"mic", 0, 1) << "source-missing";
    // Channel 32 is outside 0 to 31 and is refused from the binding alone. A channel within that
    // range that the device lacks is found only once the device is open;
    // inputChannelsAreCheckedOnTheOpenedDevice covers that.
    QTest::newRow("right 32") << input(kMicrophoneKey, u"mic", 0, 32) << "channel-range";
    QTest::newRow("left -1") << input(kMicrophoneKey, u"mic", -1, 1) << "channel-range";
}

void TestInitialPreparation::invalidInputBindings()
{
    QFETCH(InputBinding, bad);
    QFETCH(QString, name);
    StartEngine engine;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Invalid initial input binding: reason=%1; input=2; "
                                                                 "left=%2; right=%3")
                                                      .arg(name)
                                                      .arg(bad.left)
                                                      .arg(bad.right)));
    // The line input comes first and is valid, so its capture exists when the second binding is
    // refused. That is the one capture expected below.
    QVERIFY(!engine.prepare({input(kVoiceKey, u"line", 0, 1), bad}, {output(u"speakers", 0, 1)}));
    QCOMPARE(engine.error, QStringLiteral("初始输入绑定无效（第 2 项，声道 %1/%2），请检查输入设备和声道映射")
                               .arg(bad.left)
                               .arg(bad.right));
    // The binding error in the record describes outputs only. A bad input is reported through the
    // log and the error text and leaves the reason at 0.
    QCOMPARE(int(engine.record->bindingError.reason), 0);
    QCOMPARE(engine.record->inputPlan->captures.size(), std::size_t(1));
}

// Each row exceeds one limit by one, 32 outputs or 64 inputs, and keeps the other count at 1.
void TestInitialPreparation::tooManyBindingsBuildNothing_data()
{
    QTest::addColumn<int>("inputs");
    QTest::addColumn<int>("outputs");
    QTest::newRow("33 outputs") << 1 << 33;
    QTest::newRow("65 inputs") << 65 << 1;
}

void TestInitialPreparation::tooManyBindingsBuildNothing()
{
    QFETCH(int, inputs);
    QFETCH(int, outputs);
    StartEngine engine;
    // The bindings are copies of one valid binding, so nothing but their number can be the cause
    // of the refusal.
    QVERIFY(!engine.prepare(std::vector<InputBinding>(std::size_t(inputs), input(kMicrophoneKey, u"mic", 0, 1)),
                            std::vector<OutputBinding>(std::size_t(outputs), output(u"speakers", 0, 1))));
    QCOMPARE(engine.error, QStringLiteral("初始音频绑定数量超过容量，设备未启动"));
    // The counts are checked before anything is built: no graph and no open device.
    QCOMPARE(GraphLibrary::builds, 0);
    QVERIFY(!engine.record->graph);
    QCOMPARE(engine.opened(), 0);

    // 32 outputs and 64 inputs are within the capacity.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid initial output binding: "
                                                                         "reason=channel-range; output=1;")));
    // At exactly 64 and 32 the count check passes, which the single graph build proves. The call
    // still has to fail without opening devices, so each output asks for channel 32. The inputs
    // name an unknown source, but the first output is refused before they are reached.
    QVERIFY(!engine.prepare(std::vector<InputBinding>(64, input(0x77, u"mic", 0, 1)),
                            std::vector<OutputBinding>(32, output(u"speakers", 0, 32))));
    QCOMPARE(GraphLibrary::builds, 1);
}

void TestInitialPreparation::pathsPlansAndLanes()
{
    StartEngine engine;
    engine.device.microphoneSourceKey = 0x99; // no low-latency pairing
    engine.data->mode = 1;
    const std::vector<OutputBinding> outputs{output(u"speakers", 0, 1, kMonitorMix, true),
                                             output(u"speakers", 2, 3, kLiveMix), output(u"headset", 0, 1, kMix3)};
    // The microphone is bound twice, the second time with its channels swapped, and the line input
    // feeds its channel 1 to both sides.
    const std::vector<InputBinding> inputs{input(kMicrophoneKey, u"mic", 0, 1, true), input(kVoiceKey, u"line", 1, 1),
                                           input(0x21, u"mic", 1, 0)};
    // Without this source the third input would be refused as source-missing.
    engine.spec.sources.push_back({0x21});
    QVERIFY2(engine.prepare(inputs, outputs), qPrintable(engine.error));
    const PreparationRecord &record = *engine.record;
    QVERIFY(record.graph);
    QVERIFY(record.monitorStage);
    QCOMPARE(record.deviceRecord.microphoneSourceKey, 0x99u);
    QVERIFY(!record.transport);

    // One path per output binding. In exclusive low-latency mode the two pairs on one endpoint
    // stay shared (the endpoint is shared), the lone one opens exclusive; no low-latency pairing.
    const OutputPlan &out = *record.outputPlan;
    QCOMPARE(out.bindings.size(), outputs.size());
    QCOMPARE(out.paths.size(), std::size_t(3));
    QCOMPARE(out.lanes.size(), std::size_t(3));
    QCOMPARE(out.paths[1]->mode, 0);
    QCOMPARE(out.paths[2]->mode, 1);
    QCOMPARE(out.paths[0]->ultraLowRequested, std::uint8_t(0));
    QCOMPARE(out.lanes[1].mixKey, kLiveMix);
    QCOMPARE(out.lanes[0].isMonitor, std::uint8_t(1));
    // A lane refers to the path it feeds, and the plan owns that path.
    QCOMPARE(out.lanes[2].path, out.paths[2].get());
    // The paths all carry the engine's owner, its ownership word and its cancel record, the same
    // objects and not copies, so one cancel reaches each of them.
    for (const auto &path : out.paths) {
        QVERIFY(path->running.load());
        QCOMPARE(path->ownerState->ownerId, 77u);
        QCOMPARE(path->ownershipWord, engine.data->ownerWord);
        QCOMPARE(path->cancelSignal, engine.data->preparationCancel);
    }
    // Generations are handed out one by one as the paths are made, so the third path is two past
    // the first.
    QCOMPARE(out.paths[2]->ownerState->generation, out.paths[0]->ownerState->generation + 2);

    // One input path and one capture per endpoint, one lane per binding on its capture.
    const InputPlan &in = *record.inputPlan;
    QCOMPARE(in.bindings.size(), inputs.size());
    QCOMPARE(in.replacesDirectInput, std::uint8_t(1));
    // Three bindings on two endpoints: the second microphone binding adds a lane to the existing
    // capture and opens nothing.
    QCOMPARE(in.paths.size(), std::size_t(2));
    QCOMPARE(in.captures.size(), std::size_t(2));
    QCOMPARE(engine.world.activations(u"mic"), 1);
    const InputCapture &mic = *in.captures[0];
    QCOMPARE(mic.path, in.paths[0]);
    QCOMPARE(mic.path->mode, 0);
    QVERIFY(!mic.path->ultraLowRequested);
    QCOMPARE(mic.lanes.size(), std::size_t(2));
    QCOMPARE(mic.lanes[1]->sourceKey, 0x21u);
    QCOMPARE(mic.lanes[1]->leftChannel, 1);
    QCOMPARE(mic.lanes[1]->rightChannel, 0);
    QCOMPARE(mic.lanes[0]->primary, std::uint8_t(1));
    QCOMPARE(mic.scratch.size(), std::size_t(2058));
    QCOMPARE(mic.wasRunning, std::uint8_t(1));
    // The microphone runs at the graph's 48 kHz, so the ratio is 48000 / 48000.
    QCOMPARE(mic.ratio, 1.0);
    const InputCapture &line = *in.captures[1];
    QCOMPARE(line.lanes.size(), std::size_t(1));
    // The step is the device rate over the graph rate, 0.91875: 441 frames from the device make
    // 480 for the graph. QCOMPARE allows doubles a tiny relative difference, so rounding in the
    // last digit does not matter.
    QCOMPARE(line.lanes[0]->resampler.step, 44100.0 / 48000.0);
    QCOMPARE(line.lanes[0]->dcBlocker.coefficient, 0.9986918594237979);
}

void TestInitialPreparation::inputChannelsAreCheckedOnTheOpenedDevice()
{
    StartEngine engine;
    // Channel 2 is the third channel, within 0 to 31 but missing on a stereo microphone, so the
    // binding passes the first check and fails against the opened format.
    QVERIFY(!engine.prepare({input(kMicrophoneKey, u"mic", 0, 2)}, {output(u"speakers", 0, 1)}));
    QCOMPARE(engine.error, QStringLiteral("初始输入声道超出设备实际格式，请检查输入声道映射"));
    // The path was opened (its format tells the channels) and stays in the record.
    QCOMPARE(engine.world.activations(u"mic"), 1);
    QCOMPARE(engine.record->inputPlan->paths.size(), std::size_t(1));
}

// Without a transport, missing keys and all-zero keys both mean that no virtual output is wanted.
// Once a transport is given, missing keys or a stopped transport make it unavailable, while a slot
// that is not ready or an unknown mix makes the binding invalid.
void TestInitialPreparation::virtualOutputSlots_data()
{
    QTest::addColumn<bool>("withTransport");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("withKeys");
    QTest::addColumn<quint64>("mix3Key");
    QTest::addColumn<QString>("message"); // empty: accepted
    const QString unavailable = QStringLiteral("初始虚拟输出不可用，请检查虚拟端点服务");
    const QString invalid = QStringLiteral("初始虚拟输出绑定无效，请检查输出槽和混音组");
    QTest::newRow("no transport, no keys") << false << true << false << quint64(0) << QString();
    QTest::newRow("no transport, zero keys") << false << true << true << quint64(0) << QString();
    QTest::newRow("no transport, mix3 named") << false << true << true << quint64(kMix3) << invalid;
    QTest::newRow("transport without keys") << true << true << false << quint64(0) << unavailable;
    QTest::newRow("transport not running") << true << false << true << quint64(kMix3) << unavailable;
    QTest::newRow("mix3 slot not ready") << true << true << true << quint64(kMix3) << invalid;
    QTest::newRow("mix3 names no mix") << true << true << true << quint64(0x99) << invalid;
    // Slots 0 and 2 both carry kLiveMix in this row, so one mix may feed several slots.
    QTest::newRow("ready slots on mixes") << true << true << true << quint64(kLiveMix) << QString();
}

void TestInitialPreparation::virtualOutputSlots()
{
    QFETCH(bool, withTransport);
    QFETCH(bool, running);
    QFETCH(bool, withKeys);
    QFETCH(quint64, mix3Key);
    QFETCH(QString, message);
    StartEngine engine;
    // Set after the engine is built, because its constructor puts the transport back to running
    // with all slots ready.
    TransportState::running = running;
    // The mix3 slot is ready only where the row does not say otherwise.
    TransportState::readyMask = QByteArray(QTest::currentDataTag()) == "mix3 slot not ready" ? 0x1b : 0x1f;
    // Slot 0 names a mix only when there is a transport, slot 2 holds the row's key, and a key of
    // 0 leaves a slot unused.
    const std::array<std::uint64_t, kVirtualOutputSlots> keys{withTransport ? kLiveMix : 0, 0, mix3Key, 0, 0};
    EndpointTransport *transport = withTransport ? standInTransport() : nullptr;
    const bool prepared = engine.prepare({}, {output(u"speakers", 0, 1)}, transport, withKeys ? &keys : nullptr);
    if (message.isEmpty()) {
        QVERIFY2(prepared, qPrintable(engine.error));
        QCOMPARE(engine.record->transport, transport);
        // Without keys the record must hold zeros in all slots, not values left over from
        // elsewhere.
        const std::array<std::uint64_t, kVirtualOutputSlots> expected = withKeys ? keys : std::array<std::uint64_t, kVirtualOutputSlots>{};
        QVERIFY(engine.record->slotMixKeys == expected);
        return;
    }
    QVERIFY(!prepared);
    QCOMPARE(engine.error, message);
    // The speakers binding is valid, so a count of 0 shows that the slots are checked before any
    // device is opened.
    QCOMPARE(engine.opened(), 0);
}

// The code is what the graph builder returns, the reason is the English text in the log, and the
// message is what the user reads.
void TestInitialPreparation::graphFailures_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("message");
    QTest::newRow("voice changer") << 20u << "voice changer preparation failed"
                                   << "变声效果准备失败：请检查系统资源。原音频配置已保留";
    QTest::newRow("duplicate send") << 6u << "duplicate channel-to-mix send" << "通道到混音组的发送重复，请检查发送设置";
    QTest::newRow("capacity") << 1u << "session capacity exceeded" << "场景对象数量超过容量，请减少对象数量";
}

void TestInitialPreparation::graphFailures()
{
    QFETCH(quint32, code);
    QFETCH(QString, reason);
    QFETCH(QString, message);
    StartEngine engine;
    GraphLibrary::failWith = code;
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Initial graph preparation failed: error=%1; reason=%2").arg(code).arg(reason)));
    QVERIFY(!engine.prepare({input(kMicrophoneKey, u"mic", 0, 1)}, {output(u"speakers", 0, 1)}));
    QCOMPARE(engine.error, message);
    // The graph is built before the devices are touched, so a scene that cannot be built opens
    // nothing.
    QCOMPARE(engine.opened(), 0);

    // Codes without a message of their own, and "ok", share the general one.
    QCOMPARE(graphErrorMessage(0), QStringLiteral("音频图准备失败，请检查场景设置"));
    QCOMPARE(graphErrorMessage(21), QStringLiteral("音频图准备失败，请检查场景设置"));
    QCOMPARE(graphErrorMessage(7), QStringLiteral("输出设备声道对已被绑定，请检查输出绑定"));
}

void TestInitialPreparation::pathThatNeverSignalsReady()
{
    StartEngine engine;
    // The 8000 ms are virtual and longer than the preparation waits for a path, so its wait times
    // out while the device thread still sits in getDevice. The log tells the two apart: stage is
    // where the preparation waited, nativeStage where the thread was held.
    engine.devices.hangMs = 8000;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "^Native audio preparation failed: direction=output; mode=shared; stage=wait-ready; "
                             "nativeStage=get-device; reason=timeout; hresult=0x800705b4; waitResult=0x00000102; "
                             "waitError=0; queryHresult=0x[0-9a-f]{8}; initializeHresult=0x[0-9a-f]{8}; "
                             "legacyInitializeHresult=0x[0-9a-f]{8}$")));
    QVERIFY(!engine.prepare({}, {output(u"speakers", 0, 1)}));
    QCOMPARE(engine.error, QStringLiteral("输出设备准备超时，请检查设备连接后重试"));
    // The path stays in the plan after the timeout, although no lane was made for it. It still
    // owns the thread that is held in the device call.
    const OutputPath &path = *engine.record->outputPlan->paths.front();
    QCOMPARE(path.startWait.waitResult, kWaitTimeout);
    QCOMPARE(path.startWait.result, E_OPERATION_TIMEOUT);
    QCOMPARE(path.lastResult.load(), E_OPERATION_TIMEOUT);
    QVERIFY(engine.record->outputPlan->lanes.empty());
    QVERIFY(!engine.data->lastStartFailed.load());
    // The thread is still held in the device call: let time run on while the record is dropped.
    engine.participant.reset();
    // Dropping the record joins the held thread, whose wait ends only as virtual time advances.
    // While the test thread counts as a participant and blocks in that join, the clock stands
    // still and the join never returns, so the participant has to go first.
    engine.record.reset();
}

void TestInitialPreparation::deviceFailureMarksRecovery()
{
    // A device in use marks the start for recovery; a device that is not there does not.
    StartEngine engine;
    // One failure, for the microphone alone: the speakers open normally, and the refusal comes
    // from the input.
    engine.world.failNext(SimCall::Activate, AUDCLNT_E_DEVICE_IN_USE, 1, u"mic");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Native audio preparation failed: direction=input; mode=shared; "
                                           "stage=activate-client; nativeStage=activate-client; reason=device-in-use; "
                                           "hresult=0x8889000a; waitResult=0x00000000; waitError=0; ")));
    QVERIFY(!engine.prepare({input(kMicrophoneKey, u"mic", 0, 1)}, {output(u"speakers", 0, 1)}));
    QCOMPARE(engine.error, QStringLiteral("输入设备被其他程序占用，请关闭占用程序后重试"));
    QVERIFY(engine.data->lastStartFailed.load());

    engine.record = makePreparationRecord();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("reason=device-not-found")));
    // No endpoint of this name is in the world. The same engine is used again, so the recovery
    // mark from the first half is still set and this preparation has to clear it.
    QVERIFY(!engine.prepare({}, {output(u"gone", 0, 1)}));
    QCOMPARE(engine.error, QStringLiteral("输出设备未找到，请检查连接并重新选择该设备"));
    QVERIFY(!engine.data->lastStartFailed.load());
}

// The point says when the cancel is set: 0 before the call, 1 and 3 while the graph is built, 2
// inside the first device lookup. Point 3 differs from 1 in having no bindings.
void TestInitialPreparation::cancellation_data()
{
    QTest::addColumn<int>("point");
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("opened");
    QTest::newRow("before any native call") << 0 << true << "stage=no-native-call" << "初始音频准备已取消，设备未启动" << 0;
    QTest::newRow("before an output start") << 1 << true << "direction=output; stage=no-native-call"
                                            << "初始输出准备已取消，设备未启动" << 0;
    QTest::newRow("before an input start") << 1 << false << "direction=input; stage=no-native-call"
                                           << "初始输入准备已取消，设备未启动" << 0;
    QTest::newRow("during an output start") << 2 << true << "direction=output; stage=native-start"
                                            << "初始输出准备已取消，输出保持静音" << 0;
    QTest::newRow("during an input start") << 2 << false << "direction=input; stage=native-start"
                                           << "初始输入准备已取消，输出保持静音" << 0;
    QTest::newRow("before adoption") << 3 << true << "stage=before-adoption"
                                     << "初始音频准备已在启动确认前取消，输出保持静音" << 0;
}

void TestInitialPreparation::cancellation()
{
    QFETCH(int, point);
    QFETCH(bool, withOutput);
    QFETCH(QString, log);
    QFETCH(QString, message);
    StartEngine engine;
    std::vector<OutputBinding> outputs;
    std::vector<InputBinding> inputs;
    // With no bindings there is no device start at which the cancel could be noticed, so point 3
    // reaches the last check before adoption.
    if (point != 3) {
        if (withOutput)
            outputs.push_back(output(u"speakers", 0, 1));
        else
            inputs.push_back(input(kMicrophoneKey, u"mic", 0, 1));
    }
    if (point == 0)
        engine.data->preparationCancel->set();
    if (point == 1 || point == 3)
        GraphLibrary::cancelOnBuild = engine.data->preparationCancel;
    if (point == 2) {
        // The device call that sees the cancel fails as if the device were busy: a cancelled start
        // still reports no device failure.
        engine.devices.cancelWith = engine.data->preparationCancel;
        engine.devices.cancelResult = AUDCLNT_E_DEVICE_IN_USE;
    }
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Initial audio preparation canceled: ") + log));
    QVERIFY(!engine.prepare(inputs, outputs));
    QCOMPARE(engine.error, message);
    // This holds for point 2 as well, because SlowDevices sets the cancel and returns before the
    // client is activated.
    QCOMPARE(engine.opened(), 0);
    QVERIFY(!engine.data->lastStartFailed.load());
    // A cancel set beforehand stops the preparation ahead of the graph; at the other points the
    // graph has been built once.
    QCOMPARE(GraphLibrary::builds, point == 0 ? 0 : 1);
}

void TestInitialPreparation::adoptedAndConfirmedOnceEveryLaneRestarted()
{
    StartEngine engine;
    // Must come before the adoption: it supplies the events the command thread and the submitter
    // wait on, and arms the owner state.
    engine.enableCommands();
    WasapiAudio::Data &data = *engine.data;
    QVERIFY2(engine.prepare({input(kMicrophoneKey, u"mic", 0, 1, true)},
                            {output(u"speakers", 0, 1, kMonitorMix, true), output(u"headset", 0, 1, kLiveMix)}),
             qPrintable(engine.error));
    // The paths started and serve: what the device work relies on before it hands the record over.
    QVERIFY(engine.record->outputPlan->paths[1]->running.load());
    QVERIFY(engine.record->inputPlan->paths[0]->running.load());
    // Preparing fills only the record. The engine has no graph until the record is adopted.
    QVERIFY(data.graphs.empty());
    // One primary microphone and a lone main monitor in shared mode ask for the ultra-low period.
    QCOMPARE(engine.record->outputPlan->paths[0]->ultraLowRequested, std::uint8_t(1));
    QCOMPARE(engine.record->outputPlan->paths[1]->ultraLowRequested, std::uint8_t(0));
    QVERIFY(engine.record->inputPlan->paths[0]->ultraLowRequested);

    WasapiAudio audio = WasapiAudio::borrow(data);
    // Declared after the engine, so it is destroyed before the data it works on.
    CommandThread thread(data);
    // The headset renders nothing for a while: its lane cannot have restarted before that.
    engine.world.stall(u"headset", 400);
    QString error;
    // A ticket with sequence 0 means that the adoption was refused, with the cause in error.
    const auto ticket = audio.adoptInitialResources(*engine.record, openMixSettings(), error);
    QVERIFY2(ticket.sequence != 0, qPrintable(error));
    Event never(EventReset::Manual);
    // Waiting on an event that nobody sets gives up the clock, which moves only while this thread
    // waits. At most 100 steps of 5 ms are tried, 500 ms of virtual time.
    for (int i = 0; i < 100 && data.directState.load() != 2; ++i)
        engine.services.waitOne(never, 5);
    QCOMPARE(data.directState.load(), 2);
    QCOMPARE(data.directCompletion.pathCount, 2u);
    // The command thread runs beside this one, so the plain pointer is read through atomic_ref.
    // The engine now uses the very plan in the record, which must therefore stay alive.
    QCOMPARE(std::atomic_ref<OutputPlan *>(data.currentOutputPlan).load(), engine.record->outputPlan.get());
    // 0 means no answer yet: the change is in place, but the stalled headset has not restarted its
    // lane.
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 0u);
    std::uint32_t answer = 0;
    // 200 steps of 5 ms give 1000 ms of virtual time, well past the 400 ms stall, so a missing
    // confirmation ends the loop and fails the check after it.
    for (int i = 0; i < 200 && answer == 0; ++i) {
        engine.services.waitOne(never, 5);
        answer = audio.confirmationFailureMessage(ticket, error);
        // As long as there is no answer, at least one path must still be behind its reset counter.
        // If the counter were 7, a path that has seen 6 holds the confirmation back and one that
        // has seen 7 does not.
        if (answer == 0)
            QVERIFY(engine.record->outputPlan->paths[1]->seenCounter.load() < data.directCompletion.paths[1].laneResetCounter
                    || engine.record->outputPlan->paths[0]->seenCounter.load() < data.directCompletion.paths[0].laneResetCounter);
    }
    QVERIFY2(answer == 1, qPrintable(error));
    // An answer of 1 is right only if both paths, the stalled one included, have reached their
    // reset counters.
    for (std::uint32_t i = 0; i < 2; ++i)
        QVERIFY(data.directCompletion.paths[i].path->seenCounter.load() >= data.directCompletion.paths[i].laneResetCounter);
    // The confirmation takes the state from 2 back to 0.
    QCOMPARE(data.directState.load(), 0);
}

} // namespace test_initial_preparation

// Runs the tests with a core application and no GUI. The class is declared in a .cpp file, so its
// moc code has to be included here, after the declaration.
QTEST_GUILESS_MAIN(test_initial_preparation::TestInitialPreparation)
#include "test_initial_preparation.moc"
