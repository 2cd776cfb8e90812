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

    // The application source operations ("sourceAttach", "sourceSelect", "sourceDetach"); empty
    // while they are not built.
    virtual std::optional<QJsonObject> applicationSourceCommand(const QString &op, const QJsonObject &args)
    {
        Q_UNUSED(op);
        Q_UNUSED(args);
        return std::nullopt;
    }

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
};

} // namespace zolv::engine
