/*
 * Asks the devices for the volume and mute of each listed id and gathers the silent ones into one
 * object; an id that cannot be read is skipped and does not end the report.
 */
#include "apps/engine/state/telemetry/muted_endpoint_report.h"

#include "platform/host/audio/interfaces/audio_stream.h"

namespace zolv::engine {

QJsonObject reportMutedRenderEndpoints(platform::host::EndpointDevices &devices, const QStringList &endpointIds)
{
    QJsonObject report;
    for (const QString &id : endpointIds) {
        if (id.isEmpty() || id.contains(QChar(u'\0')))
            continue;
        float volume = 1.0f;
        bool muted = false;
        if (platform::host::failed(devices.endpointVolume(id.toStdU16String(), volume, muted)))
            continue;
        // Mute wins: an endpoint that is muted with its volume at 0 is reported as "muted".
        if (muted)
            report.insert(id, QStringLiteral("muted"));
        else if (volume == 0.0f)
            report.insert(id, QStringLiteral("zero"));
    }
    return report;
}

} // namespace zolv::engine
