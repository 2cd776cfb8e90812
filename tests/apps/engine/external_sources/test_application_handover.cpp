// The hand-over of an application from the system source to a source of its own, on a simulated
// machine stepped on a virtual clock: the player is heard through the system capture, then gets its
// own capture; the mix (both sources rendered and summed block by block, as the engine does) keeps
// the player's tone at its level across the hand-over and never carries it twice, and another
// application stays in the system source.

#include "tests/apps/engine/external_sources/application_capture_world.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "platform/adapters/original_route_watch.h"
#include "tests/fixtures/goertzel.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <optional>

namespace test_application_handover {

using namespace zolv::engine;
using namespace zolv::platform;
using namespace zolv::platform::host;
using namespace zolv::engine::testing;

namespace {

constexpr std::uint32_t kEngine = 51;
constexpr std::uint32_t kOther = 200;
constexpr double kPlayerHz = 440.0;
constexpr double kOtherHz = 880.0;
constexpr float kToneAmplitude = 0.125f;
constexpr std::uint32_t kBlockFrames = 240; // 5 ms, one step of the virtual clock
constexpr std::size_t kWindowFrames = 2400; // 50 ms
constexpr double kHandOverToleranceDb = 1.0;
constexpr int kAdmissionPassSteps = 20; // the 100 ms device tick
constexpr double kAudibleDropDb = 6.0;
constexpr std::ptrdiff_t kLargestGapWindows = 3; // one tick and the windows it straddles
const QString kPlayerImage = QStringLiteral("/opt/apps/app100");

// The engine (51 under the product's 50) plays nothing; the player (100) plays 440 Hz and another
// application (200) 880 Hz, both to the speakers, each with an active session there.
SimPlatformDescription handOverMachine()
{
    SimPlatformDescription machine;
    machine.currentPid = kEngine;
    SimEndpoint speakers;
    speakers.id = zolv::testing::kSpeakers;
    machine.processes = {{50, 4, u"Zolv", u"/opt/zolv/Zolv", 50},
                         {kEngine, 50, u"ZolvEngine", u"/opt/zolv/ZolvEngine", 1000 + kEngine}};
    for (const std::uint32_t pid : {kPlayerPid, kOther}) {
        const std::u16string name = u"app" + QString::number(pid).toStdU16String();
        machine.processes.push_back({pid, 4, name, u"/opt/apps/" + name, 1000 + pid});
        speakers.facts.sessions.push_back({pid, 1, false, u"session-" + name, 0});
    }
    machine.endpoints = {speakers};
    return machine;
}

// The Runtime double of the application captures, with the system source of the hand-over: the
// render migration publishes the exclusion list of the captures that claim their process.
class HandOverHost final : public FakeHost
{
public:
    HandOverHost(Services &services, ExternalMusic &system) : FakeHost(services), m_system(system) {}

    ExternalMusic *systemSource() const override { return &m_system; }
    void migrateSelectedApplicationRender() override
    {
        FakeHost::migrateSelectedApplicationRender();
        std::vector<std::uint32_t> claimed;
        for (const auto &[key, source] : attachedSources)
            claimed.push_back(source->processPid());
        if (captures)
            for (const auto &[id, entry] : captures->captures())
                if (entry->capture()->migrationStarted)
                    claimed.push_back(entry->capture()->processPid());
        m_system.capture().setProcessSelection(claimed);
    }

    const ApplicationCaptureMap *captures = nullptr;

private:
    ExternalMusic &m_system;
};

struct HandOverWorld {
    // The player's stream is open from the start and silent for its first `playerSilentMs`.
    explicit HandOverWorld(int playerSilentMs = 0)
        : facts(handOverMachine())
        , graph(services, *facts.hostSystem().processes)
        , watches(services)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
        , system(services, &watches)
        , host(services, system)
        , captures(host)
    {
        graph.setEndpoints({zolv::testing::kSpeakers});
        SimRenderStream player{kPlayerPid, zolv::testing::kSpeakers, kPlayerHz, kToneAmplitude};
        const Clock &clock = services.clock();
        player.soundFromNs = qpcNanosecondsBetween(clock, 0, clock.qpc()) + qint64(playerSilentMs) * 1000000;
        graph.play(player);
        graph.play({kOther, zolv::testing::kSpeakers, kOtherHz, kToneAmplitude});
        host.captures = &captures;
        host.selections = QJsonObject{{kSource, kPlayerImage}};
        host.document = QJsonObject{
            {"sources", QJsonArray{QJsonObject{{"id", kSource}, {"kind", "application"}, {"identity", kPlayerImage}}}},
            {"channels", QJsonArray{QJsonObject{{"id", "channel-player"}, {"sourceIds", QJsonArray{kSource}}}}}};
    }

