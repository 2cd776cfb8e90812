/*
 * Runs a complete direct session, from preparation to shutdown, with its engine thread working
 * against simulated endpoints on virtual time. A test prepares the session, advances the clock so
 * that device events reach the thread, and then reads the engine's state and the samples each
 * endpoint rendered. The expected loudness comes from a separate voice chain fed with the same
 * sine, so the tests follow the mix settings without fixed levels. Endpoints are removed, stalled
 * or made to fail through the world, and the engine must then end by itself with the matching
 * result.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/voice/voice_chain.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "../fake_session_graph.h"

#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace test_direct_session {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kMicrophoneId = u"{0.0.1.00000000}.{direct-microphone}";
const std::u16string kMonitorId = u"{0.0.0.00000000}.{direct-monitor}";
const std::u16string kLiveId = u"{0.0.0.00000000}.{direct-live}";
// The simulated microphone and the reference run in voiceChainLevels both use these two values;
// the level comparison is valid only while they agree.
constexpr double kSineHz = 1000.0;
constexpr double kSineAmplitude = 0.1;

// prepareNativeSession takes endpoint ids as base64 of their UTF-8 form, while the simulated world
// is addressed with the plain UTF-16 id.
QString base64Of(const std::u16string &id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

SimEndpoint endpoint(const std::u16string &id, SimFlow flow, std::uint32_t rate)
{
    SimEndpoint result;
    result.id = id;
    result.flow = flow;
    result.mixFormat.rate = rate;
    if (flow == SimFlow::Capture) {
        result.capture.signal = SimSignal::Sine;
        result.capture.frequency = kSineHz;
        result.capture.amplitude = kSineAmplitude;
    }
    return result;
}

// Measures the first channel over the last lastFrames frames, which leaves out the start-up. The
// samples must hold at least that many frames, as the start index is an unsigned difference.
double rmsOf(const std::vector<float> &samples, std::size_t channels, std::size_t lastFrames)
{
    const std::size_t frames = samples.size() / channels;
    double sum = 0.0;
    for (std::size_t i = frames - lastFrames; i < frames; ++i)
        sum += double(samples[i * channels]) * samples[i * channels];
    return std::sqrt(sum / double(lastFrames));
}

// The frequency of a sine from the median spacing of its rising zero crossings (robust against a
// short gap), in Hz.
double sineFrequency(const std::vector<float> &samples, std::size_t channels, std::size_t lastFrames, double rate)
{
    const std::size_t frames = samples.size() / channels;
    std::vector<double> crossings;
    // Starts one frame into the window because each step also looks at the frame before.
    for (std::size_t i = frames - lastFrames + 1; i < frames; ++i) {
        const float before = samples[(i - 1) * channels];
        const float after = samples[i * channels];
        // The crossing is placed between the two samples by linear interpolation: -0.03 followed
        // by 0.01 gives 0.03 / 0.04 = 0.75 of a frame after the first.
        if (before < 0.0f && after >= 0.0f)
            crossings.push_back(double(i - 1) + double(before / (before - after)));
    }
    std::vector<double> spacings;
    for (std::size_t k = 1; k < crossings.size(); ++k)
        spacings.push_back(crossings[k] - crossings[k - 1]);
    // Fewer than two crossings give no spacing. The 0 returned for silence then fails the
    // comparison with the expected frequency.
    if (spacings.empty())
        return 0.0;
    // Only the middle element has to be in place, so a full sort is not needed. At 48 kHz a 1 kHz
    // sine has a median spacing of 48 frames, and 48000 / 48 = 1000.
    std::nth_element(spacings.begin(), spacings.begin() + std::ptrdiff_t(spacings.size() / 2), spacings.end());
    return rate / spacings[spacings.size() / 2];
}

// What the block path makes of the microphone without a graph: the voice chain's monitor (bus 0)
// and live (bus 1) output for the sine at the engine rate, once settled.
std::pair<double, double> voiceChainLevels(const zolv::session::MixSettings &settings)
{
    zolv::audio::VoiceChain chain(48000);
    chain.applySettings(settings);
    chain.reset();
    // Interleaved stereo: 1,024 frames of two samples.
    std::vector<float> mic(2048), zeros(2048), bus0(2048), bus1(2048), bus2(2048), dry(2048);
    double sum0 = 0.0;
    double sum1 = 0.0;
    std::size_t counted = 0;
    for (std::uint64_t block = 0; block < 94; ++block) {
        for (std::size_t i = 0; i < 1024; ++i) {
            // The time comes from the running frame index, so the sine continues without a phase
            // jump from block to block.
            const double t = double(block * 1024 + i) / 48000.0;
            mic[2 * i] = mic[2 * i + 1] = float(kSineAmplitude * std::sin(2.0 * M_PI * kSineHz * t));
        }
        zolv::audio::VoiceChainInputs inputs;
        inputs.mic = mic.data();
        inputs.music = zeros.data();
        inputs.system = zeros.data();
        inputs.busEffects = {zeros.data(), zeros.data(), nullptr, nullptr};
        chain.process(inputs, bus0.data(), bus1.data(), bus2.data(), dry.data(), 1024);
        // The first 47 blocks, 48,128 frames or about one second, let the chain settle. The other
        // 47 are measured.
        if (block < 47)
            continue;
        // Sums the left channel only, to match rmsOf, which reads the first channel of the
        // rendered samples.
        for (std::size_t i = 0; i < 1024; ++i, ++counted) {
            sum0 += double(bus0[2 * i]) * bus0[2 * i];
            sum1 += double(bus1[2 * i]) * bus1[2 * i];
        }
    }
    return {std::sqrt(sum0 / double(counted)), std::sqrt(sum1 / double(counted))};
}

// A simulated world with a 44.1 kHz microphone playing a sine, a 48 kHz monitor and a 44.1 kHz live
// output, and an engine prepared in the direct device session on it, on virtual time.
struct DirectSession {
    DirectSession()
        : world(services)
        , data(makeEngineData(&privacy, services))
    {
        // The microphone and the live output run at 44.1 kHz against the engine's 48 kHz, so the
        // session has to convert rates on its way in and on its way out.
        world.addEndpoint(endpoint(kMicrophoneId, SimFlow::Capture, 44100));
        world.addEndpoint(endpoint(kMonitorId, SimFlow::Render, 48000));
        world.addEndpoint(endpoint(kLiveId, SimFlow::Render, 44100));
        // Has to be set before prepare(), which opens the endpoints by id. The engine keeps a
        // plain pointer; the world is declared before the engine data and so outlives it.
        data->endpointDevices = &world;
    }
    // Ends the engine thread while the world and the services still exist. A test may have called
    // stop() already, and preparation may have failed, so stop() has to cope with both.
    ~DirectSession() { data->stop(); }

    bool prepare(QString &error)
    {
        // The handle only borrows the engine data, which stays owned by this struct after the
        // handle is gone.
        WasapiAudio handle = WasapiAudio::borrow(*data);
        return handle.prepareNativeSession(base64Of(kMicrophoneId), base64Of(kMonitorId), base64Of(kLiveId), settings,
                                           nullptr, error, 0, false, false);
    }

    // Time moves only when a test advances it, which makes the number of device events repeatable.
    VirtualServices services{VirtualServices::Stepping::Manual};
    SimAudioWorld world;
    // The engine data receives the address of this flag, so it is declared before the data and
    // destroyed after it.
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    zolv::session::MixSettings settings = zolv::engine::testing::openMixSettings();
};

} // namespace

class TestDirectSession : public QObject
{
    Q_OBJECT

private slots:
    void monitorAndLivePlayTheMicrophone();
    void lostEndpointEndsTheSession_data();
    void lostEndpointEndsTheSession();
    void unknownEndpointFailsThePreparation();
};

void TestDirectSession::monitorAndLivePlayTheMicrophone()
{
    DirectSession session;
    QString error;
    QVERIFY2(session.prepare(error), qPrintable(error));
    WasapiAudio::Data &d = *session.data;
    QVERIFY(d.captureStream && d.monitorStream && d.liveStream);
    QCOMPARE(d.captureStream->format->nSamplesPerSec, 44100u);
    // Starvation while the session starts is allowed. The count taken after this second is the
    // base for the steady state.
    QVERIFY(session.services.advance(1s));
    const SimRenderStats settled = session.world.renderStats(kMonitorId);
    QVERIFY(session.services.advance(3s));
    QCOMPARE(d.running.load(), std::uint8_t(1));
    QCOMPARE(d.hresult.load(), S_FALSE); // the apartment stand-in's start-up result
    QCOMPARE(d.outputFailed.load(), std::uint8_t(0));

    // The monitor plays from its FIFO without starving once running, at the engine's rate.
    const SimRenderStats monitor = session.world.renderStats(kMonitorId);
    QCOMPARE(monitor.starvationEvents, settled.starvationEvents);
    QCOMPARE(monitor.silentFrames, std::uint64_t(0));
    // Five seconds would be too much to ask here: one plus three seconds have passed, and 4 x
    // 48000 - 4800 = 187200 allows a tenth of a second for the start.
    QVERIFY(d.processedFrames.load() > 4 * 48000 - 4800);
    // 200 ppm of 48 kHz is 9.6 frames per second.
    QVERIFY(std::fabs(d.correctionPpm.load()) <= 200.0);

    // Both outputs carry the microphone's sine at the level the voice chain gives it.
    const auto [monitorLevel, liveLevel] = voiceChainLevels(session.settings);
    // A muted chain would make the ratio below meaningless, so the reference itself must be
    // audible.
    QVERIFY(monitorLevel > 0.01);
    const std::vector<float> monitorSamples = session.world.renderedSamples(kMonitorId);
    const std::size_t monitorChannels = session.world.streamChannels(kMonitorId);
    const double heard = rmsOf(monitorSamples, monitorChannels, 48000);
    // Less than 1 dB means a factor between about 0.89 and 1.12.
    QVERIFY2(std::fabs(20.0 * std::log10(heard / monitorLevel)) < 1.0,
             qPrintable(QStringLiteral("monitor %1, expected %2").arg(heard).arg(monitorLevel)));
    // Catches a missing rate conversion: 44.1 kHz samples played at 48 kHz would turn 1000 Hz into
    // about 1088 Hz.
    QVERIFY(std::fabs(sineFrequency(monitorSamples, monitorChannels, 48000, 48000.0) - kSineHz) < 2.0);

    const std::vector<float> liveSamples = session.world.renderedSamples(kLiveId);
    const std::size_t liveChannels = session.world.streamChannels(kLiveId);
    // The window is again one second, which is 44,100 frames at this endpoint's rate.
    const double liveHeard = rmsOf(liveSamples, liveChannels, 44100);
    QVERIFY2(std::fabs(20.0 * std::log10(liveHeard / liveLevel)) < 1.0,
             qPrintable(QStringLiteral("live %1, expected %2").arg(liveHeard).arg(liveLevel)));
    // Engine frames played unconverted at 44.1 kHz would sound at about 919 Hz.
    QVERIFY(std::fabs(sineFrequency(liveSamples, liveChannels, 44100, 44100.0) - kSineHz) < 2.0);
    // The live endpoint follows the monitor's blocks: short of frames only now and then.
    const std::uint64_t liveShort = d.liveStream->silentFrames.load();
    QVERIFY(session.services.advance(1s));
    // 441 frames are 10 ms at 44.1 kHz, the most that may be missing within this one second.
    QVERIFY(d.liveStream->silentFrames.load() - liveShort < 441);
}

void TestDirectSession::lostEndpointEndsTheSession_data()
{
    QTest::addColumn<int>("lost");
    QTest::addColumn<HRESULT>("expected");
    // Without monitor events no block runs, so the microphone's frames pile up in the capture FIFO
    // until it overflows; without live events the live FIFO does.
    QTest::newRow("monitor unplugged: capture FIFO full") << 0 << AUDCLNT_E_BUFFER_SIZE_ERROR;
    QTest::newRow("live unplugged: live FIFO full") << 1 << AUDCLNT_E_BUFFER_SIZE_ERROR;
    QTest::newRow("microphone unplugged") << 2 << AUDCLNT_E_DEVICE_INVALIDATED;
    QTest::newRow("capture read fails") << 3 << E_FAIL;
    // Nothing overflows while the microphone is silent too: two seconds without a monitor event
    // are device loss.
    QTest::newRow("monitor and microphone stalled") << 4 << AUDCLNT_E_DEVICE_INVALIDATED;
}

void TestDirectSession::lostEndpointEndsTheSession()
{
    QFETCH(int, lost);
    QFETCH(HRESULT, expected);
    DirectSession session;
    QString error;
    QVERIFY2(session.prepare(error), qPrintable(error));
    WasapiAudio::Data &d = *session.data;
    // The session has to be running before the loss, so that the failure meets the engine thread
    // and not the preparation.
    QVERIFY(session.services.advance(500ms));
    switch (lost) {
    case 0:
        session.world.unplug(kMonitorId);
        break;
    case 1:
        session.world.unplug(kLiveId);
        break;
    case 2:
        session.world.unplug(kMicrophoneId);
        break;
    case 3:
        // A single failed read is enough to end the session; it is not retried.
        session.world.failNext(SimCall::GetBuffer, E_FAIL, 1, kMicrophoneId);
        break;
    default:
        session.world.stall(kMonitorId, 5000);
        session.world.stall(kMicrophoneId, 5000);
        // After 1.9 seconds the two-second limit has not been reached, so the session must still
        // run. This pins the limit from below, and the wait after the switch passes it.
        QVERIFY(session.services.advance(1900ms));
        QCOMPARE(d.running.load(), std::uint8_t(1));
        break;
    }
    // Long enough both for an unread FIFO to fill up and for the missing monitor events to count
    // as a loss.
    QVERIFY(session.services.advance(2500ms));
    QCOMPARE(d.running.load(), std::uint8_t(0));
    QCOMPARE(d.hresult.load(), expected);
    QCOMPARE(d.outputFailed.load(), std::uint8_t(1));
    // The flag follows from the result code alone: isDeviceLoss decides whether the failure counts
    // as one of the device.
    QCOMPARE(d.nonDeviceFailure.load(), std::uint8_t(isDeviceLoss(expected) ? 0 : 1));
    // The thread ended through its shutdown: stop joins it at once.
    d.stop();
    // A thread that has ended by itself remains joinable until it is joined, so this shows that
    // stop() did the join.
    QVERIFY(!d.engineThread.joinable());
}

void TestDirectSession::unknownEndpointFailsThePreparation()
{
    DirectSession session;
    // The id stays well formed but no longer names a present endpoint, so the failure comes from
    // the device lookup. It has to leave both a message for the caller and a result code in the
    // engine.
    session.world.unplug(kLiveId);
    QString error;
    QVERIFY(!session.prepare(error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(session.data->hresult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
}

} // namespace test_direct_session

QTEST_GUILESS_MAIN(test_direct_session::TestDirectSession)
#include "test_direct_session.moc"
