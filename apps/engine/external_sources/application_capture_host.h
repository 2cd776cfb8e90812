#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace zolv::platform::host {
class Services;
}

namespace zolv::engine {

class AudioSessionLease;
class ExternalMusic;

// What the application captures need of the Runtime: its session, its audio side and the device
// work that retires sources. Main thread only.
class ApplicationCaptureHost
{
public:
    virtual ~ApplicationCaptureHost() = default;

    // The clock and threads the new captures run on.
    virtual platform::host::Services &services() = 0;
    virtual const QJsonObject &sessionDocument() const = 0;
    virtual QJsonObject applicationSelections() const = 0;
    // An identity of the audio engine in use, compared and never dereferenced; null without one.
    virtual const void *audioEngineIdentity() const = 0;
    virtual bool audioStarted() const = 0;
    virtual bool emergencyMuted() const = 0;
    virtual bool outputHeld() const = 0;
    virtual std::uint64_t ownerGeneration() const = 0;
    virtual std::uint64_t audioStopGeneration() const = 0;
    // Audio runs with its session and no lifecycle step holds the ownership word.
    virtual bool canAttachExternalSources() const = 0;
    // An audio lifecycle step is in progress.
    virtual bool audioEngaged() const = 0;
    // The last external source listing (its "processes" array).
    virtual QJsonObject lastSourceListing() const = 0;
    // Attaches (or with null detaches) a source under its key with an acknowledged engine command.
    virtual bool attachAppSource(std::uint64_t key, ExternalMusic *source, QString &error) = 0;
    // Whether any device work exists to retire sources.
    virtual bool hasDeviceWork() const = 0;
    // A lease with room for one retired source; null with the reason.
    virtual std::shared_ptr<AudioSessionLease> reserveSourceRetirement(QString &error) = 0;
    virtual void latchAudioFault(const QString &text) = 0;
    virtual void setLastError(const QString &text) = 0;
    // Stops an inline source that would capture what an application capture is about to take.
    virtual bool releaseSystemSource(QString &error) = 0;
    // The Base64 ids of the endpoints the session's mixes play on.
    virtual QStringList mixOutputEndpointIds() const = 0;
    // Moves captured applications' playback off the live endpoint and publishes the exclusion list.
    virtual void migrateSelectedApplicationRender() = 0;
    // Sets (an empty identity: removes) a source's application selection in memory.
    virtual void setApplicationSelection(const QString &sourceId, const QString &identity) = 0;
    // Writes the selections to the settings store; a failure keeps them in memory with a notice.
    virtual void saveApplicationSelections() = 0;
    virtual void publishState(bool force) = 0;
    // The inline sources, read for overlaps and the hand-over; null where the host has none.
    virtual const ExternalMusic *applicationSource() const = 0;
    virtual ExternalMusic *systemSource() const = 0;
};

} // namespace zolv::engine