    bool startSystemSource(QString &error)
    {
        const QJsonObject descriptor{{"mode", "system"},
                                     {"deviceId", encodeDeviceId(zolv::testing::kSpeakers)},
                                     {"riskAccepted", true}};
        return system.start(descriptor, {}, error, false, {}, false);
    }

    // One 5 ms step: time moves on, the device tick runs every 100 ms, and the engine renders the
    // system source and every attached application source into one block of the mix.
    bool step()
    {
        if (!services.advance(std::chrono::milliseconds(5)))
            return false;
        if (++steps % kAdmissionPassSteps == 0)
            captures.resumePendingApplicationCaptures();
        std::vector<float> block(std::size_t(kBlockFrames) * 2, 0.0f);
        std::vector<float> part(block.size());
        system.render(part.data(), kBlockFrames);
        std::transform(block.begin(), block.end(), part.begin(), block.begin(), std::plus<float>());
        for (const auto &[key, source] : host.attachedSources) {
            source->render(part.data(), kBlockFrames);
            std::transform(block.begin(), block.end(), part.begin(), block.begin(), std::plus<float>());
        }
        mix.insert(mix.end(), block.begin(), block.end());
        return true;
    }

    std::size_t mixedFrames() const { return mix.size() / 2; }

    // The tone's level in dBFS in each 50 ms window of the mix from `from` on (whole windows).
    std::vector<double> levels(double frequency, std::size_t from) const
    {
        std::vector<double> result;
        for (std::size_t first = from; (first + kWindowFrames) * 2 <= mix.size(); first += kWindowFrames)
            result.push_back(zolv::testing::hannGoertzelDbfs(
                std::vector<float>(mix.begin() + std::ptrdiff_t(first * 2),
                                   mix.begin() + std::ptrdiff_t((first + kWindowFrames) * 2)),
                frequency));
        return result;
    }

    VirtualServices services{VirtualServices::Stepping::Manual, 5 * kNanosecondsPerSecond};
    SimPlatformFacts facts;
    SimRenderGraph graph;
    OriginalRouteWatchRegistry watches;
    zolv::testing::InstalledHostSystem installed;
    ExternalMusic system;
    HandOverHost host;
    ApplicationCaptureMap captures;
    std::vector<float> mix;
    int steps = 0;
};

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace

class TestApplicationHandOver : public QObject
{
    Q_OBJECT

private slots:
    void playerKeepsItsLevelAcrossTheHandOver()
    {
        HandOverWorld world;
        QString error;
        const QJsonObject systemDescriptor{{"mode", "system"},
                                           {"deviceId", encodeDeviceId(zolv::testing::kSpeakers)},
                                           {"riskAccepted", true}};
        QVERIFY2(world.system.start(systemDescriptor, {}, error, false, {}, false), qPrintable(error));
        QVERIFY(world.system.target().excludeProcessTree);

        // One second through the system source alone: both applications are heard.
        for (int i = 0; i < 200; ++i)
            QVERIFY(world.step());
        const std::size_t before = world.mixedFrames() / 2;
        const double playerBefore = median(world.levels(kPlayerHz, before));
        const double otherBefore = median(world.levels(kOtherHz, before));
        QVERIFY2(playerBefore > -30.0, qPrintable(QString::number(playerBefore)));
        QVERIFY2(otherBefore > -30.0, qPrintable(QString::number(otherBefore)));

        // The player gets a source of its own.
        const std::size_t handOverAt = world.mixedFrames();
        QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error, {}), qPrintable(error));
        for (int i = 0; i < 400 && world.host.attachedSources.empty(); ++i)
            QVERIFY(world.step());
        QCOMPARE(world.host.attachedSources.size(), std::size_t(1));
        QVERIFY(world.captures.capture(kSource)->ring()->accepting.load());
        for (int i = 0; i < 200; ++i)
            QVERIFY(world.step());

