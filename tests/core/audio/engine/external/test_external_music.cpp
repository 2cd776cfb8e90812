// The external source: its descriptor refusals with their texts (a refused descriptor leaves a
// running source alone), the block delivery (prime targets, backlog trim with its bridge, fades, underruns, admission and
// selection changes) against a plain model of the expected samples, the status object and the
// overlap rule, and no allocation while rendering.

#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/allocation_counter.h"
#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/tone_spectrum.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_external_music {

using namespace zolv::engine;
using namespace zolv::platform;
using namespace zolv::platform::host;
using zolv::testing::kHeadset;
using zolv::testing::kSpeakers;

} // namespace test_external_music

Q_DECLARE_METATYPE(QJsonObject)

namespace test_external_music {

namespace {

constexpr float kLevel = 0.5f;

SimPlatformDescription machine(bool loopbackSupported)
{
    SimPlatformDescription description = zolv::testing::applicationMachine();
    description.processes.push_back({300, 4, u"locked", u"/opt/locked/locked", 3000, false});
    for (const std::u16string &id : {kSpeakers, kHeadset}) {
        SimEndpoint endpoint;
        endpoint.id = id;
        description.endpoints.push_back(endpoint);
    }
    if (!loopbackSupported)
        description.version = {10, 0, 18363};
    return description;
}

// The simulated machine of the start cases: its processes, endpoints and a quiet render graph.
struct Machine {
    explicit Machine(bool loopbackSupported = true, VirtualServices::Stepping stepping = VirtualServices::Stepping::Automatic)
        : services(stepping)
        , facts(machine(loopbackSupported))
        , graph(services, *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
    {
        graph.setEndpoints({kSpeakers, kHeadset});
    }
    VirtualServices services;
    SimPlatformFacts facts;
    SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
};

QString base64(const std::u16string &id)
{
    return encodeDeviceId(id);
}

QJsonObject process(double pid)
{
    return {{"mode", "process"}, {"pid", pid}};
}

QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

QJsonObject systemOn(const std::u16string &device)
{
    return {{"mode", "system"}, {"deviceId", base64(device)}, {"riskAccepted", true}};
}

LoopbackCapture::Target processTarget(std::uint32_t pid)
{
    LoopbackCapture::Target target;
    target.processCapture = true;
    target.processId = pid;
    target.systemPlan = true;
    return target;
}

// A source fed by the test: selected with an admitted ring, its capture never started.
std::unique_ptr<ExternalMusic> fedSource(Services &services, bool endpointLoopback = false)
{
    auto source = std::make_unique<ExternalMusic>(services);
    LoopbackCapture::Target target = processTarget(100);
    target.processCapture = !endpointLoopback;
    source->prepareDelivery(target, process(100), false);
    return source;
}

void feed(ExternalMusic::CaptureRing &ring, std::uint64_t frames, std::uint64_t packet = 480, float level = kLevel)
{
    std::vector<float> samples(std::size_t(packet) * 2, level);
    while (frames > 0) {
        const std::uint64_t count = std::min(frames, packet);
        ring.write(samples.data(), count);
        frames -= count;
    }
}

std::vector<float> renderBlock(ExternalMusic &source, std::uint32_t frames)
{
    std::vector<float> block(std::size_t(frames) * 2, -1.0f);
    source.render(block.data(), frames);
    return block;
}

bool silent(const std::vector<float> &block)
{
    return std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
}

QString statusWord(const ExternalMusic &source)
{
    return source.status().value("status").toString();
}

// Frames well past the resampler's 32-frame delay carry the constant input at the fade gain.
// The quick readings agree with the status they stand for: "active", and "captureState" "capturing".
void expectQuickReadingsMatchStatus(const ExternalMusic &source)
{
    const QJsonObject status = source.status();
    QCOMPARE(source.active(), status.value("active").toBool());
    QCOMPARE(source.capturing(), status.value("active").toBool() && status.value("captureState").toString() == QLatin1String("capturing"));
}

// The capture facts agree with the status fields they stand for. A running capture may move the
// frame counters between readings: there they lie between a status read before and one after.
void expectCaptureFactsMatchStatus(const ExternalMusic &source)
{
    const QJsonObject before = source.status();
    const ExternalCaptureFacts facts = source.captureFacts();
    const QJsonObject after = source.status();
    QCOMPARE(QString(facts.captureState), after.value("captureState").toString());
    QCOMPARE(facts.needsRestart, after.value("captureNeedsRestart").toBool());
    for (const auto &[key, value] : {std::pair{"receivedFrames", facts.receivedFrames}, std::pair{"nonZeroFrames", facts.nonZeroFrames}}) {
        QVERIFY2(double(value) >= before.value(key).toDouble() && double(value) <= after.value(key).toDouble(),
                 qPrintable(QStringLiteral("%1: %2 outside [%3, %4]")
                                .arg(key)
                                .arg(value)
                                .arg(before.value(key).toDouble())
                                .arg(after.value(key).toDouble())));
    }
    if (before == after)
        QCOMPARE(double(facts.inputPeak), after.value("inputPeak").toDouble());
}

void expectFadedLevel(const std::vector<float> &block, std::size_t from, std::size_t to, float startGain)
{
    for (std::size_t i = from; i < to; ++i) {
        const float gain = std::min(1.0f, startGain + float(i + 1) / 480.0f);
        QVERIFY2(std::fabs(block[2 * i] - kLevel * gain) < 2e-4f,
                 qPrintable(QStringLiteral("frame %1: %2 against %3").arg(i).arg(block[2 * i]).arg(kLevel * gain)));
    }
}

} // namespace

class TestExternalMusic : public QObject
{
    Q_OBJECT

private slots:
    void refusesDescriptors_data();
    void refusesDescriptors();
    void startCompletesTheProcessDescriptor();
    void startsSystemCaptures();
    void reportsAFailedCapture();
    void checksSystemSelections_data();
    void checksSystemSelections();
    void primesAtTheTarget_data();
    void primesAtTheTarget();
    void trimsBacklogWithABridge();
    void aResetRequestDropsTheBacklogAndItsBridge();
    void neverTrimsLargeBlocks();
    void fadesAcrossAnUnderrun();
    void silencesWithdrawnAndReselectedSources();
    void silencesABlockWhoseAdmissionEnds();
    void silencesUntilTheSystemSelectionApplies();
    void refusesOversizedBlocks();
    void reportsStatus();
    void statusFollowsEachReading_data();
    void statusFollowsEachReading();
    void overlapsCaptures_data();
    void overlapsCaptures();
    void rendersWithoutAllocating();
    void steersWithoutModulatingTheTone_data();
    void steersWithoutModulatingTheTone();
    void settlesAtItsTargetAtOnce_data();
    void settlesAtItsTargetAtOnce();
    void holdsItsSpeedWhilePacketsBatch_data();
    void holdsItsSpeedWhilePacketsBatch();
    void aNewDeliveryPlaysAsAFreshSource();
    void ridesOutADeliveryInBursts_data();
    void ridesOutADeliveryInBursts();
    void playsAFreshCaptureAtItsPaceFromTheStart_data();
    void playsAFreshCaptureAtItsPaceFromTheStart();
};

void TestExternalMusic::refusesDescriptors_data()
{
    QTest::addColumn<QJsonObject>("descriptor");
    QTest::addColumn<bool>("loopbackSupported");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("holdRoute");
    QTest::addColumn<QString>("error");

    const QString pid = QStringLiteral("请选择有效播放器进程");
    const QString foreign = QStringLiteral("不能采集 Zolv、自身父进程树或已退出的进程");
    const QString identity = QStringLiteral("进程身份已变化，拒绝采集被重用的 PID");
    const QString instance = QStringLiteral("应用实例已结束或 PID 已重用，请刷新来源列表");
    const QString risk = QStringLiteral("系统混音会采集设备上所有应用声音；请明确选择设备并确认反馈风险");
    const QString route = QStringLiteral("系统声音入口已变化，等待重新连接");
    const QString speakers = QString::fromStdU16String(kSpeakers);
    auto row = [](const char *name, QJsonObject d, const QString &error, bool supported = true, QString r = {},
                  bool hold = false) { QTest::newRow(name) << d << supported << r << hold << error; };

    row("extra key", with(process(100), "extra", 1), QStringLiteral("不支持的采集参数：extra"));
    row("mode file", {{"mode", "file"}, {"pid", 100}}, QStringLiteral("采集模式应为 process 或 system"));
    row("no mode", {{"pid", 100}}, QStringLiteral("采集模式应为 process 或 system"));
    row("pid 3", process(3), pid);
    row("pid 4.5", process(4.5), pid);
    row("pid -1", process(-1), pid);
    row("pid 2^32", process(4294967296.0), pid);
    row("pid as text", {{"mode", "process"}, {"pid", "1234"}}, pid);
    row("no pid", {{"mode", "process"}}, pid);
    row("process loopback unavailable", process(100), QStringLiteral("当前系统版本不支持应用采集；不会自动改为系统范围采集"),
        false);
    row("pid 4 passes the range, not the foreign check", process(4), foreign);
    row("the engine", process(51), foreign);
    row("the engine's parent", process(50), foreign);
    row("a process that is gone", process(999), foreign);
    row("identity unreadable", process(300), QStringLiteral("进程已退出或无法核对应用身份"));
    row("another identity", with(process(100), "identity", "/opt/other/other"), identity);
    row("a bare name", with(process(100), "identity", "player"), identity);
    row("identity not text", with(process(100), "identity", 5), identity);
    row("instance 0", with(process(100), "instanceId", "0"), instance);
    row("another instance", with(process(100), "instanceId", "3e9"), instance);
    row("instance with prefix", with(process(100), "instanceId", "0x3e8"), instance);
    row("instance as number", with(process(100), "instanceId", 1000), instance);
    row("system without risk", {{"mode", "system"}, {"deviceId", base64(kSpeakers)}}, risk);
    row("risk as text", with(systemOn(kSpeakers), "riskAccepted", "true"), risk);
    row("no device", with(systemOn(kSpeakers), "deviceId", ""), risk);
    row("device not Base64", with(systemOn(kSpeakers), "deviceId", "@@@@"), QStringLiteral("系统混音设备标识无效"));
    row("device gone", systemOn(u"{0.0.0.00000000}.{gone}"), QStringLiteral("所选系统混音设备已不存在"));
    row("route held elsewhere", systemOn(kSpeakers), route, true, QString::fromStdU16String(kHeadset), true);
    row("route held without ingress", process(100), route, true, QString(), true);
}

void TestExternalMusic::refusesDescriptors()
{
    QFETCH(QJsonObject, descriptor);
    QFETCH(bool, loopbackSupported);
    QFETCH(QString, route);
    QFETCH(bool, holdRoute);
    QFETCH(QString, error);
    Machine machine(loopbackSupported);

    // A running source stays exactly as it was.
    const auto source = fedSource(machine.services);
    feed(*source->ring(), 960);
    const ExternalMusic::CaptureRing *ring = source->ring();
    const QJsonObject before = source->descriptor();
    QString refusal;
    QVERIFY(!source->start(descriptor, {}, refusal, true, route.toStdU16String(), holdRoute));
    QCOMPARE(refusal, error);
    QVERIFY(source->selected());
    QCOMPARE(source->ring(), ring);
    QCOMPARE(source->ring()->buffered(), 960u);
    QCOMPARE(source->descriptor(), before);
}

void TestExternalMusic::startCompletesTheProcessDescriptor()
{
    Machine machine;
    ExternalMusic source(machine.services);
    QString error;
    // Upper-case digits are accepted; the stored form is lower case, with the identity and pid.
    const QJsonObject descriptor = with(with(process(100), "instanceId", "3E8"), "identity", "/opt/player/../player/player");
    QVERIFY2(source.start(descriptor, {}, error, true, {}, false), qPrintable(error));
    QVERIFY(error.isEmpty());
    QCOMPARE(source.descriptor().value("instanceId").toString(), QStringLiteral("3e8"));
    QCOMPARE(source.descriptor().value("identity").toString(), QStringLiteral("/opt/player/player"));
    QCOMPARE(source.descriptor().value("pid").toDouble(), 100.0);
    QCOMPARE(source.playbackState(), std::int32_t(ExternalMusic::Starting));
    QVERIFY(!source.ring()->accepting.load());
    QCOMPARE(source.ring()->capacity, ExternalMusic::kProcessRingFrames);
    QCOMPARE(source.processPid(), 100u);
    QVERIFY(source.target().endpointId.empty()); // copy-only without an ingress
    const QJsonObject status = source.status();
    QCOMPARE(status.value("identity").toString(), QStringLiteral("/opt/player/player"));
    QCOMPARE(status.value("nativeCaptureMode").toString(), QStringLiteral("application-process"));
    QCOMPARE(status.value("admissionState").toString(), QStringLiteral("preparing"));

    // An ingress route is followed and held.
    QVERIFY2(source.start(process(100), {}, error, false, kSpeakers, true), qPrintable(error));
    QVERIFY(source.target().routeHeld);
    QVERIFY(source.target().endpointId == kSpeakers);
    QVERIFY(source.ring()->accepting.load());
    source.reset();
    QVERIFY(!source.selected());
    QVERIFY(!source.ring());
    QCOMPARE(source.status().value("status").toString(), QStringLiteral("stopped"));
}

void TestExternalMusic::startsSystemCaptures()
{
    Machine machine;
    ExternalMusic source(machine.services);
    QString error;
    QVERIFY2(source.start(systemOn(kHeadset), {}, error, false, {}, false), qPrintable(error));
    QVERIFY(source.target().excludeProcessTree);
    QCOMPARE(source.target().processId, 51u); // everything but the engine's own tree
    QVERIFY(source.target().imagePath == u"/opt/zolv/ZolvEngine");
    QCOMPARE(source.processPid(), 0u);
    QCOMPARE(source.status().value("nativeCaptureMode").toString(), QStringLiteral("system-process-selection"));
    QCOMPARE(source.status().value("deviceId").toString(), base64(kHeadset));
    QElapsedTimer waited;
    waited.start();
    while (source.capture().state() != LoopbackCapture::Capturing && waited.elapsed() < 20000)
        QThread::msleep(2);
    QVERIFY(source.active() && source.capturing());
    expectQuickReadingsMatchStatus(source);
    expectCaptureFactsMatchStatus(source);

    // Without process loopback: the endpoint's own loopback and the larger ring.
    source.reset();
    Machine older(false);
    ExternalMusic endpoint(older.services);
    QVERIFY2(endpoint.start(systemOn(kHeadset), {}, error, false, kHeadset, true), qPrintable(error));
    QVERIFY(!endpoint.target().processCapture);
    QVERIFY(endpoint.target().endpointId == kHeadset);
    QCOMPARE(endpoint.ring()->capacity, ExternalMusic::kEndpointRingFrames);
    QCOMPARE(endpoint.status().value("capacitySeconds").toDouble(), 0.2);
    QCOMPARE(endpoint.status().value("nativeCaptureMode").toString(), QStringLiteral("device-loopback"));
}

void TestExternalMusic::reportsAFailedCapture()
{
    Machine machine;
    SimLoopbackScript denied;
    denied.activationResult = E_ACCESSDENIED;
    machine.graph.setScript(denied);
    ExternalMusic source(machine.services);
    QString error;
    QVERIFY2(source.start(process(100), {}, error, false, {}, false), qPrintable(error));
    QElapsedTimer waited;
    waited.start();
    while (source.capture().state() != LoopbackCapture::Failed && waited.elapsed() < 20000)
        QThread::msleep(2);
    const QJsonObject status = source.status();
    QCOMPARE(status.value("status").toString(), QStringLiteral("error"));
    QCOMPARE(status.value("error").toString(), QStringLiteral("回环采集失败；请检查进程、设备或权限，未扩大采集范围"));
    QCOMPARE(status.value("captureState").toString(), QStringLiteral("error"));
    QCOMPARE(status.value("captureHresult").toDouble(), -2147024891.0);
    QVERIFY(status.value("active").toBool());
    QVERIFY(status.value("selected").toBool());
    QVERIFY(source.active() && !source.capturing());
    expectQuickReadingsMatchStatus(source);
    expectCaptureFactsMatchStatus(source);
    // The engine hears silence and the source reports the error; it never restarts by itself.
    QVERIFY(silent(renderBlock(source, 480)));
    QCOMPARE(source.playbackState(), std::int32_t(ExternalMusic::Error));
    QVERIFY(source.selected());
}

void TestExternalMusic::checksSystemSelections_data()
{
    QTest::addColumn<QJsonObject>("descriptor");
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QString>("error");
    const QString feedback = QStringLiteral("该设备同时用于 Zolv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");
    const QString otherCase = encodeDeviceId(u"{0.0.0.00000000}.{SPEAKERS}");
    const QJsonObject unaccepted = with(systemOn(kSpeakers), "riskAccepted", false);
    QTest::newRow("process mode") << process(100) << QStringList{base64(kSpeakers)} << QString();
    QTest::newRow("risk accepted") << systemOn(kSpeakers) << QStringList{otherCase} << QString();
    QTest::newRow("an output in another case") << unaccepted << QStringList{QString(), otherCase} << feedback;
    QTest::newRow("missing risk reads as false") << QJsonObject{{"mode", "system"}, {"deviceId", base64(kSpeakers)}}
                                                 << QStringList{base64(kSpeakers)} << feedback;
    QTest::newRow("no output shared") << unaccepted << QStringList{base64(kHeadset)} << QString();
    QTest::newRow("not Base64") << with(unaccepted, "deviceId", "a!b=") << QStringList{} << QStringLiteral("系统混音设备标识无效");
    QTest::newRow("a NUL in the id") << with(unaccepted, "deviceId", QString::fromLatin1(QByteArray("a\0b", 3).toBase64()))
                                     << QStringList{} << QStringLiteral("系统混音设备标识无效");
}

void TestExternalMusic::checksSystemSelections()
{
    QFETCH(QJsonObject, descriptor);
    QFETCH(QStringList, outputs);
    QFETCH(QString, error);
    QString refusal;
    QCOMPARE(checkSystemSourceSelection(descriptor, outputs, refusal), error.isEmpty());
    QCOMPARE(refusal, error);
}

void TestExternalMusic::primesAtTheTarget_data()
{
    QTest::addColumn<int>("blockFrames");
    QTest::addColumn<int>("primeFrames");
    QTest::newRow("480-frame blocks") << 480 << 960;
    QTest::newRow("256-frame blocks") << 256 << 1024;
}

void TestExternalMusic::primesAtTheTarget()
{
    QFETCH(int, blockFrames);
    QFETCH(int, primeFrames);
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, std::uint64_t(primeFrames - 1)); // 480-frame packets, the last one shorter
    QCOMPARE(ring.largestWrite.load(), 480u);
    QVERIFY(silent(renderBlock(*source, std::uint32_t(blockFrames))));
    QCOMPARE(statusWord(*source), QStringLiteral("buffering"));
    QCOMPARE(ring.buffered(), std::uint64_t(primeFrames - 1));
    feed(ring, 1);
    const std::vector<float> block = renderBlock(*source, std::uint32_t(blockFrames));
    QCOMPARE(statusWord(*source), QStringLiteral("playing"));
    // A 480-frame fade-in from silence.
    expectFadedLevel(block, 100, std::size_t(blockFrames), 0.0f);
}

void TestExternalMusic::trimsBacklogWithABridge()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, 1024);
    for (int i = 0; i < 3; ++i)
        renderBlock(*source, 256);
    const float last = ring.renderer.lastEmitted[0].load();
    QVERIFY(last > 0.0f);

    // A backlog at the limit stays; above it, it is cut to 960 frames.
    feed(ring, 2000 - ring.buffered());
    renderBlock(*source, 256);
    QCOMPARE(ring.renderer.skips.load(), 0u);
    feed(ring, 2001 - ring.buffered());
    const std::uint64_t before = ring.buffered();
    const float bridgeStart = ring.renderer.lastEmitted[0].load();
    const std::vector<float> block = renderBlock(*source, 256);
    QCOMPARE(ring.renderer.skips.load(), 1u);
    QCOMPARE(ring.renderer.skippedFrames.load(), before - 960);
    const QJsonObject status = source->status();
    QCOMPARE(status.value("backlogTrimCount").toDouble(), 1.0);
    QCOMPARE(status.value("backlogDroppedFrames").toDouble(), double(before - 960));
    // The bridge starts at the last frame heard and reaches the new audio over 480 frames.
    QCOMPARE(block[0], bridgeStart);
    QCOMPARE(ring.renderer.bridgeCountdown.load(), 480u - 256u);
    for (std::size_t i = 100; i < 256; ++i) {
        const float w = float(i) / 479.0f;
        QVERIFY2(std::fabs(block[2 * i] - (kLevel * w + bridgeStart * (1.0f - w))) < 2e-4f, qPrintable(QString::number(i)));
    }
}

