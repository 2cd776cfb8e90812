#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_validation.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include <QTest>

#include <cmath>
#include <vector>

namespace test_offline_render {

using namespace zolv::session;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 1024;
constexpr double kMusicHz = 110.0;
constexpr float kMusicAmplitude = 0.2f;

std::uint64_t id(const char *text)
{
    return fnv1a64(QString::fromLatin1(text));
}

// A voiced, syllabic signal: harmonics of 200 Hz, four syllables a second.
float voice(std::uint64_t n)
{
    const double t = double(n) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
    double sum = 0.0;
    for (int harmonic = 1; harmonic <= 6; ++harmonic)
        sum += std::sin(2.0 * M_PI * 200.0 * harmonic * t) / harmonic;
    return float(0.08 * envelope * sum);
}

float music(std::uint64_t n)
{
    return kMusicAmplitude * float(std::sin(2.0 * M_PI * kMusicHz * double(n) / kRate));
}

// Amplitude of one frequency in a stretch of the left channel (a single-bin DFT over whole periods).
double amplitudeAt(const std::vector<float> &stereo, std::uint64_t from, std::uint64_t frames, double hz)
{
    double re = 0.0;
    double im = 0.0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * hz * double(from + i) / kRate;
        re += stereo[2 * (from + i)] * std::cos(phase);
        im += stereo[2 * (from + i)] * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(frames);
}

double rmsOf(const std::vector<float> &stereo, std::uint64_t from, std::uint64_t frames)
{
    double sum = 0.0;
    for (std::uint64_t i = 2 * from; i < 2 * (from + frames); ++i)
        sum += double(stereo[i]) * stereo[i];
    return std::sqrt(sum / double(2 * frames));
}

std::int64_t peakFrame(const std::vector<float> &stereo)
{
    std::uint64_t peak = 0;
    for (std::uint64_t n = 0; n < stereo.size() / 2; ++n) {
        if (std::abs(stereo[2 * n]) > std::abs(stereo[2 * peak]))
            peak = n;
    }
    return std::int64_t(peak);
}

// How much later than its reported latency a library limiter with the mix's settings moves an
// impulse's peak.
std::int64_t unreportedLimiterDelay(const GraphMix &entry)
{
    zolv_lsp_instance *limiter = zolv_lsp_create("oss.limiter", kRate, kBlock);
    zolv_lsp_set(limiter, "th", std::pow(10.0f, entry.limiterCeilingDb / 20.0f));
    zolv_lsp_set(limiter, "boost", 0.0f);
    zolv_lsp_set(limiter, "lk", entry.limiterLookaheadMs);
    zolv_lsp_set(limiter, "rt", entry.limiterReleaseMs);
    zolv_lsp_set(limiter, "alr_rt", entry.limiterReleaseMs);
    zolv_lsp_set(limiter, "ovs", entry.limiterTruePeak ? graph::kLspLimiterTruePeakOversampling : 0.0f);
    std::vector<float> block(2 * kBlock, 0.0f);
    zolv_lsp_process(limiter, block.data(), nullptr, block.data(), kBlock);
    zolv_lsp_reset(limiter);
    block.assign(2 * kBlock, 0.0f);
    block[2 * 10] = block[2 * 10 + 1] = 0.5f;
    zolv_lsp_process(limiter, block.data(), nullptr, block.data(), kBlock);
    const std::int64_t delay = peakFrame(block) - 10 - std::int64_t(zolv_lsp_latency(limiter));
    zolv_lsp_destroy(limiter);
    return delay;
}

// The default session document as a graph, rendered offline block by block. The document keeps
// each mix's duck tuning, but whether a mix ducks comes from the live mix settings: with
// `duckStream` the stream mix ducks, as its mix settings' duck switch would make it.
struct Session {
    std::unique_ptr<SessionGraph> graph;
    std::size_t monitor = 0;
    std::size_t live = 0;
    std::vector<std::vector<float>> outputs;

