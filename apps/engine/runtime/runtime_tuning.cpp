#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/tuning/control/analysis_result.h"
#include "apps/engine/tuning/control/tuning_control.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/modules/module_descriptor_catalog.h"

#include <QDateTime>

namespace zolv::engine {

// The Runtime's own smart tuning, bound to its session, bindings, safety flags and audio engine.
std::unique_ptr<Tuning> Runtime::makeTuningControl()
{
    TuningHost host;
    host.sessionDocument = [this] { return m_routing.sessionDocument; };
    host.sessionRevision = [this] { return m_routing.sessionRevision; };
    host.inputBindings = [this] { return m_routing.savedInputBindings; };
    host.audioEpoch = [this] { return m_runningAudio.stopCount; };
    host.safetyMuted = [this] {
        return m_mixState.settings.micMuted || m_mixState.settings.emergency || m_audioState.userEmergency;
    };
    host.audioStarted = [this] {
        return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted
                                                    : m_audioState.running;
    };
    host.hasAudioEngine = [this] { return runningEngine() != nullptr; };
    host.audioEngineRunning = [this] {
        WasapiAudio *engine = runningEngine();
        return engine && engine->isRunning();
    };
    host.calibrationGeneration = [this]() -> quint64 {
        WasapiAudio *engine = runningEngine();
        return engine ? engine->calibrationGeneration() : 0;
    };
    host.discardCalibrationBlocks = [this](bool forgetSource) {
        if (WasapiAudio *engine = runningEngine())
            engine->discardCalibrationBlocks(forgetSource);
    };
    host.beginCalibrationCapture = [this](quint64 sourceKey, quint64 generation, QString &error) {
        WasapiAudio *engine = runningEngine();
        if (!engine) {
            error = QStringLiteral("音频引擎未运行");
            return false;
        }
        return engine->beginCalibrationCapture(sourceKey, generation, &error);
    };
    // One block buffer for the tuning's life, main thread only; cleared after use so that no voice
    // stays in it.
    auto block = std::make_shared<CalibrationBlock>();
    host.takeCalibrationBlocks = [this, block](const std::function<void(quint64, const float *, quint64)> &sink) {
        WasapiAudio *engine = runningEngine();
        if (!engine)
            return;
        while (engine->takeCalibrationBlock(*block))
            sink(block->sessionId, block->samples.data(), block->frames);
        *block = CalibrationBlock{};
    };
    host.audioEngaged = [this] { return m_seams.deviceWork->isAudioEngaged(); };
    host.referenceMatcherAvailable = [] {
        return session::cachedModuleDescriptorCatalog(QStringLiteral("oss.matcher"))
            .value(QStringLiteral("available"))
            .toBool();
    };
    host.applySessionDocument = [this](const QJsonObject &document, QString &error) {
        QJsonObject normalised;
        return session::normalizeSessionDocument(normalised, document, error) && applySessionGraph(normalised, error);
    };
    host.pushSessionUndo = [this](const QJsonObject &previous) {
        pushSessionUndo(previous);
        scheduleSceneSave();
    };
    host.applyPanelSettings = [this](QString &error) { return applyPanelSceneSettings(error); };
    host.panelSettingsOf = [this](const QJsonObject &document) {
        return session::panelSettingsFromDocument(document, panelSceneJson());
    };
    host.publishState = [this](bool force) { publishState(force); };
    host.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return std::make_unique<TuningControl>(std::move(host));
}

// The change goes on the undo history as soon as the new graph is in force, so that a failing panel
// step still leaves a change that can be undone; that failure is then the reply.
QJsonObject Runtime::effectProposalCommand(const QJsonObject &args)
{
    const QJsonObject before = m_routing.sessionDocument;
    QJsonObject working = before;
    QString error;
    if (!applyAnalysisResult(working, args, m_routing.sessionRevision, error))
        return makeResult(false, error);
    const bool inForce = applySessionGraph(working, error) && applyPanelSceneSettings(error);
    return sessionChangeReply(before, inForce, error);
}

} // namespace zolv::engine
