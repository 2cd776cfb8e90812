/*
 * Keeps the automatic system source on the right playback device and the system default playback
 * on the monitor output. A pass of update() takes a snapshot from the host, goes through the gates
 * and the change key, lets the default follow the monitor, then chooses a device and keeps, delays
 * or restarts the capture. An unchanged key ends the pass, so steps that need another try clear
 * m_selectionKey and set m_retryAtMs together. While the takeover guards a muted spare output,
 * that output replaces the chosen device. m_routeDescriptor records the device the current capture
 * was started for or has since adopted.
 */
#include "apps/engine/external_sources/system_source_device.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "platform/host/system_wording.h"

#include <QtGlobal>

#include <algorithm>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

const QString kAutomaticSystemSourceId = QStringLiteral("source-system");
const QString kRouteOff = QStringLiteral("off");

// The first record marked as default wins. Without one the id is empty, which still makes a valid
// key.
QString defaultOutputIdOf(const QJsonArray &outputs)
{
    for (const QJsonValue &entry : outputs) {
        const QJsonObject record = entry.toObject();
        if (record.value(QStringLiteral("isDefault")).toBool())
            return record.value(QStringLiteral("id")).toString();
    }
    return {};
}

// These are the same fields systemSourceCandidate tests an output with, so an inventory choice
// starts in the form that was checked. The muted spare uses this form without having passed that
// test.
QJsonObject automaticDescriptor(const QString &deviceId)
{
    return {{QStringLiteral("mode"), QStringLiteral("system")},
            {QStringLiteral("deviceId"), deviceId},
            {QStringLiteral("riskAccepted"), true}};
}

// A physical output the system default may be moved to.
bool isUsablePhysicalOutput(const QJsonObject &record)
{
    // This differs from the capture candidate test: software-enumerated outputs are refused, while
    // mono outputs are allowed. An unknown jack state counts as connected.
    return !record.value(QStringLiteral("virtual")).toBool() && !record.value(QStringLiteral("softwareEnumerated")).toBool()
        && record.value(QStringLiteral("recordingEndpointNativeId")).toString().isEmpty()
        && !record.value(QStringLiteral("routingBlocked")).toBool()
        && record.value(QStringLiteral("supportsEngineFormat")).toBool()
        && (!record.value(QStringLiteral("jackKnown")).toBool() || record.value(QStringLiteral("jackConnected")).toBool());
}

bool refuseMonitor(QString &error, const QString &text)
{
    error = text;
    return false;
}

} // namespace

// The three objects are held by reference and must outlive this one.
SystemSourceDevice::SystemSourceDevice(SystemSourceDeviceHost &host, SystemRouteTakeover &takeover,
                                       ExternalMusic &systemSource)
    : m_host(host)
    , m_takeover(takeover)
    , m_systemSource(systemSource)
{
}

bool SystemSourceDevice::gatesHold(const SystemSourceSituation &situation) const
{
    // A retry time of 0 means no wait. The bound is inclusive: a retry set for 5000 passes at
    // 5000. While the takeover holds the route for this stop generation, the device choice stays
    // out of its way.
    return situation.audioReady && situation.clientConnected && situation.inventoryReady
        && !m_takeover.holdsSystemRoute(situation.audioStopGeneration)
        && (m_retryAtMs == 0 || m_retryAtMs <= m_host.nowMs());
}

