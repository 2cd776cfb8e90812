#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "apps/desktop/backend/diagnostics/runtime_history.h"
#include "apps/desktop/backend/system/microphone_permission_gate.h"
#include "apps/desktop/backend/wire/effect_ids.h"
#include "apps/desktop/backend/wire/engine_line_reader.h"

#include <atomic>
#include <functional>
#include <memory>

class QQmlPropertyMap;
class QThread;
class QWindow;

namespace zolv::desktop {

// The steady millisecond clock of command deadlines, anchored once to the wall clock.
qint64 monotonicMilliseconds();

class EngineProcessIdentity;
class ApplicationCatalog;
struct PresetImportResult;
struct PresetExportResult;

// The desktop program's one object for QML (context property "backend"). It starts the engine
// program, keeps the one control connection to it, numbers and tracks commands, checks the engine's
// audio safety record before it applies a state push, and turns the pushes into read-only
// properties. Every engine operation goes through command(), and every registered command is answered
// by exactly one commandFinished.
//
// Thread use: the GUI thread only; signals are emitted synchronously, and their handlers may send
// commands, abort the socket or reconnect, so every handler re-checks the connection generation.
class Backend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)
    Q_PROPERTY(QObject *stateChanges READ stateChanges CONSTANT)
    Q_PROPERTY(quint64 stateUpdates READ stateUpdates NOTIFY stateChanged)
    Q_PROPERTY(QVariantMap pluginScan READ pluginScan NOTIFY pluginScanChanged)
    Q_PROPERTY(QStringList pluginScanDirectories READ pluginScanDirectories NOTIFY pluginScanDirectoriesChanged)
    Q_PROPERTY(bool pluginsAvailable READ pluginsAvailable NOTIFY pluginsAvailableChanged)
    Q_PROPERTY(QString pluginHostArchitecture READ pluginHostArchitecture CONSTANT)
    Q_PROPERTY(QVariantMap pluginScanSession READ pluginScanSession NOTIFY pluginScanSessionChanged)
    Q_PROPERTY(QVariantMap pluginInstances READ pluginInstances NOTIFY pluginInstancesChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool stateReady READ stateReady NOTIFY stateReadyChanged)
    Q_PROPERTY(quint64 stateRevision READ stateRevision NOTIFY stateRevisionChanged)
    Q_PROPERTY(quint64 catalogRevision READ catalogRevision NOTIFY catalogRevisionChanged)
    Q_PROPERTY(int applicationCatalogRevision READ applicationCatalogRevision NOTIFY applicationCatalogChanged)
    Q_PROPERTY(QVariantMap audioSafety READ audioSafety NOTIFY audioSafetyChanged)
    Q_PROPERTY(bool audioPending READ audioPending NOTIFY audioPendingChanged)
    Q_PROPERTY(bool audioMutationsEnabled READ audioMutationsEnabled NOTIFY audioMutationsEnabledChanged)
    Q_PROPERTY(bool audioRecoverEnabled READ audioRecoverEnabled NOTIFY audioRecoverEnabledChanged)
    Q_PROPERTY(quint64 connectionGeneration READ connectionGeneration NOTIFY connectedChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString effectPlaybackError READ effectPlaybackError NOTIFY effectPlaybackErrorChanged)
    Q_PROPERTY(QString diagnosticExportStatus READ diagnosticExportStatus NOTIFY diagnosticExportStatusChanged)
    Q_PROPERTY(bool microphonePermissionPending READ microphonePermissionPending NOTIFY errorChanged)
    Q_PROPERTY(QStringList liveEndpointIds READ liveEndpointIds CONSTANT)
    Q_PROPERTY(QVariantList effects READ effects NOTIFY effectsChanged)
    Q_PROPERTY(QVariantList presets READ presets NOTIFY presetsChanged)
    Q_PROPERTY(QString theme READ theme NOTIFY themeChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool developmentBuild READ developmentBuild CONSTANT)
    Q_PROPERTY(QString distributionChannel READ distributionChannel CONSTANT)
    Q_PROPERTY(bool onlineUpdateEnabled READ onlineUpdateEnabled CONSTANT)
    Q_PROPERTY(QVariantMap externalSources READ externalSources NOTIFY externalSourcesChanged)
    Q_PROPERTY(bool presetReady READ presetReady NOTIFY presetReadyChanged)
    Q_PROPERTY(bool presetSaving READ presetSaving NOTIFY presetsChanged)
    Q_PROPERTY(bool engineRestarting READ engineRestarting NOTIFY engineRestartingChanged)
    Q_PROPERTY(QString supportUrl READ supportUrl CONSTANT)
    Q_PROPERTY(QString uninstallerStatus READ uninstallerStatus NOTIFY uninstallerStatusChanged)
    Q_PROPERTY(QString vbCableDownloadState READ vbCableDownloadState NOTIFY vbCableDownloadChanged)
    Q_PROPERTY(int vbCableDownloadProgress READ vbCableDownloadProgress NOTIFY vbCableDownloadChanged)
    Q_PROPERTY(QString vbCableDownloadError READ vbCableDownloadError NOTIFY vbCableDownloadChanged)

