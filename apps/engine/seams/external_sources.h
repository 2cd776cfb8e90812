#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// External sources and the system sound takeover, as far as the Runtime's frame drives them.
// Main thread only, except listExternalSources, which the background refresh runs on a pool thread.
class ExternalSources
{
public:
    virtual ~ExternalSources() = default;
    // Takes over or restores the mute of monitor endpoints; runs after every operation.
    virtual void syncMonitorMute() = 0;
    // Chooses and applies the system source's capture device.
    virtual void updateSystemSourceDevice() = 0;
    // Starts, keeps or ends the capture of one application source.
    virtual void refreshProcessTreeCapture(const QString &sourceId) = 0;
    // The external-source inventory.
    virtual QJsonObject listExternalSources() = 0;
};

} // namespace zolv::engine
