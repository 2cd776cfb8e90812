/*
 * Answers what the device side is doing now and closes a start once its session runs. Engagement
 * and work status are computed at each call from the outstanding start, the ownership word and the
 * device work. A finished preparation leaves through takePreparedStart, and adoptRunningSession
 * later swaps the start's state for the running lease. The device work may not exist yet, so each
 * use of m_work tests it first.
 */
#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "platform/host/timing/clock.h"

#include <QCborValue>

namespace zolv::engine {

AudioDeviceControl::AudioDeviceControl(Host host, std::shared_ptr<SessionPreparation> preparation)
    : m_host(host),
      m_preparation(std::move(preparation))
{
}

AudioDeviceControl::~AudioDeviceControl() = default;

// Signed, so that two readings can be subtracted and held against the 100 ns limits: a difference
// of 50000000 is 5 s.
qint64 AudioDeviceControl::currentInterruptTime() const
{
    return qint64(m_host.clock.interruptTime100ns());
}

// One sign is enough: each test covers a stage the others can miss, such as retirement still
// running after the start request is gone.
bool AudioDeviceControl::isAudioEngaged() const
{
    if (startRequestActive)
        return true;
    const AudioOwnershipClaim &claim = m_host.claim;
    if (claim.currentStamp().isHeld() || claim.isStopping())
        return true;
    // Sequence 0 stands for no outstanding ticket.
    if (safetyAck.sequence != 0)
        return true;
    return m_work && m_work->isRetiring();
}

QJsonObject AudioDeviceControl::audioDeviceWorkStatus(std::uint64_t ownerGeneration) const
{
    WorkStatusReadings readings;
    if (m_work)
        readings.work = m_work->status();
    // Read once, so that the token and the epoch compared below come from the same value of the
    // word.
    const std::uint64_t word = m_host.claim.wordValue();
    const AudioOwnershipStamp &stamp = startRequest.stamp;
    // An active request alone does not count as preparing: its stamp must still match the claim.
    // With a stamp of sequence 7 and a claim now at generation 8, the section says busy false
    // although startRequestActive is still true. A set cancel flag, or an adoption already
    // awaiting its acknowledgement, ends it too.
    if (startRequestActive && adoptAck.sequence == 0 && startCancelFlag && !startCancelFlag->load()
        && !ownership::isSaturated(word) && startRequest.ownerGeneration == ownerGeneration
        && stamp.sequence == m_host.claim.generation() && stamp.ownerToken == ownership::tokenOf(word)
        && stamp.epoch == ownership::epochOf(word)) {
        readings.preparing = true;
        readings.budgetMs = double(startRequest.budgetMs);
        // Any other kind of id stays null in the readings, and the section then has no
        // "requestId".
        if (startRequest.requestId.isDouble())
            readings.requestId = startRequest.requestId;
    }
    return m_workStatus.section(readings);
}

bool AudioDeviceControl::WorkStatusReadings::operator==(const WorkStatusReadings &other) const
{
    // As the document's writer tells numbers apart: QJsonValue's own comparison takes a large
    // integer and the nearest double for equal.
    return work == other.work && preparing == other.preparing && budgetMs == other.budgetMs
        && requestId.type() == other.requestId.type()
        && QCborValue::fromJsonValue(requestId) == QCborValue::fromJsonValue(other.requestId);
}

// Static, so it sees the readings only: a new member of the section needs its value in
// WorkStatusReadings and in that type's comparison.
QJsonObject AudioDeviceControl::workStatusSection(const WorkStatusReadings &readings)
{
    const AudioDeviceWork::Status &status = readings.work;
    QJsonObject preparation{{QStringLiteral("busy"), false}};
    if (readings.preparing) {
        preparation = QJsonObject{{QStringLiteral("busy"), true},
                                  {QStringLiteral("status"), QStringLiteral("preparing")},
                                  {QStringLiteral("budgetMs"), readings.budgetMs}};
        if (readings.requestId.isDouble())
            preparation.insert(QStringLiteral("requestId"), readings.requestId);
    }
    // The last three counters go out as text, which keeps every digit; a double would turn
    // 9007199254740993 into 9007199254740992.
    return QJsonObject{{QStringLiteral("preparation"), preparation},
                       {QStringLiteral("workers"), double(status.workers)},
                       {QStringLiteral("preparing"), double(status.preparing)},
                       {QStringLiteral("result"), double(status.result)},
                       {QStringLiteral("reserved"), double(status.reserved)},
                       {QStringLiteral("retiring"), double(status.retiring)},
                       {QStringLiteral("reservedInputs"), double(status.reservedInputs)},
                       {QStringLiteral("reservedOutputs"), double(status.reservedOutputs)},
                       {QStringLiteral("reservedEndpoints"), double(status.reservedEndpoints)},
                       {QStringLiteral("submitted"), QString::number(status.submitted)},
                       {QStringLiteral("completed"), QString::number(status.completed)},
                       {QStringLiteral("destroyed"), QString::number(status.destroyed)}};
}

std::unique_ptr<PreparationJob> AudioDeviceControl::takePreparedStart()
{
    return m_work ? m_work->takeCompleted() : nullptr;
}

void AudioDeviceControl::noteEngineReport(const WasapiAudio &engine)
{
    // View, text and input texts come from one report and are replaced together, so they describe
    // the same moment.
    WasapiAudio::StatusText report = engine.statusText();
    engineStatus = std::move(report.view);
    engineStatusText = std::move(report.text);
    engineInputTexts = std::move(report.inputTexts);
}

void AudioDeviceControl::adoptRunningSession(std::shared_ptr<AudioSessionLease> lease)
{
    runningLease = std::move(lease);
    // Borrowed from the lease: valid only while runningLease holds it, so the two change together.
    m_runningEngine = runningLease ? runningLease->engine.get() : nullptr;
    pendingLease.reset();
    // The stamp is released before the request is cleared, since the request holds the copy used
    // here.
    if (startRequestActive)
        m_host.claim.releaseStamp(startRequest.stamp);
    startRequest = AudioDeviceRequest();
    startRequestActive = false;
    // A null lease also closes the start, but leaves both flags false.
    audioRunning = runningLease != nullptr;
    audioStarted = audioRunning;
}

} // namespace zolv::engine