void TestExternalMusic::aResetRequestDropsTheBacklogAndItsBridge()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, 1024);
    for (int i = 0; i < 3; ++i)
        renderBlock(*source, 256);
    feed(ring, 2001 - ring.buffered());
    renderBlock(*source, 256);
    QCOMPARE(ring.renderer.skips.load(), 1u);
    QVERIFY(ring.renderer.bridgeCountdown.load() > 0);

    // Requested from any thread, the reset is taken at the next block: all that was buffered goes,
    // with the bridge from what was heard, and the block is silent.
    source->requestReset();
    QVERIFY(source->resetRequested());
    QVERIFY(ring.buffered() > 0);
    QVERIFY(silent(renderBlock(*source, 256)));
    QVERIFY(!source->resetRequested());
    QCOMPARE(ring.readCount.load(), ring.writeCount.load());
    QVERIFY(!source->primed());
    QCOMPARE(source->fadeGain(), 0.0f);
    QCOMPARE(ring.renderer.bridgeCountdown.load(), 0u);
    QCOMPARE(ring.renderer.bridgeStart[0].load(), 0.0f);
    QCOMPARE(ring.renderer.lastEmitted[0].load(), 0.0f);
    QCOMPARE(statusWord(*source), QStringLiteral("buffering"));
    QCOMPARE(ring.renderer.skips.load(), 1u);

    // What comes next primes again and fades in from silence, with no bridge.
    feed(ring, 1024);
    const std::vector<float> again = renderBlock(*source, 256);
    QCOMPARE(statusWord(*source), QStringLiteral("playing"));
    QCOMPARE(ring.renderer.bridgeCountdown.load(), 0u);
    expectFadedLevel(again, 100, 256, 0.0f);
}

