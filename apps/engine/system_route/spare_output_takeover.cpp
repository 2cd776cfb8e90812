/*
 * Leases a spare output through the route guardian as the system's default playback and gives it
 * back, advancing a little on each step. A step first finishes a pending release and any owed
 * return to the monitor, then refreshes the candidates, and then either looks after the leased
 * spare or tries another one. m_mutedSpareOutputId names the spare from the accepted acquire until
 * completeRelease succeeds, while the shared held flag is set only once the lease is active and
 * healthy. When audio stops, releaseAfterStop does the release in one blocking call and resets the
 * search.
 */
#include "apps/engine/system_route/spare_output_takeover.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/system_route/output_candidates.h"
#include "core/audio/engine/external/source_descriptor.h"

#include <QDebug>

#include <utility>

namespace zolv::engine {

namespace {

const QString kSeparator = QStringLiteral("|");

// A missing key and a value that is not text both read as an empty string, so callers test for
// empty.
QString takeoverText(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// The guardian works with native ids, while the candidates, the queue and the remembered endpoints
// use output ids. Ids are converted here on their way to the guardian.
QString nativeIdOf(const QString &outputId)
{
    return QString::fromStdU16String(decodeDeviceIdLenient(outputId));
}

// Returns an empty object when no binding carries the monitor's id, which monitorEndpointOf takes
// as the sign to fall back.
QJsonObject monitorBinding(const QJsonArray &bindings)
{
    for (const QJsonValue &value : bindings)
        if (takeoverText(value.toObject(), "id") == kMonitorBindingId)
            return value.toObject();
    return {};
}

// What the live mix records: the recording side of every virtual output a live binding plays on.
QStringList liveRecordingIds(const QJsonArray &bindings, const QJsonArray &outputs)
{
    QStringList ids;
    for (const QJsonValue &value : bindings) {
        const QJsonObject binding = value.toObject();
        if (takeoverText(binding, "mixId") != kLiveMixId)
            continue;
        const QJsonObject output = findJsonObjectById(outputs, takeoverText(binding, "endpointId"));
        const QString recording = takeoverText(output, "recordingEndpointNativeId");
        // A live binding on a physical output, or on a virtual one without a known recording side,
        // adds nothing.
        if (output.value(QStringLiteral("virtual")).toBool() && !recording.isEmpty())
            ids.append(recording);
    }
    return ids;
}

// The endpoints the engine itself plays on, except the monitor's own: a spare must be none of them.
QStringList excludedOutputIds(const SpareOutputInputs &inputs)
{
    QStringList excluded = inputs.mixOutputEndpointIds;
    for (const QJsonValue &value : inputs.appliedOutputBindings)
        excluded.append(takeoverText(value.toObject(), "endpointId"));
    // Removes the monitor wherever it came from, the mix outputs included. With mix outputs A and
    // M, and bindings on M (the monitor) and B, the list A, M, M, B becomes A, B.
    excluded.removeAll(takeoverText(monitorBinding(inputs.appliedOutputBindings), "endpointId"));
    excluded.removeAll(QString());
    return excluded;
}

// The preview mute counts here, although the check in step before trying a candidate looks only at
// the emergency and output mutes.
bool userMuted(const SpareOutputInputs &inputs)
{
    return inputs.emergencyMuted || inputs.outputMuted || inputs.previewMuted;
}

} // namespace

// Members are initialised in the order of their declaration, so m_host must be declared before
// m_localTakeoverError, which takes its first value from the host just moved in.
SpareOutputTakeover::SpareOutputTakeover(Host host)
    : m_host(std::move(host))
    , m_localTakeoverError(m_host.recoveryError)
{
}

// Turns false as soon as a release starts, even though the guardian may still be working on it,
// and also when the guardian is not healthy.
bool SpareOutputTakeover::spareGuarded() const
{
    return m_host.flags && m_host.flags->held && !m_releasing && m_host.guardian && m_host.guardian->isHealthy();
}

// A deadline of 0 means that none is running. Calling this again while one runs does not extend
// it.
void SpareOutputTakeover::armCaptureDeadline()
{
    if (m_host.flags->held && m_deadlineMs == 0)
        m_deadlineMs = m_host.nowMs() + kCaptureDeadlineMs;
}

// The applied monitor binding is trusted for the endpoint only if it plays the monitor mix.
// Otherwise the monitor output given in the inputs is used.
QString SpareOutputTakeover::monitorEndpointOf(const SpareOutputInputs &inputs) const
{
    const QJsonObject binding = monitorBinding(inputs.appliedOutputBindings);
    if (!binding.isEmpty() && takeoverText(binding, "mixId") == kMonitorMixId)
        return takeoverText(binding, "endpointId");
    return inputs.monitorOutputId;
}

// Returns false while something is unfinished, such as an acquisition, a release or a wait for the
// user to unmute, or after a failure on the way. It returns true when a spare is held in good
// order or when there is nothing more to do now.
bool SpareOutputTakeover::step(const SpareOutputInputs &inputs)
{
    if (!m_host.guardian || inputs.fixtureInstalled || !inputs.audioReady || !inputs.clientConnected
        || !inputs.inventoryReady)
        return true;
    if (inputs.systemRouteBusy)
        return giveWayToSystemRoute(inputs);
    // Remembers that a step got this far in the current audio run, so that releaseAfterStop
    // restores the monitor default even if no spare was ever leased.
    m_engaged = true;
    const QString monitor = monitorEndpointOf(inputs);
    const QJsonArray outputs = inputs.inventory.value(QStringLiteral("outputs")).toArray();
    // Read before completeRelease clears the flag. It forces a rebuild of the candidates, which
    // were last computed with the released spare as an input.
    const bool justReleased = m_releasing;
    if (m_releasing && !completeRelease(monitor, outputs))
        return false;
    // The flag is taken only when no spare is leased, and it is cleared before the attempt. The
    // monitor is therefore selected once, and a failure is logged without another try from here.
    if (m_mutedSpareOutputId.isEmpty() && std::exchange(m_monitorDefaultGivenUp, false)) {
        QString error;
        if (!m_host.selectMonitorOutput(error))
            qInfo().noquote() << "Monitor default after the spare:" << error;
    }
    const Reselection reselection = reselectMonitor(inputs, monitor);
    if (reselection == Reselection::Waiting)
        return false;
    updateCandidates(inputs, monitor, justReleased);
    if (!m_mutedSpareOutputId.isEmpty())
        return stepHeldSpare(inputs, monitor);
    // After a successful reselection the step ends here, so a new spare is tried on a later step
    // at the earliest.
    if (reselection == Reselection::Done || inputs.emergencyMuted || inputs.outputMuted || inputs.ownershipBusy
        || inputs.suppressed)
        return true;
    return tryCandidates(monitor);
}

// The virtual-cable takeover excludes this one. A spare lease it finds, acquiring or held, is given
// up (until then the spare would stay out of the monitor mute), and no other spare is tried.
bool SpareOutputTakeover::giveWayToSystemRoute(const SpareOutputInputs &inputs)
{
    if (m_releasing)
        return completeRelease(monitorEndpointOf(inputs), inputs.inventory.value(QStringLiteral("outputs")).toArray());
    // Nothing is leased and nothing is being released, so the other takeover has a free way.
    // Otherwise the result stays false until the release has finished.
    if (m_mutedSpareOutputId.isEmpty())
        return true;
    return release(false, inputs);
}

// False while the guardian is still putting things back, or when it could not.
bool SpareOutputTakeover::completeRelease(const QString &monitor, const QJsonArray &outputs)
{
    // Must run before the two ids are cleared below. If the spare or its monitor has vanished from
    // the outputs, the current monitor is marked as pending, and reselectMonitor then makes it the
    // default.
    if (m_pendingMonitorEndpointId.isEmpty() && eitherOutputGone(outputs, m_mutedSpareOutputId, m_spareMonitorEndpointId))
        m_pendingMonitorEndpointId = monitor;
    if (!m_host.guardian->completeRelease())
        return false;
    m_releasing = false;
    m_host.flags->releasedForRouteChange = false;
    m_mutedSpareOutputId.clear();
    m_spareMonitorEndpointId.clear();
    m_localTakeoverError = m_host.guardian->status().value(QStringLiteral("error")).toString();
    // The lease is already marked as over at this point, so a restore error is reported once as an
    // audio fault and not asked for again on the next step. The system source choice is forgotten
    // only after a release without error.
    if (!m_localTakeoverError.isEmpty()) {
        if (m_host.rollbackRequired)
            m_host.rollbackRequired(m_localTakeoverError);
        m_host.latchAudioFault(m_localTakeoverError);
        return false;
    }
    if (m_host.forgetSystemSourceChoice)
        m_host.forgetSystemSourceChoice();
    return true;
}

// Acts only when no spare is leased and a monitor endpoint is pending. Done ends the current step,
// Waiting keeps the pending endpoint for later, and None lets the step go on to the candidates,
// also after a failed selection.
SpareOutputTakeover::Reselection SpareOutputTakeover::reselectMonitor(const SpareOutputInputs &inputs,
                                                                      const QString &monitor)
{
    if (!m_mutedSpareOutputId.isEmpty() || m_pendingMonitorEndpointId.isEmpty())
        return Reselection::None;
    // Moving the default back while the user silences the outputs would make the system sound audible.
    if (m_pendingMonitorEndpointId == monitor && userMuted(inputs))
        return Reselection::Waiting;
    m_defaultChanged = false;
    forgetLostLease();
    QString error;
    const bool selected = m_host.selectMonitorOutput(error);
    if (!selected)
        qWarning().noquote() << "New physical monitor default:" << error;
    // Cleared whether or not the selection worked, so earlier spares become eligible again and the
    // same pending endpoint is not selected a second time.
    m_queue.clear();
    m_retryAt.clear();
    m_pendingMonitorEndpointId.clear();
    return selected ? Reselection::Done : Reselection::None;
}

void SpareOutputTakeover::updateCandidates(const SpareOutputInputs &inputs, const QString &monitor, bool force)
{
    // The separator is part of the prefix test, so a fingerprint starting "M10|" does not pass for
    // monitor "M1". A changed monitor thus forces a rebuild even when the inventory and both
    // revisions are the same.
    if (!force && inputs.inventory == m_inventory && inputs.bindingRevision == m_bindingRevision
        && inputs.sessionRevision == m_sessionRevision && m_fingerprint.startsWith(monitor + kSeparator))
        return;
    // Taken before the stored inventory is overwritten, because followDefaultAfterLostLease
    // compares the old default with the new one.
    const QJsonArray oldOutputs = m_inventory.value(QStringLiteral("outputs")).toArray();
    m_inventory = inputs.inventory;
    m_bindingRevision = inputs.bindingRevision;
    m_sessionRevision = inputs.sessionRevision;
    const QJsonArray outputs = inputs.inventory.value(QStringLiteral("outputs")).toArray();

    const QStringList live =
        zolv::engine::liveVirtualNativeIds(outputs, liveRecordingIds(inputs.appliedOutputBindings, outputs));
    // Without a system source in the session there are no candidates. A spare that is already
    // leased then fails the check in stepHeldSpare and is released.
    const QStringList candidates = inputs.sessionHasSystemSource
        ? spareCandidateOutputs(outputs, monitor, excludedOutputIds(inputs), m_mutedSpareOutputId)
        : QStringList();
    // With monitor M, candidates A and B and live endpoint V this gives "M|A|B|V". Any difference
    // in it restarts the search with an empty queue, no retry times and no last error.
    const QString fingerprint = monitor + kSeparator + candidates.join(kSeparator) + kSeparator + live.join(kSeparator);
    if (fingerprint != m_fingerprint) {
        m_fingerprint = fingerprint;
        m_queue.clear();
        m_retryAt.clear();
        m_lastAcquisitionError.clear();
    }
    if (m_mutedSpareOutputId.isEmpty() && eitherOutputGone(outputs, m_lostSpareOutputId, m_lostSpareMonitorId)) {
        forgetLostLease();
        m_queue.clear();
        m_retryAt.clear();
    }
    // Stored before the call below, which reads both members.
    m_liveVirtualNativeIds = live;
    m_candidates = candidates;
    if (!m_lostSpareOutputId.isEmpty() && m_mutedSpareOutputId.isEmpty())
        followDefaultAfterLostLease(oldOutputs, outputs, monitor);
}

// After a lost lease the system moves the default somewhere. Onto the monitor or a live endpoint: the
// next try expects that default. Onto another device the user chose: no spare is tried again until
// the candidates change.
void SpareOutputTakeover::followDefaultAfterLostLease(const QJsonArray &oldOutputs, const QJsonArray &outputs,
                                                      const QString &monitor)
{
    const QJsonObject oldDefault = defaultInventoryOutput(oldOutputs);
    const QJsonObject newDefault = defaultInventoryOutput(outputs);
    const bool newIsOwn = isMonitorOrLiveOutput(monitor, m_liveVirtualNativeIds, newDefault);
    if (!oldDefault.isEmpty() && !newDefault.isEmpty() && takeoverText(oldDefault, "id") != takeoverText(newDefault, "id")
        && takeoverText(oldDefault, "id") == m_lostSpareOutputId
        && !isMonitorOrLiveOutput(monitor, m_liveVirtualNativeIds, oldDefault) && newIsOwn) {
        // The default went from the lost spare to the monitor or a live endpoint. The next acquire
        // names this device as the expected default, and the emptied queue makes each candidate
        // eligible again.
        m_movedDefaultNativeId = takeoverText(newDefault, "nativeId");
        m_queue.clear();
        m_retryAt.clear();
    } else if (!newIsOwn) {
        m_movedDefaultNativeId.clear();
        // A queued candidate without a retry time is skipped by tryCandidates, so filling the
        // queue this way blocks all of them.
        m_queue = m_candidates;
        m_retryAt.clear();
    }
}

bool SpareOutputTakeover::stepHeldSpare(const SpareOutputInputs &inputs, const QString &monitor)
{
    RouteGuardianClient &guardian = *m_host.guardian;
    // The lease is kept only if no route change asked for its release, the spare is still a
    // candidate, and the live endpoints are the same as when it was acquired.
    bool kept = !m_host.flags->releasedForRouteChange && m_candidates.contains(m_mutedSpareOutputId)
        && m_liveVirtualNativeIds == m_leasedLiveVirtualNativeIds;
    if (kept && monitor != m_spareMonitorEndpointId) {
        switch (guardian.updateMonitor(nativeIdOf(monitor))) {
        case GuardianExchange::Admitted:
            m_spareMonitorEndpointId = monitor;
            m_pendingMonitorEndpointId.clear();
            break;
        case GuardianExchange::Pending:
            // An empty id differs from the monitor's, so the next step asks the guardian again.
            m_spareMonitorEndpointId.clear();
            return false;
        case GuardianExchange::Failed:
            kept = false;
            break;
        }
    }
    if (kept && guardian.isAcquiring()) {
        QString error;
        switch (guardian.exchange(error)) {
        case GuardianExchange::Pending:
            return false;
        case GuardianExchange::Failed:
            m_lastAcquisitionError = error;
            // Only a spare that is still playing something is worth another try once it has gone quiet.
            if (error == QLatin1String(kBusySpare) && m_retryAt.value(m_mutedSpareOutputId) == 0)
                m_retryAt.insert(m_mutedSpareOutputId, m_host.nowMs() + kBusySpareRetryMs);
            qInfo().noquote() << "Spare output not usable:" << error;
            break;
        case GuardianExchange::Admitted:
            break;
        }
    }
    const std::int64_t now = m_host.nowMs();
    // A held spare must have its sound captured before the deadline. An emergency mute pushes the
    // deadline back, a running capture cancels it, and otherwise the spare is given up without
    // blocking the other candidates.
    if (m_host.flags->held && m_deadlineMs != 0 && m_deadlineMs <= now) {
        if (inputs.emergencyMuted)
            m_deadlineMs = now + kCaptureDeadlineMs;
        else if (inputs.systemSourceCapturing)
            m_deadlineMs = 0;
        else
            return release(false, inputs);
    }
    if (kept && guardian.isLeaseActive() && guardian.isHealthy()) {
        // Runs on the first step that finds the lease active and healthy. The deadline starts now,
        // not at the acquire, and the external captures are detached because the default output
        // has changed.
        if (!m_host.flags->held) {
            m_host.flags->held = true;
            m_defaultChanged = true;
            m_deadlineMs = now + kCaptureDeadlineMs;
            m_lastAcquisitionError.clear();
            forgetLostLease();
            if (!detachCaptures())
                return false;
        }
        if (m_host.noteRouteMatch)
            m_host.noteRouteMatch(m_host.guardedOutputId ? m_host.guardedOutputId() : QString());
        return true;
    }
    // If kept is still true here, the lease itself failed or was lost, so a spare that had been
    // held is recorded as lost. A planned change passes false and leaves the queue as it is.
    return release(kept, inputs);
}

bool SpareOutputTakeover::release(bool requeue, const SpareOutputInputs &inputs)
{
    // Remembered because this method can run again for the same lease, when a route change waits
    // for the user to unmute. The captures are detached and the queue is filled only on the call
    // that finds the spare held.
    const bool wasHeld = m_host.flags->held;
    m_host.flags->held = false;
    m_deadlineMs = 0;
    if (wasHeld) {
        if (m_host.clearRouteIsolation)
            m_host.clearRouteIsolation();
        if (!detachCaptures())
            return false;
        if (requeue) {
            // Queues every candidate without a retry time, which stops further tries until the
            // default moves back to an own endpoint or the candidates change. The lost pair is
            // kept so that updateCandidates can follow that.
            m_queue = m_candidates;
            m_retryAt.clear();
            m_lostSpareOutputId = m_mutedSpareOutputId;
            m_lostSpareMonitorId = m_spareMonitorEndpointId;
        }
    }
    // A route change waits with the spare muted while the user keeps the outputs silent.
    if (m_host.flags->releasedForRouteChange && userMuted(inputs) && m_host.guardian->isHealthy())
        return false;
    // This only asks for the release. m_mutedSpareOutputId stays set, and m_releasing sends the
    // following steps to completeRelease until the guardian has finished.
    m_host.guardian->requestRelease();
    m_releasing = true;
    return false;
}

// Returns false once the guardian accepts a request, which stepHeldSpare then follows up, and true
// when no candidate was accepted.
bool SpareOutputTakeover::tryCandidates(const QString &monitor)
{
    // Read once for the whole pass. If the lease is given up for one candidate and its acquire
    // fails, the next eligible candidate meets the check below and ends the pass.
    const bool monitorDefaultHeld = m_host.monitorDefaultHeld && m_host.monitorDefaultHeld();
    const std::int64_t now = m_host.nowMs();
    const QString monitorNativeId = nativeIdOf(monitor);
    for (const QString &candidate : std::as_const(m_candidates)) {
        const bool queued = m_queue.contains(candidate);
        const std::int64_t retryAt = m_retryAt.value(candidate);
        // Being queued means already tried. With A queued for a retry at 5000 and B not queued, a
        // pass at 4000 skips A and tries B, while a pass at 5000 may try A again.
        if (queued && (retryAt == 0 || retryAt > now))
            continue;
        const QString nativeId = nativeIdOf(candidate);
        // Passed over without being queued, so it is looked at again on the next pass.
        if (m_host.monitorMuteHolds && m_host.monitorMuteHolds(nativeId))
            continue;
        // Both leases take the user-wide route lock, and a spare's journal must hold the user's own
        // default: the monitor's default-playback lease is given up for the first spare tried in an
        // audio run (the monitor is made the default again once no spare holds), and no spare is
        // tried again while it holds.
        if (monitorDefaultHeld) {
            if (m_sparesTriedOverMonitorDefault)
                return true;
            m_sparesTriedOverMonitorDefault = true;
            m_host.releaseMonitorDefault();
            m_monitorDefaultGivenUp = true;
        }
        // The retry time is used up by this try. The candidate stays queued and is not tried again
        // unless the guardian reports it busy once more.
        if (queued)
            m_retryAt.remove(candidate);
        else
            m_queue.append(candidate);
        SystemRouteLeaseRequest request;
        request.ingress = nativeId;
        request.directory = m_host.guardian->journalPath();
        request.changeDefaults = true;
        request.muteOutput = false;
        request.physicalMonitor = monitorNativeId;
        request.liveRenders = m_liveVirtualNativeIds;
        // A recorded move of the default always wins. Without one, a retried candidate expects the
        // monitor as the default, and a first try names no expected default.
        request.expectedDefault =
            queued && m_movedDefaultNativeId.isEmpty() ? monitorNativeId : m_movedDefaultNativeId;
        QString error;
        if (m_host.guardian->acquire(request, error)) {
            m_mutedSpareOutputId = candidate;
            m_spareMonitorEndpointId = monitor;
            // A copy of what was sent with the request. stepHeldSpare compares it with the current
            // live endpoints and releases the spare once they differ.
            m_leasedLiveVirtualNativeIds = m_liveVirtualNativeIds;
            m_localTakeoverError.clear();
            return false;
        }
        m_lastAcquisitionError = error;
        qInfo().noquote() << "Cannot prepare spare output:" << error;
    }
    return true;
}

void SpareOutputTakeover::releaseAfterStop()
{
    // Worked out before clearSearch wipes the members it reads. With no spare involved and no step
    // taken since the last stop there is nothing to restore, so a repeated call returns at once.
    const bool spareInvolved = !m_mutedSpareOutputId.isEmpty() || m_releasing || m_defaultChanged;
    if (!spareInvolved && !m_engaged)
        return;
    m_engaged = false;
    if (m_host.guardian) {
        m_host.guardian->releaseBlocking();
        m_localTakeoverError = m_host.guardian->status().value(QStringLiteral("error")).toString();
        if (!m_localTakeoverError.isEmpty())
            qWarning().noquote() << "Local playback restore after stop:" << m_localTakeoverError;
    }
    clearSearch();
    if (m_host.clearMonitorSelectionPending)
        m_host.clearMonitorSelectionPending();
    // Only when no spare was involved is the monitor selected here; otherwise the guardian's
    // release above has dealt with the playback default.
    if (!spareInvolved) {
        QString error;
        if (!m_host.selectMonitorOutput(error))
            qWarning().noquote() << "Playback restore after stop:" << error;
    }
    if (m_host.forgetSystemSourceMonitor)
        m_host.forgetSystemSourceMonitor();
}

bool SpareOutputTakeover::detachCaptures()
{
    QString error;
    if (m_host.detachExternalCaptures(error))
        return true;
    m_host.latchAudioFault(error);
    return false;
}

void SpareOutputTakeover::forgetLostLease()
{
    m_lostSpareOutputId.clear();
    m_lostSpareMonitorId.clear();
    m_movedDefaultNativeId.clear();
}

// Puts the search back to its first state for the next audio run. The empty fingerprint makes the
// next updateCandidates rebuild everything. The restore error in m_localTakeoverError is kept on
// purpose of being readable after the stop.
void SpareOutputTakeover::clearSearch()
{
    m_fingerprint.clear();
    m_mutedSpareOutputId.clear();
    m_spareMonitorEndpointId.clear();
    m_pendingMonitorEndpointId.clear();
    m_queue.clear();
    m_retryAt.clear();
    m_inventory = {};
    m_bindingRevision = 0;
    m_sessionRevision = 0;
    m_candidates.clear();
    m_liveVirtualNativeIds.clear();
    m_leasedLiveVirtualNativeIds.clear();
    forgetLostLease();
    m_host.flags->held = false;
    m_host.flags->releasedForRouteChange = false;
    m_releasing = false;
    m_defaultChanged = false;
    m_monitorDefaultGivenUp = false;
    // Reset only here, so within one audio run the monitor's default lease is given up for a spare
    // at most once.
    m_sparesTriedOverMonitorDefault = false;
    m_deadlineMs = 0;
    m_lastAcquisitionError.clear();
}

} // namespace zolv::engine