void SystemSourceDevice::update()
{
    if (m_host.regressionFixtureInstalled())
        return;
    const SystemSourceSituation situation = m_host.systemSourceSituation();
    if (!gatesHold(situation))
        return;
    // The wait is over. Later steps that set a new one also clear the key, otherwise the pass
    // after the wait would stop at the unchanged key.
    m_retryAtMs = 0;

    const QString defaultOutputId = defaultOutputIdOf(situation.outputs);
    // Comparing the arrays saves hashing them on every poll. The empty test covers the first pass,
    // where an inventory without outputs would equal the initial empty array and leave the digest
    // unmade.
    if (m_outputsDigest.isEmpty() || situation.outputs != m_digestedOutputs) {
        m_outputsDigest = outputsDigest(situation.outputs);
        m_digestedOutputs = situation.outputs;
    }
    // What the inputs record takes outputs out of the choice: a change of it chooses afresh.
    const QString recorded = situation.recordedOutputs.isEmpty()
        ? QString()
        : QLatin1Char('|') + situation.recordedOutputs.join(QLatin1Char(','));
    const QString key = systemSourceSelectionKey(situation.audioStopGeneration, situation.bindingRevision,
                                                 defaultOutputId, m_outputsDigest)
        + recorded;
    if (key == m_selectionKey)
        return;
    // Stored before the work is done, so a kept or successfully started capture is left alone
    // until an input of the choice changes.
    m_selectionKey = key;
    // The choice below goes on with the snapshot taken above. A default moved here is seen only by
    // a later pass, once the outputs report it.
    followMonitorDefault(situation, defaultOutputId);

    const std::int64_t now = m_host.nowMs();
    // The key contains nothing of the session document, so it need not change when the source is
    // put back. releaseMissingSource therefore clears it, and the document is looked at again
    // after 2000 ms.
    if (findJsonObjectById(m_host.sessionDocument().value(QStringLiteral("sources")).toArray(), kAutomaticSystemSourceId)
            .isEmpty()) {
        if (m_systemSource.selected()) {
            QString ignored;
            m_host.setSystemSlot(nullptr, ignored);
            m_systemSource.reset();
        }
        releaseMissingSource(now);
        return;
    }

    QString candidate = chooseCandidate(situation);
    // The spare replaces the candidate even when no inventory output passed. Two forms of its id
    // are in play: guardedOutputId() gives the decoded native id, while the candidate needs the
    // encoded one used in the inventory.
    if (!guardedOutputId().isEmpty()) {
        const QString spare = m_takeover.mutedSpareOutputId();
        // The muted spare is one of the engine's own outputs: capturing it would take the mix itself.
        if (situation.ownEndpoints.contains(spare, Qt::CaseSensitive))
            return;
        candidate = spare;
    }
    // Read afresh before every start, because start() skips the session check and repair in
    // applications mode.
    m_applicationsMode = m_host.externalCapturesInUse();
    if (candidate.isEmpty()) {
        // A running system source is kept as it is; the next pass looks again.
        m_routeState = kRouteOff;
        clearRouteTexts();
        m_selectionKey.clear();
        m_retryAtMs = now + kNoCandidateRetryMs;
        return;
    }

    if (m_systemSource.selected()) {
        // Keep and Wait both end the pass; for Wait, decideRunning has already cleared the key and
        // set the retry time. Restart leaves the switch and goes on to start() with the same
        // candidate.
        switch (decideRunning(candidate, situation.monitorId, now)) {
        case RunningDecision::Keep:
        case RunningDecision::Wait:
            return;
        case RunningDecision::Restart:
            stopRunning(situation.engineExists);
            break;
        }
    }
    start(candidate, situation.monitorId, situation.engineExists, now);
}

void SystemSourceDevice::followMonitorDefault(const SystemSourceSituation &situation, const QString &defaultOutputId)
{
    // The monitor's endpoint stands here in place of the binding revision, so a revision that
    // leaves the monitor where it was does not touch the default again.
    const QString key = QString::number(situation.audioStopGeneration) + QLatin1Char('|') + defaultOutputId
        + QLatin1Char('|') + situation.monitorBindingEndpoint + QLatin1Char('|') + outputsDigest(situation.outputs);
    if (key == m_monitorKey)
        return;
    // Stored before the attempt, so a refused switch is not repeated on each pass but only after
    // one of these inputs changes or forgetMonitorChoice() is called.
    m_monitorKey = key;
    QString error;
    // When the default cannot be put on the monitor, the device choice goes on with the current one.
    if (!selectMonitorOutput(error))
        qWarning().noquote() << "Live playback default conflict:" << error;
}

void SystemSourceDevice::releaseMissingSource(std::int64_t now)
{
    m_routeState = kRouteOff;
    clearRouteTexts();
    m_routeDescriptor = QJsonObject();
    m_selectionKey.clear();
    m_retryAtMs = now + kNoCandidateRetryMs;
}

QString SystemSourceDevice::chooseCandidate(const SystemSourceSituation &situation) const
{
    return chooseSystemSourceCandidates(situation.outputs, situation.ownEndpoints, situation.recordedOutputs).chosen();
}