public:
    // Time-outs and limits of the control channel.
    static constexpr int kReconnectIntervalMs = 700;
    static constexpr int kFirstConnectWaitMs = 150;
    static constexpr qint64 kRelaunchSpacingMs = 5000;
    static constexpr quint32 kMaxRelaunches = 3;
    static constexpr int kDeadlineCheckIntervalMs = 500;
    static constexpr qint64 kCommandDeadlineMs = 5000;
    static constexpr qint64 kLongCommandDeadlineMs = 65000;
    static constexpr int kPendingLimit = 256;
    static constexpr int kReservePendingLimit = 272;
    static constexpr qsizetype kMaxLineBytes = 4194304;
    static constexpr qint64 kReadChunkBytes = 65536;
    static constexpr int kReadPassesPerTurn = 64;
    static constexpr qint64 kSocketReadBufferBytes = 4259840;
    static constexpr int kContinuousFlushMs = 16;
    static constexpr int kMaxContinuousPaths = 128;
    static constexpr qint64 kToggleLimitMs = 5000;
    static constexpr qint64 kResyncToggleLimitMs = 65000;
    static constexpr int kMaxScanDirectories = 16;
    static constexpr int kQuitWaitMs = 8000;
    static constexpr int kUpdatePollMs = 50;
    static constexpr qint32 kShutdownAcknowledgementBudgetMs = 65000;
    static constexpr qint32 kEngineExitBudgetMs = 30000;
    static constexpr int kEngineRestartExitWaitMs = 8000;
    // Twice the device-control program's own wait for the sound server.
    static constexpr int kDeviceControlWatchdogMs = 30000;

    // The engine program and the arguments it gets besides "--socket <name>"; tests and isolated runs
    // point it elsewhere.
    struct EngineLaunch
    {
        QString program;
        QStringList extraArguments;
    };

    Backend();
    ~Backend() override;

    QVariantMap state() const
    {
        ++m_wholeStateReads;
        return m_shownState;
    }
    // How often the whole state was read. Each read from QML converts every member into script
    // values, so the window's bindings read single members (`stateValue`, `stateChanges`).
    quint64 wholeStateReads() const { return m_wholeStateReads; }
    QObject *stateChanges() const;
    // Counts every stateChanged; a binding on a member that has no change flag yet follows it.
    quint64 stateUpdates() const { return m_stateUpdates; }
    QVariantMap pluginScan() const { return m_pluginScan; }
    QStringList pluginScanDirectories() const { return m_pluginScanDirectories; }
    bool pluginsAvailable() const { return m_pluginsAvailable; }
    QString pluginHostArchitecture() const;
    QVariantMap pluginScanSession() const { return m_pluginScanSession; }
    QVariantMap pluginInstances() const { return m_pluginInstances; }
    bool connected() const;
    bool stateReady() const { return m_stateReady; }
    quint64 stateRevision() const { return m_stateReady ? m_stateRevision : 0; }
    quint64 catalogRevision() const { return m_stateReady ? m_catalogRevision : 0; }
    int applicationCatalogRevision() const;
    QVariantMap audioSafety() const;
    bool audioPending() const;
    bool audioMutationsEnabled() const;
    bool audioRecoverEnabled() const;
    quint64 connectionGeneration() const { return m_connectionGeneration; }
    QString error() const { return m_error; }
    QString effectPlaybackError() const { return m_effectPlaybackError; }
    QString diagnosticExportStatus() const { return m_diagnosticExportStatus; }
    bool microphonePermissionPending() const { return m_microphonePermission->pending(); }
    QStringList liveEndpointIds() const;
    QVariantList effects() const { return m_effects; }
    QVariantList presets() const;
    QString theme() const;
    QString version() const;
    bool developmentBuild() const { return false; }
    QString distributionChannel() const;
    bool onlineUpdateEnabled() const;
    QVariantMap externalSources() const { return m_externalSources; }
    bool presetReady() const;
    bool presetSaving() const;
    bool engineRestarting() const { return m_restartingEngine != nullptr; }
    QString supportUrl() const;
    QString uninstallerStatus() const { return m_uninstallerStatus; }
    QString vbCableDownloadState() const { return m_vbCableState; }
    int vbCableDownloadProgress() const { return m_vbCableProgress; }
    QString vbCableDownloadError() const { return m_vbCableError; }

    Q_INVOKABLE QVariant stateValue(const QString &key) const;
    // The value at a dotted path of the state ("sessionMeters.channels.<id>.peak"): object members by
    // name, array elements by index; invalid when a step is missing or not a container. Only that
    // value is converted for QML, not the whole member around it (the meters change on every push
    // and dozens of bindings each read one meter of them).
    Q_INVOKABLE QVariant stateValueAt(const QString &path) const;
    // How often a top-level member of the shown state has changed, counted before stateChanged goes
    // out: a handler of it can skip the work on a member that stayed as it was.
    Q_INVOKABLE quint64 stateMemberChanges(const QString &key) const { return m_stateMemberChanges.value(key); }
    // How often a top-level member was read whole (stateValue, or a path of one step).
    quint64 wholeMemberReads(const QString &key) const { return m_wholeMemberReads.value(key); }
    // Installed programs matching a search text (the first search starts the scan and answers []),
    // and {available, name, running} of an application source's program.
    Q_INVOKABLE QVariantList installedApplications(const QString &query);
    Q_INVOKABLE QVariantMap applicationMetadata(const QString &identity);
    ApplicationCatalog *applicationCatalog() const { return m_applicationCatalog; }
    // Tests and the simulated world hand in their own catalog; the Backend owns it.
    void setApplicationCatalog(ApplicationCatalog *catalog);
    Q_INVOKABLE quint64 command(const QString &op, const QVariantMap &args);
    Q_INVOKABLE quint64 command(const QString &op) { return command(op, QVariantMap()); }
    Q_INVOKABLE bool setValue(const QString &path, const QVariant &value);
    Q_INVOKABLE bool setContinuousValue(const QString &path, const QVariant &value);
    Q_INVOKABLE QString choosePluginDirectory(QWindow *owner);
    Q_INVOKABLE bool setPluginScanDirectories(const QStringList &directories);
    Q_INVOKABLE double pluginParameterValue(const QString &id, const QString &target, uint parameter, double confirmed) const;
    Q_INVOKABLE void setPluginParameter(const QString &id, const QString &target, uint parameter, double value);
    Q_INVOKABLE QString nativeWindowId(QWindow *window) const;
    Q_INVOKABLE QRect screenAvailableGeometryAt(QPointF globalPoint, QWindow *owner) const;
    Q_INVOKABLE quint64 resetScene();
    Q_INVOKABLE void panic();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void toggleFloating();
    Q_INVOKABLE void showMain();
    Q_INVOKABLE void setTheme(const QString &theme);
    Q_INVOKABLE void quitApp();
    // Shuts down an engine whose audio safety requires a restart and, once its process has ended,
    // starts it again through the launch path; false with the reason in `error`.
    Q_INVOKABLE bool restartEngine();
    Q_INVOKABLE bool prepareForUpdate();
    Q_INVOKABLE void completeUpdate(bool installerLaunched);

    // The sound library (at most 32 sounds, one per pad): every edit is stored as "effects/configV2"
    // before it replaces `effects`; refusals set `error`.
    Q_INVOKABLE void addEffects(const QVariantList &urls);
    Q_INVOKABLE void importEffects();
    Q_INVOKABLE void importEffect(int index);
    Q_INVOKABLE void configureEffect(int index, const QVariantMap &values);
    Q_INVOKABLE void moveEffect(int from, int to);
    Q_INVOKABLE bool removeEffect(int index);
    Q_INVOKABLE bool restoreBuiltinEffects();
    // Stores the list and adopts it as read back; false with the reason in `error`.
    bool saveSoundLibrary(const QVariantList &items);
    // Asks the engine to decode a sound ahead of its first play, unless it already holds the file as
    // it is now; the engine's analysis arrives with the state pushes.
    Q_INVOKABLE void prepareEffect(int index);
    Q_INVOKABLE void prepareEffectHotkeys();
    Q_INVOKABLE void applyEffectAnalysis(int index, bool trimSilence = false);
    // Clears `analysisPending` of sounds whose current file the engine has analysed or failed.
    void reconcileEffectAnalysis();
    // Asks for the audio files to add (several) or to put under one pad (one); empty: cancelled.
    using EffectFileChooser = std::function<QStringList(const QString &caption, const QString &filter, bool several)>;
    void setEffectFileChooser(EffectFileChooser chooser) { m_effectFileChooser = std::move(chooser); }

    // Playing sounds: a click plays once (or looping when the sound loops), a press of a "hold" sound
    // loops until it is let go, a preview plays on the headphones only. A sound the engine has not
    // prepared is prepared first and played when a state push shows it ready: one such play waits at a
    // time, and any change of the sound or the engine meanwhile drops it without a word. Refusals land
    // in `effectPlaybackError`.
    Q_INVOKABLE void triggerEffect(int index) { playEffect(index, false, false); }
    Q_INVOKABLE void pressEffect(int index) { playEffect(index, false, true); }
    Q_INVOKABLE void previewEffect(int index) { playEffect(index, true, false); }
    // The id of the "effect" or "effectPrepare" request sent, 0 when none went out.
    quint64 playEffect(int index, bool preview, bool press);
    Q_INVOKABLE void stopEffect(int id, bool preview = false);
    Q_INVOKABLE void stopEffects();
    // Sound-effect shortcut keys, routed by effect id (0..31): a "hold" effect plays until let go.
    void activateEffectShortcut(int id);
    void releaseEffectShortcut(int id);
    // After every applied state push: plays, drops or keeps waiting with the pending play.
    void resolvePendingEffectPlay();
    void clearPendingEffectPlay();
    static constexpr int kEffectPreparationTimeoutMs = 30000;
    // How long a pending play waits for its sound to be ready; shorter in tests.
    void setEffectPreparationTimeoutMs(int milliseconds) { m_effectPreparationTimer.setInterval(milliseconds); }
    // The cue id of the play waiting for its preparation, -1 when none.
    int pendingEffectPlayId() const { return m_pendingEffectPlay.cueId; }
    // The "hold" sounds that a shortcut started and still holds down.
    QSet<int> heldEffects() const { return m_heldEffects; }
    // The local preset library (at most 64 named presets in the settings store): stores, applies
    // and removes presets; every change is written on a background thread and shown once written.
    Q_INVOKABLE bool savePreset(const QString &name);
    Q_INVOKABLE void loadPreset();
    Q_INVOKABLE void loadPresetById(const QString &id);
    Q_INVOKABLE bool removePreset(const QString &id);
    // Preset and workspace files: the operations ask for a file with the system's dialog and write
    // or read it on a one-shot thread (one file job at a time); an imported preset is stored and then
    // applied, an imported workspace is sent as "workspaceImport", and every workspace file operation
    // ends in one workspaceFileFinished.
    Q_INVOKABLE void exportPresetById(const QString &id);
    Q_INVOKABLE void importPreset();
    Q_INVOKABLE void exportPreset();
    Q_INVOKABLE void exportWorkspace();
    Q_INVOKABLE void importWorkspace();
    // Checks the document, proposes the cleaned name with the extension its form needs, writes it.
    void exportPresetWithDialog(const QByteArray &bytes, const QString &suggestedName);
    bool exportPresetFile(const QString &path, const QByteArray &bytes, bool workspace);
    bool importPresetFile(const QString &path, bool workspace);
    bool startWorkspaceExport(const QString &path);
    bool presetFileJobRunning() const { return m_presetFileJob.thread != nullptr; }
    // One file dialog of the preset operations; the chooser answers the path, empty when cancelled.
    struct PresetFileDialog
    {
        bool save = false;
        QString title;
        QString defaultName;
        QString filter;
        // The folder it opens in (filled in by choosePresetFile).
        QString directory;
    };
    using PresetFileChooser = std::function<QString(const PresetFileDialog &dialog)>;
    void setPresetFileChooser(PresetFileChooser chooser) { m_presetFileChooser = std::move(chooser); }
    // The Yes/Cancel question of a workspace file without device configuration; true for Yes.
    using PresetQuestion = std::function<bool(const QString &title, const QString &text)>;
    void setPresetQuestion(PresetQuestion question) { m_presetQuestion = std::move(question); }
    Q_INVOKABLE quint64 saveScene();
    using PresetSaveCompletion = std::function<void(bool ok)>;
    // A preset document checked and, version 3, migrated to version 4; false with the reason in `error`.
    bool parsePresetDocument(const QByteArray &bytes, QJsonObject &document);
    // Stores a document under its trimmed name (replacing the entry of that name) and starts the save.
    bool storePreset(const QByteArray &bytes, PresetSaveCompletion completion = {});
    // Sends a document to the engine: "preset" for versions 4 and 5, "workspaceImport" for 6.
    void applyPresetBytes(const QByteArray &bytes);
    bool importWorkspaceDocument(const QJsonObject &document);
    // Writes the complete new list on the save thread; false when busy or too large.
    bool persistPresets(const QVariantList &list, const QString &currentId, const QString &removedId,
                        PresetSaveCompletion completion = {});
    // The library as loaded and saved: entries {id, preset}.
    QVariantList presetLibrary() const { return m_presetLibrary; }
    // Ends a workspace file operation: clears it, sets `error` and reports workspaceFileFinished.
    void finishWorkspaceFile(bool ok, const QString &error);
    // Saves the startup diagnostic where the user chooses; the outcome is in diagnosticExportStatus.
    Q_INVOKABLE void exportStartupDiagnostic();

    // The support, notice and about pages: the licence files beside the program, the support page
    // placed in the cache, the uninstaller entry. Failures set `error` (and the result says so).
    Q_INVOKABLE bool openThirdPartyNotices();
    Q_INVOKABLE bool openAuthorSupport();
    Q_INVOKABLE QString thirdPartyNoticesText();
    Q_INVOKABLE QVariantMap thirdPartyLicensePage(int page);
    Q_INVOKABLE bool openUninstaller();
    // The folder of the program's own files (the product file, the notices, the device-control
    // program): the application's folder unless a test names another.
    QString productDirectory() const;
    void setProductDirectory(const QString &directory) { m_productDirectory = directory; }

    // Zolv's virtual devices on the sound server, made by the device-control program run as this
    // user: idle -> installing -> installed | restart-needed | error (see vbCableDownloadState).
    Q_INVOKABLE void downloadVbCableDriver();
    // The virtual devices are named when they are made: there is nothing to rename.
    Q_INVOKABLE bool renameVbCableEndpointNames() { return false; }
    Q_INVOKABLE bool hasDeviceControlProgram() const;
    // How long a run of the device-control program may take before it is ended; shorter in tests.
    void setDeviceControlWatchdogMs(int milliseconds) { m_deviceControlWatchdogMs = milliseconds; }

    // Connection entry point of the program: connects, and starts the engine when allowed.
    void connectToEngine(bool launch);
    void setEngineLaunch(const EngineLaunch &launch) { m_engineLaunch = launch; }
    // Replaces the platform's microphone permission answers (tests, platforms with a prompt).
    void setMicrophonePermissionApi(MicrophonePermissionGate::Api api);
    // The wall clock of the relaunch spacing (milliseconds since the epoch); replaceable in tests.
    void setWallClock(std::function<qint64()> clock) { m_wallClock = std::move(clock); }
    // The steady clock of command deadlines (milliseconds); replaceable in tests.
    void setCommandClock(std::function<qint64()> clock) { m_commandClock = std::move(clock); }
    // Asks for the file the startup diagnostic goes to (empty: cancelled); replaceable in tests.
    void setDiagnosticFileChooser(std::function<QString()> chooser) { m_diagnosticFileChooser = std::move(chooser); }
    // The startup diagnostic as the export would write it now.
    QByteArray buildStartupDiagnostic() const;
    QString engineSocketName() const { return m_engineSocketName; }
    // Pushes written requests out now; used when no event loop runs any more.
    void flushControlSocket() { m_socket.flush(); }
    quint32 relaunchCount() const { return m_relaunchCount; }
    quint64 errorCount() const { return m_errorCount; }
    // 0 idle, 1 shutdown asked, 2 waiting for the engine's end, 3 prepared, 4 handed to the installer.
    quint32 updatePhase() const { return m_updatePhase; }
    bool awaitingNewerState() const { return m_awaitingNewerState; }

    void setError(const QString &text);
    void setEffectPlaybackError(const QString &text);
    bool requireAudioMutation(bool connectionRequired);
    bool effectiveToggle(const QString &path);
    void toggleOutputMute();
    void toggleMicMute();
    void togglePreviewMute();
    void flushContinuousValues();