void TestExternalMusic::neverTrimsLargeBlocks()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    // A full ring of 480-frame packets, played in 480-frame blocks: 480 + 480 + 64 > 960.
    feed(ring, ring.capacity);
    for (int block = 0; block < 10; ++block) {
        renderBlock(*source, 480);
        feed(ring, 480);
    }
    QCOMPARE(ring.renderer.skips.load(), 0u);
    QVERIFY(ring.buffered() > 2000);
}

void TestExternalMusic::fadesAcrossAnUnderrun()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, 960);
    renderBlock(*source, 480);
    renderBlock(*source, 480);
    feed(ring, 240, 240);
    const std::vector<float> dry = renderBlock(*source, 480);
    QCOMPARE(source->underruns(), 1u);
    QCOMPARE(statusWord(*source), QStringLiteral("buffering"));
    QCOMPARE(source->status().value("underruns").toDouble(), 1.0);
    // The produced frames end where the level drops; from there the last frame fades at 1/480.
    std::size_t produced = 1;
    while (produced < 480 && dry[2 * produced] >= dry[2 * (produced - 1)] - 1e-4f)
        ++produced;
    QVERIFY(produced > 200 && produced < 300);
    const float last = dry[2 * (produced - 1)];
    for (std::size_t j = 0; produced + j < 480; ++j)
        QVERIFY2(std::fabs(dry[2 * (produced + j)] - last * (1.0f - float(j + 1) / 480.0f)) < 1e-5f, qPrintable(QString::number(j)));
    const float reached = 1.0f - float(480 - produced) / 480.0f;

    // Primed again, the fade-in starts from the gain reached.
    feed(ring, 960);
    const std::vector<float> again = renderBlock(*source, 480);
    QCOMPARE(statusWord(*source), QStringLiteral("playing"));
    expectFadedLevel(again, 100, 480, reached);
}

