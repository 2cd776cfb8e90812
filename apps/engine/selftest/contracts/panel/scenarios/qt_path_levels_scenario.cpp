// Qt audio path levels and external source guards on R, both safety latches set: a capture and a
// monitor output on its Qt path, the inline application and system sources fed directly and a
// looping clip; one pass meters each source at its peak while the latched outputs stay silent. Then
// "panic" stops the sources and the clip, start requests are refused without activating a source,
// "resume" restarts nothing, "sceneReset" keeps the latches and a probe of a missing input opens
// nothing.

#include "apps/engine/selftest/contracts/panel/scenarios/qt_path_scenarios.h"

#include "apps/engine/devices/probe/input_probe.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/sound_effects/loaded_effect.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/rings/ring_buffer_stereo.h"

#include <QJsonArray>
#include <QUuid>

#include <memory>
#include <vector>

namespace zolv::engine::contracts {

namespace {

constexpr std::uint64_t kLevelsSourceFrames = 2048;
constexpr std::uint64_t kLevelsCaptureFrames = 1024;

// The inline source of `slot` selected with a fresh ring and resampler, then 2048 frames of
// (left, right) written into its ring.
bool feedInlineSource(Runtime &runtime, int slot, float left, float right)
{
    ExternalMusic *source = ContractAccess::inlineSource(runtime, slot);
    if (!source)
        return false;
    platform::LoopbackCapture::Target target;
    target.processCapture = true;
    target.processId = 100 + std::uint32_t(slot);
    source->prepareDelivery(target, QJsonObject{{QStringLiteral("mode"), QStringLiteral("process")}}, false);
    std::vector<float> frames(2 * kLevelsSourceFrames);
    for (std::uint64_t i = 0; i < kLevelsSourceFrames; ++i) {
        frames[2 * i] = left;
        frames[2 * i + 1] = right;
    }
    return source->active() && source->ring()->write(frames.data(), kLevelsSourceFrames) == kLevelsSourceFrames;
}

bool inlineSourceActive(Runtime &runtime, int slot)
{
    const ExternalMusic *source = ContractAccess::inlineSource(runtime, slot);
    return source && source->active();
}

bool levelsAre(const QJsonObject &levels, double mic, double music, double system, double effects)
{
    return levels.value(QStringLiteral("mic")) == QJsonValue(mic) && levels.value(QStringLiteral("music")) == QJsonValue(music)
        && levels.value(QStringLiteral("system")) == QJsonValue(system)
        && levels.value(QStringLiteral("effects")) == QJsonValue(effects)
        && levels.value(QStringLiteral("monitor")) == QJsonValue(0.0) && levels.value(QStringLiteral("live")) == QJsonValue(0.0);
}

const QJsonObject kInvalidSystemStart{{QStringLiteral("mode"), QStringLiteral("system")},
                                      {QStringLiteral("deviceId"), QStringLiteral("invalid")},
                                      {QStringLiteral("riskAccepted"), true}};

} // namespace

bool qtPathLevelsScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    if (!run.runtime) {
        // Without the commits' runtime the contract latches a fresh one as R would be.
        run.fresh();
        if (!check(run.accepted(QStringLiteral("panic"))
                   && run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                           {QStringLiteral("value"), true}})))
            return false;
    }
    Runtime &runtime = run.current();
    QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
    path.format = QtAudioPath::standardFormat();
    path.moveCapture(std::make_unique<Capture>(path.format));
    path.moveMonitorOutput(std::make_unique<Output>(path.format, &path.outputStop));
    ContractAccess::audioRunning(runtime) = true;
    if (!check(feedInlineSource(runtime, 0, 0.25f, 0.25f) && feedInlineSource(runtime, 1, 0.375f, 0.1875f)))
        return false;

    LoadedEffect clip;
    clip.samples = std::make_shared<EffectSamples>(4096, 0.0625f);
    QString error;
    if (!check(ContractAccess::playSoundEffect(runtime, clip, QJsonObject{{QStringLiteral("loop"), true}}, error)))
        return false;
    const std::vector<float> microphone(2 * kLevelsCaptureFrames, 0.125f);
    path.capture()->write(reinterpret_cast<const char *>(microphone.data()), qint64(microphone.size() * sizeof(float)));
    runtime.processQtAudioPath();
    const QJsonObject state = run.stateSnapshot(runtime);
    if (!check(levelsAre(state.value(QStringLiteral("levels")).toObject(), 0.125, 0.25, 0.375, 0.0625)))
        return false;
    const QJsonValue systemPeak =
        state.value(QStringLiteral("sourceMeters")).toObject().value(QStringLiteral("system")).toObject().value(QStringLiteral("peak"));
    if (!check(systemPeak == QJsonValue(QJsonArray{0.375, 0.1875})))
        return false;

    if (!check(!run.accepted(QStringLiteral("systemStart"), kInvalidSystemStart)))
        return false;
    if (!check(run.accepted(QStringLiteral("panic")) && !inlineSourceActive(runtime, 0) && !inlineSourceActive(runtime, 1)
               && run.stateSnapshot(runtime).value(QStringLiteral("effectCount")) == QJsonValue(0)))
        return false;
    if (!check(!run.accepted(QStringLiteral("externalStart"),
                             {{QStringLiteral("mode"), QStringLiteral("process")}, {QStringLiteral("pid"), 4}})
               && !inlineSourceActive(runtime, 0)))
        return false;
    if (!check(!run.accepted(QStringLiteral("systemStart"), kInvalidSystemStart) && !inlineSourceActive(runtime, 1)))
        return false;
    if (!check(run.accepted(QStringLiteral("resume")) && run.micMuted() && !inlineSourceActive(runtime, 0)
               && !inlineSourceActive(runtime, 1)))
        return false;

    ContractAccess::stopAudio(runtime);
    run.reply(QStringLiteral("panic"));
    if (!check(run.accepted(QStringLiteral("sceneReset")) && run.micMuted() && run.emergency()))
        return false;
    const QJsonObject probe =
        probeInput(QStringLiteral("Zolv.nonexistent.") + QUuid::createUuid().toString(QUuid::WithBraces));
    return check(probe.value(QStringLiteral("ok")) == QJsonValue(false)
                 && probe.value(QStringLiteral("outputOpened")) == QJsonValue(false) && !probe.contains(QStringLiteral("frames")));
}

} // namespace zolv::engine::contracts
