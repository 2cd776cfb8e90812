#pragma once

#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/system_source_device.h"
#include "apps/engine/seams/external_sources.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zolv::platform::host {
class Services;
}

namespace zolv::engine {

class ExternalMusic;
class SystemRouteTakeover;
class WasapiAudio;

// What the external sources read and call of the Runtime they belong to. Every function is set by
// the Runtime's binding; all of them run on the main thread.
struct ExternalSourcesBinding
{
    platform::host::Services *services = nullptr;
    const QJsonObject *sessionDocument = nullptr;
    QJsonObject *applicationSelections = nullptr;
    // The map the audio stop parks in its retirement lease; null: the sources keep their own.
    std::map<QString, std::unique_ptr<ApplicationSource>> *captureStorage = nullptr;
    std::function<WasapiAudio *()> engine;
    std::function<bool()> audioStarted;
    std::function<bool()> emergencyMuted;
    std::function<bool()> outputHeld;
    std::function<bool()> canAttachExternalSources;
    std::function<bool()> audioEngaged;
    std::function<std::uint64_t()> ownerGeneration;
    std::function<std::uint64_t()> audioStopGeneration;
    std::function<QJsonObject()> lastSourceListing;
    // Whether device work exists to retire sources, and a lease with room for one retired source.
    std::function<bool()> hasDeviceWork;
    std::function<std::shared_ptr<AudioSessionLease>(QString &)> reserveSourceRetirement;
    std::function<void(const QString &)> latchAudioFault;
    std::function<void(const QString &)> setLastError;
    // Every selected application goes on the fast-recover list, whose timer starts when it is not empty.
    std::function<void()> requeueApplicationSelections;
    // Writes the selections to the settings store; false with the text.
    std::function<bool(QString &)> saveApplicationSelections;
    std::function<void(bool)> publishState;
    std::function<QStringList()> mixOutputEndpointIds;
    // The automatic system source: the facts of a device choice pass and of the monitor default
    // choice, the graph application of a repaired session and the system default playback switch.
    std::function<SystemSourceSituation()> systemSourceSituation;
    std::function<MonitorOutputSituation()> monitorOutputSituation;
    std::function<bool(const QJsonObject &, QString &)> applySessionGraph;
    std::function<bool(const QString &, QString &)> switchDefaultPlayback;
    std::function<bool(const QString &)> movedDefaultPlaybackTo;
    // The takeovers as the system source sees them; null: none runs.
    std::shared_ptr<SystemRouteTakeover> takeover;
};

// The Runtime's external sources: the inline application source (engine slot 0, op "externalStart"),
// the inline system source (slot 1, op "systemStart") and the captures of independent application
// sources with their selections, admission pass and render migration.
//
// Thread use: the Runtime's main thread; the engine only renders the sources it was given through
// acknowledged attach commands, and nothing it may read is destroyed here.
class RuntimeExternalSources final : public QObject,
                                     public ExternalSources,
                                     public ApplicationCaptureHost,
                                     private SystemSourceDeviceHost
{
public:
    static constexpr std::uint32_t kApplicationSourceBit = 1;
    static constexpr std::uint32_t kSystemSourceBit = 2;
    static constexpr int kRenderMigrationRetryMs = 750;
    static constexpr std::uint32_t kRenderMigrationAttempts = 3;

    explicit RuntimeExternalSources(ExternalSourcesBinding binding);
    ~RuntimeExternalSources() override;

    // ExternalSources.
    void syncMonitorMute() override {}
    void updateSystemSourceDevice() override;
    void pollSystemRoute() override;
    bool selectMonitorOutput(QString &error) override;
    QString guardedOutputId() const override;
    void refreshProcessTreeCapture(const QString &sourceId) override;
    QJsonObject listExternalSources() override;
    void migrateSelectedApplicationRender() override;
    std::optional<QJsonObject> applicationSourceCommand(const QString &op, const QJsonObject &args) override;
    std::optional<QJsonObject> externalSourceCommand(const QString &op, const QJsonObject &args) override;
    std::map<QString, bool> applicationCaptures() const override;
    ExternalMeterSources meterSources() const override;
    ExternalMeterSources meterSources(const QJsonObject &musicStatus, const QJsonObject &systemStatus) const override;
    bool systemSourceCapturing() const override;
    bool checkApplicationCapture(const QString &sourceId, const std::shared_ptr<AudioSessionLease> &lease,
                                 QString &error) override;
    std::optional<int> applicationCaptureState(const QString &sourceId) const override;
    std::optional<QString> recordProcessTreeIdentity(const QString &sourceId) override;
    void resumePendingApplicationCaptures() override;
    void retireAllApplicationCaptures() override;
    void saveProcessSourceDescriptors() override;
    void deactivateInlineSources() override;
    ExternalMusic *inlineRenderSource(int slot) const override;
    void addState(QJsonObject &state) const override;
    bool detachExternalCaptures(QString &error) override;

    // After the emergency mute: every silenced capture is withdrawn, then the saved inline process
    // sources start again (following the guarded spare output when there is one) and the selected
    // applications are brought back. False with the text of a failed detach.
    bool resumeExternalSources(QString &error);
    // An audio stop under a takeover: the saved process sources, their pending attaches and the
    // resumption after an emergency are forgotten.
    void clearSavedSources();

    // ApplicationCaptureHost.
    platform::host::Services &services() override;
    const QJsonObject &sessionDocument() const override;
    QJsonObject applicationSelections() const override;
    const void *audioEngineIdentity() const override;
    bool audioStarted() const override;
    bool emergencyMuted() const override;
    bool outputHeld() const override;
    std::uint64_t ownerGeneration() const override;
    std::uint64_t audioStopGeneration() const override;
    bool canAttachExternalSources() const override;
    bool audioEngaged() const override;
    QJsonObject lastSourceListing() const override;
    bool attachAppSource(std::uint64_t key, ExternalMusic *source, QString &error) override;
    bool hasDeviceWork() const override;
    std::shared_ptr<AudioSessionLease> reserveSourceRetirement(QString &error) override;
    void latchAudioFault(const QString &text) override;
    void setLastError(const QString &text) override;
    bool releaseSystemSource(QString &error) override;
    QStringList mixOutputEndpointIds() const override;
    void setApplicationSelection(const QString &sourceId, const QString &identity) override;
    void saveApplicationSelections() override;
    void publishState(bool force) override;
    const ExternalMusic *applicationSource() const override;
    ExternalMusic *systemSource() const override;

    ApplicationCaptureMap &captureMap() { return m_captures; }
    const SystemSourceDevice &systemSourceDevice() const { return m_systemSourceDevice; }
    SystemSourceDevice &systemSourceDevice() { return m_systemSourceDevice; }
    std::uint32_t pendingSourceAttachBits() const { return m_pendingSourceAttachBits; }

private:
    struct RenderMigrationRecord
    {
        std::uint64_t instanceId = 0;
        std::uint32_t attempts = 0;
        bool done = false;
    };

    QJsonObject startInlineSource(const QString &op, const QJsonObject &args);
    QJsonObject stopInlineSource(const QString &op);
    // Attaches inline sources started in process mode once their capture is healthy.
    void attachPendingInlineSources();
    bool resumeSavedSource(std::uint32_t bit, QJsonObject &saved, QString &error);
    // Detaches an inline source from its slot by an acknowledged command and resets it; its ring
    // stops rendering first. False with the text of a refused detach.
    bool leaveEngine(std::uint32_t bit, QString &error);
    ExternalMusic &inlineSource(std::uint32_t bit) const;
    // True while a saved inline process source or a live selected capture exists.
    bool externalCapturesInUse() const override;

    // SystemSourceDeviceHost.
    std::int64_t nowMs() const override;
    bool regressionFixtureInstalled() const override;
    SystemSourceSituation systemSourceSituation() const override;
    MonitorOutputSituation monitorOutputSituation() const override;
    bool applySessionGraph(const QJsonObject &session, QString &error) override;
    bool setSystemSlot(ExternalMusic *source, QString &error) override;
    bool switchDefaultPlayback(const QString &nativeId, QString &error) override;
    bool movedDefaultPlaybackTo(const QString &nativeId) const override
    {
        return m_binding.movedDefaultPlaybackTo && m_binding.movedDefaultPlaybackTo(nativeId);
    }

    ExternalSourcesBinding m_binding;
    std::unique_ptr<ExternalMusic> m_applicationSource;
    std::unique_ptr<ExternalMusic> m_systemSource;
    ApplicationCaptureMap m_captures;
    std::uint32_t m_pendingSourceAttachBits = 0;
    QJsonObject m_savedApplicationSourceDescriptor;
    QJsonObject m_savedSystemSourceDescriptor;
    bool m_externalResumePending = false;
    bool m_applicationRecoverPending = false;
    QHash<std::uint32_t, RenderMigrationRecord> m_renderMigrationRecords;
    QTimer m_renderMigrationRetry;
    std::shared_ptr<SystemRouteTakeover> m_takeover;
    SystemSourceDevice m_systemSourceDevice;
};

} // namespace zolv::engine
