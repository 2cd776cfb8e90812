/*
 * Gives application sources of the session their own process captures and sees them through from
 * start to retirement. m_captures owns the captures by source id, while m_pending holds, for a
 * capture started but not yet admitted, the conditions it was started under.
 * refreshProcessTreeCaptures starts or replaces captures for the selected applications, and
 * resumePendingApplicationCaptures later attaches those that are ready. retireApplicationCapture
 * detaches a capture and moves it into a lease. Refused identities are remembered, so that a
 * refresh does not start them again.
 */
#include "apps/engine/external_sources/application_capture_map.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/external_source_listing.h"
#include "core/audio/engine/external/external_music.h"
#include "core/session/common/string_hash.h"
#include "platform/adapters/process_identity.h"

#include <QJsonArray>
#include <QtGlobal>

#include <vector>

namespace zolv::engine {

namespace {

// The map's owning entry: the lease slots and the audio stop take sources in this form.
class CapturedApplication final : public ApplicationSource
{
public:
    explicit CapturedApplication(std::unique_ptr<ExternalMusic> music) : m_music(std::move(music)) {}
    ExternalMusic *capture() const override { return m_music.get(); }

private:
    std::unique_ptr<ExternalMusic> m_music;
};

// Hexadecimal text of the creation time: 255 gives "ff". Time 0 gives "0", which is not empty, so
// startApplicationCapture tests the number itself.
QString instanceText(std::uint64_t creationTime)
{
    return QString::number(creationTime, 16);
}

// Any other state, such as "ended" or "error", means to the callers that the capture is no longer
// live.
bool isStartingOrCapturing(const QString &state)
{
    return state == QLatin1String("starting") || state == QLatin1String("capturing");
}

// The process still is the instance the capture was started for.
bool sameProcessInstance(const PendingApplicationCapture &record)
{
    // The pid alone proves nothing, since the system can give it to another process or to a new
    // run of the same program. Path and creation time must match as well.
    return platform::isForeignProcess(record.pid) && normalizedProcessPathForPid(record.pid) == record.identity
        && instanceText(platform::processCreationTime(record.pid)) == record.instanceId;
}

} // namespace

// The first match wins. Ids are compared as JSON strings, so a numeric id never matches, and no
// match gives an empty object whose fields read as empty.
QJsonObject findJsonObjectById(const QJsonArray &array, const QString &id)
{
    for (const QJsonValue &value : array)
        if (value.toObject().value(QStringLiteral("id")) == QJsonValue(id))
            return value.toObject();
    return {};
}

// Only the channels count: a source that the session declares but no channel names is unused, and
// its capture may neither start nor be attached.
bool channelsReferenceSource(const QJsonObject &session, const QString &sourceId)
{
    const QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
    for (const QJsonValue &channel : channels)
        if (channel.toObject().value(QStringLiteral("sourceIds")).toArray().contains(QJsonValue(sourceId)))
            return true;
    return false;
}

bool isLiveSelectedCapture(const QJsonObject &status)
{
    const QString mode = status.value(QStringLiteral("mode")).toString();
    return status.value(QStringLiteral("selected")).toBool()
        && (mode == QLatin1String("process") || mode == QLatin1String("system"))
        && isStartingOrCapturing(status.value(QStringLiteral("captureState")).toString());
}

// An empty object means there is nothing to restore.
QJsonObject restorableSourceDescriptor(const QJsonObject &status)
{
    if (!status.value(QStringLiteral("selected")).toBool()
        || !isStartingOrCapturing(status.value(QStringLiteral("captureState")).toString()))
        return {};
    if (status.value(QStringLiteral("mode")).toString() == QLatin1String("system"))
        return QJsonObject{{QStringLiteral("mode"), QStringLiteral("system")},
                           {QStringLiteral("deviceId"), status.value(QStringLiteral("deviceId"))},
                           {QStringLiteral("riskAccepted"), true}};
    // Any mode other than "system" is described as a process. The instance id goes with the pid,
    // so that a later start can tell the same process from a new one with that pid.
    return QJsonObject{{QStringLiteral("mode"), QStringLiteral("process")},
                       {QStringLiteral("pid"), status.value(QStringLiteral("pid"))},
                       {QStringLiteral("identity"), status.value(QStringLiteral("identity"))},
                       {QStringLiteral("instanceId"), status.value(QStringLiteral("instanceId"))}};
}

// A storage map given by the caller is used in place, so it must outlive this object; with null
// the captures live in m_ownCaptures.
ApplicationCaptureMap::ApplicationCaptureMap(ApplicationCaptureHost &host,
                                             std::map<QString, std::unique_ptr<ApplicationSource>> *storage)
    : m_host(host)
    , m_captures(storage ? *storage : m_ownCaptures)
{
}

ApplicationCaptureMap::~ApplicationCaptureMap() = default;

// The pointer is borrowed and null for an unknown source. After a retirement the object belongs to
// the lease, so do not keep the pointer across one.
ExternalMusic *ApplicationCaptureMap::capture(const QString &sourceId) const
{
    const auto found = m_captures.find(sourceId);
    return found == m_captures.end() ? nullptr : found->second->capture();
}

QJsonObject ApplicationCaptureMap::sessionSource(const QString &sourceId) const
{
    return findJsonObjectById(m_host.sessionDocument().value(QStringLiteral("sources")).toArray(), sourceId);
}

// True means that the capture is started or was already live, not that it is heard: a new one
// waits in m_pending until resumePendingApplicationCaptures admits it. An empty expectedInstance
// accepts whichever instance the pid has now. When a capture is replaced, the new one is started
// before the old one is retired, so a failed start leaves the old one in place.
bool ApplicationCaptureMap::startApplicationCapture(const QString &sourceId, std::uint32_t pid, QString &error,
                                                    const QString &expectedInstance)
{
    if (!channelsReferenceSource(m_host.sessionDocument(), sourceId)) {
        error = QStringLiteral("此应用尚未加入输入通道；请先添加到卡片，未接管原声播放");
        return false;
    }
    if (!m_host.audioEngineIdentity() || !m_host.audioStarted() || m_host.emergencyMuted()) {
        error = QStringLiteral("请先启动设备并解除紧急静音，再明确启动应用音源");
        return false;
    }
    const QJsonObject source = sessionSource(sourceId);
    const QString identity = source.value(QStringLiteral("identity")).toString();
    // The path is looked up from the pid now, so a pid that has passed to another program since
    // the caller chose it is refused.
    if (source.value(QStringLiteral("kind")).toString() != QLatin1String("application") || identity.isEmpty()
        || normalizedProcessPathForPid(pid) != identity) {
        error = QStringLiteral("应用身份与当前进程不符；未采集或回退其他程序");
        return false;
    }
    const std::uint64_t creationTime = platform::processCreationTime(pid);
    const QString instance = instanceText(creationTime);
    if (creationTime == 0 || (!expectedInstance.isEmpty() && instance != expectedInstance)) {
        error = QStringLiteral("应用实例已变化，请刷新音源列表");
        return false;
    }
    // JSON numbers are doubles, which hold any 32-bit pid exactly.
    const QJsonObject descriptor{{QStringLiteral("mode"), QStringLiteral("process")},
                                 {QStringLiteral("pid"), double(pid)},
                                 {QStringLiteral("identity"), identity},
                                 {QStringLiteral("instanceId"), instance}};
    // This comes before the overlap tests, so that an inline source the host stops here is judged
    // by its state afterwards.
    if (!m_host.releaseSystemSource(error))
        return false;
    const ExternalMusic *inlineSources[] = {m_host.applicationSource(), m_host.systemSource()};
    for (const ExternalMusic *inlineSource : inlineSources)
        if (inlineSource && inlineSource->overlapsCapture(descriptor)) {
            error = QStringLiteral("音源与已有采集范围重复");
            return false;
        }
    // The source's own entry is left out, since it is the one to be replaced.
    for (const auto &[id, entry] : m_captures)
        if (id != sourceId && entry->capture()->overlapsCapture(descriptor)) {
            error = QStringLiteral("应用进程树已由其他音源采集");
            return false;
        }

    const bool switching = m_captures.count(sourceId) > 0;
    if (switching) {
        const QJsonObject status = capture(sourceId)->status();
        const auto record = m_pending.find(sourceId);
        // The same process instance is already being captured and is not on its way out, so there
        // is nothing to start. Pid, identity and instance must all agree, or a restarted program
        // would be taken for the old one.
        if (status.value(QStringLiteral("pid")).toDouble() == double(pid)
            && status.value(QStringLiteral("identity")).toString() == identity
            && status.value(QStringLiteral("instanceId")).toString() == instance
            && isStartingOrCapturing(status.value(QStringLiteral("captureState")).toString())
            && (record == m_pending.end() || !record->second.retiring)) {
            m_host.migrateSelectedApplicationRender();
            return true;
        }
    }
    // Captures are disposed of through the device work. Without this test a switch could start the
    // new capture and then find no way to retire the old one.
    if (!m_host.hasDeviceWork()) {
        error = QStringLiteral("音源回收线程尚未准备");
        return false;
    }
    // A switch replaces an entry and does not raise the count, so it is allowed at the limit too.
    if (m_captures.size() >= kLargestCaptureCount && !switching) {
        error = QStringLiteral("应用音源数量超限");
        return false;
    }

    // A start that got this far lifts an earlier refusal. The refresh returns early for a refused
    // selection, so it waits for a start made from elsewhere.
    m_refusedIdentities.remove(identity);
    auto music = std::make_unique<ExternalMusic>(m_host.services());
    if (switching)
        qWarning().noquote() << "Win capture: make-before-break begin" << sourceId << "pid" << pid;
    // On failure the new capture dies with its pointer and nothing in the map has changed; only
    // the message is kept.
    if (!music->start(descriptor, m_host.mixOutputEndpointIds(), error, true, {}, false)) {
        m_messages.insert(sourceId, error);
        if (switching)
            qWarning().noquote() << "Win capture: make-before-break create failed - keeping old INCLUDE" << sourceId
                                 << error;
        return false;
    }
    if (switching) {
        QString retireError;
        // The old entry has to leave the map before the assignment below, which would otherwise
        // destroy it on the spot instead of handing it to a lease. If it cannot leave, the new
        // capture is given up.
        if (!retireApplicationCapture(sourceId, retireError)) {
            music->reset();
            qWarning().noquote() << "Win capture: make-before-break retire failed" << sourceId << retireError;
            error = retireError;
            return false;
        }
        qWarning().noquote() << "Win capture: make-before-break done" << sourceId << "pid" << pid;
    }
    m_captures[sourceId] = std::make_unique<CapturedApplication>(std::move(music));
    // Written only now because the retirement above erases the pending record of this source. It
    // fixes the conditions of the start, and isCurrent later compares the host with them.
    PendingApplicationCapture record;
    record.source = source;
    record.identity = identity;
    record.instanceId = instance;
    record.pid = pid;
    record.ownerGeneration = m_host.ownerGeneration();
    record.audioStopGeneration = m_host.audioStopGeneration();
    record.engine = m_host.audioEngineIdentity();
    m_pending[sourceId] = std::move(record);
    m_messages.remove(sourceId);
    m_host.migrateSelectedApplicationRender();
    return true;
}

// Withdraws admission, detaches the source from the engine and moves its capture into a lease
// slot; a source without a capture counts as done. If the detach fails, the record goes but the
// capture stays in the map. If no lease or slot is to be had, both stay, with the record marked as
// retiring, and the next resumePendingApplicationCaptures tries again.
bool ApplicationCaptureMap::retireApplicationCapture(const QString &sourceId, QString &error,
                                                     std::shared_ptr<AudioSessionLease> lease)
{
    const auto entry = m_captures.find(sourceId);
    if (entry == m_captures.end()) {
        m_pending.erase(sourceId);
        return true;
    }
    ExternalMusic &music = *entry->second->capture();
    const QJsonObject status = music.status();
    auto [found, created] = m_pending.try_emplace(sourceId);
    PendingApplicationCapture &record = found->second;
    if (created) {
        // An admitted capture has no pending record any more, so whether it is attached is read
        // from its ring. A record that was already there keeps its own flag.
        record.attached = music.ring() && music.ring()->accepting.load();
        record.identity = status.value(QStringLiteral("identity")).toString();
    }
    record.retiring = true;
    music.withdrawAdmission();

    if (record.attached) {
        // The engine must let go of the pointer before the lease takes the capture, under the same
        // hashed key as it was attached. Without an engine there is nothing to detach from.
        if (m_host.audioEngineIdentity()
            && !m_host.attachAppSource(session::fnv1a64(sourceId), nullptr, error)) {
            m_pending.erase(found);
            m_host.latchAudioFault(error);
            return false;
        }
        // Cleared at once, so that a retry after a missing lease does not detach a second time.
        record.attached = false;
    }

    const bool refused = status.value(QStringLiteral("captureNeedsUserAction")).toBool()
        || status.value(QStringLiteral("captureNeedsRestart")).toBool();
    const QJsonValue selection = m_host.applicationSelections().value(sourceId);
    // The refusal is remembered only while the selection still names this application. If another
    // has been selected meanwhile, that one must not be held back.
    if (refused && status.value(QStringLiteral("identity")) == selection) {
        m_refusedIdentities.insert(selection.toString());
        m_messages.insert(sourceId,
                          QStringLiteral("应用采集已由系统停止或拒绝；请确认权限后重新明确选择，未自动重启"));
    }

    // A caller that brings its own lease has the source put there; otherwise one is reserved for
    // this source.
    if (!lease) {
        if (!m_host.hasDeviceWork()) {
            error = QStringLiteral("音源回收线程尚未准备");
            return false;
        }
        lease = m_host.reserveSourceRetirement(error);
        if (!lease)
            return false;
    }
    const std::size_t slot = lease->nextFreeSourceSlot();
    if (slot >= AudioSessionLease::kRetiredSources) {
        error = QStringLiteral("音源回收容量不足");
        return false;
    }
    // Ownership moves before the erase, which then destroys only an empty pointer.
    lease->retiredSources[slot] = std::move(entry->second);
    m_captures.erase(entry);
    // sourceId can be a reference to the key of this very record, as in
    // retireAllApplicationCaptures, so it must not be read after this line.
    m_pending.erase(sourceId);
    m_host.migrateSelectedApplicationRender();
    return true;
}

// Works through the pending records; an admitted capture has none and is not touched. Each success
// erases its record, which is what ends the loop. A failure stops it and leaves the remaining
// records marked, so they can no longer be admitted.
void ApplicationCaptureMap::retireAllApplicationCaptures()
{
    for (auto &[id, record] : m_pending)
        record.retiring = true;
    while (!m_pending.empty()) {
        QString error;
        if (!retireApplicationCapture(m_pending.begin()->first, error)) {
            m_host.setLastError(error);
            return;
        }
    }
}

bool ApplicationCaptureMap::isCurrent(const PendingApplicationCapture &record, const QJsonObject &currentSource,
                                      const QString &sourceId) const
{
    // currentSource is compared as a whole, so any edit of the source's declaration makes the
    // record stale, not just a new identity. The generations catch a change of owner or an audio
    // stop even when the same engine is in use again.
    return !record.retiring && m_host.audioEngineIdentity() && m_host.audioStarted() && !m_host.emergencyMuted()
        && !m_host.outputHeld() && m_host.audioEngineIdentity() == record.engine
        && m_host.ownerGeneration() == record.ownerGeneration
        && m_host.audioStopGeneration() == record.audioStopGeneration && currentSource == record.source
        && m_host.applicationSelections().value(sourceId) == QJsonValue(record.identity)
        && channelsReferenceSource(m_host.sessionDocument(), sourceId);
}

void ApplicationCaptureMap::retireStale(const QString &sourceId, PendingApplicationCapture &record,
                                        const QString &text)
{
    record.retiring = true;
    // Copied because the retirement erases the record that this reference points to.
    const QString identity = record.identity;
    QString error;
    if (!retireApplicationCapture(sourceId, error)) {
        m_host.setLastError(error);
        return;
    }
    // A refused identity already has its own message from the retirement, which this general text
    // must not overwrite.
    if (m_host.applicationSelections().contains(sourceId) && !m_refusedIdentities.contains(identity))
        m_messages.insert(sourceId, text);
}

void ApplicationCaptureMap::refreshProcessTreeCaptures()
{
    // Asks the host anew at each use, so an engine lost while one source is handled ends the pass
    // before the next.
    auto running = [this] { return m_host.audioEngineIdentity() && m_host.audioStarted(); };
    if (m_host.audioEngaged() || !running() || m_host.emergencyMuted())
        return;
    const QStringList ids = m_host.applicationSelections().keys();
    for (const QString &sourceId : ids) {
        if (m_host.emergencyMuted())
            return;
        refreshProcessTreeCapture(sourceId);
        if (!running())
            return;
    }
}

// Leaves a live capture alone, retires one whose source no channel uses, and replaces a finished
// one with a new capture of the instance found in the last listing.
void ApplicationCaptureMap::refreshProcessTreeCapture(const QString &sourceId)
{
    QString error;
    if (!channelsReferenceSource(m_host.sessionDocument(), sourceId)) {
        if (retireApplicationCapture(sourceId, error))
            m_messages.remove(sourceId);
        else
            m_host.setLastError(error);
        return;
    }
    const QString identity = m_host.applicationSelections().value(sourceId).toString();
    if (m_refusedIdentities.contains(identity))
        return;
    if (ExternalMusic *music = capture(sourceId)) {
        const QString state = music->status().value(QStringLiteral("captureState")).toString();
        if (isStartingOrCapturing(state))
            return;
        // Has to come before the retirement, which withdraws admission and gives the capture away.
        if (state == QLatin1String("ended") || state == QLatin1String("error"))
            recordProcessTreeIdentity(sourceId, *music);
        if (!retireApplicationCapture(sourceId, error)) {
            m_host.setLastError(error);
            return;
        }
        // Tested again because the retirement just above may have added this identity.
        if (m_refusedIdentities.contains(identity))
            return;
    }
    const QJsonObject listing = m_host.lastSourceListing();
    const std::uint32_t pid = resolveApplicationInstance(identity, listing, error);
    if (pid != 0) {
        QString instance;
        for (const QJsonValue &process : listing.value(QStringLiteral("processes")).toArray())
            if (process.toObject().value(QStringLiteral("pid")).toDouble() == double(pid)) {
                instance = process.toObject().value(QStringLiteral("instanceId")).toString();
                break;
            }
        // The listing may be old. Passing its instance id makes the start refuse a process that
        // has taken over the pid since; if the listing has none, the text is empty and that test
        // is skipped.
        if (startApplicationCapture(sourceId, pid, error, instance))
            return;
    }
    // Reached when no instance was found or the start failed; error holds the reason from
    // whichever it was.
    m_messages.insert(sourceId, error);
}

// Succeeds at most once for a capture, since the flag set here blocks a second call. The ring must
// be accepting, and the capture must belong to the application that is still selected.
bool ApplicationCaptureMap::recordProcessTreeIdentity(const QString &sourceId, ExternalMusic &source)
{
    const QJsonValue selection = m_host.applicationSelections().value(sourceId);
    const QString identity = selection.toString();
    if (!source.ring() || !source.ring()->accepting.load() || source.fastRecoverRecorded || identity.isEmpty()
        || source.descriptor().value(QStringLiteral("identity")) != selection)
        return false;
    m_fastRecoverIdentities[sourceId] = identity;
    source.fastRecoverRecorded = true;
    return true;
}

void ApplicationCaptureMap::resumePendingApplicationCaptures()
{
    // The ids are copied because the steps below erase records from m_pending. For the same reason
    // each one is looked up again.
    std::vector<QString> ids;
    for (const auto &[id, record] : m_pending)
        ids.push_back(id);
    for (const QString &sourceId : ids) {
        const auto found = m_pending.find(sourceId);
        ExternalMusic *music = capture(sourceId);
        if (found == m_pending.end() || !music)
            continue;
        PendingApplicationCapture &record = found->second;
        const QJsonObject current = sessionSource(sourceId);
        const QString state = music->status().value(QStringLiteral("captureState")).toString();

        if (record.attached || !isCurrent(record, current, sourceId)) {
            retireStale(sourceId, record, QStringLiteral("应用准备期间控制权限或音源声明已变化，未接入音频图"));
            continue;
        }
        // Stays pending for a later call. The conditions were tested first, so a capture that has
        // gone stale is retired without waiting for its start to finish.
        if (state == QLatin1String("starting"))
            continue;
        if (!music->captureHealthy()) {
            retireStale(sourceId, record, QStringLiteral("应用原生采集尚未就绪或已结束，未接入音频图"));
            continue;
        }
        if (!sameProcessInstance(record)) {
            retireStale(sourceId, record, QStringLiteral("应用身份或实例已变化，未接入音频图"));
            continue;
        }
        if (!m_host.canAttachExternalSources())
            continue;

        // The application leaves the system capture before its own capture is heard.
        ExternalMusic *system = m_host.systemSource();
        // The hand-over from a system capture that excludes process trees is spread over several
        // calls: wait until the new capture has seen signal, start the migration once, then wait
        // until the system selection is ready. Each continue leaves the record pending, so the
        // next call picks up where this one stopped.
        if (system && system->selected() && system->target().processCapture && system->target().excludeProcessTree) {
            if (!music->ring() || !music->ring()->signalSeen.load())
                continue;
            if (!music->migrationStarted) {
                music->migrationStarted = true;
                m_host.migrateSelectedApplicationRender();
            }
            if (!system->capture().systemSelectionReady())
                continue;
        }

        QString error;
        // A failed attach latches a fault and ends the whole pass. The record is dropped while the
        // capture stays in the map.
        if (!m_host.attachAppSource(session::fnv1a64(sourceId), music, error)) {
            m_pending.erase(sourceId);
            m_host.latchAudioFault(error);
            return;
        }
        // Set before the second check, so that a retirement in the else branch knows it has to
        // detach the source again.
        record.attached = true;
        // The host and the capture are checked once more, since either may have changed during the
        // attach; only then is the source admitted.
        if (isCurrent(record, current, sourceId)
            && music->captureHealthy()) {
            music->admit();
            // From here on the capture is no longer pending, and a later retirement goes by its
            // ring to see that it is attached.
            m_pending.erase(sourceId);
            m_messages.remove(sourceId);
            m_host.migrateSelectedApplicationRender();
        } else {
            record.retiring = true;
            QString retireError;
            if (!retireApplicationCapture(sourceId, retireError))
                m_host.setLastError(retireError);
        }
    }
}

} // namespace zolv::engine