void TestExternalMusic::silencesWithdrawnAndReselectedSources()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, 1440);
    renderBlock(*source, 480);
    QVERIFY(ring.renderer.lastEmitted[0].load() != 0.0f);

    source->withdrawAdmission();
    QVERIFY(silent(renderBlock(*source, 480)));
    QCOMPARE(statusWord(*source), QStringLiteral("starting"));
    QCOMPARE(ring.renderer.lastEmitted[0].load(), 0.0f); // no bridge from audio heard before the withdrawal
    QCOMPARE(source->status().value("admissionState").toString(), QStringLiteral("inactive"));

}

void TestExternalMusic::silencesABlockWhoseAdmissionEnds()
{
    // The owner withdraws admission at varying moments while blocks are rendered. A block during which
    // the withdrawal fell must be silent, but the test cannot tell whether the withdrawal came before
    // the renderer's last look at its admission or in the few instructions after it, where the block
    // is rightly heard. So it counts: a renderer that ignores the withdrawal is heard in nearly every
    // overlapping block, a correct one almost never. A busy machine can keep the owner's thread from
    // a processor until the renderer's loop has moved on: the trials go on until 20 withdrawals fell
    // inside a block, up to ten times as many trials.
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    std::vector<float> packet(1024 * 2, kLevel);
    std::vector<float> block(1024 * 2);
    int overlapping = 0;
    int heard = 0;
    constexpr int kOverlapsToJudge = 20;
    int trial = 0;
    for (; trial < 300 || (overlapping < kOverlapsToJudge && trial < 3000); ++trial) {
        source->admit();
        while (ring.buffered() < 4000)
            ring.write(packet.data(), 1024);
        std::atomic<bool> go{false};
        const int spins = (trial * 7919) % 40000;
        std::thread owner([&] {
            while (!go.load()) {
            }
            for (volatile int i = 0; i < spins; i = i + 1) {
            }
            source->withdrawAdmission();
        });
        const std::uint64_t epoch = ring.epoch.load();
        go.store(true);
        for (bool withdrawn = false; !withdrawn;) {
            const bool admitted = ring.accepting.load() && ring.epoch.load() == epoch;
            source->render(block.data(), 1024);
            withdrawn = ring.epoch.load() != epoch;
            if (withdrawn && admitted) {
                ++overlapping;
                if (!silent(block))
                    ++heard;
            }
            if (ring.buffered() < 2048)
                ring.write(packet.data(), 1024);
        }
        owner.join();
    }
    QVERIFY2(overlapping >= kOverlapsToJudge,
             qPrintable(QStringLiteral("only %1 of %2 withdrawals fell inside a block").arg(overlapping).arg(trial)));
    QVERIFY2(heard * 10 <= overlapping,
             qPrintable(QStringLiteral("%1 of %2 blocks that lost their admission were heard").arg(heard).arg(overlapping)));
}

void TestExternalMusic::silencesUntilTheSystemSelectionApplies()
{
    // A system capture whose process selection changed while its pump sleeps: time stands still, so
    // the pump never wakes to apply it (the first selection may already be applied by then).
    Machine machine(true, VirtualServices::Stepping::Manual);
    ExternalMusic source(machine.services);
    QString error;
    QVERIFY2(source.start(systemOn(kSpeakers), {}, error, false, {}, false), qPrintable(error));
    QVERIFY(machine.services.settle());
    source.capture().setProcessSelection({4242});
    QVERIFY(!source.capture().systemSelectionReady());
    feed(*source.ring(), 1440);
    QVERIFY(silent(renderBlock(source, 480)));
    QCOMPARE(statusWord(source), QStringLiteral("starting"));
    QCOMPARE(source.ring()->buffered(), 0u);
    QCOMPARE(source.status().value("systemSelectionReady").toBool(), false);
}

void TestExternalMusic::refusesOversizedBlocks()
{
    VirtualServices services;
    const auto source = fedSource(services);
    feed(*source->ring(), 1440);
    QVERIFY(silent(renderBlock(*source, 2048)));
    QCOMPARE(statusWord(*source), QStringLiteral("error"));
    QCOMPARE(source->ring()->buffered(), 1440u);
    std::vector<float> none;
    source->render(none.data(), 0);
    QCOMPARE(statusWord(*source), QStringLiteral("error"));
    QCOMPARE(source->ring()->buffered(), 1440u);
}

void TestExternalMusic::reportsStatus()
{
    VirtualServices services;
    ExternalMusic stopped(services);
    const QJsonObject status = stopped.status();
    QVERIFY(!stopped.active() && !stopped.capturing());
    expectQuickReadingsMatchStatus(stopped);
    expectCaptureFactsMatchStatus(stopped);
    const QStringList keys{"originalPlaybackIsolated", "needsCopyMonitorProtection", "captureSemantics", "admissionState",
                           "originalPlaybackManaged", "originalPlaybackState", "appInputRouted", "active", "selected",
                           "status", "error", "hint", "captureState", "captureHresult", "captureNeedsRestart",
                           "captureNeedsUserAction", "receivedFrames", "nonZeroFrames", "inputPeak", "bufferedSeconds",
                           "capacitySeconds", "droppedFrames", "underruns", "nativeCaptureMode", "ingressRejectedFrames",
                           "lastIngressFailure", "systemSelectionRevision", "systemSelectionReady", "sourceTargetFrames",
                           "largestCapturePacketFrames", "backlogTrimCount", "backlogDroppedFrames", "settleTrimCount",
                           "settleDroppedFrames"};
    QStringList sortedKeys = keys;
    sortedKeys.sort();
    QCOMPARE(status.keys(), sortedKeys);
    QCOMPARE(status.value("status").toString(), QStringLiteral("stopped"));
    QCOMPARE(status.value("capacitySeconds").toDouble(), 0.1);
    QCOMPARE(status.value("sourceTargetFrames").toDouble(), 960.0);
    QCOMPARE(status.value("captureSemantics").toString(), QStringLiteral("copy-only"));
    QCOMPARE(status.value("admissionState").toString(), QStringLiteral("inactive"));
    QCOMPARE(status.value("systemSelectionRevision").toString(), QStringLiteral("0"));

    // A fed source: its descriptor keys and counters.
    const auto source = fedSource(services);
    std::vector<float> packet(1024 * 2, 0.0f);
    source->ring()->write(packet.data(), 700);
    const QJsonObject fed = source->status();
    QCOMPARE(fed.value("capacitySeconds").toDouble(), 0.1);
    QCOMPARE(fed.value("sourceTargetFrames").toDouble(), 1050.0);
    QCOMPARE(fed.value("largestCapturePacketFrames").toDouble(), 700.0);
    QCOMPARE(fed.value("receivedFrames").toDouble(), 700.0);
    QCOMPARE(fed.value("bufferedSeconds").toDouble(), 700.0 / 48000.0);
    QCOMPARE(fed.value("hint").toString(), QStringLiteral("收到的采样为静音，请检查所选音源音量"));
    QCOMPARE(fed.value("pid").toDouble(), 100.0);
    QCOMPARE(fed.value("mode").toString(), QStringLiteral("process"));
    QVERIFY(fed.value("active").toBool());
    QCOMPARE(fed.value("admissionState").toString(), QStringLiteral("admitted"));
    QVERIFY(fed.value("needsCopyMonitorProtection").toBool());
    QCOMPARE(fedSource(services, true)->status().value("capacitySeconds").toDouble(), 0.2);
    // Silence, then signal: the two frame counters part.
    expectCaptureFactsMatchStatus(*source);
    feed(*source->ring(), 300);
    QCOMPARE(source->status().value("nonZeroFrames").toDouble(), 300.0);
    expectCaptureFactsMatchStatus(*source);
}

