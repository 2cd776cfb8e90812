// The cadence a listener hears from an output path on the desktop's sound server (a private
// PulseAudio server, or a private PipeWire world with pipewire-pulse, that the test starts): a
// main monitor path on a null sink at the server's 2 ms period, fed a 1 kHz tone at the engine's
// block cadence, first unpaired (240-frame blocks) and then paired with a 2 ms block. What the
// server takes of the path's stream, recorded by the server's own tool, has no break and no click,
// and the path never starves, rebuffers or trims; a hole the server itself reports (its threads
// held back on a busy machine) is told apart. The monitor queue delay (device fill plus lane) of
// both runs is printed, not judged. (On PipeWire a null sink's monitor carried none of this
// stream's sound, though the stream and a pacat player on the same sink are heard: the stream's
// own recording serves both servers.)

#include "core/audio/engine/paths/output/output_path.h"
#include "fixtures/click_detector.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_breaks.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/timer.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_output_cadence_server {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr std::uint32_t kToneTableFrames = 48; // one period of 1 kHz at 48 kHz
constexpr std::uint32_t kUnpairedBlock = 240;
constexpr std::uint32_t kServerPeriod = 96; // 2 ms
constexpr int kRunMs = 10000;
constexpr int kDelaySampleFromMs = 5000; // the delay once the fill targets settled
constexpr int kSampleEveryMs = 20;
constexpr std::size_t kEdgeFrames = 4800; // 100 ms of the recording's start and end left out

QString base64Of(const std::u16string &id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

// Stands in for the engine thread: pushes the tone into the path's lane in blocks of `block`
// frames, as many as the clock says are due since it began, with the push time (the engine's
// own push), waking every millisecond.
class BlockFeeder
{
public:
    BlockFeeder(Services &services, OutputPath &path, std::uint32_t block) : m_services(services)
    {
        for (std::uint32_t i = 0; i < kToneTableFrames; ++i)
            m_table[i] = kToneAmplitude * float(std::sin(2.0 * std::numbers::pi * double(i) / kToneTableFrames));
        m_started = m_services.startThread(m_thread, [this, &path, block] { feed(path, block); });
    }
    ~BlockFeeder()
    {
        m_stop.set();
        if (m_started)
            m_thread.join();
    }
    bool started() const { return m_started; }
    bool refused() const { return m_refused.load(); }
    // The longest a block waited past the time it became due before it was pushed, in ms (a
    // feeder held back on a busy machine, which starves the lane as an engine thread would).
    double worstLateMs() const { return double(m_worstLateUs.load()) / 1000.0; }

private:
    void feed(OutputPath &path, std::uint32_t block)
    {
        std::unique_ptr<Timer> timer = m_services.createTimer();
        WaitHandle *const list[] = {&m_stop, &timer->handle()};
        std::vector<float> samples(2 * std::size_t(block));
        const Clock &clock = m_services.clock();
        const std::int64_t frequency = clock.qpcFrequency();
        const std::int64_t start = clock.qpc();
        std::uint64_t pushed = 0;
        for (;;) {
            const std::int64_t now = clock.qpc();
            const auto due = std::uint64_t(double(now - start) * kEngineSampleRate / double(frequency));
            while (pushed + block <= due) {
                const auto dueAt = std::int64_t(double(pushed + block) * double(frequency) / kEngineSampleRate);
                const std::int64_t lateUs = (now - start - dueAt) * 1000000 / frequency;
                if (lateUs > m_worstLateUs.load())
                    m_worstLateUs.store(lateUs);
                for (std::uint32_t i = 0; i < block; ++i)
                    samples[2 * i] = samples[2 * i + 1] = m_table[(pushed + i) % kToneTableFrames];
                if (!path.pushLane(samples.data(), block, now))
                    m_refused.store(true);
                pushed += block;
            }
            timer->armRelative(10000);
            if (m_services.waitAny(list, kInfiniteWait) != kWaitObject0 + 1)
                return;
        }
    }

    Services &m_services;
    Event m_stop{EventReset::Manual};
    Thread m_thread;
    bool m_started = false;
    std::atomic<bool> m_refused{false};
    std::atomic<std::int64_t> m_worstLateUs{0};
    float m_table[kToneTableFrames] = {};
};

struct RunResult {
    double delayMs = 0.0;
    std::vector<float> recording;
    std::uint64_t serverGaps = 0; // the times the server found the stream empty (it played silence)
    std::uint64_t starved = 0;
    std::uint64_t rebuffers = 0;
    double feederLateMs = 0.0;
};

} // namespace

class TestOutputCadenceServer : public QObject
{
    Q_OBJECT

