// The ZolvEngine executable on a private sound server, over its real control socket: sound-board
// clips played formally and as previews, heard on the monitor sink and the live sink, recorded with
// the server's own tools and compared with the clip as sox decodes it; a stop leaves both sinks
// silent once what the server queued has played out.
#include "apps/engine/control/control_test_client.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "sink_recorder.h"
#include "decoded_clip.h"
#include "fixtures/pactl_listing.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "core/session/document/default_session_document.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QProcessEnvironment>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <numbers>
#include <thread>

#include <signal.h>

namespace test_sound_effect_play_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;
using zolv::testing::preparedCue;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kRate = 48000;
// The default document: the effects channel sends at 0.7 to each mix, each mix plays at 0.8.
constexpr double kEffectsSend = 0.7;
constexpr double kMixLevel = 0.8;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A 440 Hz sine at 0.25: 0.5 s holds 220 whole cycles, so a loop of [0.25 s, 0.75 s) has no seam.
float sine440(std::int64_t sampleIndex)
{
    return float(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * double(sampleIndex / 2) / kRate));
}

// The level of each 10 ms block from `from` on, linear.
std::vector<double> blockLevels(const std::vector<float> &samples, std::int64_t from)
{
    std::vector<double> levels;
    for (std::int64_t at = from; 2 * (at + kRate / 100) <= std::int64_t(samples.size()); at += kRate / 100) {
        double sum = 0.0;
        for (std::int64_t k = 2 * at; k < 2 * (at + kRate / 100); k += 2)
            sum += double(samples[std::size_t(k)]) * samples[std::size_t(k)];
        levels.push_back(std::sqrt(2.0 * sum / (kRate / 100)));
    }
    return levels;
}

bool listsSlot(const QJsonObject &state, const char *key, const std::function<bool(const QJsonObject &)> &wanted)
{
    for (const QJsonValue &entry : state.value(QLatin1String(key)).toArray())
        if (wanted(entry.toObject()))
            return true;
    return false;
}

// The times the engine left frames out of an output's lane, by kind.
struct LaneSkips
{
    int settle = 0;
    int prime = 0;
    int trims = 0;
    int flushes = 0;
    int total() const { return settle + prime + trims + flushes; }
    QString describe() const
    {
        return QStringLiteral("%1 skips by the engine (%2 settle, %3 prime, %4 trims, %5 flushes)")
            .arg(total()).arg(settle).arg(prime).arg(trims).arg(flushes);
    }
};

// Both sinks at once: the monitor ("speakers") and the live output ("headset").
struct SinkRecordings
{
    std::vector<float> monitor;
    std::vector<float> live;
    // The stalls the engine counted on each sink's output while it was recorded: a gap the server
    // filled, the engine's own supply running dry, a backlog it cut. A loaded machine's, each.
    int monitorStalls = 0;
    int liveStalls = 0;
    // The times the engine left frames out of a sink's lane meanwhile, each a later stretch heard
    // earlier (a tone's phase moved once): what stood in it after such a stall, skipped at once
    // crossfaded; the backlog cut when it primed again after running dry; a backlog trimmed.
    LaneSkips monitorSkips;
    LaneSkips liveSkips;
    // The frames the engine left out of the monitor's lane meanwhile, by those skips.
    int monitorDroppedFrames = 0;
    // The engine's audio report before and after, kept with the recordings of a failure.
    QJsonObject audioBefore;
    QJsonObject audioAfter;
};

// How far the counters `keys` of the engine's output `sink` ("monitor" or "live" in its audio
// report) moved between two of its states, together.
int countedBetween(const QJsonObject &before, const QJsonObject &after, const char *sink, std::initializer_list<const char *> keys)
{
    const auto counted = [sink](const QJsonObject &state, const char *key) {
        return state.value(QStringLiteral("audioIo")).toObject().value(QLatin1String(sink)).toObject().value(QLatin1String(key)).toDouble();
    };
    int moved = 0;
    for (const char *key : keys)
        moved += int(counted(after, key) - counted(before, key));
    return moved;
}

// How often the engine's output `sink` stalled between two of its states.
int stallsBetween(const QJsonObject &before, const QJsonObject &after, const char *sink)
{
    return countedBetween(before, after, sink, {"discontinuities", "rebufferCount", "backlogTrimCount"});
}

// The frames the engine's output `sink` left out of its lane between two of its states, by kind.
LaneSkips laneSkipsBetween(const QJsonObject &before, const QJsonObject &after, const char *sink)
{
    LaneSkips skips;
    skips.settle = countedBetween(before, after, sink, {"settleSkipCount"});
    skips.prime = countedBetween(before, after, sink, {"primeSkipCount"});
    skips.trims = countedBetween(before, after, sink, {"backlogTrimCount"});
    skips.flushes = countedBetween(before, after, sink, {"flushRequested"});
    return skips;
}

// How far off its pitch a steady `hz` tone plays from frame `from` to `to`, in ppm: the mean phase
// step between consecutive 10 ms blocks at the tone's level (against the frame index), taken as a
// rate. A step of 0.2 rad or more (7,000 ppm) is a jump, no pitch, and left out.
double pitchOffsetPpm(const std::vector<float> &samples, double hz, float amplitude, std::int64_t from, std::int64_t to)
{
    constexpr int kBlock = kRate / 100;
    double steps = 0.0;
    int counted = 0;
    double before = 0.0;
    bool previousKept = false;
    for (std::int64_t at = from; at + kBlock <= std::min<std::int64_t>(to, std::int64_t(samples.size() / 2)); at += kBlock) {
        const zolv::testing::ToneBlock tone = zolv::testing::toneBlock(samples, hz, kRate, at, kBlock);
        const double phase = tone.phase;
        const bool kept = std::fabs(20.0 * std::log10(tone.amplitude / amplitude)) <= 1.0;
        const double step = std::remainder(phase - before, 2.0 * std::numbers::pi);
        if (kept && previousKept && std::fabs(step) < 0.2) {
            steps += step;
            ++counted;
        }
        before = phase;
        previousKept = kept;
    }
    return counted > 0 ? steps / counted / (2.0 * std::numbers::pi * hz * kBlock / kRate) * 1e6 : 0.0;
}

// The first frame whose left or right sample exceeds the threshold, -1 when none does.
std::int64_t onsetFrame(const std::vector<float> &samples, float threshold)
{
    for (std::size_t k = 0; k < samples.size(); ++k)
        if (std::fabs(samples[k]) > threshold)
            return std::int64_t(k / 2);
    return -1;
}

// How a recording matches its model (the clip scaled by the expected gain), window by window: 20 ms
// windows every 100 ms from 50 ms after the onset to 50 ms before the model ends, each aligned on its
// own (the engine's output follows the sink's clock, so the lag wanders by a frame now and then).
// The level is the median of the windows' level differences; correlated, the share of windows whose
// best correlation reaches the bar, at a whole-frame lag or through the fitted fractional delay.
// Skips counts the windows heard earlier than the last matching one had them: clip frames lost. A
// loaded machine may late-start the sink (digital silence in place of frames, same timeline) or the
// engine (silence before frames, a later timeline the clock following then works off), neither of
// which plays the clip ahead of its time. startsAhead: the first window is heard earlier than the
// onset has it, the clip started past its first frame (a wrong start position, or a sink late at the
// very start, which leaves its digital silence on that sink alone).
struct Match
{
    double levelDb = -999.0;
    double residualDb = 0.0;
    double correlated = 0.0;
    double worst = 1.0;
    int windows = 0;
    int skips = 0;
    bool startsAhead = false;
    // Window by window: whether it matched, and whether the sink held digital silence in it instead.
    std::vector<bool> matchedWindows;
    std::vector<bool> silentWindows;
    // For each skip heard right after a window that did not match, that window (where the splice
    // fell).
    std::vector<std::size_t> spliceWindows;
    QString describe() const
    {
        return QStringLiteral("level %1 dB, residual %2 dB, %3 of %4 windows correlated, worst %5, %6 skips, %7 silent")
            .arg(levelDb).arg(residualDb).arg(correlated).arg(windows).arg(worst, 0, 'f', 5).arg(skips)
            .arg(std::count(silentWindows.begin(), silentWindows.end(), true))
            + (startsAhead ? QStringLiteral(", starts ahead") : QString());
    }
};

