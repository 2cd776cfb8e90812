// The engine feeds the virtual endpoint service end to end on the virtual clock: the default
// session's live mix (a looping tone clip on the sound-effect source) goes through an endpoint
// transport attached to the running engine and reaches the stand-in service; when the service stops
// answering, the engine's next write is refused and latches its transport failure while its blocks,
// and the speaker they feed, go on.

#include "core/audio/engine/end_to_end/engine_run.h"
#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/adapters/transport/engine_transport_binding.h"

#include "stand_in_endpoint_service.h"
#include "virtual_endpoint_machine.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_endpoint_transport_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform;
using zolv::testing::StandInEndpointService;
using zolv::testing::VirtualEndpointMachine;

namespace {

constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
// The default session sends the sound effects at 0.7 into mixes of level 0.8.
constexpr double kEffectsToMix = 0.7 * 0.8;
// The service answers the hello and this many periods (3 s), then nothing more.
constexpr int kAnsweredPeriods = 300;

OutputBinding speakerOnTheMonitorMix()
{
    OutputBinding binding;
    binding.endpointId = EngineRun::bindingId(u"speaker");
    binding.mixKey = EngineRun::roleKey(u"mix-monitor");
    binding.mainMonitor = 1;
    return binding;
}

// One channel of interleaved 16-bit stereo as floats.
std::vector<float> leftOf(const std::vector<std::int16_t> &stereo)
{
    std::vector<float> left(stereo.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = float(stereo[2 * i]) / 32768.0f;
    return left;
}

} // namespace

class TestEndpointTransportRun : public QObject
{
    Q_OBJECT

private slots:
    void liveMixReachesTheServiceAndARefusedWriteLatches();
};

void TestEndpointTransportRun::liveMixReachesTheServiceAndARefusedWriteLatches()
{
    // As the engine program does at start.
    bindEndpointTransportToEngine();
    VirtualEndpointMachine machine;
    EngineRun run;
    StandInEndpointService::Knobs knobs;
    knobs.silentAfter = 1 + kAnsweredPeriods;
    StandInEndpointService service(knobs, run.services);
    std::atomic<std::uint8_t> latch{0};
    EndpointTransport transport(&latch, run.ownerWord, run.services);

    QString error;
    QVERIFY2(run.start(QJsonArray{endpointDescription("speaker", 48000, 480)}, error), qPrintable(error));
    QVERIFY2(run.audio->applyOutputBindings({speakerOnTheMonitorMix()}, error), qPrintable(error));
    QVERIFY2(run.audio->applyInputBindings({}, error), qPrintable(error));
    QVERIFY2(transport.start(1, &error), qPrintable(error));
    QVERIFY2(run.audio->attachEndpointTransport(&transport, {EngineRun::roleKey(u"mix-live"), 0, 0, 0, 0}, error),
             qPrintable(error));
    QVERIFY2(run.audio->playEffect(0, loopingToneClip(kToneHz, kToneAmplitude), error), qPrintable(error));

    // Half a second to settle, then two seconds measured: the live slot carries the tone at its
    // level, every second, with no gap.
    run.pass(500);
    const std::size_t from = service.liveSamples().size() / 2;
    run.pass(2000);
    const std::vector<float> live = leftOf(service.liveSamples());
    QVERIFY(live.size() >= from + 2 * 48000);
    const double expectedRms = kToneAmplitude * kEffectsToMix / std::sqrt(2.0);
    for (int second = 0; second < 2; ++second) {
        const std::size_t first = from + std::size_t(second) * 48000;
        const double errorDb = 20.0 * std::log10(channelRms(live, 1, 0, first, 48000) / expectedRms);
        QVERIFY2(std::abs(errorDb) < 0.2, qPrintable(QStringLiteral("second %1: %2 dB").arg(second).arg(errorDb)));
        const int crossings = risingCrossings(live, 1, 0, first, 48000);
        QVERIFY2(std::abs(crossings - int(kToneHz)) <= 2, qPrintable(QString::number(crossings)));
    }
    QVERIFY(transport.isRunning());
    QCOMPARE(run.data().transportFailed.load(), 0);
    QCOMPARE(run.audio->status().value(u"virtualOutputFailed").toBool(), false);

    // The service falls silent at 3 s: the link times out, the engine's next write is refused and
    // latched, and the speaker goes on with the tone.
    run.pass(1000);
    QVERIFY(!transport.isRunning());
    QCOMPARE(transport.errorCode(), 1460u);
    QCOMPARE(run.data().transportFailed.load(), 1);
    QCOMPARE(run.audio->status().value(u"virtualOutputFailed").toBool(), true);
    const host::SimRenderStats before = run.world.renderStats(u"speaker");
    run.pass(1000);
    const host::SimRenderStats after = run.world.renderStats(u"speaker");
    QCOMPARE(after.starvationEvents, 0u);
    QVERIFY(after.periods >= before.periods + 100);
    const std::vector<float> speaker = run.world.renderedSamples(u"speaker");
    const std::size_t lastSecond = speaker.size() / 2 - 48000;
    const double speakerDb = 20.0 * std::log10(channelRms(speaker, 2, 0, lastSecond, 48000) / expectedRms);
    QVERIFY2(std::abs(speakerDb) < 0.2, qPrintable(QString::number(speakerDb)));
    QVERIFY(!run.audio->confirmedPathFailure());

    run.audio->stop();
    transport.stop();
}

} // namespace test_endpoint_transport_run

QTEST_GUILESS_MAIN(test_endpoint_transport_run::TestEndpointTransportRun)
#include "test_endpoint_transport_run.moc"