// The status made again is the status read after each kind of change, though the one before was
// read just before it.
enum class SourceChange { FramesArrive, Drained, Underrun, AdmissionWithdrawn, PlaybackIsolated, NewDescriptor, Reset };

void TestExternalMusic::statusFollowsEachReading_data()
{
    QTest::addColumn<int>("changeIndex");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("before");
    QTest::addColumn<QJsonValue>("after");
    QTest::newRow("frames arrive") << int(SourceChange::FramesArrive) << QStringLiteral("nonZeroFrames") << QJsonValue(960.0) << QJsonValue(1260.0);
    QTest::newRow("frames played") << int(SourceChange::Drained) << QStringLiteral("bufferedSeconds") << QJsonValue(960.0 / 48000.0)
                                   << QJsonValue(0.0);
    QTest::newRow("an underrun") << int(SourceChange::Underrun) << QStringLiteral("underruns") << QJsonValue(0.0) << QJsonValue(1.0);
    QTest::newRow("admission withdrawn") << int(SourceChange::AdmissionWithdrawn) << QStringLiteral("admissionState") << QJsonValue("admitted")
                                         << QJsonValue("inactive");
    QTest::newRow("playback isolated") << int(SourceChange::PlaybackIsolated) << QStringLiteral("needsCopyMonitorProtection") << QJsonValue(true)
                                       << QJsonValue(false);
    QTest::newRow("another descriptor") << int(SourceChange::NewDescriptor) << QStringLiteral("pid") << QJsonValue(100.0) << QJsonValue(200.0);
    QTest::newRow("reset") << int(SourceChange::Reset) << QStringLiteral("selected") << QJsonValue(true) << QJsonValue(false);
}

void TestExternalMusic::statusFollowsEachReading()
{
    QFETCH(int, changeIndex);
    const auto change = SourceChange(changeIndex);
    QFETCH(QString, key);
    QFETCH(QJsonValue, before);
    QFETCH(QJsonValue, after);
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    feed(ring, 960);
    if (change == SourceChange::Underrun) {
        // Primed and played down to an empty ring; the next block finds nothing.
        renderBlock(*source, 480);
        renderBlock(*source, 480);
    }
    QCOMPARE(source->status().value(key), before);
    QCOMPARE(source->status().value(key), before);
    switch (change) {
    case SourceChange::FramesArrive: feed(ring, 300); break;
    case SourceChange::Drained: {
        std::vector<float> frames(960 * 2);
        QVERIFY(ring.read(frames.data(), 960));
        break;
    }
    case SourceChange::Underrun: renderBlock(*source, 480); break;
    case SourceChange::AdmissionWithdrawn: source->withdrawAdmission(); break;
    case SourceChange::PlaybackIsolated: source->originalPlaybackIsolated.store(true); break;
    case SourceChange::NewDescriptor: source->prepareDelivery(processTarget(200), process(200), false); break;
    case SourceChange::Reset: source->reset(); break;
    }
    QCOMPARE(source->status().value(key), after);
}

void TestExternalMusic::overlapsCaptures_data()
{
    QTest::addColumn<QJsonObject>("running");
    QTest::addColumn<QJsonObject>("candidate");
    QTest::addColumn<bool>("overlaps");
    const QJsonObject system{{"mode", "system"}};
    QTest::newRow("system, system") << system << system << true;
    QTest::newRow("system, process") << system << process(100) << false;
    QTest::newRow("process, system") << process(100) << system << false;
    QTest::newRow("one pid") << process(100) << process(100) << true;
    QTest::newRow("a child") << process(100) << process(101) << true;
    QTest::newRow("a parent") << process(101) << process(100) << true;
    QTest::newRow("another tree") << process(100) << process(200) << false;
    QTest::newRow("unknown candidate mode") << process(100) << QJsonObject{{"mode", "file"}} << true;
}

void TestExternalMusic::overlapsCaptures()
{
    QFETCH(QJsonObject, running);
    QFETCH(QJsonObject, candidate);
    QFETCH(bool, overlaps);
    Machine machine;
    ExternalMusic source(machine.services);
    QVERIFY(!source.overlapsCapture(candidate)); // not selected
    source.prepareDelivery(processTarget(100), running, false);
    QCOMPARE(source.overlapsCapture(candidate), overlaps);
}

void TestExternalMusic::rendersWithoutAllocating()
{
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    std::vector<float> block(1024 * 2);
    std::vector<float> packet(480 * 2, kLevel);
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        // Priming, playing, a trim with its bridge, an underrun, a withdrawal and a re-admission.
        for (int i = 0; i < 10; ++i)
            ring.write(packet.data(), 480);
        for (int i = 0; i < 40; ++i) {
            ring.write(packet.data(), i % 7 == 0 ? 0 : 480);
            source->render(block.data(), i % 3 == 0 ? 256 : 480);
        }
        source->withdrawAdmission();
        source->render(block.data(), 480);
        source->admit();
        for (int i = 0; i < 8; ++i)
            source->render(block.data(), 1024);
        source->render(block.data(), 1);
    });
    QCOMPARE(allocations, 0u);
    QCOMPARE(frees, 0u);
    QVERIFY(ring.renderer.skips.load() > 0);
    QVERIFY(source->underruns() > 0);
}

// A captured tone through the speed correction: packets of a sine arrive as a capture delivers them
// (480 or 441 frames, the source's clock exact, 1000 ppm fast or 200 ppm slow), blocks of 256 or 480 frames are
// rendered, and once the fill has settled the tone comes out without the pitch modulation that
// steering on the raw fill gave (sidebands at the packet rate's beat, THD+N of -23 dB), with no
// underrun and no trim.
void TestExternalMusic::steersWithoutModulatingTheTone_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("packet");
    QTest::addColumn<double>("ppm");
    QTest::newRow("256-frame blocks, 480-frame packets") << 256 << 480 << 0.0;
    QTest::newRow("256-frame blocks, 441-frame packets") << 256 << 441 << 0.0;
    QTest::newRow("480-frame blocks, 441-frame packets") << 480 << 441 << 0.0;
    QTest::newRow("256-frame blocks, a source 1000 ppm fast") << 256 << 480 << 1000.0;
    QTest::newRow("256-frame blocks, a source 200 ppm slow") << 256 << 480 << -200.0;
}

