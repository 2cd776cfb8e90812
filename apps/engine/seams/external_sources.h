#pragma once

#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace zolv::engine {

class AudioSessionLease;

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

    // The application captures by source id; true where the entry holds a running capture.
    virtual std::map<QString, bool> applicationCaptures() const { return {}; }
    // Retires the capture of a source (detached from the engine, handed to the lease or to a
    // retirement of its own) and removes its entry; with no capture only its status is cleared.
    // False with the text of a refused detachment.
    virtual bool checkApplicationCapture(const QString &sourceId, const std::shared_ptr<AudioSessionLease> &lease,
                                         QString &error)
    {
        Q_UNUSED(sourceId);
        Q_UNUSED(lease);
        Q_UNUSED(error);
        return true;
    }

    // The device tick's poll of the system route (the muted spare output and its takeover).
    virtual void pollSystemRoute() {}
    // The loopback capture state of a listed application source (1 starting, 2 capturing, 4 error,
    // 5 ended); empty when the source has no capture.
    virtual std::optional<int> applicationCaptureState(const QString &sourceId) const
    {
        Q_UNUSED(sourceId);
        return std::nullopt;
    }
    // The selection names a whole process tree (those recover through their own path).
    virtual bool isProcessTreeKey(const QString &selection) const
    {
        Q_UNUSED(selection);
        return false;
    }
    // The capture identity a source's live status still carries, to find it again after a restart.
    virtual std::optional<QString> processTreeIdentity(const QString &sourceId) const
    {
        Q_UNUSED(sourceId);
        return std::nullopt;
    }
};

} // namespace zolv::engine
