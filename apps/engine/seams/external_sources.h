#pragma once

#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace zolv::engine {

class AudioSessionLease;
class ExternalMusic;

// One application capture as the meters read it.
struct CaptureMeterReading {
    bool live = false;      // a status block exists, its capture runs and the source is active
    bool capturing = false; // the loopback capture's state is "capturing" (2)
    float peakLeft = 0.0f;  // the status block's latest peaks, linear
    float peakRight = 0.0f;
    QJsonObject status; // the source's status ("selected", "captureState", ...)
};

// The external sources as the meters read them.
struct ExternalMeterSources {
    bool musicActive = false;  // the application (music) source captures into the mix
    QJsonObject musicStatus;   // its status
    QJsonObject systemStatus;  // the system-sound source's (or its takeover capture's) status
    std::map<QString, CaptureMeterReading> applicationCaptures; // by source id
    QJsonObject applicationCaptureErrors;                       // source id -> last capture start error
};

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
    // Makes the physical monitor output the system default playback; false with the text.
    virtual bool selectMonitorOutput(QString &error)
    {
        error.clear();
        return true;
    }
    // The native id of the muted spare output that captures must follow; empty without one.
    virtual QString guardedOutputId() const { return {}; }
    // Starts, keeps or ends the capture of one application source.
    virtual void refreshProcessTreeCapture(const QString &sourceId) = 0;
    // The external-source inventory.
    virtual QJsonObject listExternalSources() = 0;

    // Moves the selected application's playback to the live virtual endpoint (a level change can
    // make it audible there); nothing to move until application capture lands.
    virtual void migrateSelectedApplicationRender() {}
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
    // The sources' meter readings and statuses; empty until the external sources land.
    virtual ExternalMeterSources meterSources() const { return {}; }
    // The same, over the application and system sources' statuses as addState just reported them.
    virtual ExternalMeterSources meterSources(const QJsonObject &musicStatus, const QJsonObject &systemStatus) const
    {
        Q_UNUSED(musicStatus);
        Q_UNUSED(systemStatus);
        return meterSources();
    }
    // The system-sound source is active and capturing, as its status in meterSources() says.
    virtual bool systemSourceCapturing() const
    {
        const QJsonObject status = meterSources().systemStatus;
        return status.value(QStringLiteral("active")).toBool()
            && status.value(QStringLiteral("captureState")).toString() == QLatin1String("capturing");
    }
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
    // The device tick's admission pass of started application captures.
    virtual void resumePendingApplicationCaptures() {}
    // Before an audio stop and at the emergency mute: the captures not yet admitted are retired.
    virtual void retireAllApplicationCaptures() {}
    // At the emergency mute: the inline process sources are remembered and every capture falls silent.
    virtual void saveProcessSourceDescriptors() {}
    // The emergency mute without an audio session: the inline application and system sources stop
    // and forget their source (no engine renders them any more).
    virtual void deactivateInlineSources() {}
    // The inline application (slot 0) or system (slot 1) source that the fallback path renders;
    // null when there is none.
    virtual ExternalMusic *inlineRenderSource(int slot) const
    {
        Q_UNUSED(slot);
        return nullptr;
    }
    // The inline source operations ("externalStart", "systemStart", "externalStop", "systemStop",
    // "externalSources"); empty while they are not built.
    virtual std::optional<QJsonObject> externalSourceCommand(const QString &op, const QJsonObject &args)
    {
        Q_UNUSED(op);
        Q_UNUSED(args);
        return std::nullopt;
    }
    // Adds the sources' own keys ("external", "system") to the state document.
    virtual void addState(QJsonObject &state) const { Q_UNUSED(state); }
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
    // Records, once per capture, the selected identity of an admitted capture that ended or failed,
    // to find the application again; the identity when it was recorded now.
    virtual std::optional<QString> recordProcessTreeIdentity(const QString &sourceId)
    {
        Q_UNUSED(sourceId);
        return std::nullopt;
    }
    // Before the outputs move onto the spare output that the takeover keeps muted: the captures stop
    // following the spare (process-mode inline sources leave the engine and reset, application
    // captures drop their route endpoint, and one that holds the spare's route is retired). False
    // with the text of a refused detach. A stand-in with no captures has nothing to detach.
    virtual bool detachExternalCaptures(QString &error)
    {
        Q_UNUSED(error);
        return true;
    }
};

} // namespace zolv::engine