void TestExternalMusic::steersWithoutModulatingTheTone()
{
    QFETCH(int, block);
    QFETCH(int, packet);
    QFETCH(double, ppm);
    constexpr double kToneHz = 10000.0;
    constexpr int kSeconds = 60;
    constexpr int kMeasuredSeconds = 4;
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();

    std::vector<float> samples(std::size_t(packet) * 2);
    std::uint64_t producedFrames = 0;
    const auto producePacket = [&] {
        for (int i = 0; i < packet; ++i) {
            const float value = 0.5f * float(std::sin(2.0 * std::numbers::pi * kToneHz * double(producedFrames + i) / 48000.0));
            samples[2 * std::size_t(i)] = samples[2 * std::size_t(i) + 1] = value;
        }
        ring.write(samples.data(), std::uint64_t(packet));
        producedFrames += std::uint64_t(packet);
    };
    const std::uint64_t totalFrames = std::uint64_t(kSeconds) * 48000;
    const std::uint64_t measuredFrom = totalFrames - std::uint64_t(kMeasuredSeconds) * 48000;
    std::vector<float> output;
    output.reserve(std::size_t(kMeasuredSeconds) * 48000 * 2 + std::size_t(block) * 2);
    std::vector<float> rendered(std::size_t(block) * 2);
    std::uint64_t underrunsBefore = 0;
    std::uint64_t trimsBefore = 0;
    for (std::uint64_t played = 0; played < totalFrames; played += std::uint64_t(block)) {
        // The source's packets that are due by now on its own clock.
        while (double(producedFrames + std::uint64_t(packet)) <= double(played) * (1.0 + ppm * 1e-6) + 1536.0)
            producePacket();
        source->render(rendered.data(), std::uint32_t(block));
        if (played == totalFrames / 2) {
            underrunsBefore = source->underruns();
            trimsBefore = ring.renderer.skips.load();
        }
        if (played >= measuredFrom)
            output.insert(output.end(), rendered.begin(), rendered.end());
    }
    QCOMPARE(source->underruns(), underrunsBefore);
    QCOMPARE(ring.renderer.skips.load(), trimsBefore);

    // A source whose clock runs fast plays its tone that much higher on the engine's clock.
    const double heard = kToneHz * (1.0 + ppm * 1e-6);
    const double tone = zolv::testing::hannGoertzelDbfs(output, heard);
    const double below = zolv::testing::hannGoertzelDbfs(output, heard - 100.0) - tone;
    const double above = zolv::testing::hannGoertzelDbfs(output, heard + 100.0) - tone;
    const double thdPlusNoise = zolv::testing::toneThdPlusNoiseDb(output, heard);
    qInfo("tone %.1f dBFS, sidebands at -100 Hz %.1f dB and +100 Hz %.1f dB, THD+N %.1f dB", tone, below, above,
          thdPlusNoise);
    QVERIFY2(std::fabs(tone - 20.0 * std::log10(0.5)) < 0.5, qPrintable(QString::number(tone)));
    QVERIFY2(below < -70.0 && above < -70.0, qPrintable(QStringLiteral("%1 and %2 dB").arg(below).arg(above)));
    QVERIFY2(thdPlusNoise < -60.0, qPrintable(QStringLiteral("%1 dB").arg(thdPlusNoise)));
}

// A ring primed with a backlog: half a second after the prime the excess over the target goes at
// once (bridged), and the fill then stays at the target with the speed at 1, instead of standing
// 0.2 % fast for seconds while the steering works it off. Packets that come in bursts raise the
// target far enough that the fill never runs dry.
void TestExternalMusic::settlesAtItsTargetAtOnce_data()
{
    QTest::addColumn<int>("burst");        // packets of 480 frames that arrive together
    QTest::addColumn<int>("backlog");      // frames queued before the first block
    QTest::addColumn<bool>("skipsAtOnce");
    QTest::newRow("packets one by one, a backlog") << 1 << 1800 << true;
    QTest::newRow("packets one by one, none") << 1 << 720 << false;
    QTest::newRow("three packets at once, a backlog") << 3 << 2000 << true;
}

void TestExternalMusic::settlesAtItsTargetAtOnce()
{
    QFETCH(int, burst);
    QFETCH(int, backlog);
    QFETCH(bool, skipsAtOnce);
    constexpr std::uint32_t kBlock = 256;
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    const std::uint64_t burstFrames = 480 * std::uint64_t(burst);
    feed(ring, std::uint64_t(backlog));
    std::uint64_t produced = std::uint64_t(backlog);
    std::vector<float> rendered(kBlock * 2);
    double fillSum = 0.0;
    std::uint64_t fillBlocks = 0, lowest = ~std::uint64_t(0);
    std::uint64_t readAtOne = 0, readAtThree = 0;
    for (std::uint64_t played = 0; played < 10 * 48000; played += kBlock) {
        while (produced + burstFrames <= played + std::uint64_t(backlog))
            feed(ring, burstFrames), produced += burstFrames;
        // The fill as each block finds it.
        if (played >= 48000) {
            fillSum += double(ring.buffered());
            ++fillBlocks;
            lowest = std::min(lowest, ring.buffered());
        }
        source->render(rendered.data(), kBlock);
        if (played == 48000 / kBlock * kBlock)
            readAtOne = ring.readCount.load();
        if (played == 3 * 48000 / kBlock * kBlock)
            readAtThree = ring.readCount.load();
    }
    const double target = source->status().value(QStringLiteral("sourceTargetFrames")).toDouble();
    const double meanFill = fillSum / double(fillBlocks);
    // What the ring gave up from the first second to the third against real time.
    const double speedPpm = (double(readAtThree - readAtOne) / double((3 * 48000 / kBlock - 48000 / kBlock) * kBlock) - 1.0) * 1e6;
    qInfo("target %g, mean fill %.0f, lowest %llu, speed %.0f ppm, settle skips %llu", target, meanFill,
          static_cast<unsigned long long>(lowest), speedPpm, static_cast<unsigned long long>(ring.renderer.settleSkips.load()));
    QCOMPARE(ring.renderer.settleSkips.load() == 1, skipsAtOnce);
    QCOMPARE(source->underruns(), std::uint64_t(0));
    QCOMPARE(ring.renderer.skips.load(), std::uint64_t(0));
    QVERIFY2(lowest > kBlock, qPrintable(QString::number(lowest)));
    QVERIFY2(std::fabs(meanFill - target) < 96.0, qPrintable(QStringLiteral("%1 against %2").arg(meanFill).arg(target)));
    QVERIFY2(std::fabs(speedPpm) < 200.0, qPrintable(QStringLiteral("%1 ppm").arg(speedPpm)));
}

// A sound server's capture of a 44.1 kHz player on the capture's and the engine's clocks: packets of
// 480 frames every 10 ms of the capture's clock (the same as the engine's, or up to 1000 ppm off),
// blocks of 240 every 5 ms of the engine's, as the server's engine renders them; in some rows, for a
// second and a half in every four seconds, the packets come two at a time every 20 ms (as the server's
// capture was seen to batch them). The read speed of every second once settled, what the listener
// hears as the pitch, stays within 60 ppm (0.06 Hz in 1 kHz) of the capture's clock. Steering on a
// fill smoothed over half a second swung it by 150 ppm in a four-second rhythm with the batches;
// steering on the fill as blocks find it, by 300 ppm each time a packet's arrival slid across a block
// start (every 25 s with the clocks 100 ppm apart). No underrun, no trim.
void TestExternalMusic::holdsItsSpeedWhilePacketsBatch_data()
{
    QTest::addColumn<bool>("batched");
    QTest::addColumn<double>("ppm");
    QTest::newRow("packets one by one") << false << 0.0;
    QTest::newRow("batched packets") << true << 0.0;
    QTest::newRow("batched packets, a capture 1000 ppm fast") << true << 1000.0;
    QTest::newRow("packets one by one, a capture 100 ppm slow") << false << -100.0;
    QTest::newRow("batched packets, a capture 100 ppm fast") << true << 100.0;
    QTest::newRow("batched packets, a capture 300 ppm slow") << true << -300.0;
    QTest::newRow("batched packets, a capture 1000 ppm slow") << true << -1000.0;
}

