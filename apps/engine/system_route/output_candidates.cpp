/*
 * Judges inventory output records and picks devices from them. Small predicates read the JSON
 * flags of one record, and the functions that build id lists combine them, then sort the result
 * and drop repeats. The choice among DeviceCandidate entries works separately on its own flag
 * array: it filters the eligible entries, orders them by nativeId and then applies preference,
 * default and first place in that order. Nothing is kept between calls, so the same input gives
 * the same answer.
 */
#include "apps/engine/system_route/output_candidates.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/system_source_choice.h"

#include <algorithm>

namespace zolv::engine {

namespace {

constexpr qsizetype kTooManyLiveVirtualEndpoints = 3;

// Flag positions of a DeviceCandidate (0-based).
constexpr int kRequiredFlag = 0;
// The header counts flags from one, so its flags 3 to 6 are the indexes 2 to 5 here. Index 1 has
// no part in the choice.
constexpr int kFirstFurtherRequiredFlag = 2;
constexpr int kLastFurtherRequiredFlag = 5;
constexpr int kForbiddenFlag = 6;
constexpr int kDefaultFlag = 7;

bool candidateFlag(const QJsonObject &record, const char *key)
{
    // A missing key or a value that is not a boolean reads as false, so a fact the inventory
    // leaves out counts as not set.
    return record.value(QLatin1String(key)).toBool();
}

bool candidateJackKnownUnplugged(const QJsonObject &record)
{
    return candidateFlag(record, "jackKnown") && !candidateFlag(record, "jackConnected");
}

void sortUnique(QStringList &list)
{
    // std::unique removes only neighbouring equals, so the list must be sorted first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool isEligible(const QList<DeviceCandidate> &candidates, const DeviceCandidate &candidate)
{
    if (candidate.id.isEmpty() || candidate.nativeId.isEmpty() || !candidate.flags[kRequiredFlag]
        || candidate.flags[kForbiddenFlag])
        return false;
    for (int index = kFirstFurtherRequiredFlag; index <= kLastFurtherRequiredFlag; ++index)
        if (!candidate.flags[index])
            return false;
    // The candidate comes from the same list and counts itself, so 1 means that nobody shares its
    // ids. Of the entries (A, x) and (B, x) each counts 2, and both are dropped rather than just
    // the later one.
    return countDeviceCandidateMatches(candidates, candidate) == 1;
}

} // namespace

bool isPluggedPhysicalOutput(const QJsonObject &record)
{
    return !candidateFlag(record, "virtual") && !candidateFlag(record, "softwareEnumerated") && !candidateFlag(record, "routingBlocked")
        && record.value(QStringLiteral("recordingEndpointNativeId")).toString().isEmpty() && !candidateJackKnownUnplugged(record);
}

bool isOutputMissingOrUnplugged(const QJsonArray &outputs, const QString &id)
{
    const QJsonObject record = findJsonObjectById(outputs, id);
    return record.isEmpty() || candidateJackKnownUnplugged(record);
}

bool eitherOutputGone(const QJsonArray &outputs, const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    return isOutputMissingOrUnplugged(outputs, a) || isOutputMissingOrUnplugged(outputs, b);
}

QJsonObject defaultInventoryOutput(const QJsonArray &outputs)
{
    for (const QJsonValue &value : outputs)
        if (candidateFlag(value.toObject(), "isDefault"))
            return value.toObject();
    return {};
}

bool isMonitorOrLiveOutput(const QString &monitorEndpointId, const QStringList &liveVirtualNativeIds,
                           const QJsonObject &output)
{
    return output.value(QStringLiteral("id")).toString() == monitorEndpointId
        || liveVirtualNativeIds.contains(output.value(QStringLiteral("nativeId")).toString(), Qt::CaseSensitive);
}

QStringList spareCandidateOutputs(const QJsonArray &outputs, const QString &monitorEndpointId,
                                  const QStringList &excludedIds, const QString &heldSpareId)
{
    QStringList candidates;
    bool monitorSeen = false;
    bool excludedSeen = false;
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        const QString id = output.value(QStringLiteral("id")).toString();
        // A record rejected here can set neither flag below. An unplugged monitor therefore leaves
        // monitorSeen false and empties the whole result, while an unplugged excluded output does
        // not block the others.
        if (id.isEmpty() || !isPluggedPhysicalOutput(output) || !candidateFlag(output, "supportsEngineFormat")
            || !hasConsistentEndpointId(output))
            continue;
        if (id == monitorEndpointId)
            monitorSeen = true;
        else if (excludedIds.contains(id, Qt::CaseSensitive))
            excludedSeen = true;
        else if (!candidateFlag(output, "isDefault") || id == heldSpareId)
            candidates.append(id);
    }
    // This can be decided only after the loop, because the monitor or an excluded output may
    // follow records already collected as candidates.
    if (!monitorSeen || excludedSeen)
        return {};
    sortUnique(candidates);
    return candidates;
}

QStringList liveVirtualNativeIds(const QJsonArray &outputs, const QStringList &liveRecordingIds)
{
    QStringList nativeIds;
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        const QString recording = output.value(QStringLiteral("recordingEndpointNativeId")).toString();
        const QString nativeId = output.value(QStringLiteral("nativeId")).toString();
        if (candidateFlag(output, "virtual") && !recording.isEmpty() && liveRecordingIds.contains(recording, Qt::CaseSensitive)
            && !nativeId.isEmpty())
            nativeIds.append(nativeId);
    }
    // Repeats must go before the size is tested: three records with two distinct native ids leave
    // two entries and stay below the limit, while three distinct ones clear the list.
    sortUnique(nativeIds);
    if (nativeIds.size() >= kTooManyLiveVirtualEndpoints)
        nativeIds.clear();
    return nativeIds;
}

int countDeviceCandidateMatches(const QList<DeviceCandidate> &candidates, const DeviceCandidate &candidate)
{
    return int(std::count_if(candidates.begin(), candidates.end(), [&](const DeviceCandidate &entry) {
        return entry.id == candidate.id || entry.nativeId == candidate.nativeId;
    }));
}

QByteArray chooseUniqueDeviceCandidate(const QList<DeviceCandidate> &candidates, const QByteArray &preferredId)
{
    QList<DeviceCandidate> eligible;
    // Eligibility is judged against the full list, so an entry that is itself ineligible still
    // rules out another one that shares its id or nativeId.
    for (const DeviceCandidate &candidate : candidates)
        if (isEligible(candidates, candidate))
            eligible.append(candidate);
    // QByteArray's ordering is bytewise, a prefix before the longer text it begins.
    std::stable_sort(eligible.begin(), eligible.end(),
                     [](const DeviceCandidate &a, const DeviceCandidate &b) { return a.nativeId < b.nativeId; });
    // The preferred id is searched among the eligible entries only; if it is not there, the choice
    // falls through. With eligible native ids a, b (default) and c, preferring c's id returns it,
    // an unknown id returns b's, and without a default a's is returned.
    if (!preferredId.isEmpty())
        for (const DeviceCandidate &candidate : eligible)
            if (candidate.id == preferredId)
                return candidate.id;
    for (const DeviceCandidate &candidate : eligible)
        if (candidate.flags[kDefaultFlag])
            return candidate.id;
    return eligible.isEmpty() ? QByteArray() : eligible.first().id;
}

} // namespace zolv::engine