signals:
    void stateChanged();
    // The facts read from the state. Each is checked before every stateChanged and emitted only when
    // it differs from the value last told, so that a binding on one of them does not run again on
    // every push.
    void stateReadyChanged();
    void stateRevisionChanged();
    void catalogRevisionChanged();
    void audioSafetyChanged();
    void audioPendingChanged();
    void audioMutationsEnabledChanged();
    void audioRecoverEnabledChanged();
    void presetReadyChanged();
    void connectedChanged();
    void errorChanged();
    void effectPlaybackErrorChanged();
    void applicationCatalogChanged();
    void pluginScanChanged();
    void pluginsAvailableChanged();
    void pluginScanDirectoriesChanged();
    void pluginScanSessionChanged();
    void pluginInstancesChanged();
    void microphonePermissionResolved(bool granted);
    void audioStopRequested();
    void commandFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    void effectsChanged();
    void presetsChanged();
    void effectRemoved(int id);
    void presetRemovalFinished(const QString &id, bool ok, const QString &error);
    void workspaceFileFinished(bool ok, const QString &error);
    void themeChanged();
    void engineRestartingChanged();
    void externalSourcesChanged();
    void showMainRequested();
    void exitRequested();
    void quitCancelled();
    void updatePrepared();
    void updatePreparationFailed(const QString &error);
    void toggleFloatingRequested();
    void diagnosticExportStatusChanged();
    void uninstallerStatusChanged();
    void vbCableDownloadChanged();