void TestExternalMusic::holdsItsSpeedWhilePacketsBatch()
{
    QFETCH(bool, batched);
    QFETCH(double, ppm);
    constexpr std::uint64_t kBlock = 240;
    constexpr std::uint64_t kPacket = 480;
    constexpr std::uint64_t kSecond = 48000;
    constexpr std::int64_t kBlockNanoseconds = 5000000;
    // Where the packets stand against the blocks at the start, and how far they lead.
    constexpr double kPacketPhaseNanoseconds = 1700000.0;
    constexpr std::uint64_t kLeadFrames = 1200;
    // The law's time constant is about 10 s; a capture off by 1000 ppm settles its fill in some 40 s.
    constexpr int kSettledSecond = 60;
    constexpr int kSeconds = 120;
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    std::int64_t clock = 0;
    const auto advanceTo = [&](std::int64_t nanoseconds) {
        if (nanoseconds > clock)
            services.clock().advance(std::chrono::nanoseconds(nanoseconds - clock));
        clock = std::max(clock, nanoseconds);
    };
    const auto packetDue = [&](std::uint64_t packet) {
        const double frames = double(packet * kPacket) - double(kLeadFrames);
        return std::int64_t(frames / double(kSecond) * 1e9 / (1.0 + ppm * 1e-6) + kPacketPhaseNanoseconds);
    };
    std::vector<float> packets(2 * 2 * kPacket, kLevel);
    std::vector<float> rendered(2 * kBlock);
    std::uint64_t producedPackets = 0;
    bool held = false;
    std::uint64_t readBefore = 0;
    double lowest = 1e9, highest = -1e9;
    for (std::uint64_t block = 0; block * kBlock < kSeconds * kSecond; ++block) {
        const std::int64_t blockStart = std::int64_t(block) * kBlockNanoseconds;
        // The packets due before this block, each when it is due; while batching, every other one
        // waits for the next.
        while (packetDue(producedPackets + 1) <= blockStart) {
            ++producedPackets;
            const std::int64_t due = packetDue(producedPackets);
            advanceTo(due);
            const double cycle = std::fmod(double(due) * 1e-9, 4.0);
            if (batched && cycle >= 1.0 && cycle < 2.5 && producedPackets % 2 == 1 && !held) {
                held = true;
                continue;
            }
            ring.write(packets.data(), held ? 2 * kPacket : kPacket);
            held = false;
        }
        advanceTo(blockStart);
        source->render(rendered.data(), std::uint32_t(kBlock));
        if ((block + 1) * kBlock % kSecond == 0) {
            const std::uint64_t read = ring.readCount.load();
            const auto second = int((block + 1) * kBlock / kSecond);
            if (second > kSettledSecond) {
                const double speedPpm = (double(read - readBefore) / double(kSecond) - 1.0) * 1e6 - ppm;
                lowest = std::min(lowest, speedPpm);
                highest = std::max(highest, speedPpm);
            }
            readBefore = read;
        }
    }
    qInfo("speed against the capture's clock %.0f to %.0f ppm, underruns %llu, trims %llu, settle skips %llu", lowest,
          highest, static_cast<unsigned long long>(source->underruns()),
          static_cast<unsigned long long>(ring.renderer.skips.load()),
          static_cast<unsigned long long>(ring.renderer.settleSkips.load()));
    QCOMPARE(source->underruns(), std::uint64_t(0));
    QCOMPARE(ring.renderer.skips.load(), std::uint64_t(0));
    QVERIFY2(lowest > -60.0 && highest < 60.0, qPrintable(QStringLiteral("%1 to %2 ppm").arg(lowest).arg(highest)));
}

// A source started again on a new stream (an application that ended and was launched again) plays
// it exactly as a source that never played anything would: the old stream's learnt fill target and
// steering are gone with its ring.
void TestExternalMusic::aNewDeliveryPlaysAsAFreshSource()
{
    constexpr std::uint32_t kBlock = 240;
    constexpr std::int64_t kBlockNanoseconds = 5000000;
    VirtualServices freshServices;
    VirtualServices reusedServices;
    const auto fresh = fedSource(freshServices);
    const auto reused = fedSource(reusedServices);
    // Blocks of 5 ms; the ring gets its packets of `packet` frames as they fall due, playing a ramp
    // that tells every frame from its neighbours.
    const auto play = [&](VirtualServices &services, ExternalMusic &source, std::uint64_t packet, int blocks,
                          std::vector<float> *out) {
        std::uint64_t written = 0;
        std::vector<float> samples;
        std::vector<float> block(2 * kBlock);
        for (int k = 0; k < blocks; ++k) {
            services.clock().advance(std::chrono::nanoseconds(kBlockNanoseconds));
            while ((written + packet) * 1000 <= std::uint64_t(k + 1) * kBlock * 1000 + 1200 * 1000) {
                samples.resize(2 * packet);
                for (std::uint64_t i = 0; i < packet; ++i)
                    samples[2 * i] = samples[2 * i + 1] = float((written + i) % 4800) / 4800.0f - 0.5f;
                source.ring()->write(samples.data(), packet);
                written += packet;
            }
            source.render(block.data(), kBlock);
            if (out)
                out->insert(out->end(), block.begin(), block.end());
        }
    };
    // The old stream came in large packets: the source learnt a high fill target from them.
    play(reusedServices, *reused, 1536, 4000, nullptr);
    QVERIFY(reused->statusReadings().steeringTargetFrames > ExternalMusic::kSmallestTargetFrames);
    reused->prepareDelivery(processTarget(100), process(100), false);
    QCOMPARE(reused->statusReadings().steeringTargetFrames, std::uint64_t(0));

    std::vector<float> expected;
    std::vector<float> played;
    play(freshServices, *fresh, 480, 2000, &expected);
    play(reusedServices, *reused, 480, 2000, &played);
    QCOMPARE(played.size(), expected.size());
    const auto first = std::mismatch(played.begin(), played.end(), expected.begin());
    QVERIFY2(first.first == played.end(),
             qPrintable(QStringLiteral("frame %1 differs from a fresh source's").arg((first.first - played.begin()) / 2)));
}

// A sound server on a loaded machine that hands an application's packets over in bursts (every 10 ms
// packet due, held until the burst's last one is due): once the source has run dry a few times, it
// keeps enough to last from one burst to the next, and what it plays is the whole delivery without a
// gap, a trim or a fade, at the delivery's rate. A lone underrun does not raise the fill (the prime
// after it is the packet target's, as the underrun rows above show).
void TestExternalMusic::ridesOutADeliveryInBursts_data()
{
    QTest::addColumn<QList<int>>("burstGapsMs");
    QTest::newRow("every 60 ms") << QList<int>{60};
    QTest::newRow("every 40 ms") << QList<int>{40};
    QTest::newRow("every 20 to 50 ms") << QList<int>{20, 50, 30, 40, 50, 20};
    QTest::newRow("every 10 to 70 ms") << QList<int>{10, 70, 20, 60, 10, 30, 70};
}

void TestExternalMusic::ridesOutADeliveryInBursts()
{
    QFETCH(QList<int>, burstGapsMs);
    constexpr std::uint64_t kBlock = 240;
    constexpr std::uint64_t kPacket = 480;
    constexpr std::int64_t kMs = 1000000;
    constexpr std::int64_t kBlockNanoseconds = 5 * kMs;
    // Learnt within the first half (where the bursts' beat against the blocks brings a trim and an
    // underrun some seconds apart); judged over the second.
    constexpr int kJudgedFromSecond = 20;
    constexpr int kSeconds = 40;
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    std::vector<float> packet(2 * kPacket, kLevel);
    std::vector<float> rendered(2 * kBlock);
    std::int64_t clock = 0;
    std::int64_t nextBurst = 0;
    std::size_t burst = 0;
    std::uint64_t delivered = 0;
    std::uint64_t underrunsBefore = 0, trimsBefore = 0, deliveredBefore = 0, readBefore = 0;
    std::uint64_t quietFrames = 0;
    for (std::int64_t block = 0; block * kBlockNanoseconds < kSeconds * 1000 * kMs; ++block) {
        const std::int64_t blockStart = block * kBlockNanoseconds;
        while (nextBurst <= blockStart) {
            services.clock().advance(std::chrono::nanoseconds(nextBurst - clock));
            clock = nextBurst;
            // Every packet due by now, at once.
            while (std::int64_t(delivered + kPacket) * 1000 * kMs / 48000 <= nextBurst) {
                ring.write(packet.data(), kPacket);
                delivered += kPacket;
            }
            nextBurst += burstGapsMs[int(burst++ % std::size_t(burstGapsMs.size()))] * kMs;
        }
        services.clock().advance(std::chrono::nanoseconds(blockStart - clock));
        clock = blockStart;
        source->render(rendered.data(), std::uint32_t(kBlock));
        if (block * kBlockNanoseconds == kJudgedFromSecond * 1000 * kMs) {
            underrunsBefore = source->underruns();
            trimsBefore = ring.renderer.skips.load() + ring.renderer.settleSkips.load();
            deliveredBefore = delivered;
            readBefore = ring.readCount.load();
        }
        if (block * kBlockNanoseconds >= kJudgedFromSecond * 1000 * kMs)
            for (std::size_t i = 0; i < rendered.size(); ++i)
                if (std::fabs(rendered[i] - kLevel) > 1e-3f)
                    ++quietFrames;
    }
    const std::uint64_t underruns = source->underruns() - underrunsBefore;
    const std::uint64_t trims = ring.renderer.skips.load() + ring.renderer.settleSkips.load() - trimsBefore;
    const double readRate = double(ring.readCount.load() - readBefore) / double(delivered - deliveredBefore);
    qInfo("fill kept %llu frames; over the last %d s: underruns %llu, trims %llu, samples off the level %llu, read %.4f of the delivery",
          static_cast<unsigned long long>(source->statusReadings().steeringTargetFrames), kSeconds - kJudgedFromSecond,
          static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(trims),
          static_cast<unsigned long long>(quietFrames), readRate);
    QCOMPARE(underruns, std::uint64_t(0));
    QCOMPARE(trims, std::uint64_t(0));
    QCOMPARE(quietFrames, std::uint64_t(0));
    QVERIFY2(std::fabs(readRate - 1.0) < 0.002, qPrintable(QString::number(readRate)));
}