    explicit Session(bool duckStream = false)
    {
        GraphSpec description;
        QString error;
        if (!validateSessionDocument(defaultSessionDocument(), description, error))
            qFatal("default document refused: %s", qPrintable(error));
        for (GraphMix &mix : description.mixes) {
            if (mix.id == id("mix-live"))
                mix.duckEnabled = duckStream;
        }
        Error code = Error::ok;
        graph = SessionGraph::create(description, kRate, kBlock, &code);
        if (!graph)
            qFatal("graph refused: %s", errorText(code));
        const std::vector<GraphMix> &mixes = graph->spec().mixes;
        for (std::size_t k = 0; k < mixes.size(); ++k) {
            if (mixes[k].id == id("mix-monitor"))
                monitor = k;
            if (mixes[k].id == id("mix-live"))
                live = k;
        }
        outputs.resize(mixes.size());
    }

    // Renders `seconds` of the microphone and music generators (each may be switched off).
    void render(double seconds, bool withVoice, bool withMusic, std::uint32_t flags = 0,
                std::uint64_t impulseAt = ~0ull)
    {
        std::vector<float> mic(2 * kBlock);
        std::vector<float> app(2 * kBlock);
        const std::uint64_t total = std::uint64_t(seconds * kRate);
        for (std::uint64_t start = 0; start < total; start += kBlock) {
            const std::uint64_t frames = std::min(kBlock, total - start);
            for (std::uint64_t j = 0; j < frames; ++j) {
                const std::uint64_t n = position + j;
                mic[2 * j] = mic[2 * j + 1] = withVoice ? voice(n) : 0.0f;
                app[2 * j] = app[2 * j + 1] = n == impulseAt ? 0.5f : withMusic ? music(n) : 0.0f;
            }
            const SourceInput inputs[] = {{id("source-mic"), mic.data(), 1}, {id("source-music"), app.data(), 0}};
            QVERIFY(graph->render(inputs, 2, frames, flags));
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                const std::vector<float> &out = graph->implementation().mixes[k].output;
                outputs[k].insert(outputs[k].end(), out.begin(), out.begin() + std::ptrdiff_t(2 * frames));
            }
            position += frames;
        }
    }

    std::uint64_t position = 0;
};

} // namespace

class TestOfflineRender : public QObject
{
    Q_OBJECT

private slots:
    void defaultDocumentRendersWhatItSays();
    void latencyIsTheMixesReportedLatency();
    void streamMixDucksTheMusicUnderTheVoice();
};

// Music on an application source and a voice on the microphone reach the monitor and stream
// mixes at the document's levels (send 0.5, mix 0.8), with no ducking; the microphone mute
// removes the voice and leaves the music.
void TestOfflineRender::defaultDocumentRendersWhatItSays()
{
    Session session;
    QVERIFY(session.graph);
    session.render(2.0, true, true);
    const double expected = kMusicAmplitude * 0.5 * 0.8;
    const std::uint64_t second = kRate;
    const std::uint64_t window = kRate / 2; // whole periods of 110 Hz and 4 Hz... near enough
    for (std::size_t mix : {session.monitor, session.live}) {
        const std::vector<float> &out = session.outputs[mix];
        const double musicLevel = amplitudeAt(out, second, window, kMusicHz);
        QVERIFY2(std::abs(20.0 * std::log10(musicLevel / expected)) < 0.1, qPrintable(QString::number(musicLevel)));
    }

    // Without the voice the music keeps its level: nothing ducks it.
    Session quiet;
    quiet.render(2.0, false, true);
    for (std::size_t mix : {session.monitor, session.live}) {
        const double voiced = amplitudeAt(session.outputs[mix], second, window, 200.0);
        const double unvoiced = amplitudeAt(quiet.outputs[mix], second, window, 200.0);
        QVERIFY2(voiced > 0.01 && voiced > 100.0 * unvoiced, "the voice reaches the mix");
    }
    const double alone = amplitudeAt(quiet.outputs[quiet.monitor], second, window, kMusicHz);
    const double together = amplitudeAt(session.outputs[session.monitor], second, window, kMusicHz);
    QVERIFY(std::abs(20.0 * std::log10(together / alone)) < 0.1);

    // The microphone mute takes the voice out and leaves the music.
    session.render(1.0, true, true, graph::kRenderMicrophoneMuted);
    const std::uint64_t mutedFrom = 2 * kRate + kRate / 2;
    const std::vector<float> &out = session.outputs[session.monitor];
    const double mutedMusic = amplitudeAt(out, mutedFrom, window / 2, kMusicHz);
    QVERIFY(std::abs(20.0 * std::log10(mutedMusic / expected)) < 0.1);
    QVERIFY(std::abs(rmsOf(out, mutedFrom, window / 2) - mutedMusic / std::sqrt(2.0)) < 1e-3);
}

