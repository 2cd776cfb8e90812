/*
 * Decides on each pass whether a mix copy played on a monitor output is heard together with the
 * playback it was captured from. evaluate first collects a finished silence query, then joins
 * heard outputs with captured endpoints through the session's channels and sends, and asks about
 * the resulting devices on a pool thread. A later pass reads the answer, so a decision does not
 * wait for the query. Without a usable answer a device counts as audible, and a pair warns until
 * silence is reported for one of its ends.
 */
#include "apps/engine/state/telemetry/copy_monitor_warning.h"

#include "apps/engine/state/writing/state_json.h"
#include "core/session/common/string_hash.h"

#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace zolv::engine {

namespace {

// Exclusive limit: a gain of exactly -120 dB is inaudible, -119.9 dB is audible.
constexpr double kInaudibleGainDb = -120.0;

// An absent key or a value of another type reads as false, so an output without "connected" is
// skipped and a summary without "previewBlocked" blocks nothing.
bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool(false);
}

// The heard device of every mix whose copy reaches an audible monitor output.
std::map<QString, QString> heardDevices(const CopyWarningFacts &facts, const QJsonObject &summary)
{
    std::map<QString, QString> heard;
    const QJsonArray mixes = facts.sessionDocument.value(QStringLiteral("mixes")).toArray();
    for (const QJsonValue &value : facts.engineOutputs) {
        const QJsonObject output = value.toObject();
        const bool monitor = flag(output, "monitor");
        if (!flag(output, "connected") || !(monitor || flag(output, "localMonitor")))
            continue;
        const QString device = QString::fromUtf8(
            QByteArray::fromBase64(output.value(QStringLiteral("deviceId")).toString().toLatin1()));
        if (device.isEmpty())
            continue;
        // The monitor output carries the preview, so its mix comes from the preview selection and
        // not from the output's own "mix".
        if (monitor) {
            if (facts.previewMuted || facts.previewGain <= 0.0f || !flag(facts.previewSelection, "online")
                || flag(summary, "previewBlocked"))
                continue;
            heard[facts.previewSelection.value(QStringLiteral("mixId")).toString()] = device;
            continue;
        }
        if (flag(summary, "additionalMonitorBlocked"))
            continue;
        const QString mixKey = output.value(QStringLiteral("mix")).toString();
        for (const QJsonValue &mix : mixes) {
            const QString id = mix.toObject().value(QStringLiteral("id")).toString();
            // The output names its mix by text made from the 64-bit hash of the id, so each
            // session id is hashed the same way to find it.
            if (decimalText(session::fnv1a64(id)) == mixKey)
                heard[id] = device;
        }
    }
    return heard;
}

} // namespace

bool isAudible(const QJsonObject &element)
{
    if (flag(element, "muted"))
        return false;
    // A missing gain is undefined rather than null, so it passes this test and takes the 0 dB
    // default below, which is audible.
    const QJsonValue gain = element.value(QStringLiteral("gainDb"));
    if (gain.isNull())
        return false;
    return gain.toDouble(0.0) > kInaudibleGainDb;
}

void addSourceCaptureEndpoint(const QString &guardedOutputId, std::map<QString, QString> &sourceDevices,
                              const CaptureSourceFacts &source)
{
    // A source that is not capturing gets no entry and so no pair. That differs from an entry with
    // an empty device, which still makes a pair.
    if (!source.active || !source.captureRunning || !source.healthy)
        return;
    if (!source.processCapture) {
        sourceDevices[source.key] = source.endpointId;
        return;
    }
    const bool isolatedOnGuardedOutput = !guardedOutputId.isEmpty() && guardedOutputId == source.endpointId
        && source.tookOverRoute && source.playbackIsolated;
    sourceDevices[source.key] = isolatedOnGuardedOutput ? source.endpointId : QString();
}