private:
    struct PendingEngineCommand
    {
        QString op;
        qint64 sentAtMs = 0;
    };
    struct CommandIdentity
    {
        QString engineInstance;
        QString ownerGeneration;
        quint32 faultEpoch = 0;
    };
    struct PendingAudioRequest
    {
        quint64 commandId = 0;
        quint64 connectionGeneration = 0;
        quint64 sentStateRevision = 0;
        quint64 sentErrorCount = 0;
        QString generation;
        QString gateToken;
        // The audio safety generation and gate token held when it was sent.
        QString sentGeneration;
        QString sentGateToken;
        QString engineInstance;
        QString ownerGeneration;
        QString op;
        quint32 faultEpoch = 0;
        bool acknowledged = false;
        bool failed = false;
    };
    struct OptimisticToggle
    {
        quint64 commandId = 0;
        quint64 connectionGeneration = 0;
        quint64 sentStateRevision = 0;
        quint64 committedRevision = 0;
        qint64 timestampMs = 0;
        bool value = false;
        bool acknowledged = false;
        QVariantMap audioSafety;
    };
    struct PendingPluginParameter
    {
        QString target;
        quint64 inFlight = 0;
        quint32 inFlightParameter = 0;
        double inFlightValue = 0;
        QList<QPair<quint32, double>> queue;
    };
    struct ContinuousSet
    {
        QString path;
        QVariant value;
    };
    // The one play that waits for the engine to prepare its sound, with what it was asked on.
    struct PendingEffectPlay
    {
        int cueId = -1;
        bool preview = false;
        bool press = false;
        bool heldByShortcut = false;
        quint64 connectionGeneration = 0;
        quint64 prepareCommandId = 0;
        QString sourceKey;
        QVariantMap sound;
        QVariantMap safety;
    };

    // The values of the state's facts that QML follows through their own notifiers.
    struct StateFacts
    {
        bool stateReady = false;
        quint64 stateRevision = 0;
        quint64 catalogRevision = 0;
        QVariantMap audioSafety;
        bool audioPending = false;
        bool audioMutationsEnabled = false;
        bool audioRecoverEnabled = false;
        bool presetReady = false;
    };

    // The session capture in progress for a preset or a file export; id 0 when none.
    struct PresetCapture
    {
        quint64 id = 0;
        qint64 startedAtMs = 0;
        QString name;
        bool exportToFile = false;
        quint64 requiredRevision = 0;
        QJsonObject session;
        QJsonObject routing;
    };
    // The one preset file import or export running on its own thread; the cancel flag is raised by
    // every newer operation only while the job is an import.
    struct PresetFileJob
    {
        QThread *thread = nullptr;
        std::shared_ptr<std::atomic<bool>> cancel;
        bool import = false;
    };
    // A workspace file import or export in progress.
    struct WorkspaceFileOperation
    {
        bool active = false;
        quint64 commandId = 0;
        QString path;
        QJsonObject routing;
    };

    // Presets.
    void loadPresetLibrary();
    void onPresetLibrarySaved(const QVariantList &saved, bool ok, const QString &removedId, const PresetSaveCompletion &completion);
    quint64 createPreset(const QVariantMap &args);
    void onPresetCreateSaved(quint64 commandId, const QString &presetId, bool ok);
    bool beginSessionCapture(const QString &name, bool exportToFile);
    void completePresetCapture();
    void onSessionCaptureFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    void onWorkspaceCommandFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    // Drops a pending capture with the message; a workspace file operation then fails.
    void dropPresetCapture(const QString &message);
    void expirePresetCapture();
    bool pendingStateChangingCommand() const;
    // Preset and workspace files.
    QString choosePresetFile(const PresetFileDialog &dialog);
    void chooseFileToImport(bool workspace);
    void onPresetImportFinished(QThread *thread, const PresetImportResult &result, bool cancelled, quint64 generation,
                                bool workspace);
    void importWorkspaceManifest(const QByteArray &manifest, quint64 generation);
    void onImportedPresetSaved(const QByteArray &manifest, quint64 generation, bool ok);
    void onPresetExportFinished(QThread *thread, const PresetExportResult &result, bool workspace);

    // Connection (launch, reconnect, connect and disconnect handling).
    bool launchEngineProcess();
    void retryEngineConnection();
    void startConnectionAttempt();
    void onControlConnected();
    void onControlDisconnected();
    void failPendingOperations(const QString &reason);
    void resetConnectionBookkeeping(bool resetRevision);
    void pollEngineRestart();
    qint64 wallClockMs() const;
    qint64 commandClockMs() const { return m_commandClock ? m_commandClock() : monotonicMilliseconds(); }

    // Commands.
    void checkCommandTimeouts();
    bool isResyncCommand(const QString &op, const QVariantMap &args) const;
    qint64 deadlineOf(quint64 id, const QString &op) const;

    // Messages.
    void handleEngineMessages();
    void handleStatePush(const QJsonObject &message);
    void handleAcknowledgement(const QJsonObject &message);
    void abortForOversizedMessage();
    // Every change of the shown state or of its facts goes out through here, as stateChanged.
    void publishState();
    void updateStateChanges();
    void notifyStateFacts();
    StateFacts currentStateFacts() const;

    // Audio safety.
    bool acceptAudioSafety(const QJsonObject &document, bool *malformed) const;
    void onMalformedAudioSafety();
    void resolvePendingAudioRequest();
    void onAudioRequestAck(quint64 id, const QJsonObject &ack, bool *ok, QString *error);
    bool checkAudioCommand(const QString &op, const QVariantMap &args);
    bool admitMicrophoneUse(const QString &op);
    bool acknowledgementMatchesIdentity(quint64 id, const QJsonObject &ack) const;
    bool engineSafetyPending() const;
    quint32 currentFaultEpoch() const;
    QJsonObject heldAudioSafety() const;

    // Values and toggles.
    void discardPendingValues(bool full);
    void reapplyUnconfirmedValues();
    void pruneOptimisticToggles();
    void onToggleAck(quint64 id, const QJsonObject &ack, bool ok);
    void onContinuousSetFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    bool valuesUntrusted() const;
    void bumpEditEpoch();
    void showEngineState();

    // Plug-ins.
    void updatePluginState(const QJsonObject &document);
    void sendNextPluginParameter(const QString &id);
    void onPluginParameterFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);

    // Quit.
    void resumeDeferredQuit();
    void onDeferredQuitTimeout();
    void onQuitShutdownFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    void onQuitShutdownTimeout();

    // Update hand-over.
    void onUpdateShutdownFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    void pollUpdateHandOver();
    void failUpdatePreparation(const QString &message);
    void cancelUpdatePreparation(const QString &message);

    QVariantMap initialState() const;

    // Sound library.
    void initSoundLibrary();
    bool allowSoundLibraryEdit();
    QStringList chooseEffectFiles(const QString &caption, const QString &filter, bool several);
    void prepareAvailableEffects();
    bool engineCanPlayEffects() const;
    void onEffectPreparationTimeout();
    void onEffectCommandFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result);
    // Before a command goes out: what it ends of the pending play and the held set.
    void releaseEffectPlaysFor(const QString &op, const QVariantMap &args);
    // A settings value written and synchronised, or put back as it was when the store fails.
    enum class SettingWrite { Written, LocationChanged, Failed };
    SettingWrite writeSetting(const QString &key, const QVariant &value);
    static bool settingsFileUsable(const QString &fileName);

    // Virtual device set-up.
    QString deviceControlProgram() const;
    void failVbCableSetup(const QString &text);
    void setVbCableState(const QString &state, int progress);
    void onDeviceControlFinished(int exitCode, int exitStatus);

    bool m_identityBound = false;
    QString m_boundEngineInstance;
    QString m_boundOwnerGeneration;
    bool m_refreshListsOnState = false;
    PendingAudioRequest m_pendingAudioRequest;
    QHash<QString, OptimisticToggle> m_optimisticToggles;
    QSet<quint64> m_supersededCommandIds;
    QHash<QString, PendingPluginParameter> m_pendingPluginParameters;

    QVariantMap m_shownState;
    QVariantMap m_engineState;
    QJsonObject m_lastStateDocument;
    QVariantMap m_externalSources;
    QQmlPropertyMap *m_stateChanges = nullptr;
    mutable quint64 m_wholeStateReads = 0;
    mutable QHash<QString, quint64> m_wholeMemberReads;
    QVariantMap m_stateChangesSeen;
    QHash<QString, quint64> m_stateMemberChanges;
    quint64 m_stateUpdates = 0;
    // The facts as last told (see notifyStateFacts).
    StateFacts m_toldStateFacts;
    quint64 m_catalogRevision = 0;

    QJsonObject m_lastScanJson;
    QJsonObject m_lastInstancesJson;
    QJsonObject m_lastScanSessionJson;
    QJsonObject m_lastSessionJson;
    QVariantMap m_pluginScan;
    QVariantMap m_pluginScanSession;
    QVariantMap m_pluginInstances;
    bool m_pluginsAvailable = false;

    QVariantList m_effects;
    // The reason the stored library could not be read at start-up; while set, the library is not changed.
    QString m_soundLibraryLock;
    QString m_applicationDirectory;
    EffectFileChooser m_effectFileChooser;
    PendingEffectPlay m_pendingEffectPlay;
    QSet<int> m_heldEffects;
    QTimer m_effectPreparationTimer;
    QVariantList m_presetLibrary;
    // The stored library bytes that failed to load; kept aside once before a save replaces them.
    QByteArray m_unloadedPresetLibrary;
    QThread *m_presetSaveThread = nullptr;
    PresetCapture m_presetCapture;
    WorkspaceFileOperation m_workspaceFile;
    PresetFileJob m_presetFileJob;
    PresetFileChooser m_presetFileChooser;
    PresetQuestion m_presetQuestion;
    quint64 m_editEpoch = 0;

    QLocalSocket m_socket;
    QTimer m_reconnectTimer;
    QStringList m_pluginScanDirectories;
    QSettings m_settings;
    QString m_error;
    QString m_effectPlaybackError;
    QString m_engineSocketName;
    quint64 m_errorCount = 0;
    QByteArray m_readBuffer;
    EngineLineReader m_lineReader;
    quint64 m_nextCommandId = 1;
    quint64 m_stateRevision = 0;
    bool m_stateReady = false;
    quint64 m_connectionGeneration = 0;

    QTimer m_flushTimer;
    QMap<QString, QVariant> m_pendingContinuousValues;
    QMap<QString, QVariant> m_unconfirmedContinuousValues;
    QMap<quint64, ContinuousSet> m_inFlightContinuousSets;

    QHash<quint64, PendingEngineCommand> m_pendingCommands;
    QSet<quint64> m_resyncCommandIds;
    QHash<quint64, quint64> m_commandGenerations;
    QHash<quint64, CommandIdentity> m_commandIdentities;
    QHash<quint64, quint64> m_trackedRevisions;
    bool m_awaitingNewerState = false;
    quint64 m_awaitedRevision = 0;
    QTimer m_deadlineTimer;

    bool m_exiting = false;
    bool m_deferredQuit = false;
    bool m_launchAllowed = false;
    // The socket's current connection went to a peer of another user and is being dropped: its end is
    // no disconnection of the engine.
    bool m_refusingPeer = false;
    quint32 m_relaunchCount = 0;
    qint64 m_lastLaunchMs = 0;
    // The engine being restarted by the user, until its process has ended and the new one is started.
    std::unique_ptr<EngineProcessIdentity> m_restartingEngine;
    QElapsedTimer m_restartClock;
    QTimer m_restartPollTimer;
    quint64 m_quitShutdownId = 0;
    QTimer m_deferredQuitTimer;
    QTimer m_quitShutdownTimer;

    quint32 m_updatePhase = 0;
    std::unique_ptr<EngineProcessIdentity> m_engineIdentity;
    QTimer m_updatePollTimer;
    QElapsedTimer m_updateClock;
    quint64 m_updateShutdownId = 0;
    quint64 m_updateGeneration = 0;
    bool m_sendingUpdateShutdown = false;

    MicrophonePermissionGate *m_microphonePermission = nullptr;
    ApplicationCatalog *m_applicationCatalog = nullptr;
    EngineLaunch m_engineLaunch;
    std::function<qint64()> m_wallClock;
    std::function<qint64()> m_commandClock;

    // The startup diagnostic's runtime history, timed by a monotonic clock started at construction.
    void recordConnectionPhase();
    void setDiagnosticExportStatus(const QString &text);
    QElapsedTimer m_runtimeClock;
    RuntimeHistory m_runtimeHistory;
    QString m_diagnosticExportStatus;
    std::function<QString()> m_diagnosticFileChooser;
    bool m_messageHandlerScheduled = false;

    QString m_productDirectory;
    QString m_uninstallerStatus;
    QString m_vbCableState = QStringLiteral("idle");
    int m_vbCableProgress = 0;
    QString m_vbCableError;
    QPointer<QProcess> m_deviceControl;
    int m_deviceControlWatchdogMs = kDeviceControlWatchdogMs;
};

} // namespace zolv::desktop