// An impulse on the music source leaves each mix after the latency the graph reports for it
// (its output limiter's look-ahead; the sends are aligned and add nothing). The library limiter's
// full-band true-peak oversampling delays by a few frames more than it reports: that offset is
// measured on a limiter of its own with the mix's settings, and the mix must add nothing to it.
void TestOfflineRender::latencyIsTheMixesReportedLatency()
{
    Session session;
    const std::uint64_t at = 1000;
    session.render(0.5, false, false, 0, at);
    for (std::size_t mix : {session.monitor, session.live}) {
        const SessionGraph::Impl &impl = session.graph->implementation();
        const std::int32_t reported = impl.mixes[mix].activeLatency;
        QCOMPARE(reported, impl.mixes[mix].limiterLatency);
        QCOMPARE(impl.mixMeters[mix].latency, reported);
        const GraphMix &entry = impl.spec.mixes[mix];
        const std::int64_t unreported = unreportedLimiterDelay(entry);
        QCOMPARE(peakFrame(session.outputs[mix]) - std::int64_t(at), std::int64_t(reported) + unreported);
    }
}

// With the stream mix's ducking on, the microphone's voice lowers the music there by the
// document's attenuation and leaves the voice and the monitor mix alone; once the voice stops
// the music comes back.
void TestOfflineRender::streamMixDucksTheMusicUnderTheVoice()
{
    Session ducked(true);
    Session plain;
    const GraphMix &stream = ducked.graph->spec().mixes[ducked.live];
    QVERIFY(stream.duckEnabled);
    QCOMPARE(stream.duckTriggerChannelId, id("channel-mic"));
    const double attenuationDb = stream.duckAttenuationDb;
    QVERIFY(attenuationDb < -1.0);
    ducked.render(2.0, true, true);
    plain.render(2.0, true, true);
    const std::uint64_t from = kRate;
    const std::uint64_t window = kRate / 2;
    const auto levelDb = [&](const Session &a, const Session &b, std::size_t mixA, std::size_t mixB, double hz) {
        return 20.0 * std::log10(amplitudeAt(a.outputs[mixA], from, window, hz)
                                 / amplitudeAt(b.outputs[mixB], from, window, hz));
    };
    const double musicDb = levelDb(ducked, plain, ducked.live, plain.live, kMusicHz);
    QVERIFY2(std::abs(musicDb - attenuationDb) < 1.0, qPrintable(QString::number(musicDb)));
    QVERIFY(std::abs(levelDb(ducked, plain, ducked.live, plain.live, 200.0)) < 0.1);
    QVERIFY(std::abs(levelDb(ducked, plain, ducked.monitor, plain.monitor, kMusicHz)) < 0.01);

    // The voice stops: after the hold and the release the music is back at its level.
    ducked.render(1.5, false, true);
    plain.render(1.5, false, true);
    const std::uint64_t later = 3 * kRate;
    const double backDb = 20.0 * std::log10(amplitudeAt(ducked.outputs[ducked.live], later, window, kMusicHz)
                                            / amplitudeAt(plain.outputs[plain.live], later, window, kMusicHz));
    QVERIFY2(std::abs(backDb) < 0.1, qPrintable(QString::number(backDb)));
}

} // namespace test_offline_render

QTEST_GUILESS_MAIN(test_offline_render::TestOfflineRender)
#include "test_offline_render.moc"