// What is left of `heard` once the model is taken out through the best four-tap filter over lags
// lag - 1 to lag + 2 and the same four taps weighted by the time within the window: a fractional
// delay that may change linearly across the window, as the output's clock following leaves it
// (a few hundred ppm, a fraction of a frame over a window). Relative to the model, in dB.
double residualAfterFit(const std::vector<float> &heard, const std::vector<float> &model, double gain, std::int64_t first,
                        std::int64_t frames, std::int64_t lag)
{
    constexpr int kTaps = 4;
    constexpr int kTerms = 2 * kTaps;
    const auto termsAt = [&](std::int64_t k) {
        std::array<double, kTerms> terms;
        const double time = (double(k / 2 - first) - 0.5 * double(frames)) / double(frames);
        for (int t = 0; t < kTaps; ++t) {
            terms[std::size_t(t)] = gain * model[std::size_t(k - 2 * (t - 1))];
            terms[std::size_t(kTaps + t)] = time * terms[std::size_t(t)];
        }
        return terms;
    };
    std::array<std::array<double, kTerms + 1>, kTerms> normal{};
    double modelEnergy = 0.0;
    for (std::int64_t k = 2 * first; k < 2 * (first + frames); ++k) {
        const std::array<double, kTerms> terms = termsAt(k);
        const double y = heard[std::size_t(k + 2 * lag)];
        for (int i = 0; i < kTerms; ++i) {
            for (int j = 0; j < kTerms; ++j)
                normal[std::size_t(i)][std::size_t(j)] += terms[std::size_t(i)] * terms[std::size_t(j)];
            normal[std::size_t(i)][kTerms] += terms[std::size_t(i)] * y;
        }
        modelEnergy += terms[1] * terms[1];
    }
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < kTerms; ++c) {
        int pivot = c;
        for (int r = c + 1; r < kTerms; ++r)
            if (std::fabs(normal[std::size_t(r)][std::size_t(c)]) > std::fabs(normal[std::size_t(pivot)][std::size_t(c)]))
                pivot = r;
        std::swap(normal[std::size_t(c)], normal[std::size_t(pivot)]);
        for (int r = c + 1; r < kTerms; ++r) {
            const double f = normal[std::size_t(r)][std::size_t(c)] / normal[std::size_t(c)][std::size_t(c)];
            for (int j = c; j <= kTerms; ++j)
                normal[std::size_t(r)][std::size_t(j)] -= f * normal[std::size_t(c)][std::size_t(j)];
        }
    }
    std::array<double, kTerms> w{};
    for (int r = kTerms - 1; r >= 0; --r) {
        double v = normal[std::size_t(r)][kTerms];
        for (int j = r + 1; j < kTerms; ++j)
            v -= normal[std::size_t(r)][std::size_t(j)] * w[std::size_t(j)];
        w[std::size_t(r)] = v / normal[std::size_t(r)][std::size_t(r)];
    }
    double residual = 0.0;
    for (std::int64_t k = 2 * first; k < 2 * (first + frames); ++k) {
        const std::array<double, kTerms> terms = termsAt(k);
        double fit = 0.0;
        for (int t = 0; t < kTerms; ++t)
            fit += w[std::size_t(t)] * terms[std::size_t(t)];
        const double e = heard[std::size_t(k + 2 * lag)] - fit;
        residual += e * e;
    }
    return 10.0 * std::log10(residual / modelEnergy + 1e-30);
}

// The runs of exact zeros, four frames or longer, from frame `from` on, as first frame and length:
// each a stretch the server played as silence for a stream that was late.
std::vector<std::pair<std::int64_t, std::int64_t>> digitalSilenceRuns(const std::vector<float> &recorded, std::int64_t from)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::int64_t run = 0;
    const std::int64_t frames = std::int64_t(recorded.size() / 2);
    for (std::int64_t frame = std::max<std::int64_t>(from, 0); frame <= frames; ++frame) {
        const bool zero = frame < frames && recorded[std::size_t(2 * frame)] == 0.0f && recorded[std::size_t(2 * frame + 1)] == 0.0f;
        if (!zero && run >= 4)
            runs.emplace_back(frame - run, run);
        run = zero ? run + 1 : 0;
    }
    return runs;
}

// How many of the `blocks` 10 ms blocks from frame `from` on hold some of those runs.
int blocksInSilence(const std::vector<std::pair<std::int64_t, std::int64_t>> &runs, std::int64_t from, int blocks)
{
    constexpr std::int64_t kBlock = kRate / 100;
    std::vector<bool> touched(std::size_t(std::max(blocks, 0)), false);
    for (const auto &[first, length] : runs)
        for (std::int64_t b = std::max<std::int64_t>((first - from) / kBlock, 0);
             b <= (first + length - 1 - from) / kBlock && b < blocks; ++b)
            touched[std::size_t(b)] = true;
    return int(std::count(touched.begin(), touched.end(), true));
}

// Whether the recording holds a run of exact zeros, a millisecond or longer, within the window: what
// the server plays for a stream that was late.
bool holdsDigitalSilence(const std::vector<float> &recorded, std::int64_t first, std::int64_t frames)
{
    std::int64_t run = 0;
    for (std::int64_t frame = std::max<std::int64_t>(first, 0);
         frame < first + frames && 2 * frame + 1 < std::int64_t(recorded.size()); ++frame) {
        run = recorded[std::size_t(2 * frame)] == 0.0f && recorded[std::size_t(2 * frame + 1)] == 0.0f ? run + 1 : 0;
        if (run >= kRate / 1000)
            return true;
    }
    return false;
}