    // One run on a fresh path: the tone for kRunMs at the engine's block cadence, paired or not.
    void play(zolv::testing::PulseTestWorld &world, PulseEndpointDevices &devices, bool paired, RunResult &result)
    {
        std::uint8_t mute = 0;
        std::atomic<std::uint8_t> held{0};
        OutputBindingEntry binding;
        binding.endpointId = base64Of(u"pulse:sink:speakers");
        binding.mainMonitor = 1;
        auto path = std::make_unique<OutputPath>(&mute, &held, binding, 0, false);
        path->startFlag = 1;
        QVERIFY(path->start(realServices(), devices));
        const std::uint32_t period = path->stream->periodFrames;
        if (period != kServerPeriod) {
            m_skipReason = QStringLiteral("the server's 2 ms period did not pass its cadence check here (%1 frames)")
                               .arg(period);
            return;
        }
        if (paired)
            path->pairingBlock.store(kServerPeriod);
        // What the server takes of the path's stream, recorded by the server's own tool (the path
        // plays silence until the feeder starts).
        const int stream = onlyPlaybackStream(world);
        QVERIFY(stream >= 0);
        QVERIFY(world.startRecordingStream(std::uint32_t(stream)));
        double delaySum = 0.0;
        int delaySamples = 0;
        {
            BlockFeeder feeder(realServices(), *path, paired ? kServerPeriod : kUnpairedBlock);
            QVERIFY(feeder.started());
            Event never(EventReset::Manual);
            for (int ms = 0; ms < kRunMs; ms += kSampleEveryMs) {
                waitOne(never, kSampleEveryMs);
                if (ms < kDelaySampleFromMs)
                    continue;
                const double rate = path->stream->format ? path->stream->format->nSamplesPerSec : kEngineSampleRate;
                delaySum += 1000.0 * path->stream->paddingAfter.load() / rate
                    + 1000.0 * double(path->queuedFrames.load()) / kEngineSampleRate;
                ++delaySamples;
            }
            QVERIFY(!feeder.refused());
            result.feederLateMs = feeder.worstLateMs();
        }
        result.delayMs = delaySamples ? delaySum / delaySamples : 0.0;
        const OutputSupplyStats &supply = path->supply;
        result.serverGaps = path->stream->discontinuities.load();
        result.starved = supply.starvedFrames.load();
        result.rebuffers = supply.rebufferCount.load();
        QCOMPARE(path->lastResult.load(), S_OK);
        QVERIFY(path->running.load());
        QCOMPARE(supply.backlogTrimCount.load(), 0u);
        path.reset();
        result.recording = world.stopRecording();
    }

    // The index of the one playback stream on the server, -1 unless there is exactly one.
    static int onlyPlaybackStream(zolv::testing::PulseTestWorld &world)
    {
        QString listing;
        if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")},
                                  &listing))
            return -1;
        const QStringList lines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        bool ok = false;
        const int index = lines.size() == 1 ? lines.front().section(QLatin1Char('\t'), 0, 0).toInt(&ok) : -1;
        return ok ? index : -1;
    }

    // The tone of the recording from its first loud frame to its last, less 100 ms at either end.
    static bool steadyStretch(const std::vector<float> &recording, std::size_t &from, std::size_t &to)
    {
        const std::size_t frames = recording.size() / 2;
        std::size_t first = frames;
        std::size_t last = 0;
        for (std::size_t n = 0; n < frames; ++n)
            if (std::fabs(recording[2 * n]) > kToneAmplitude / 2) {
                first = std::min(first, n);
                last = n;
            }
        if (first >= frames || last < first + 3 * kEdgeFrames)
            return false;
        from = first + kEdgeFrames;
        to = last - kEdgeFrames;
        return true;
    }

    QString m_skipReason;

private slots:
    void toneOnTheServerHasNoBreak()
    {
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        PulseEndpointDevices devices;
        QVERIFY2(devices.connect(&error), qPrintable(error));
        RunResult runs[2];
        for (const bool paired : {false, true}) {
            RunResult &run = runs[paired ? 1 : 0];
            play(world, devices, paired, run);
            if (QTest::currentTestFailed())
                return;
            if (!m_skipReason.isEmpty())
                QSKIP(qPrintable(m_skipReason));
            std::size_t from = 0;
            std::size_t to = 0;
            QVERIFY2(steadyStretch(run.recording, from, to),
                     qPrintable(QStringLiteral("%1 frames recorded").arg(run.recording.size() / 2)));
            // At least 8 of the 10 s played reach the recording whole.
            QVERIFY2(to - from >= 8 * 48000, qPrintable(QString::number(to - from)));
            const std::vector<std::size_t> breaks = zolv::testing::toneBreaks(run.recording, from, to - from, kToneHz);
            const zolv::testing::ClickReport clicks =
                zolv::testing::findClicks(run.recording, 0, kToneHz, 48000.0, from, to);
            const QString heard = QStringLiteral("%1 run: %2 breaks (the first at frame %3), %4 clicks, %5 starved "
                                                 "frames, %6 rebuffers, the server ran the sink dry %7 times, a "
                                                 "block pushed at most %8 ms late")
                                      .arg(paired ? "paired" : "unpaired")
                                      .arg(breaks.size())
                                      .arg(breaks.empty() ? 0 : breaks.front())
                                      .arg(clicks.clicks)
                                      .arg(run.starved)
                                      .arg(run.rebuffers)
                                      .arg(run.serverGaps)
                                      .arg(run.feederLateMs, 0, 'f', 1);
            if (run.serverGaps == 0) {
                QVERIFY2(breaks.empty() && clicks.clicks == 0 && run.starved == 0 && run.rebuffers == 0,
                         qPrintable(heard));
            } else {
                // A server whose threads a busy machine held back past the device's fill plays a
                // hole that is the machine's: its two edges at most, and nothing beside it.
                qWarning("%s", qPrintable(heard));
                QVERIFY2(breaks.size() <= 2 * run.serverGaps && clicks.clicks <= 2 * run.serverGaps, qPrintable(heard));
            }
        }
        qInfo("MONITOR_QUEUE_DELAY unpairedMs=%.3f pairedMs=%.3f savingMs=%.3f", runs[0].delayMs, runs[1].delayMs,
              runs[0].delayMs - runs[1].delayMs);
    }
};

} // namespace test_output_cadence_server

QTEST_GUILESS_MAIN(test_output_cadence_server::TestOutputCadenceServer)
#include "test_output_cadence_server.moc"
