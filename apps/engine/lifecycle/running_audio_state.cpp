/*
 * Each function resets one part of the running-audio record and calls nothing else in the class,
 * so the full stop decides the order.
 */
#include "apps/engine/lifecycle/running_audio_state.h"

namespace zolv::engine {

void RunningAudioState::countStop()
{
    ++stopCount;
    if (!auditionEffectId.isNull())
        auditionEffectId = QString();
    auditionMode = 0;
}

void RunningAudioState::clearMeters()
{
    metersStatus = QJsonObject();
    effectTelemetry = QJsonObject();
}

void RunningAudioState::unloadQueuedCues()
{
    for (QJsonObject &cue : cues)
        if (cue.value(QLatin1StringView("status")) == QJsonValue(QStringLiteral("queued")))
            cue.insert(QStringLiteral("status"), QStringLiteral("unloaded"));
    ++soundEffectGeneration;
}

void RunningAudioState::runPendingLifecycleStep() const
{
    if (pendingLifecycleStep) {
        // The step may replace or clear the stored function while it runs; calling a copy keeps
        // the running callable alive.
        const std::function<void()> step = pendingLifecycleStep;
        step();
    }
}

} // namespace zolv::engine