SystemSourceDevice::RunningDecision SystemSourceDevice::decideRunning(const QString &candidate,
                                                                      const QString &monitorId, std::int64_t now)
{
    const QJsonObject status = m_systemSource.status();
    const bool broken = status.value(QStringLiteral("captureNeedsRestart")).toBool()
        || status.value(QStringLiteral("captureState")).toString() == QLatin1String("error");
    const QString guarded = guardedOutputId();
    const platform::LoopbackCapture::Target &target = m_systemSource.target();
    // Without a guarded spare the capture must not hold a route; with one it must hold exactly
    // that endpoint. A mismatch restarts at once, ahead of the settle time and even when the
    // capture is healthy.
    const bool consistent = guarded.isEmpty()
        ? !target.routeHeld
        : target.routeHeld && target.endpointId == guarded.toStdU16String();
    if (!consistent)
        return RunningDecision::Restart;
    const QString runningDevice = m_routeDescriptor.value(QStringLiteral("deviceId")).toString();
    if (!broken) {
        // Capturing the system's processes by selection does not depend on the default device.
        if (guarded.isEmpty() && target.processCapture && target.excludeProcessTree && target.endpointId.empty()) {
            // The capture runs on, and only the records move to the new device. Without this the
            // next comparison would still see the old device as the running one.
            m_routeDescriptor.insert(QStringLiteral("deviceId"), candidate);
            m_deviceId = candidate;
            m_monitorId = monitorId;
            return RunningDecision::Keep;
        }
        if (runningDevice == candidate)
            return RunningDecision::Keep;
    }
    // Limits restarts while the default device is changing. A capture started at 10000 that sees
    // another candidate at 10600 waits until 11500. A changed monitor skips the wait, and so does
    // a broken capture whose device is still the candidate.
    if (runningDevice != candidate && m_monitorId == monitorId && now < m_routeStartedAtMs + kDeviceChangeSettleMs) {
        m_selectionKey.clear();
        m_retryAtMs = m_routeStartedAtMs + kDeviceChangeSettleMs;
        return RunningDecision::Wait;
    }
    return RunningDecision::Restart;
}

void SystemSourceDevice::stopRunning(bool engineExists)
{
    if (engineExists) {
        QString ignored;
        m_host.setSystemSlot(nullptr, ignored);
    }
    m_systemSource.reset();
    // With the descriptor empty, no later candidate can be mistaken for the device already
    // running.
    m_routeDescriptor = QJsonObject();
    m_routeState = kRouteOff;
    clearRouteTexts();
}

bool SystemSourceDevice::start(const QString &candidate, const QString &monitorId, bool engineExists,
                               std::int64_t now)
{
    const QJsonObject &session = m_host.sessionDocument();
    QJsonObject patched = session;
    QString error;
    // In applications mode the check is skipped and `patched` stays equal to `session`, so the
    // graph is not applied below either. Otherwise it is applied only when the check repaired
    // something.
    if (!m_applicationsMode && !patchSystemSourceSession(session, patched, error)) {
        noteStartFailure(now, false);
        return false;
    }
    if (patched != session && !m_host.applySessionGraph(patched, error)) {
        noteStartFailure(now, false);
        return false;
    }
    const QJsonObject descriptor = automaticDescriptor(candidate);
    // The same source object is started again below, so the engine must let go of it first. If the
    // detach fails, the slot may still hold the source, and the failure is noted without resetting
    // it.
    if (engineExists && !m_host.setSystemSlot(nullptr, error)) {
        noteStartFailure(now, false);
        return false;
    }
    // The new capture starts with the current exclusion list.
    m_host.migrateSelectedApplicationRender();
    const QString guarded = guardedOutputId();
    // The source is attached only after its start succeeded. If either step fails it is not in the
    // slot, so this failure may reset it.
    if (!m_systemSource.start(descriptor, m_host.mixOutputEndpointIds(), error, false, guarded.toStdU16String(),
                              !guarded.isEmpty())
        || !m_host.setSystemSlot(&m_systemSource, error)) {
        noteStartFailure(now, true);
        return false;
    }
    m_routeDescriptor = descriptor;
    m_deviceId = candidate;
    m_monitorId = monitorId;
    m_captureStartPending = false;
    clearRouteTexts();
    // Opens the settle time used by decideRunning. The failure count is left as it is: only
    // noteSignal() sets it to 0, so a capture that starts but stays silent keeps its longer
    // back-off.
    m_routeStartedAtMs = now;
    m_routeState = kRouteOff;
    m_host.publishState(true);
    return true;
}

void SystemSourceDevice::noteStartFailure(std::int64_t now, bool resetSource)
{
    if (resetSource) {
        // Not attached: the slot refused it or it never started, so the engine does not read it.
        m_systemSource.reset();
    }
    ++m_failureCount;
    clearRouteTexts();
    m_routeState = kRouteOff;
    m_selectionKey.clear();
    // The count is raised before the shift, so the first failure waits 2400 ms, the second 4800
    // ms, and the third and later ones 9600 ms.
    m_retryAtMs = now + (kFirstFailureRetryMs << std::min(m_failureCount, kLargestBackOffShift));
}

