#pragma once

#include "apps/engine/bindings/routing_settings_write.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace zolv::engine {

// What fault handling, automatic recovery, input recovery and the device tick need of the
// Runtime's neighbours (routing persistence, the workspace import, session commits, plug-in
// control, discovery, the fault latch and the dispatcher). The defaults stand for a subsystem
// that is not there: nothing staged, nothing to wait for, every write refused.
//
// Thread use: the Runtime's main thread only.
class FaultServices
{
public:
    enum class PluginGate { Pass, Wait, Refuse };

    virtual ~FaultServices() = default;

    // Routing persistence: the routing keys of the scene as one guarded batch, and a batch of values.
    virtual bool persistRoutingSettings(const QString &scene, QString &error) = 0;
    virtual bool writeRoutingSettings(const SettingsBatch &values, QString &error) = 0;
    // The routing save without waiting for the disk: `done` runs once the write is durable or has
    // failed (at once when nothing is written). Here it is made at once.
    using RoutingSaveDone = std::function<void(bool written, const QString &error)>;
    virtual void persistRoutingSettingsInTurn(const QString &scene, const RoutingSaveDone &done)
    {
        QString error;
        const bool written = persistRoutingSettings(scene, error);
        done(written, error);
    }
    // The routing and workspace keys a commit writes besides the device keys.
    virtual QStringList routingSettingsKeys() const { return {}; }

    // The workspace import whose devices a start brings up: whether one does, the document its routes
    // are checked against, its adoption when the start commits (false with the refusal), the way back
    // from it, its finalisation once the start is over, and its failure when the commit failed.
    virtual bool isWorkspaceImportStarting() const { return false; }
    virtual QJsonObject documentForDeviceStart() const { return {}; }
    virtual bool applyWorkspaceImport(QString &) { return true; }
    virtual void revertWorkspaceImport() {}
    virtual void finishWorkspaceImport() {}
    virtual void failWorkspaceImport(const QString &) {}

    // Session commits: applies the session document to the audio graph.
    virtual bool applySessionGraph(QString &error) = 0;
    // Plug-in control: whether hosted plug-ins let an automatic restart go on.
    virtual PluginGate checkPluginsForAutomaticRecovery(QString &) { return PluginGate::Pass; }

    // The start from a routing intent (the start preconditions, then the audio start).
    virtual bool startFromIntent(const QJsonObject &intent, std::optional<std::uint32_t> expectedEpoch,
                                 QString &error) = 0;
    // The fault latch: arms or cancels recovery, latches the word, stops audio, keeps the message.
    virtual void latchAudioFault(const QString &message, bool deviceChange) = 0;

    // Discovery: a rediscovery while the inventory is not ready, and an explicit request.
    virtual bool inventoryReady() const { return true; }
    virtual void requestDeviceRediscovery() {}
    virtual void scheduleDeviceDiscovery() {}
    // A discovery request is pending or a discovery task runs.
    virtual bool isDiscoveryBusy() const { return false; }
    // The audio host answers: false while the sound server the engine runs on is gone or stalled.
    virtual bool audioHostAnswers() const { return true; }

    virtual void publishState(bool) {}
    // After a commit: the re-check of pending application captures, the external source scan and the
    // monitor output of the system sound takeover (false with its message).
    virtual void recheckPendingApplicationCaptures() {}
    virtual void refreshExternalSources() {}
    virtual bool selectMonitorOutput(QString &) { return true; }

    // The dispatcher (an automatic request when `automatic`).
    virtual QJsonObject dispatchControlCommand(const QString &op, const QJsonObject &args, bool automatic) = 0;
};

} // namespace zolv::engine