Match compare(const std::vector<float> &recorded, const std::vector<float> &clip, double gain, std::int64_t frames,
              double bar)
{
    constexpr std::int64_t kWindow = kRate / 50;
    constexpr std::int64_t kStep = kRate / 10;
    // How far the clock following moves the lag between two windows a step apart, at most (a few
    // hundred ppm, some thousand while it works off a late start), with room for a frame's rounding.
    constexpr std::int64_t kDriftPerStep = 4;
    // The recorded onset, found by a threshold, can come some tens of frames after the clip's first
    // frame when a trimmed clip starts loud, as its first frames come up: the onset's lag is trusted
    // that much less.
    constexpr std::int64_t kOnsetRamp = kRate / 500;
    Match match;
    const std::int64_t recordedOnset = onsetFrame(recorded, float(0.02 * gain));
    const std::int64_t clipOnset = onsetFrame(clip, 0.02f);
    if (recordedOnset < 0 || clipOnset < 0)
        return match;
    const std::int64_t last = std::min<std::int64_t>(clipOnset + frames, std::int64_t(clip.size() / 2)) - kRate / 20 - kWindow;
    const double residualBar = 10.0 * std::log10(1.0 - bar * bar);
    // The lag of the last window that matched (at first, the onset's), and where that window was.
    std::int64_t lag = recordedOnset - clipOnset;
    std::int64_t matchedAt = clipOnset;
    std::vector<double> levels;
    std::vector<double> residuals;
    int good = 0;
    for (std::int64_t first = clipOnset + kRate / 20; first < last; first += kStep) {
        double best = -2.0;
        double bestLevel = -999.0;
        double residual = 0.0;
        std::int64_t bestLag = lag;
        bool matched = false;
        // Near the last matching lag first; a window that does not match there is looked for within
        // 100 ms, where the loaded machine's late starts leave it, and later by as long as the server's
        // silence that began since the last match: an engine late for longer plays on after it. A
        // window that still does not match (a gap in it) leaves the lag as it was.
        const std::int64_t drift = kDriftPerStep * ((first - matchedAt) / kStep);
        std::int64_t lateBy = 0;
        for (const auto &[silenceFrom, silenceLength] : digitalSilenceRuns(recorded, matchedAt + lag))
            lateBy += silenceFrom < first + lag + kWindow ? silenceLength : 0;
        for (const std::int64_t reach : {std::int64_t(8) + drift, std::int64_t(kRate / 10)}) {
            const std::int64_t later = reach == kRate / 10 ? lateBy : 0;
            for (std::int64_t candidate = lag - reach; candidate <= lag + reach + later; ++candidate) {
                if (first + candidate < 0 || 2 * (first + kWindow + candidate) > std::int64_t(recorded.size()))
                    continue;
                double rr = 0.0, mm = 0.0, rm = 0.0;
                for (std::int64_t k = 2 * first; k < 2 * (first + kWindow); ++k) {
                    const double model = gain * clip[std::size_t(k)];
                    const double heard = recorded[std::size_t(k + 2 * candidate)];
                    rr += heard * heard;
                    mm += model * model;
                    rm += heard * model;
                }
                const double correlation = rr > 0.0 && mm > 0.0 ? rm / std::sqrt(rr * mm) : -1.0;
                if (correlation > best) {
                    best = correlation;
                    bestLevel = 10.0 * std::log10(rr / mm);
                    bestLag = candidate;
                }
            }
            if (best > -2.0)
                residual = residualAfterFit(recorded, clip, gain, first, kWindow, bestLag);
            // At a whole-frame lag a window whose fractional delay sits near half a frame correlates
            // less the more treble it holds (a sine half a frame off: cos(pi f / rate), 0.97 at 3.7 kHz): it matches
            // when the model, delayed by the fitted fraction, leaves no more than the bar allows.
            // The fit explains digital silence as well as anything: only a window that holds the
            // model's level may match so.
            matched = best >= bar || (best > -2.0 && std::fabs(bestLevel) < 1.0 && residual <= residualBar);
            if (matched)
                break;
        }
        if (matched) {
            if (matchedAt == clipOnset)
                match.startsAhead = bestLag < lag - 8 - drift - kOnsetRamp;
            else if (bestLag < lag - 8 - drift) {
                ++match.skips;
                if (!match.matchedWindows.empty() && !match.matchedWindows.back())
                    match.spliceWindows.push_back(match.matchedWindows.size() - 1);
            }
            lag = bestLag;
            matchedAt = first;
        }
        levels.push_back(bestLevel);
        residuals.push_back(residual);
        match.worst = std::min(match.worst, best);
        good += matched ? 1 : 0;
        match.matchedWindows.push_back(matched);
        match.silentWindows.push_back(!matched && holdsDigitalSilence(recorded, first + lag, kWindow));
    }
    match.windows = int(levels.size());
    if (levels.empty())
        return match;
    std::sort(levels.begin(), levels.end());
    match.levelDb = levels[levels.size() / 2];
    // The median window's residual.
    std::sort(residuals.begin(), residuals.end());
    match.residualDb = residuals[residuals.size() / 2];
    match.correlated = double(good) / double(levels.size());
    return match;
}

// The share of a sink's windows that matched, or that it missed for digital silence while the other
// sink matched them: the engine renders both from the same clip frames, so a frame the engine lost is
// missing from both, while a stream the loaded machine ran late leaves the silence on its own sink.
// A stall the engine counted on this sink's output (the engine itself late, for both sinks at once)
// accounts for its silence too, and a skip it counted for the window its splice spoiled (as many
// such windows as it counted skips; whether the skips heard were counted is judged apart).
double share(const Match &sink, const Match &other, bool stalled, int countedSkips)
{
    const std::size_t excused = std::min(sink.spliceWindows.size(), std::size_t(std::max(countedSkips, 0)));
    const auto holdsCountedSplice = [&](std::size_t w) {
        return std::find(sink.spliceWindows.begin(), sink.spliceWindows.begin() + std::ptrdiff_t(excused), w)
            != sink.spliceWindows.begin() + std::ptrdiff_t(excused);
    };
    int heard = 0;
    for (std::size_t w = 0; w < sink.matchedWindows.size(); ++w)
        heard += sink.matchedWindows[w]
                || (sink.silentWindows[w] && (stalled || (w < other.matchedWindows.size() && other.matchedWindows[w])))
                || holdsCountedSplice(w)
            ? 1
            : 0;
    return double(heard) / double(std::max<std::size_t>(sink.matchedWindows.size(), 1));
}

// Whether the recording's last kQuietFrames hold nothing above kQuietLevel (an engine's silence
// comes out of its output path as near zeros).
constexpr std::int64_t kQuietFrames = kRate / 20;
constexpr float kQuietLevel = 1e-5f;
bool endsQuiet(const std::vector<float> &samples)
{
    if (std::int64_t(samples.size()) < 2 * kQuietFrames)
        return false;
    return std::all_of(samples.end() - 2 * kQuietFrames, samples.end(), [](float value) { return std::fabs(value) <= kQuietLevel; });
}

double peakDbfs(const std::vector<float> &samples)
{
    float peak = 0.0f;
    for (float value : samples)
        peak = std::max(peak, std::fabs(value));
    return 20.0 * std::log10(double(peak) + 1e-12);
}

// What an acknowledgement answers.
QJsonObject reply(const QJsonObject &ack)
{
    return QJsonObject{{"ok", ack.value("ok")}, {"error", ack.value("error")}};
}

} // namespace