// A capture that starts delivering while the source waits for it (an application launched again, its
// first packets the first the ring sees): 480-frame packets every 10 ms of a clock the engine shares,
// blocks of 240 or 480 frames, the packets' arrival anywhere between two block starts. Where the fill
// settles after the prime depends on that phase; from the first second on the read speed of every
// second, the pitch the listener hears, stays within 100 ppm of the capture's: the source does not
// spend its first seconds steering a fill that settled low up to its target. No underrun, no trim.
// A capture on a clock of its own 150-600 ppm off the engine's (an application relaunched on a sound
// server whose sink runs fast) is heard at its pace from the second second on: the speed starts at
// the rate its arrivals tell, where the fill alone took it some ten seconds to find (playing 150 ppm
// flat for the first 10-20 s), and what the fill gained before that is not steered back at the
// fill's pace (which held a stream 600 ppm fast 60-90 ppm sharp for seconds on end): from the second
// after, the mean speed of a capture off the engine's clock stays within 15 ppm of the capture's. Packets stored late by a lateness
// that slides against their capture (a sound server's monitor completing packets from deliveries
// of another size) still tell the rate, from when they were captured.
void TestExternalMusic::playsAFreshCaptureAtItsPaceFromTheStart_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<double>("phaseMs");    // the first packet's arrival after a block start
    QTest::addColumn<double>("ppm");        // the capture's clock against the engine's
    QTest::addColumn<int>("judgedFrom");    // the first second judged (the one that ends then)
    QTest::addColumn<double>("storedLateMs"); // the largest lateness of a store after its capture
    for (const int block : {240, 480})
        for (const double phaseMs : {0.5, 2.5, 4.5, 7.0, 9.5})
            QTest::addRow("%d-frame blocks, packets %.1f ms after a block", block, phaseMs) << block << phaseMs << 0.0 << 2
                                                                                            << 0.0;
    QTest::newRow("a capture 150 ppm fast") << 240 << 2.5 << 150.0 << 3 << 0.0;
    QTest::newRow("a capture 150 ppm slow") << 240 << 7.0 << -150.0 << 3 << 0.0;
    QTest::newRow("a capture 600 ppm fast, 480-frame blocks") << 480 << 4.5 << 600.0 << 3 << 0.0;
    QTest::newRow("a capture 270 ppm fast, stored up to 4.6 ms late") << 240 << 2.5 << 270.0 << 3 << 4.6;
    QTest::newRow("a capture 400 ppm slow, stored up to 4.6 ms late") << 240 << 2.5 << -400.0 << 3 << 4.6;
}

void TestExternalMusic::playsAFreshCaptureAtItsPaceFromTheStart()
{
    QFETCH(int, block);
    QFETCH(double, phaseMs);
    QFETCH(double, ppm);
    QFETCH(int, judgedFrom);
    QFETCH(double, storedLateMs);
    constexpr std::uint64_t kPacket = 480;
    constexpr std::uint64_t kSecond = 48000;
    constexpr int kSeconds = 12;
    const std::int64_t blockNanoseconds = std::int64_t(block) * 1000000000 / std::int64_t(kSecond);
    VirtualServices services;
    const auto source = fedSource(services);
    ExternalMusic::CaptureRing &ring = *source->ring();
    std::int64_t clock = 0;
    const auto advanceTo = [&](std::int64_t nanoseconds) {
        if (nanoseconds > clock)
            services.clock().advance(std::chrono::nanoseconds(nanoseconds - clock));
        clock = std::max(clock, nanoseconds);
    };
    // Packet k (from 0) is captured when its last frame was played on the capture's side, and
    // stored then or, with storedLateMs, up to that much later, the lateness sliding up over 4.5 s
    // and dropping back.
    const auto packetCaptured = [&](std::uint64_t packet) {
        return std::int64_t(double(packet) * 1e7 / (1.0 + ppm * 1e-6) + phaseMs * 1e6);
    };
    const auto packetDue = [&](std::uint64_t packet) {
        const double at = double(packetCaptured(packet)) * 1e-9;
        return packetCaptured(packet) + std::int64_t(storedLateMs * 1e6 * (at / 4.5 - std::floor(at / 4.5)));
    };
    const qint64 frequency = services.clock().qpcFrequency();
    std::vector<float> packets(2 * kPacket, kLevel);
    std::vector<float> rendered(2 * std::size_t(block));
    std::uint64_t producedPackets = 0;
    std::uint64_t readBefore = 0;
    double lowest = 1e9, highest = -1e9;
    double laterSum = 0.0;
    int laterSeconds = 0;
    QString seconds;
    for (std::uint64_t k = 0; k * std::uint64_t(block) < kSeconds * kSecond; ++k) {
        const std::int64_t blockStart = std::int64_t(k) * blockNanoseconds;
        while (packetDue(producedPackets) <= blockStart) {
            advanceTo(packetDue(producedPackets));
            const std::int64_t capturedTicks = storedLateMs > 0.0
                ? std::int64_t(double(packetCaptured(producedPackets)) * double(frequency) * 1e-9)
                : 0;
            ring.write(packets.data(), kPacket, capturedTicks);
            ++producedPackets;
        }
        advanceTo(blockStart);
        source->render(rendered.data(), std::uint32_t(block));
        if ((k + 1) * std::uint64_t(block) % kSecond == 0) {
            const std::uint64_t read = ring.readCount.load();
            const auto second = int((k + 1) * std::uint64_t(block) / kSecond);
            if (second >= judgedFrom) {
                const double speedPpm = (double(read - readBefore) / double(kSecond) - 1.0) * 1e6 - ppm;
                lowest = std::min(lowest, speedPpm);
                highest = std::max(highest, speedPpm);
                seconds += QStringLiteral(" %1").arg(speedPpm, 0, 'f', 0);
                if (second > judgedFrom) {
                    laterSum += speedPpm;
                    ++laterSeconds;
                }
            }
            readBefore = read;
        }
    }
    qInfo("read speed against the capture's of seconds %d to %d:%s ppm; fill target %llu, underruns %llu, trims %llu, settle skips %llu",
          judgedFrom, kSeconds, qPrintable(seconds), static_cast<unsigned long long>(source->statusReadings().steeringTargetFrames),
          static_cast<unsigned long long>(source->underruns()), static_cast<unsigned long long>(ring.renderer.skips.load()),
          static_cast<unsigned long long>(ring.renderer.settleSkips.load()));
    QCOMPARE(source->underruns(), std::uint64_t(0));
    QCOMPARE(ring.renderer.skips.load(), std::uint64_t(0));
    QVERIFY2(lowest > -100.0 && highest < 100.0, qPrintable(QStringLiteral("%1 to %2 ppm").arg(lowest).arg(highest)));
    if (ppm != 0.0)
        QVERIFY2(std::abs(laterSum / laterSeconds) <= 15.0, qPrintable(QStringLiteral("mean %1 ppm").arg(laterSum / laterSeconds)));
}


} // namespace test_external_music

QTEST_GUILESS_MAIN(test_external_music::TestExternalMusic)
#include "test_external_music.moc"
