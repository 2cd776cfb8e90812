/*
 * Lets a control thread post a command and poll for its result. Both submitters end in postDirect,
 * and directState admits one such command at a time: 0 is idle, 1 pending, 2 applied and 3 failed.
 * The engine thread moves 1 to 2 or 3 after applying the command, and confirmationFailureMessage
 * returns it to 0 once the output paths have caught up. Calibration uses a separate queue, armed
 * here and emptied one block at a time.
 */
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/bindings/preparation_record.h"

#include <cmath>
#include <limits>

// The engine operations that do not wait for the engine thread: the adoption of an audio start's
// resources and the audio safety command, both confirmed later by polling; the monitor volume; the
// calibration capture's control side. Control threads, one at a time.
namespace zolv::engine {

namespace {

using Data = WasapiAudio::Data;
using platform::host::HRESULT;

// Counters stop at this value because one more would wrap to 0, and sequence 0 marks an empty
// ticket.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

bool cancelled(const Data &data)
{
    return data.preparationCancel && data.preparationCancel->isSet();
}

// Posts a command of kind 18 or 19 without waiting: the ticket is stored and the direct state goes
// pending first, so that the engine thread finds them when it applies the command.
WasapiAudio::ConfirmationTicket postDirect(Data &data, ControlCommand &command, QString &error)
{
    // The engine drops a command whose sequence is not above the last applied one: after 41, a 42
    // runs and another 41 is skipped. The separate load and store rely on there being one control
    // thread at a time.
    command.sequence = data.commandSequence.load() + 1;
    data.commandSequence.store(command.sequence);
    command.epoch = data.appliedGeneration.load();
    // These ask the command's tail to bump the lane reset counters, whose new values the
    // confirmation later waits for.
    command.restartMonitorLanes = 1;
    command.restartOtherLanes = 1;
    data.directGeneration = command.epoch;
    data.directSequence = command.sequence;
    data.directState.store(1);
    // Written before the post, so the latch shows the emergency state without waiting for the
    // engine thread.
    if (data.safetyMuteLatch)
        std::atomic_ref<std::uint8_t>(*data.safetyMuteLatch).store(command.settings.emergency ? 1 : 0);
    if (!data.postCommand(command)) {
        // A full ring returns the state to idle, or later submissions would be refused. The number
        // stays used, which is harmless since sequences only have to grow.
        data.directState.exchange(0);
        error = QStringLiteral("音频命令队列已满，请等待当前操作完成后重试");
        return {};
    }
    return {command.epoch, command.sequence};
}
} // namespace

WasapiAudio::ConfirmationTicket WasapiAudio::adoptInitialResources(PreparationRecord &record,
                                                                  const session::MixSettings &settings, QString &error)
{
    Data &data = *m_data;
    // Adoption needs an engine that is running but holds no graph yet, and no other direct command
    // in progress.
    if (!data.running.load() || !record.graph || !record.inputPlan || !record.outputPlan || !data.graphs.empty()
        || data.directState.load() != 0 || cancelled(data) || data.commandSequence.load() == kExhausted
        || data.objectKeyCounter.load() == kExhausted) {
        error = QStringLiteral("当前无法接管初始音频资源，请检查音频状态");
        return {};
    }
    ControlCommand command;
    command.kind = CommandAdoptInitialResources;
    command.settings = settings;
    // One key names the graph, its monitor stage and both plans.
    const std::uint64_t key = data.objectKeyCounter.load() + 1;
    data.objectKeyCounter.store(key);
    command.targetKey = key;
    // The command carries raw pointers. The maps filled below hold the owning references, so they
    // must be filled before the command is posted.
    command.newGraph = record.graph.get();
    command.newMonitorStage = record.monitorStage.get();
    command.deviceRecord = record.deviceRecord;
    command.roleIds = record.roleIds;
    command.inputPlan = record.inputPlan.get();
    command.outputPlan = record.outputPlan.get();
    command.transport = record.transport;
    command.option = record.transport ? 1 : 0;
    command.transportSlots = record.slotMixKeys;
    data.graphs[key] = record.graph;
    data.graphStages[key] = record.monitorStage;
    data.inputPlans[key] = record.inputPlan;
    data.outputPlans[key] = record.outputPlan;
    data.postedOutputPlanKey = key;
    data.postedInputPlanKey = key;
    return postDirect(data, command, error);
}

WasapiAudio::ConfirmationTicket WasapiAudio::submitSafetyCommand(const session::MixSettings &settings, bool option,
                                                                QString &error)
{
    Data &data = *m_data;
    if (!data.running.load() || data.directState.load() != 0 || data.commandSequence.load() == kExhausted) {
        error = QStringLiteral("当前无法提交音频安全命令，输出保持静音");
        return {};
    }
    ControlCommand command;
    command.kind = CommandAudioSafety;
    command.settings = settings;
    command.option = option ? 1 : 0;
    return postDirect(data, command, error);
}

// Returns 0 to keep polling, 1 when confirmed, 2 for a published owner fault, 3 for one recorded
// before arming and 4 for other failures. Only 4 sets the error text.
std::uint32_t WasapiAudio::confirmationFailureMessage(const ConfirmationTicket &ticket, QString &error)
{
    Data &data = *m_data;
    // A publication in flight keeps the caller waiting; a published fault or one recorded before
    // arming is the caller's answer.
    const auto ownerAnswer = [this](std::uint32_t &answer) {
        switch (ownerConfirmationState()) {
        case OwnerPending:
            answer = 0;
            return true;
        case OwnerPublished:
            answer = 2;
            return true;
        case OwnerFaultBeforeArming:
            answer = 3;
            return true;
        default:
            return false;
        }
    };
    // Asks the owner again before reporting its own text, since the owner's state may have changed
    // after the first check and its answer takes precedence.
    const auto fail = [&](const QString &text) {
        std::uint32_t answer = 0;
        if (ownerAnswer(answer))
            return answer;
        error = text;
        return 4u;
    };
    std::uint32_t answer = 0;
    if (ownerAnswer(answer))
        return answer;
    const QString stale = QStringLiteral("音频设备确认已取消或失败，输出保持静音，请检查音频状态");
    // An empty ticket, or one from another generation or command, fails here instead of reading a
    // completion that is not its own.
    if (ticket.sequence == 0 || ticket.generation != data.directGeneration || ticket.sequence != data.directSequence
        || !data.running.load() || platform::host::failed(data.hresult.load()) || cancelled(data))
        return fail(stale);
    const std::int32_t state = data.directState.load();
    if (state == 1)
        return 0;
    if (state != 2)
        return fail(QStringLiteral("音频设备未能应用命令，输出保持静音，请检查当前故障提示"));
    // Read only after state 2 is seen, because the engine fills this record before it stores that
    // state.
    const DirectCompletion &completion = data.directCompletion;
    for (std::uint32_t i = 0; i < completion.pathCount; ++i) {
        const OutputPath *path = completion.paths[i].path;
        if (platform::host::failed(path->lastResult.load()))
            return fail(QStringLiteral("音频输出缓冲区刷新失败，输出保持静音，请检查设备连接"));
        // The recorded value was taken after the bump. If it is 8, the path must have seen at
        // least 8; a later restart that brings it to 9 also satisfies the wait.
        if (path->seenCounter.load() < completion.paths[i].laneResetCounter)
            return 0;
    }
    // An endpoint transport issues no marker tickets yet, so there is no transport reset to wait for.
    data.directState.store(0);
    // The state is idle again, so polling the same ticket once more would report a failure; the
    // caller must stop at 1.
    return 1;
}

bool WasapiAudio::setMonitorVolume(float volume, QString *error)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(volume >= 0.0f && volume <= 1.0f)) {
        if (error)
            *error = QStringLiteral("监听音量必须是 0 到 1 的有限值");
        return false;
    }
    m_data->previewGain.store(volume);
    if (error)
        error->clear();
    return true;
}

