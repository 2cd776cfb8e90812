/*
 * Turns the inventory's output records into the list of native endpoints to mute, and maps a
 * native endpoint id to the directory that keeps its journal. The list takes two passes over the
 * records: the first counts how often each id occurs, the second filters against those finished
 * counts. Both functions work from their arguments alone and keep no state.
 */
#include "apps/engine/system_route/monitor_mute_targets.h"

#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/output_candidates.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonObject>

#include <algorithm>

namespace zolv::engine {

namespace {

const QString kJournalFolder = QStringLiteral("/windows-monitor-mute-v1/");

} // namespace

QStringList monitorMuteTargets(const QJsonArray &outputs, const QString &monitorOutputId,
                               const QString &monitorBindingEndpointId, bool outputMuted, bool previewMuted,
                               const QString &excludedId)
{
    if (!outputMuted && !previewMuted)
        return {};
    QHash<QString, int> occurrences;
    for (const QJsonValue &value : outputs)
        ++occurrences[value.toObject().value(QStringLiteral("id")).toString()];

    QStringList targets;
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        const QString id = output.value(QStringLiteral("id")).toString();
        if (id == excludedId || occurrences.value(id) > 1)
            continue;
        // With outputMuted set this test rejects nothing, so previewMuted narrows the list only
        // while outputMuted is false.
        if (!outputMuted && id != monitorOutputId && id != monitorBindingEndpointId)
            continue;
        if (!isPluggedPhysicalOutput(output) || !hasConsistentEndpointId(output))
            continue;
        const QString nativeId = output.value(QStringLiteral("nativeId")).toString();
        if (!targets.contains(nativeId, Qt::CaseSensitive))
            targets.append(nativeId);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

QString monitorMuteJournalDirectory(const QString &dataLocation, const QString &nativeEndpointId)
{
    // Hashing gives a folder name of 64 hex characters for an id of any length, so separators
    // inside the id cannot alter the path.
    const QByteArray digest = QCryptographicHash::hash(nativeEndpointId.toUtf8(), QCryptographicHash::Sha256);
    return dataLocation + kJournalFolder + QString::fromLatin1(digest.toHex());
}

} // namespace zolv::engine