class TestSoundEffectPlayOnServer : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld m_world;
    QTemporaryDir m_clips;
    QTemporaryDir m_temporary;
    ServerEngine m_engine;
    std::unique_ptr<ControlTestClient> m_client;
    int m_nextCue = 0;
    // Started before the recorders, and read as each is started: a recorder hears nothing played
    // before that, so the frame heard at a moment sits at most the time since its recorder's start
    // into the recording. (Started after both, the clock let the monitor's recording run ahead of it
    // by as long as the live recorder took to start, which a loaded machine makes hundreds of ms.)
    QElapsedTimer m_recordingClock;
    qint64 m_monitorRecorderStartMs = 0;
    qint64 m_liveRecorderStartMs = 0;

    QString clip(const QString &name) const { return m_clips.filePath(name); }

    // Writes a failed check's recordings (raw 32-bit float stereo at 48 kHz) and the engine's audio
    // reports into a folder of their own that outlives the test: what it was judged on, to look at.
    static QString keep(const SinkRecordings &recorded, const QString &what)
    {
        QTemporaryDir kept(QDir::temp().filePath(QStringLiteral("zolv-play-on-server-XXXXXX")));
        if (!kept.isValid())
            return QStringLiteral("recordings not kept");
        kept.setAutoRemove(false);
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(kept.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        const auto raw = [](const std::vector<float> &samples) {
            return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
        };
        const QJsonObject reports{{"what", what}, {"before", recorded.audioBefore}, {"after", recorded.audioAfter},
                                  {"monitorStalls", recorded.monitorStalls}, {"liveStalls", recorded.liveStalls}};
        if (!write(QStringLiteral("monitor.f32"), raw(recorded.monitor)) || !write(QStringLiteral("live.f32"), raw(recorded.live))
            || !write(QStringLiteral("audio.json"), QJsonDocument(reports).toJson()))
            return QStringLiteral("recordings not kept");
        return QStringLiteral("recordings in ") + kept.path();
    }

    QJsonObject request(const char *op, const QJsonObject &args = {})
    {
        return m_client->request(m_engine.nextId++, QString::fromLatin1(op), args);
    }

    // Prepares path for a fresh cue and waits until it is ready: the cue id.
    int prepare(const QString &path)
    {
        const int cue = m_nextCue++;
        const QJsonObject reply = request("effectPrepare", {{"id", cue}, {"path", path}});
        if (!reply.value("ok").toBool())
            return -1;
        const QJsonObject ready = ServerEngine::awaitState(*m_client, [cue](const QJsonObject &state) {
            return preparedCue(state, cue).value("status") == QLatin1String("ready");
        }, 40000);
        return ready.isEmpty() ? -1 : cue;
    }

    // Records both sinks while `during` runs and on until `done` holds for what they recorded so far
    // (30 s at most). A loaded machine can put a clip's onset seconds after the request (the request,
    // the prefill, the server's queue), so a recording of fixed length would end before the clip did.
    // Empty recordings when the recorders never start. With `afterQuiet`, the request waits until both
    // sinks have been silent for a while (an earlier play's stop may still be heard, later on a loaded
    // machine), and what they recorded before that is blanked: it belongs to that earlier play, and
    // an onset is looked for after it.
    SinkRecordings record(const std::function<void()> &during,
                          const std::function<bool(const std::vector<float> &, const std::vector<float> &)> &done,
                          bool afterQuiet = false)
    {
        constexpr qint64 kLimitMs = 30000;
        zolv::testing::SinkRecorder monitor;
        zolv::testing::SinkRecorder live;
        SinkRecordings recorded;
        m_recordingClock.start();
        m_monitorRecorderStartMs = m_recordingClock.elapsed();
        if (!monitor.start(m_world.server().address(), QStringLiteral("speakers.monitor"), m_temporary.filePath("monitor.raw")))
            return recorded;
        m_liveRecorderStartMs = m_recordingClock.elapsed();
        if (!live.start(m_world.server().address(), QStringLiteral("headset.monitor"), m_temporary.filePath("live.raw")))
            return recorded;
        // Both recorders hear the sinks before the request (a loaded machine connects them late, and
        // a recording begun after the onset would be compared from the wrong frame), then a little
        // silence.
        const auto recording = [&] { return !monitor.recordedSoFar().empty() && !live.recordedSoFar().empty(); };
        if (!ControlTestClient::spinUntil(recording, 20000))
            return recorded;
        std::size_t monitorQuietFrom = 0;
        std::size_t liveQuietFrom = 0;
        if (afterQuiet) {
            // Not while the engine still plays an earlier clip: a gap the server fills in it would
            // pass for the quiet, and what it plays after that for this play's onset.
            const QJsonObject idle = ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                return state.value(QStringLiteral("activeEffects")).toArray().isEmpty();
            }, 20000);
            if (idle.isEmpty())
                return recorded;
            const auto quiet = [&] {
                const std::vector<float> monitorSoFar = monitor.recordedSoFar();
                const std::vector<float> liveSoFar = live.recordedSoFar();
                monitorQuietFrom = monitorSoFar.size();
                liveQuietFrom = liveSoFar.size();
                return endsQuiet(monitorSoFar) && endsQuiet(liveSoFar);
            };
            if (!ControlTestClient::spinUntil(quiet, 20000))
                return recorded;
            const auto lastLoud = [](const std::vector<float> &samples, std::size_t before) {
                std::size_t at = std::min(before, samples.size());
                while (at > 0 && std::fabs(samples[at - 1]) <= kQuietLevel)
                    --at;
                return double(at / 2) / kRate;
            };
            const std::vector<float> monitorHead = monitor.recordedSoFar();
            const std::vector<float> liveHead = live.recordedSoFar();
            qInfo() << "sinks quiet after" << double(monitorQuietFrom / 2) / kRate << "s of recording; sound until"
                    << lastLoud(monitorHead, monitorQuietFrom) << "s on the monitor," << lastLoud(liveHead, liveQuietFrom)
                    << "s on the live sink";
        }
        QTest::qWait(100);
        const QJsonObject stateBefore = m_client->newestState();
        QElapsedTimer clock;
        clock.start();
        during();
        // What came before the quiet is an earlier play's, and no onset of this one.
        const auto fromQuiet = [](std::vector<float> samples, std::size_t quietFrom) {
            std::fill_n(samples.begin(), std::min(quietFrom, samples.size()), 0.0f);
            return samples;
        };
        while (clock.elapsed() < kLimitMs && !m_client->hasEnded()
               && !done(fromQuiet(monitor.recordedSoFar(), monitorQuietFrom), fromQuiet(live.recordedSoFar(), liveQuietFrom)))
            m_client->readMessage(100);
        recorded.monitor = monitor.stop();
        recorded.live = live.stop();
        const QJsonObject stateAfter = m_client->newestState();
        recorded.audioBefore = stateBefore.value(QStringLiteral("audioIo")).toObject();
        recorded.audioAfter = stateAfter.value(QStringLiteral("audioIo")).toObject();
        recorded.monitorStalls = stallsBetween(stateBefore, stateAfter, "monitor");
        recorded.liveStalls = stallsBetween(stateBefore, stateAfter, "live");
        recorded.monitorSkips = laneSkipsBetween(stateBefore, stateAfter, "monitor");
        recorded.liveSkips = laneSkipsBetween(stateBefore, stateAfter, "live");
        recorded.monitorDroppedFrames = countedBetween(stateBefore, stateAfter, "monitor",
                                                       {"settleSkippedFrames", "primeSkippedFrames", "backlogDroppedFrames"});
        std::fill_n(recorded.monitor.begin(), std::min(monitorQuietFrom, recorded.monitor.size()), 0.0f);
        std::fill_n(recorded.live.begin(), std::min(liveQuietFrom, recorded.live.size()), 0.0f);
        return recorded;
    }

    // Records until the monitor, and the live sink when liveThreshold is above 0, holds heardSeconds
    // from its first sample above the threshold on, and as much longer as the server played silence
    // for a late stream before the sound, soundSeconds long, was over: it plays on after such a gap,
    // as late. (A gap the recording still ends in counts as far as it has come, a second at most:
    // the silence after the sound's end does not count, and a gap whose frames the server dropped
    // leaves the sound's end where it was, so that what follows the end may look like such a gap.)
    SinkRecordings recordUntilHeard(double heardSeconds, double soundSeconds, float monitorThreshold, float liveThreshold,
                                    const std::function<void()> &during)
    {
        const auto heard = [heardSeconds, soundSeconds](const std::vector<float> &samples, float threshold) {
            const std::int64_t onset = onsetFrame(samples, threshold);
            if (onset < 0)
                return false;
            const auto frames = std::int64_t(samples.size() / 2);
            std::int64_t due = onset + std::int64_t(heardSeconds * kRate);
            // The onset is found a few frames into the sound: a run that begins within 20 ms of the
            // sound's end is taken for that end.
            std::int64_t soundEnd = onset + std::int64_t(soundSeconds * kRate) - kRate / 50;
            for (const auto &[first, length] : digitalSilenceRuns(samples, onset)) {
                if (first >= soundEnd)
                    break;
                const bool endsTheRecording = first + length >= frames;
                const std::int64_t counted = endsTheRecording ? std::min<std::int64_t>(length, kRate) : length;
                due += counted;
                soundEnd += counted;
            }
            return frames >= due;
        };
        const SinkRecordings recorded = record(during, [&](const std::vector<float> &monitor, const std::vector<float> &live) {
            return heard(monitor, monitorThreshold) && (liveThreshold <= 0.0f || heard(live, liveThreshold));
        }, true);
        qInfo() << "monitor onset at" << double(onsetFrame(recorded.monitor, monitorThreshold)) / kRate << "s of"
                << double(recorded.monitor.size() / 2) / kRate << "s recorded";
        return recorded;
    }

    // Records for `seconds` of sound on the monitor.
    SinkRecordings recordFor(double seconds, const std::function<void()> &during)
    {
        return record(during, [seconds](const std::vector<float> &monitor, const std::vector<float> &) {
            return double(monitor.size() / 2) >= seconds * kRate;
        });
    }

    // What each of the engine's playback streams holds on the server (its queue and its sink's
    // latency, in milliseconds), by sink.
    QString streamQueues()
    {
        QString sinks;
        QString listing;
        if (!m_world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks)
            || !m_world.server().pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &listing))
            return QStringLiteral("no listing");
        QString queues;
        for (const QString &entry : listing.split(QStringLiteral("Sink Input #"))) {
            const QRegularExpressionMatch sink = QRegularExpression(QStringLiteral("Sink: (\\d+)")).match(entry);
            const QRegularExpressionMatch name =
                QRegularExpression(QStringLiteral("^%1\\s+(\\S+)").arg(sink.captured(1)), QRegularExpression::MultilineOption).match(sinks);
            if (sink.hasMatch())
                queues += QStringLiteral(" %1: %2 + %3")
                              .arg(name.hasMatch() ? name.captured(1) : sink.captured(1))
                              .arg(zolv::testing::microsecondsAfter(entry, QStringLiteral("Buffer Latency:")) / 1000.0)
                              .arg(zolv::testing::microsecondsAfter(entry, QStringLiteral("Sink Latency:")) / 1000.0);
        }
        return queues;
    }

    // The largest latency the server reports for the engine's playback streams, in milliseconds.
    double playbackLatencyMs()
    {
        QString listing;
        if (!m_world.server().pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &listing))
            return 1000.0;
        double largest = 0.0;
        for (const QString &entry : listing.split(QStringLiteral("Sink Input #"))) {
            const double buffer = zolv::testing::microsecondsAfter(entry, QStringLiteral("Buffer Latency:"));
            const double sink = zolv::testing::microsecondsAfter(entry, QStringLiteral("Sink Latency:"));
            largest = std::max(largest, (std::max(buffer, 0.0) + std::max(sink, 0.0)) / 1000.0);
        }
        return largest;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString reason;
        if (!m_world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        m_engine.extraEnvironment.insert(QStringLiteral("TMPDIR"), m_temporary.path());
        m_engine.rootPath = m_temporary.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(m_engine.rootPath));
        QVERIFY2(m_engine.start(m_world.server().address(), reason), qPrintable(reason));
        m_client = m_engine.connect();
        QVERIFY(m_client);
        const QJsonObject started = m_engine.startAudio(*m_client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        // The engine takes no command until the audio start has settled.
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return request("effectsStop").value("code") != QJsonValue("lifecycle_busy"); }, 20000));
        // The levels the expectations name: the default document, the monitor at full volume.
        const QJsonObject committed = request(
            "sessionCommit", {{"schemaVersion", 5}, {"document", zolv::session::defaultSessionDocument()}});
        QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));
        const QJsonObject unity = request("previewGain", {{"gainDb", 0}});
        QVERIFY2(unity.value("ok").toBool(), qPrintable(text(unity)));

        QVERIFY(zolv::testing::writeFloatWav(clip("tones.wav"), 2 * kRate, zolv::testing::toneMix));
        QVERIFY(zolv::testing::writeFloatWav(clip("long.wav"), 25 * kRate, zolv::testing::toneMix));
        QVERIFY(zolv::testing::writeFloatWav(clip("sine.wav"), kRate, sine440));
        QVERIFY(zolv::testing::writeFileBytes(
            clip("cover.png"), QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                                   "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")));
        using zolv::testing::runTool;
        QVERIFY(runTool("sox", {clip("tones.wav"), "-b", "16", clip("pcm16.wav")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-b", "24", clip("lossless24.flac")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-r", "44100", clip("vorbis.ogg")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-r", "44100", "-b", "16", clip("mp3-source.wav")}));
        QVERIFY(runTool("lame", {"--quiet", "-b", "256", "--ti", clip("cover.png"), clip("mp3-source.wav"), clip("covered.mp3")}));
        QVERIFY(runTool("sox", {clip("long.wav"), "-b", "24", clip("long.flac")}));
    }

    void cleanupTestCase()
    {
        if (m_client) {
            request("shutdown");
            m_engine.process.waitForFinished(20000);
        }
    }

    void formalPlayReachesBothSinks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("lossless");
        QTest::newRow("WAV 16-bit 48 kHz") << "pcm16.wav" << true;
        QTest::newRow("FLAC 24-bit 48 kHz") << "lossless24.flac" << true;
        QTest::newRow("OGG 44.1 kHz") << "vorbis.ogg" << false;
        QTest::newRow("MP3 44.1 kHz with a cover") << "covered.mp3" << false;
        QTest::newRow("FLAC 25 s streamed from the spool") << "long.flac" << true;
    }

    // Monitor: clip x gain x monitor x send x mix; live: clip x gain x live x send x mix.
    void formalPlayReachesBothSinks()
    {
        QFETCH(QString, file);
        QFETCH(bool, lossless);
        const int cue = prepare(clip(file));
        QVERIFY(cue >= 0);
        // sox here reads no MP3: lame's own decode of it is what sox then reads.
        QString reference = clip(file);
        if (file.endsWith(QLatin1String(".mp3"))) {
            reference = clip(file + QStringLiteral(".wav"));
            QVERIFY(zolv::testing::runTool("lame", {"--quiet", "--decode", clip(file), reference}));
        }
        const std::vector<float> model = zolv::testing::soxDecode(reference);
        QVERIFY(!model.empty());
        const bool streamed = model.size() > 2097152;
        const std::int64_t heardFrames = streamed ? 2 * kRate : std::int64_t(model.size() / 2);

        const double monitorGain = 0.8 * 0.8 * kEffectsSend * kMixLevel;
        const double liveGain = 0.8 * 0.5 * kEffectsSend * kMixLevel;
        QJsonObject reply;
        const SinkRecordings recorded
            = recordUntilHeard(double(heardFrames) / kRate + 0.2, double(heardFrames) / kRate, float(0.02 * monitorGain), float(0.02 * liveGain), [&] {
                  reply = request("effect", {{"path", clip(file)}, {"id", cue}, {"gain", 0.8}, {"monitor", 0.8}, {"live", 0.5}});
              });
        QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
        if (streamed)
            QVERIFY(request("effectStop", {{"id", cue}, {"preview", false}}).value("ok").toBool());

        // Lossless clips match sample for sample; the lossy ones as two decoders of one file do.
        const double bar = lossless ? 0.999 : 0.99;
        const Match monitor = compare(recorded.monitor, model, monitorGain, heardFrames, bar);
        const Match live = compare(recorded.live, model, liveGain, heardFrames, bar);
        qInfo().noquote() << "monitor:" << monitor.describe() << "| live:" << live.describe();
        QVERIFY2(monitor.windows >= 10 && live.windows >= 10, qPrintable(monitor.describe() + " / " + live.describe()));
        QVERIFY2(std::fabs(monitor.levelDb) < 0.2, qPrintable(monitor.describe()));
        QVERIFY2(std::fabs(live.levelDb) < 0.2, qPrintable(live.describe()));
        const bool monitorHeard = share(monitor, live, recorded.monitorStalls > 0, recorded.monitorSkips.total()) >= 0.9;
        const bool liveHeard = share(live, monitor, recorded.liveStalls > 0, recorded.liveSkips.total()) >= 0.9;
        const QString skipped = QStringLiteral("; the monitor: %1; live: %2").arg(recorded.monitorSkips.describe(), recorded.liveSkips.describe());
        const QString both = monitor.describe() + " / " + live.describe();
        QVERIFY2(monitorHeard && liveHeard,
                 qPrintable(monitorHeard && liveHeard ? both : both + skipped + u' ' + keep(recorded, both + skipped)));
        // Every frame of the clip in its order from its start: none played ahead of its time, but
        // for what the engine skipped after a stall.
        qInfo().noquote() << "skips heard:" << monitor.skips << "/" << live.skips << skipped.mid(2);
        const bool inOrder = monitor.skips <= recorded.monitorSkips.total() && live.skips <= recorded.liveSkips.total();
        QVERIFY2(inOrder, qPrintable(inOrder ? both : both + skipped + u' ' + keep(recorded, both + skipped)));
        QVERIFY2(!monitor.startsAhead || !live.startsAhead, qPrintable(monitor.describe() + " / " + live.describe()));
        // What is left of a lossless clip once the clock following's changing fractional delay
        // is fitted.
        if (lossless) {
            QVERIFY2(monitor.residualDb < -50.0, qPrintable(monitor.describe()));
            QVERIFY2(live.residualDb < -50.0, qPrintable(live.describe()));
        }
    }
    // A preview reaches the monitor alone, at the clip's own level whatever the item's sends say.
    void previewIsHeardOnTheMonitorOnly()
    {
        const int cue = prepare(clip("pcm16.wav"));
        QVERIFY(cue >= 0);
        const std::vector<float> model = zolv::testing::soxDecode(clip("pcm16.wav"));
        for (const auto &[monitorSend, liveSend] : {std::pair{0.3, 0.9}, std::pair{1.0, 0.0}}) {
            QJsonObject reply;
            QJsonObject playing;
            const SinkRecordings recorded = recordUntilHeard(double(model.size() / 2) / kRate + 0.2, double(model.size() / 2) / kRate, 0.02f, 0.0f, [&] {
                reply = request("effect", {{"path", clip("pcm16.wav")}, {"id", cue}, {"preview", true},
                                           {"monitor", monitorSend}, {"live", liveSend}});
                playing = ServerEngine::awaitState(*m_client, [cue](const QJsonObject &state) {
                    return listsSlot(state, "activeEffects", [cue](const QJsonObject &entry) {
                        return entry.value("id").toInt() == cue && entry.value("preview").toBool()
                               && entry.value("slot").toInt() >= 1 && entry.value("slot").toInt() <= 7;
                    });
                }, 1000);
            });
            QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
            QVERIFY(!playing.isEmpty());
            // A preview has no chain of its own.
            QVERIFY(!listsSlot(playing, "effectSlots", [](const QJsonObject &slot) { return slot.value("slot").toInt() != 0; }));
            const Match monitor = compare(recorded.monitor, model, 1.0, std::int64_t(model.size() / 2), 0.999);
            qInfo().noquote() << "preview monitor:" << monitor.describe() << "live peak" << peakDbfs(recorded.live) << "stalls"
                              << recorded.monitorStalls;
            // No second sink hears a preview: a few windows the server filled with exact zeros for the
            // late stream count (frames the engine silenced come out of its output path as near zeros,
            // not exact ones); any number of them once the engine counted a stall on the monitor's
            // output, whose silence the server played.
            const auto silent = std::count(monitor.silentWindows.begin(), monitor.silentWindows.end(), true);
            const double heard = monitor.correlated + double(silent) / std::max(monitor.windows, 1);
            const bool matches = std::fabs(monitor.levelDb) < 0.2 && heard >= 0.9
                                 && (4 * silent <= monitor.windows || recorded.monitorStalls > 0)
                                 && monitor.skips <= recorded.monitorSkips.total();
            // The description is made whether the check holds or not: the recordings are kept only when not.
            QVERIFY2(matches, qPrintable(matches ? QString() : monitor.describe() + u' ' + keep(recorded, monitor.describe())));
            const double livePeak = peakDbfs(recorded.live);
            QVERIFY2(livePeak < -90.0,
                     qPrintable(livePeak < -90.0 ? QString() : QString::number(livePeak) + u' ' + keep(recorded, QStringLiteral("live peak"))));
        }
    }

    // A loop of whole cycles plays on without a seam; a fade-in rises anew on every pass; the
    // trimmed range is what plays.
    void loopsFadesAndTrims()
    {
        const int cue = prepare(clip("sine.wav"));
        QVERIFY(cue >= 0);
        const double level = 0.25 * kEffectsSend * kMixLevel;
        SinkRecordings recorded = recordUntilHeard(2.7, 2.7, float(0.1 * level), 0.0f, [&] {
            QVERIFY(request("effect", {{"path", clip("sine.wav")}, {"id", cue}, {"start", 0.25}, {"end", 0.75}, {"loop", true}})
                        .value("ok").toBool());
        });
        QVERIFY(request("effectStop", {{"id", cue}, {"preview", false}}).value("ok").toBool());
        const zolv::testing::SineCheck seamless = zolv::testing::checkSine(recorded.monitor, 440.0, float(level));
        qInfo() << "loop: blocks" << seamless.blocks << "good" << seamless.goodBlocks << "jumps" << seamless.phaseJumps
                << "stalls" << recorded.monitorStalls;
        QVERIFY(seamless.blocks >= 250);
        // A seam shifts the phase on every pass; a stream the loaded machine ran late for a moment
        // may shift it once, where the server's silence stands, and where the engine skipped what
        // the stall left in its lane: a skip's 5 ms crossfade blends the two phases within at most
        // two 10 ms blocks, so the phase may move between three pairs of blocks at full level.
        const auto silences = digitalSilenceRuns(recorded.monitor, seamless.start);
        QVERIFY2(seamless.phaseJumps <= int(silences.size()) + 3 * recorded.monitorSkips.total(),
                 qPrintable(QStringLiteral("%1 jumps, %2 silences, %3")
                                .arg(seamless.phaseJumps).arg(silences.size()).arg(recorded.monitorSkips.describe())));
        // Once the engine counted a stall, the blocks in the server's silence are the machine's,
        // however long it was late.
        const int excused = recorded.monitorStalls > 0 ? blocksInSilence(silences, seamless.start, seamless.blocks) : 0;
        QVERIFY2(seamless.goodBlocks >= (seamless.blocks - excused) * 9 / 10,
                 qPrintable(QStringLiteral("%1 good of %2 blocks, %3 of them in %4 silences for %5 stalls")
                                .arg(seamless.goodBlocks).arg(seamless.blocks).arg(excused).arg(silences.size())
                                .arg(recorded.monitorStalls)));

        // fadeInMs 200 over each 500 ms pass: the level against the model ramp, block by block.
        recorded = recordUntilHeard(2.1, 2.1, float(0.002 * level), 0.0f, [&] {
            QVERIFY(request("effect", {{"path", clip("sine.wav")}, {"id", cue}, {"start", 0.25}, {"end", 0.75}, {"loop", true},
                                       {"fadeInMs", 200}})
                        .value("ok").toBool());
        });
        QVERIFY(request("effectStop", {{"id", cue}, {"preview", false}}).value("ok").toBool());
        const std::int64_t onset = onsetFrame(recorded.monitor, float(0.002 * level));
        QVERIFY(onset >= 0);
        const std::vector<double> levels = blockLevels(recorded.monitor, onset);
        // The model ramp for block b, its pass laid `shift` frames later than one timeline from the onset.
        const auto rampAt = [](std::size_t b, double shift) {
            const double t = (double(b) + 0.5) * kRate / 100 - shift; // the middle of block b
            const double inPass = std::fmod(t + kRate / 2.0, kRate / 2.0);
            return std::min(1.0, inPass / (0.2 * kRate));
        };
        const auto onRamp = [&](std::size_t b, double shift) { return std::fabs(levels[b] - level * rampAt(b, shift)) < 0.06 * level; };
        // A skip or a cut of the monitor's lane plays every pass after it earlier than one timeline
        // from the onset by at most the frames it left out, and a gap the server filled after a stall
        // may play them later by at most its silence: each pass after the first (the onset is the
        // first's start) is then judged at the shift within those bounds that fits it best. Without
        // either, every pass keeps its place.
        constexpr std::size_t kPassBlocks = 50;
        const int blocks = int(std::min<std::size_t>(190, levels.empty() ? 0 : levels.size() - 1));
        const std::int64_t checkedEnd = onset + std::int64_t(blocks) * kRate / 100;
        std::int64_t silenceFrames = 0;
        for (const auto &[first, length] : digitalSilenceRuns(recorded.monitor, onset))
            silenceFrames += first < checkedEnd && recorded.monitorStalls > 0 ? length : 0;
        const std::int64_t slack = kRate / 500; // 2 ms
        const std::int64_t earliest = recorded.monitorDroppedFrames > 0 ? -(recorded.monitorDroppedFrames + slack) : 0;
        const std::int64_t latest = silenceFrames > 0 ? silenceFrames + slack : 0;
        int near = 0;
        QString shifts;
        std::vector<double> passShift;
        for (std::size_t first = 0; first < std::size_t(blocks); first += kPassBlocks) {
            const std::size_t end = std::min(std::size_t(blocks), first + kPassBlocks);
            int best = -1;
            double bestShift = 0.0;
            // 0, then each millisecond earlier and later in turn: a pass that fits where it should
            // keeps its place.
            const std::int64_t reach = first == 0 ? 0 : std::max(-earliest, latest) / (kRate / 1000);
            for (std::int64_t step = 0; step <= 2 * reach; ++step) {
                const std::int64_t shift = (step % 2 == 0 ? step / 2 : -(step + 1) / 2) * (kRate / 1000);
                if (shift < earliest || shift > latest)
                    continue;
                int fits = 0;
                for (std::size_t b = first; b < end; ++b)
                    fits += onRamp(b, shift) ? 1 : 0;
                if (fits > best) {
                    best = fits;
                    bestShift = double(shift);
                }
            }
            near += best;
            passShift.push_back(bestShift);
            if (bestShift != 0.0)
                shifts += QStringLiteral(" %1: %2 ms").arg(first / kPassBlocks).arg(bestShift * 1000.0 / kRate, 0, 'f', 0);
        }
        // The blocks off the ramp, as "block: level / ramp" against the loop's level, the first dozen.
        QString offRamp;
        int offRampNamed = 0;
        for (std::size_t b = 0; b < std::size_t(blocks); ++b) {
            const double shift = passShift[b / kPassBlocks];
            if (!onRamp(b, shift) && offRampNamed++ < 12)
                offRamp += QStringLiteral(" %1: %2 / %3").arg(b).arg(levels[b] / level, 0, 'f', 2).arg(rampAt(b, shift), 0, 'f', 2);
        }
        const int fadeExcused
            = recorded.monitorStalls > 0 ? blocksInSilence(digitalSilenceRuns(recorded.monitor, onset), onset, blocks) : 0;
        const QString fadeText = QStringLiteral("%1 of %2 blocks near the ramp, %3 in silence after %4 stalls, %5, "
                                                "%9 frames left out of the lane, the onset %6 s into the recording; passes "
                                                "moved:%7; off the ramp:%8")
                                     .arg(near)
                                     .arg(blocks)
                                     .arg(fadeExcused)
                                     .arg(recorded.monitorStalls)
                                     .arg(recorded.monitorSkips.describe())
                                     .arg(double(onset) / kRate, 0, 'f', 3)
                                     .arg(shifts.isEmpty() ? QStringLiteral(" none") : shifts)
                                     .arg(offRamp)
                                     .arg(recorded.monitorDroppedFrames);
        qInfo().noquote() << "fade:" << fadeText;
        QVERIFY2(near >= (blocks - fadeExcused) * 85 / 100, qPrintable(fadeText));

        // start and end: half a second from 0.5 s of the tones, nothing else.
        const int tones = prepare(clip("lossless24.flac"));
        const std::vector<float> whole = zolv::testing::soxDecode(clip("lossless24.flac"));
        const std::vector<float> range(whole.begin() + kRate, whole.begin() + 2 * kRate);
        recorded = recordUntilHeard(1.0, 0.5, 0.01f, 0.01f, [&] {
            QVERIFY(request("effect", {{"path", clip("lossless24.flac")}, {"id", tones}, {"start", 0.5}, {"end", 1.0}})
                        .value("ok").toBool());
        });
        const Match trimmed = compare(recorded.monitor, range, kEffectsSend * kMixLevel, kRate / 2, 0.999);
        const Match trimmedLive = compare(recorded.live, range, kEffectsSend * kMixLevel, kRate / 2, 0.999);
        const QString trimmedCounts = QStringLiteral("; the monitor: %1 stalls, %2; live: %3 stalls, %4")
                                          .arg(recorded.monitorStalls)
                                          .arg(recorded.monitorSkips.describe())
                                          .arg(recorded.liveStalls)
                                          .arg(recorded.liveSkips.describe());
        qInfo().noquote() << "trimmed:" << trimmed.describe() << "| live:" << trimmedLive.describe() << trimmedCounts;
        const bool trimmedHeard = trimmed.windows >= 3 && std::fabs(trimmed.levelDb) < 0.2
                                  && share(trimmed, trimmedLive, recorded.monitorStalls > 0, recorded.monitorSkips.total()) >= 0.9
                                  && trimmed.skips <= recorded.monitorSkips.total();
        const QString trimmedText = trimmed.describe() + " / " + trimmedLive.describe() + trimmedCounts;
        QVERIFY2(trimmedHeard, qPrintable(trimmedHeard ? trimmedText : trimmedText + u' ' + keep(recorded, trimmedText)));
        // From the start asked for. An engine that stalled plays on without what it had queued for
        // the sinks meanwhile (the clip's first frames, when the stall came before them): its own
        // count says so.
        const QString stalls = QStringLiteral("; %1 / %2 stalls").arg(recorded.monitorStalls).arg(recorded.liveStalls);
        QVERIFY2(!trimmed.startsAhead || !trimmedLive.startsAhead || (recorded.monitorStalls > 0 && recorded.liveStalls > 0),
                 qPrintable(trimmed.describe() + " / " + trimmedLive.describe() + stalls));
        // Onset to silence: half a second of sound, less what such a stall left out.
        const std::vector<double> heard = blockLevels(recorded.monitor, onsetFrame(recorded.monitor, 0.01f));
        const auto loud = std::count_if(heard.begin(), heard.end(), [](double v) { return v > 0.01; });
        QVERIFY2(loud <= 52 && (loud >= 48 || recorded.monitorStalls > 0), qPrintable(QString::number(loud) + stalls));
    }

    // The engine held up 40 ms (the whole process, as a loaded machine may) while a loop plays:
    // what piled up in the monitor's lane meanwhile goes at once, and the tone plays on at its
    // pitch. Worked off instead, it would play 2,000 ppm sharp for ten seconds and more.
    void aStalledEnginePlaysOnAtPitch()
    {
        const int cue = prepare(clip("sine.wav"));
        QVERIFY(cue >= 0);
        const double level = 0.25 * kEffectsSend * kMixLevel;
        const auto engine = pid_t(m_engine.process.processId());
        QVERIFY(engine > 0);
        const SinkRecordings recorded = recordUntilHeard(3.5, 3.5, float(0.1 * level), 0.0f, [&] {
            QVERIFY(request("effect", {{"path", clip("sine.wav")}, {"id", cue}, {"start", 0.25}, {"end", 0.75}, {"loop", true}})
                        .value("ok").toBool());
            QVERIFY(ControlTestClient::spinUntil([&] {
                const std::vector<float> heard = zolv::testing::SinkRecorder::recordedFrames(m_temporary.filePath("monitor.raw"));
                const std::int64_t onset = onsetFrame(heard, float(0.1 * level));
                return onset >= 0 && std::int64_t(heard.size() / 2) - onset >= kRate / 2;
            }, 20000));
            QCOMPARE(::kill(engine, SIGSTOP), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            QCOMPARE(::kill(engine, SIGCONT), 0);
        });
        QVERIFY(request("effectStop", {{"id", cue}, {"preview", false}}).value("ok").toBool());
        const std::int64_t onset = onsetFrame(recorded.monitor, float(0.1 * level));
        QVERIFY(onset >= 0);
        // The stall came about half a second in; its last second is two seconds after it.
        const double ppm = pitchOffsetPpm(recorded.monitor, 440.0, float(level), onset + 5 * kRate / 2, onset + 7 * kRate / 2);
        qInfo() << "pitch over the last second:" << ppm << "ppm;" << recorded.monitorStalls << "stalls,"
                << recorded.monitorSkips.describe();
        QVERIFY2(std::fabs(ppm) < 1000.0, qPrintable(QString::number(ppm) + " ppm " + keep(recorded, QStringLiteral("pitch"))));
    }

    // After a stop is acknowledged and what the server queued has played, both sinks are silent;
    // the formal slot keeps its chain until the watchdog finds its tail gone.
    void stopsSilenceTheSinks()
    {
        const int cue = prepare(clip("long.flac"));
        QVERIFY(cue >= 0);
        // Recorded through the stop: from the acknowledgement on, past what the server reports it
        // holds, nothing of the clip is left: in a recording, from that moment's time since its
        // recorder was started on.
        qint64 stoppedAtMs = 0;
        QJsonObject tail;
        double latency = 0.0;
        QString queues;
        const auto silentFrom = [&](qint64 recorderStartMs) {
            return std::int64_t(stoppedAtMs + qint64(latency) + 50 - recorderStartMs) * kRate / 1000;
        };
        const auto stopped = [&](const std::vector<float> &monitor, const std::vector<float> &) {
            return stoppedAtMs > 0
                && std::int64_t(monitor.size() / 2) >= silentFrom(m_monitorRecorderStartMs) + 600 * kRate / 1000;
        };
        const SinkRecordings recorded = record([&] {
            QVERIFY(request("effect", {{"path", clip("long.flac")}, {"id", cue}}).value("ok").toBool());
            // Stopped once the monitor has played half a second of it.
            QVERIFY(ControlTestClient::spinUntil([&] {
                const std::vector<float> heard = zolv::testing::SinkRecorder::recordedFrames(m_temporary.filePath("monitor.raw"));
                const std::int64_t onset = onsetFrame(heard, 0.01f);
                return onset >= 0 && std::int64_t(heard.size() / 2) - onset >= kRate / 2;
            }, 20000));
            latency = playbackLatencyMs();
            QCOMPARE(reply(request("effectStop", {{"id", cue}, {"preview", false}})), (QJsonObject{{"ok", true}, {"error", ""}}));
            stoppedAtMs = m_recordingClock.elapsed();
            queues = streamQueues();
            tail = ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                return listsSlot(state, "effectSlots", [](const QJsonObject &slot) {
                    return slot.value("slot").toInt() == 0 && slot.value("tailWaiting").toBool() && !slot.value("playing").toBool();
                });
            }, 2000);
        }, stopped);
        QVERIFY(!tail.isEmpty());
        QCOMPARE(tail.value("activeEffects").toArray(), QJsonArray());
        const QString timing = QStringLiteral("server latency %1 ms, stop acknowledged at %2 ms, the recorders started at %3 / %4 ms; "
                                              "the streams' queues after the stop (ms):%5")
                                   .arg(latency).arg(stoppedAtMs).arg(m_monitorRecorderStartMs).arg(m_liveRecorderStartMs).arg(queues);
        qInfo().noquote() << timing;
        QVERIFY(peakDbfs(recorded.monitor) > -40.0);
        const auto after = [&](const std::vector<float> &samples, qint64 recorderStartMs) {
            const auto from = std::size_t(2 * std::max<std::int64_t>(silentFrom(recorderStartMs), 0));
            return std::vector<float>(samples.begin() + std::ptrdiff_t(std::min(from, samples.size())), samples.end());
        };
        const std::vector<float> monitorAfter = after(recorded.monitor, m_monitorRecorderStartMs);
        const std::vector<float> liveAfter = after(recorded.live, m_liveRecorderStartMs);
        QVERIFY(monitorAfter.size() > std::size_t(kRate / 2));
        QVERIFY2(peakDbfs(monitorAfter) < -90.0 && peakDbfs(liveAfter) < -90.0,
                 qPrintable(QStringLiteral("%1 / %2; %3").arg(peakDbfs(monitorAfter)).arg(peakDbfs(liveAfter)).arg(timing)));
        QVERIFY(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return state.value("effectSlots").toArray().isEmpty();
                 }, 15000).isEmpty());

        // Stop everything: a formal play and a preview.
        QVERIFY(request("effect", {{"path", clip("long.flac")}, {"id", cue}}).value("ok").toBool());
        QVERIFY(request("effect", {{"path", clip("long.flac")}, {"id", cue}, {"preview", true}}).value("ok").toBool());
        QTest::qWait(700);
        QCOMPARE(reply(request("effectsStop")), (QJsonObject{{"ok", true}, {"error", ""}}));
        const QJsonObject idle = ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
            return state.value("activeEffects").toArray().isEmpty() && state.value("effectCount").toInt() == 0;
        }, 2000);
        QVERIFY(!idle.isEmpty());
        for (const QJsonValue &slot : idle.value("effectSlots").toArray())
            QVERIFY(!slot.toObject().value("playing").toBool());
        QTest::qWait(int(playbackLatencyMs()) + 50);
        const SinkRecordings silent = recordFor(0.6, [] {});
        QVERIFY2(peakDbfs(silent.monitor) < -90.0 && peakDbfs(silent.live) < -90.0,
                 qPrintable(QStringLiteral("%1 / %2").arg(peakDbfs(silent.monitor)).arg(peakDbfs(silent.live))));
    }
};

} // namespace test_sound_effect_play_on_server

QTEST_GUILESS_MAIN(test_sound_effect_play_on_server::TestSoundEffectPlayOnServer)
#include "test_sound_effect_play_on_server.moc"
