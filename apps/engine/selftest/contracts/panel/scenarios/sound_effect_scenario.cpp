#include "apps/engine/selftest/contracts/panel/scenarios/sound_socket_scenarios.h"

#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/sound_effects/float_wav.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <cmath>
#include <vector>

namespace zolv::engine::contracts {

namespace {

// 1024 stereo frames of 0.125 at 48000 Hz: 44 + 8192 bytes, 0.021333... s, 20 log10 0.125 dBFS.
constexpr std::int64_t kWaveFrames = 1024;
constexpr float kWaveSample = 0.125f;
constexpr qint64 kWaveFileBytes = 8236;
constexpr double kWaveSeconds = 0.021333333333333333;
constexpr double kWavePeakDbFS = -18.06179973983887;
constexpr std::int64_t kWaveMixFrames = 512;
constexpr int kWavePrepareLimitMs = 10000;
constexpr std::int64_t kWaveReservedBytes = 8388608;

// The last float of each of the three feeds after one mix of kWaveMixFrames frames.
struct WaveFeedEnds {
    float monitor = -1.0f;
    float live = -1.0f;
    float meter = -1.0f;
};

WaveFeedEnds mixWaveFeeds(const SoundEffectScenarioCalls &calls, Runtime &runtime)
{
    std::vector<float> monitor(std::size_t(kWaveMixFrames * 2), 0.0f);
    std::vector<float> live(monitor.size(), 0.0f);
    std::vector<float> meter(monitor.size(), 0.0f);
    calls.mixSoundEffects(runtime, monitor.data(), live.data(), meter.data(), kWaveMixFrames);
    return {monitor.back(), live.back(), meter.back()};
}

bool wavePreparing(Runtime &runtime)
{
    return ContractAccess::soundEffects(runtime).isEffectLoading();
}

// The preparation ends: events dispatched until no preparation is pending, at most 10000 ms.
bool wavePreparationEnds(Runtime &runtime)
{
    return dispatchUntil([&runtime] { return !wavePreparing(runtime); }, kWavePrepareLimitMs);
}

QJsonObject waveCueRecord(Runtime &runtime, int cue)
{
    return ContractAccess::soundEffects(runtime).preparedEffectStatusSlots().at(std::size_t(cue));
}

int wavePlayingCount(PanelRun &run)
{
    return run.stateSnapshot(run.current()).value(QStringLiteral("effectCount")).toInt(-1);
}

QJsonObject withKey(QJsonObject object, const char *key, const QJsonValue &value)
{
    object.insert(QLatin1String(key), value);
    return object;
}

} // namespace

SoundEffectScenarioCalls SoundEffectScenarioCalls::engineOwn()
{
    SoundEffectScenarioCalls calls;
    calls.mixSoundEffects = [](Runtime &runtime, float *monitor, float *live, float *meter, std::int64_t frames) {
        runtime.checkSoundEffectSupply(monitor, live, meter, frames);
    };
    calls.reserveSoundEffectMemory = [](Runtime &runtime, std::int64_t bytes) {
        return ContractAccess::reserveSoundEffectMemory(runtime, bytes);
    };
    return calls;
}

bool soundEffectScenario(PanelRun &run, const SoundEffectScenarioCalls &calls)
{
    ContractCheck &check = run.check;
    Runtime &runtime = run.current();
    bool &running = ContractAccess::audioRunning(runtime);

    run.waveDirectory = makeContractTempDir(QStringLiteral("engine-wave"));
    const QString wavePath = run.waveDirectory ? run.waveDirectory->filePath(QStringLiteral("effect.wav")) : QString();
    if (!check(run.waveDirectory && writeFloatWav(wavePath, kWaveFrames, [](std::int64_t) { return kWaveSample; })
               && QFileInfo(wavePath).size() == kWaveFileBytes))
        return false;
    const QJsonObject play{{QStringLiteral("id"), 0}, {QStringLiteral("path"), wavePath}, {QStringLiteral("loop"), true}};

    // Under the emergency latch a play is refused and starts no loading of its clip, not even a
    // queued one: its cue's record stays as it was.
    running = true;
    const QJsonObject cueBefore = waveCueRecord(runtime, 0);
    if (!check(!run.accepted(QStringLiteral("effect"), play) && !wavePreparing(runtime) && waveCueRecord(runtime, 0) == cueBefore))
        return false;
    // Preparing needs no running audio.
    running = false;
    if (!check(run.accepted(QStringLiteral("effectPrepare"), play) && wavePreparationEnds(runtime)))
        return false;
    // ... and opens no audio device.
    if (!check(waveCueRecord(runtime, 0).value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ready"))
               && wavePlayingCount(run) == 0 && !ContractAccess::holdsAudioEngine(runtime) && !running))
        return false;
    const QJsonObject analysis = waveCueRecord(runtime, 0).value(QStringLiteral("analysis")).toObject();
    if (!check(std::abs(analysis.value(QStringLiteral("duration")).toDouble(-1.0) - kWaveSeconds) <= 1e-9
               && std::abs(analysis.value(QStringLiteral("peakDbFS")).toDouble(0.0) - kWavePeakDbFS) <= 1e-5))
        return false;

    running = true;
    if (!check(!run.accepted(QStringLiteral("effect"), play) && wavePlayingCount(run) == 0
               && run.accepted(QStringLiteral("resume")) && run.accepted(QStringLiteral("effect"), play)))
        return false;
    // A play reaches all three feeds with the clip's own samples.
    const WaveFeedEnds played = mixWaveFeeds(calls, runtime);
    if (!check(played.monitor == kWaveSample && played.live == kWaveSample && played.meter == kWaveSample))
        return false;
    // The same play again restarts the clip in its slot.
    if (!check(run.accepted(QStringLiteral("effect"), play) && wavePlayingCount(run) == 1))
        return false;
    if (!check(!run.accepted(QStringLiteral("effect"), withKey(play, "return", 0.5)) && wavePlayingCount(run) == 1))
        return false;
    // A preview reaches the monitor and the meter, never the live feed.
    if (!check(run.accepted(QStringLiteral("effectsStop")) && wavePlayingCount(run) == 0
               && run.accepted(QStringLiteral("effect"), withKey(play, "preview", true))))
        return false;
    const WaveFeedEnds previewed = mixWaveFeeds(calls, runtime);
    if (!check(previewed.monitor == kWaveSample && previewed.live == 0.0f && previewed.meter == kWaveSample))
        return false;
    run.accepted(QStringLiteral("effectsStop"));
    if (!check(calls.reserveSoundEffectMemory(runtime, kWaveReservedBytes) && run.accepted(QStringLiteral("effect"), play)
               && run.accepted(QStringLiteral("effectsStop"))))
        return false;

    // A file named as a clip that is not audio is taken for preparation, then fails.
    running = false;
    const QString malformedPath = run.waveDirectory->filePath(QStringLiteral("malformed.wav"));
    QFile malformed(malformedPath);
    const bool written = malformed.open(QIODevice::WriteOnly) && malformed.write("not audio") == 9;
    malformed.close();
    if (!check(written))
        return false;
    return check(run.accepted(QStringLiteral("effectPrepare"), {{QStringLiteral("id"), 1}, {QStringLiteral("path"), malformedPath}})
                 && wavePreparationEnds(runtime)
                 && waveCueRecord(runtime, 1).value(QStringLiteral("status")) == QJsonValue(QStringLiteral("failed"))
                 && wavePlayingCount(run) == 0);
}

} // namespace zolv::engine::contracts