bool WasapiAudio::beginCalibrationCapture(std::uint64_t sourceKey, std::uint64_t sessionId, QString *error)
{
    Data &data = *m_data;
    if (sourceKey == 0 || sessionId == 0 || !data.running.load()) {
        if (error)
            *error = QStringLiteral("请先启动并绑定当前麦克风");
        return false;
    }
    // Blocks queued for an earlier capture are dropped before the new keys are stored, so they
    // cannot be taken as part of this session.
    data.discardCalibrationBlocks(true);
    // The source last: the engine thread queues only once it sees the source.
    data.calibrationArmedKey.store(sourceKey);
    data.calibrationSessionId.store(sessionId);
    data.calibrationSourceKey.store(sourceKey);
    if (error)
        error->clear();
    return true;
}

void WasapiAudio::discardCalibrationBlocks(bool forgetSource)
{
    m_data->discardCalibrationBlocks(forgetSource);
}

bool WasapiAudio::takeCalibrationBlock(CalibrationBlock &destination)
{
    CalibrationBlock *slot = m_data->calibrationQueue.consumerSlot();
    // With nothing queued, the destination is left unchanged.
    if (!slot)
        return false;
    // Copy and clear come before release, because the producer may reuse the slot as soon as it is
    // released.
    destination = *slot;
    *slot = CalibrationBlock{};
    m_data->calibrationQueue.release();
    return true;
}

std::uint64_t WasapiAudio::calibrationGeneration() const
{
    return m_data->calibrationGeneration.load();
}

std::unique_ptr<private_audio::MonitorStage> makeComparisonMonitorStage()
{
    return std::make_unique<private_audio::MonitorStage>(kMainMonitorDelayFrames);
}

} // namespace zolv::engine