void SystemSourceDevice::noteCaptureFailure(std::int64_t retryAtMs, bool counted)
{
    // An uncounted failure leaves the back-off step of the next failed start unchanged. The
    // waiting time here comes from the caller, not from the count.
    if (counted)
        ++m_failureCount;
    clearRouteTexts();
    m_routeState = kRouteOff;
    m_routeDescriptor = QJsonObject();
    m_selectionKey.clear();
    m_retryAtMs = retryAtMs;
}

void SystemSourceDevice::clearRouteTexts()
{
    m_routeError.clear();
    m_routeHint.clear();
}

bool SystemSourceDevice::selectMonitorOutput(QString &error)
{
    error.clear();
    // Returns true without moving anything, so success does not prove that the monitor is the
    // default.
    if (m_host.regressionFixtureInstalled() || m_takeover.ownsDefaultPlayback())
        return true;
    const MonitorOutputSituation situation = m_host.monitorOutputSituation();
    QString monitor = situation.sessionMonitorId;
    // While audio runs, the binding in force takes precedence over the session's monitor id. If no
    // binding matches, the session's id stays.
    if (situation.audioStarted) {
        for (const QJsonValue &entry : situation.runningOutputBindings) {
            const QJsonObject binding = entry.toObject();
            if (binding.value(QStringLiteral("id")).toString() == kMonitorBindingId
                && binding.value(QStringLiteral("mixId")).toString() == kMonitorMixId) {
                monitor = binding.value(QStringLiteral("endpointId")).toString();
                break;
            }
        }
    }
    QJsonObject record;
    int matches = 0;
    // Matches are counted instead of stopping at the first, because an id listed twice does not
    // identify one device and is refused below.
    for (const QJsonValue &entry : situation.outputs) {
        if (entry.toObject().value(QStringLiteral("id")).toString() == monitor) {
            record = entry.toObject();
            ++matches;
        }
    }
    if (monitor.isEmpty() || matches != 1 || !isUsablePhysicalOutput(record))
        return refuseMonitor(error, systemWording(QStringLiteral("主监听当前没有唯一可用的物理输出，保留 Windows 播放设置"),
                                                    QStringLiteral("主监听当前没有唯一可用的物理输出，保留系统播放设置")));
    const QString nativeId = record.value(QStringLiteral("nativeId")).toString();
    // The output was found by "id", but the switch uses "nativeId". If the two disagreed, another
    // device could become the default.
    if (nativeId.isEmpty() || !hasConsistentEndpointId(record))
        return refuseMonitor(error, systemWording(QStringLiteral("主监听输出标识不完整，未更改 Windows 播放输出"),
                                                    QStringLiteral("主监听输出标识不完整，未更改系统播放输出")));
    // An unmuted monitor must not become the default while the user keeps the outputs muted.
    if ((situation.outputMuted || situation.previewMuted) && !m_takeover.monitorMuteHeld(nativeId)) {
        m_takeover.setMonitorSelectionPending(true);
        return refuseMonitor(error, QString::fromUtf8(kMonitorMuteSyncing));
    }
    // Reached when no mute is wanted or the mute is already held on this device, so a selection
    // left pending by an earlier refusal ends here.
    m_takeover.setMonitorSelectionPending(false);
    // The user's default already is the monitor: nothing is moved, so nothing is to be given back.
    if (record.value(QStringLiteral("isDefault")).toBool() && !m_host.movedDefaultPlaybackTo(nativeId))
        return true;
    // Also reached when the output is listed as default because the engine moved it there; the
    // early return above covers only a default the engine did not set.
    return m_host.switchDefaultPlayback(nativeId, error);
}

QString SystemSourceDevice::guardedOutputId() const
{
    if (!m_takeover.spareGuarded())
        return {};
    // Decoded so that decideRunning can compare it with the endpoint id of the running capture,
    // which is in native form.
    return QString::fromStdU16String(decodeDeviceIdLenient(m_takeover.mutedSpareOutputId()));
}

bool SystemSourceDevice::releaseSystemSource(QString &error)
{
    error.clear();
    if (m_host.regressionFixtureInstalled())
        return true;
    if (!m_takeover.releaseTakeoverSource(error))
        return false;
    // The pass below sets this again from the host if it gets as far as the device choice. It may
    // also end at the gates or at an unchanged key, so a true result says that the takeover's
    // source was released, not that a capture runs.
    m_applicationsMode = true;
    m_captureStartPending = false;
    update();
    return true;
}

void SystemSourceDevice::forgetAfterCapturesDetached(bool sourceActive)
{
    m_selectionKey.clear();
    m_retryAtMs = 0;
    // A source that is still active keeps its descriptor, because decideRunning compares its
    // device with the next candidate.
    if (!sourceActive)
        m_routeDescriptor = QJsonObject();
}

} // namespace zolv::engine