        // Never heard twice: no window of the hand-over carries the player above its level.
        const std::vector<double> across = world.levels(kPlayerHz, handOverAt);
        const double loudest = *std::max_element(across.begin(), across.end());
        QVERIFY2(loudest < playerBefore + kHandOverToleranceDb,
                 qPrintable(QStringLiteral("%1 dB against %2 dB").arg(loudest).arg(playerBefore)));
        // The player leaves the system capture before its own capture is admitted by the next device
        // tick: a gap of at most one tick, never a longer silence.
        const auto missing = std::count_if(across.begin(), across.end(),
                                           [&](double level) { return level < playerBefore - kAudibleDropDb; });
        QVERIFY2(missing <= kLargestGapWindows, qPrintable(QString::number(missing)));
        // After the hand-over the player plays through its own source at the level it had.
        const std::vector<double> after = world.levels(kPlayerHz, world.mixedFrames() - 48000 / 2);
        const double playerAfter = median(after);
        QVERIFY2(std::abs(playerAfter - playerBefore) < kHandOverToleranceDb,
                 qPrintable(QStringLiteral("%1 dB against %2 dB").arg(playerAfter).arg(playerBefore)));
        // The other application stays in the system source at its level.
        const double otherAfter = median(world.levels(kOtherHz, world.mixedFrames() - 48000 / 2));
        QVERIFY2(std::abs(otherAfter - otherBefore) < kHandOverToleranceDb,
                 qPrintable(QStringLiteral("%1 dB against %2 dB").arg(otherAfter).arg(otherBefore)));

        world.captures.retireAllApplicationCaptures();
        world.system.reset();
    }

    // An application that has not played yet stays with the system capture: its own capture is not
    // admitted, nor its tree left out of the system capture, until its first sound; then it is
    // handed over within a few device ticks, at its level and never twice.
    void admitsOnlyAfterTheFirstSignal_data()
    {
        QTest::addColumn<int>("silentSteps");
        QTest::newRow("silent for one tick") << kAdmissionPassSteps;
        QTest::newRow("silent for a second") << 200;
    }
    void admitsOnlyAfterTheFirstSignal()
    {
        QFETCH(int, silentSteps);
        HandOverWorld world(silentSteps * 5);
        QString error;
        QVERIFY2(world.startSystemSource(error), qPrintable(error));
        QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error, {}), qPrintable(error));
        for (int i = 0; i < silentSteps; ++i) {
            QVERIFY(world.step());
            QVERIFY2(world.host.attachedSources.empty(), qPrintable(QStringLiteral("admitted at step %1").arg(i)));
            QVERIFY(!world.captures.capture(kSource)->migrationStarted);
            QVERIFY(world.system.capture().processSelection()->empty());
        }
        QVERIFY(world.captures.pending().count(kSource));

        const std::size_t playsFrom = world.mixedFrames();
        int handedOverAfter = 0;
        for (; handedOverAfter < 400 && world.host.attachedSources.empty(); ++handedOverAfter)
            QVERIFY(world.step());
        QCOMPARE(world.host.attachedSources.size(), std::size_t(1));
        QVERIFY2(handedOverAfter <= 4 * kAdmissionPassSteps, qPrintable(QString::number(handedOverAfter)));
        QCOMPARE(*world.system.capture().processSelection(), std::vector<std::uint32_t>{kPlayerPid});
        for (int i = 0; i < 200; ++i)
            QVERIFY(world.step());

        // The other application plays at the same amplitude through the system source: the player's
        // level, once it plays, is measured against it.
        const double other = median(world.levels(kOtherHz, playsFrom));
        const std::vector<double> across = world.levels(kPlayerHz, playsFrom + kWindowFrames);
        const double loudest = *std::max_element(across.begin(), across.end());
        QVERIFY2(loudest < other + kHandOverToleranceDb, qPrintable(QStringLiteral("%1 dB against %2 dB").arg(loudest).arg(other)));
        const auto missing = std::count_if(across.begin(), across.end(),
                                           [&](double level) { return level < other - kAudibleDropDb; });
        QVERIFY2(missing <= kLargestGapWindows, qPrintable(QString::number(missing)));
        const double after = median(world.levels(kPlayerHz, world.mixedFrames() - 48000 / 2));
        QVERIFY2(std::abs(after - other) < kHandOverToleranceDb, qPrintable(QStringLiteral("%1 dB against %2 dB").arg(after).arg(other)));

        world.captures.retireAllApplicationCaptures();
        world.system.reset();
    }
};

} // namespace test_application_handover

QTEST_GUILESS_MAIN(test_application_handover::TestApplicationHandOver)
#include "test_application_handover.moc"