// Joins three lists: sourceIds leads from a source's device to its channel, and a send leads from
// that channel to a heard mix. A source capturing endpoint B, in channel c, sent to mix m heard on
// A, gives the pair (A, B). An inaudible mix, channel or send breaks the chain.
std::vector<HeardCapturePair> collectMixSources(const QJsonObject &sessionDocument,
                                                const std::map<QString, QString> &heardDevices,
                                                const std::map<QString, QString> &sourceDevices)
{
    std::vector<HeardCapturePair> pairs;
    if (heardDevices.empty() || sourceDevices.empty())
        return pairs;
    QSet<QString> audibleMixes;
    for (const QJsonValue &mix : sessionDocument.value(QStringLiteral("mixes")).toArray())
        if (isAudible(mix.toObject()))
            audibleMixes.insert(mix.toObject().value(QStringLiteral("id")).toString());
    std::map<QString, QString> channelDevices;
    for (const QJsonValue &value : sessionDocument.value(QStringLiteral("channels")).toArray()) {
        const QJsonObject channel = value.toObject();
        if (!isAudible(channel))
            continue;
        for (const QJsonValue &sourceId : channel.value(QStringLiteral("sourceIds")).toArray()) {
            const auto device = sourceDevices.find(sourceId.toString());
            // A channel holds one device: if several of its sources have an entry, the last one
            // listed is used.
            if (device != sourceDevices.end())
                channelDevices[channel.value(QStringLiteral("id")).toString()] = device->second;
        }
    }
    for (const QJsonValue &value : sessionDocument.value(QStringLiteral("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        const QString mixId = send.value(QStringLiteral("mixId")).toString();
        const auto heard = heardDevices.find(mixId);
        const auto captured = channelDevices.find(send.value(QStringLiteral("channelId")).toString());
        if (audibleMixes.contains(mixId) && isAudible(send) && flag(send, "enabled") && heard != heardDevices.end()
            && captured != channelDevices.end())
            pairs.emplace_back(heard->second, captured->second);
    }
    return pairs;
}

CopyMonitorWarning::CopyMonitorWarning(Reporter reporter)
    : m_reporter(std::move(reporter))
{
}

// Clearing m_accept also disowns a query still in flight: evaluate discards its result when it
// finishes, and the next launch sets the flag again.
void CopyMonitorWarning::dropReport()
{
    m_accept = false;
    m_lastReport = QJsonObject();
}

bool CopyMonitorWarning::evaluate(const CopyWarningFacts &facts, QJsonObject &summary)
{
    // Runs before the early returns below, so a finished query is released even while the warning
    // is off. The report is dated by its launch, so a slow query uses up part of its own fresh
    // time.
    if (m_taskRunning && m_task.isFinished()) {
        if (m_accept) {
            m_lastReport = m_task.resultCount() > 0 ? m_task.result() : QJsonObject();
            m_reportTime = m_launchTime;
        }
        m_taskRunning = false;
        m_task = QFuture<QJsonObject>();
    }
    if (!facts.nativeEngine || !facts.running || !facts.preparedSession || facts.emergency || facts.outputMuted
        || facts.silenceReasons) {
        dropReport();
        return false;
    }

    const std::map<QString, QString> heard = heardDevices(facts, summary);
    std::map<QString, QString> sourceDevices;
    if (!heard.empty())
        for (const CaptureSourceFacts &source : facts.sources)
            addSourceCaptureEndpoint(facts.guardedOutputId, sourceDevices, source);
    const std::vector<HeardCapturePair> pairs = collectMixSources(facts.sessionDocument, heard, sourceDevices);

    QSet<QString> devices;
    for (const HeardCapturePair &pair : pairs) {
        devices.insert(pair.first);
        if (!pair.second.isEmpty())
            devices.insert(pair.second);
    }
    // A just chosen output joins the query even when no pair names it. Endpoints the engine muted
    // itself are left out, as their silence is its own doing.
    QString physicalId;
    QString physicalName;
    if (facts.nowNs < m_physicalCheckDeadline && !facts.previewMuted
        && facts.chosenMonitorEndpointId != facts.mutedSpareOutputId) {
        for (const QJsonValue &value : facts.inventoryOutputs) {
            const QJsonObject output = value.toObject();
            if (output.value(QStringLiteral("id")).toString() != facts.chosenMonitorEndpointId || flag(output, "virtual"))
                continue;
            const QString nativeId = output.value(QStringLiteral("nativeId")).toString();
            if (!nativeId.isEmpty() && !facts.takeoverMutedEndpoints.contains(nativeId)) {
                physicalId = nativeId;
                physicalName = output.value(QStringLiteral("name")).toString();
                devices.insert(physicalId);
            }
            break;
        }
    }
    if (devices.isEmpty()) {
        dropReport();
        return false;
    }
    // A set has no fixed order, so the list must be sorted for equal sets to compare equal with
    // the previous launch.
    QStringList sorted(devices.begin(), devices.end());
    std::sort(sorted.begin(), sorted.end());

    // The remembered values move only at a launch, so the report is dropped on each pass while the
    // difference lasts. A running query for the old devices still holds back a new one.
    if (facts.ownerGeneration != m_ownerGenerationAtLaunch || facts.bindingRevision != m_bindingRevisionAtLaunch
        || sorted != m_lastDevices)
        dropReport();
    // Launched at 10.0 s and finished at 10.3 s, a report counts until just before 12.0 s. The
    // next launch is allowed from 11.0 s, so a new answer can arrive before the old one expires.
    if (!m_taskRunning && (!m_launched || facts.nowNs - m_launchTime >= kLaunchIntervalNs)) {
        m_ownerGenerationAtLaunch = facts.ownerGeneration;
        m_bindingRevisionAtLaunch = facts.bindingRevision;
        m_lastDevices = sorted;
        m_taskRunning = true;
        m_accept = true;
        m_launched = true;
        m_launchTime = facts.nowNs;
        // The task works on copies and does not touch this object. A throwing reporter gives an
        // empty report, which marks nothing as silent.
        m_task = QtConcurrent::run([reporter = m_reporter, sorted]() -> QJsonObject {
            try {
                return reporter(sorted);
            } catch (...) {
                return {};
            }
        });
    }

    QSet<QString> silent;
    if (m_accept && facts.nowNs - m_reportTime <= kReportFreshNs) {
        for (auto it = m_lastReport.begin(); it != m_lastReport.end(); ++it)
            silent.insert(it.key());
        if (!physicalId.isEmpty() && m_lastReport.contains(physicalId)) {
            summary.insert(QStringLiteral("physicalOutputSilence"), m_lastReport.value(physicalId));
            summary.insert(QStringLiteral("physicalOutputName"), physicalName);
        }
    }
    // Silence at either end clears a pair: for (A, B) with B reported muted, just the copy on A is
    // heard. A pair without a captured device can be cleared through the first alone.
    for (const HeardCapturePair &pair : pairs)
        if (!silent.contains(pair.first) && (pair.second.isEmpty() || !silent.contains(pair.second)))
            return true;
    return false;
}

} // namespace zolv::engine
