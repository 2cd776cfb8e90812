// The restore steps of construction: the user's saved state is read from the settings store. A stored
// value that is present but unusable keeps the stored data untouched, switches automatic start off
// and leaves a notice; later steps still run, and the session document is never replaced by a partial
// or refused one.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/scenes/preview_live_setting.h"
#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/bindings/stored_routing_values.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/workspace_template.h"
#include "core/session/migration/open_source_effect_migration.h"
#include "platform/host/discovery_selection.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QMetaType>

#include <cmath>

namespace zolv::engine {

namespace {

// Two documents with equal content give equal bytes here, which the migration relies on: the bytes
// are hashed for a backup key and compared with bytes written earlier.
QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The stored number when it is finite and within [low, high]; otherwise nothing.
std::optional<double> storedNumberWithin(const QVariant &value, double low, double high)
{
    // A numeric string such as "0.5" converts and passes; text that is no number clears the flag.
    // The finite check is needed because every comparison with NaN is false, so NaN would slip
    // through the two range tests.
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < low || number > high)
        return std::nullopt;
    return number;
}

} // namespace

// Every refusal ends here. It only lowers bindingsUsable and never raises it, so one bad value is
// enough for the later steps to see it as false. The texts are overwritten: the last notice is the
// one shown. A notice other than the interrupted write is also recorded apart, and choiceRuledOut
// stays set once a notice that is not about reading the routing has come in.
void Runtime::refuseAutomaticStart(const QString &notice)
{
    if (notice != kInterruptedRoutingWriteNotice) {
        m_interruptedRoutingWrite.otherRefusal = notice;
        m_interruptedRoutingWrite.choiceRuledOut = m_interruptedRoutingWrite.choiceRuledOut || !isRoutingReadNotice(notice);
    }
    m_routing.bindingsUsable = false;
    m_routing.bindingError = notice;
    m_errorText = notice;
}

// Reads the two markers of earlier routing work. For the pending one its mere presence counts,
// whatever its value, while the initialised one must also hold a stored true. Both set
// routingInitialized even when they refuse, so an unusable marker does not make the user look like
// one without routing.
void Runtime::restoreRoutingMarkers()
{
    SettingsStore &settings = *m_seams.settings;
    if (settings.contains(kRoutingWritePendingKey)) {
        m_routing.routingInitialized = true;
        m_interruptedRoutingWrite.pending = true;
        refuseAutomaticStart(kInterruptedRoutingWriteNotice);
    }
    const QString initialized = QStringLiteral("devices/routingInitializedV1");
    if (settings.contains(initialized)) {
        m_routing.routingInitialized = true;
        if (!isStoredTrue(settings.value(initialized)))
            refuseAutomaticStart(QStringLiteral("保存的设备初始化标记无效，已保留原配置"));
    }
}

// An unusable number is treated more mildly than an unusable mode: a missing gain becomes 0.8, but
// a stored 1.5 fails the range and leaves previewGain at the value it already had, without a
// notice. Only a live copy setting that is not a boolean refuses automatic start.
void Runtime::restorePreviewAndSafety()
{
    SettingsStore &settings = *m_seams.settings;
    // Negative zero passes: it compares equal to 0.
    if (const auto gain = storedNumberWithin(settings.value(QStringLiteral("devices/previewGainV1"), 0.8), 0.0, 1.0))
        m_mixState.previewGain = float(*gain);
    m_mixState.previewMuted = settings.value(QStringLiteral("devices/previewMutedV1"), false).toBool();
    if (settings.contains(kPreviewLiveKey) && !isStoredBoolean(settings.value(kPreviewLiveKey)))
        refuseAutomaticStart(QStringLiteral("保存的监听复制模式无效"));
    // A restart never resumes copying the monitor to the live output on its own.
    m_mixState.settings.previewLive = false;
    m_mixState.settings.microphoneNoiseGate = settings.value(QStringLiteral("input/noiseGateEnabledV1"), true).toBool();
    // The bounds are inclusive, so -80 and -20 are taken. A stored -90 is dropped and the
    // threshold already in the settings stays.
    if (const auto threshold = storedNumberWithin(settings.value(QStringLiteral("input/noiseGateThresholdV1"), -45.0), -80.0, -20.0))
        m_mixState.settings.microphoneNoiseGateThresholdDb = float(*threshold);
}

// The two modes are exact opposites. With the fixture the inventory is read right here and counts
// as ready at once; in a product run it starts empty and not ready, with the first inventory
// marked as pending, so an empty list must not be read as "no devices".
void Runtime::chooseDiscoveryMode()
{
    const bool fixture = platform::host::regressionDiscoveryInstalled();
    m_productDiscovery = !fixture;
    m_routing.firstInventoryPending = m_productDiscovery;
    m_discovery.inventoryReady = fixture;
    // Product runs discover on the queue once the event loop runs; the fixture's pass is empty.
    m_routing.deviceInventory = fixture ? m_seams.discovery->discoverDevices() : emptyDeviceInventory();
}

// Brings back the user's emergency and microphone mutes and sets the buses to a fixed start state:
// buses 2 and 3 begin muted and without settings of their own, whatever was stored.
void Runtime::restoreSafetyFlags()
{
    SettingsStore &settings = *m_seams.settings;
    m_mixState.settings.emergency = settings.value(QStringLiteral("safety/userEmergency"), false).toBool();
    m_mixState.settings.micMuted = settings.value(QStringLiteral("safety/userMicMuted"), false).toBool();
    m_audioState.userEmergency = m_mixState.settings.emergency;
    // The emergency is held in three places, the mix settings, userEmergency and this atomic flag,
    // and all three must agree. The ownership claim is stamped only when the emergency is on.
    m_audioState.safetyStop.exchange(m_mixState.settings.emergency ? 1 : 0);
    if (m_mixState.settings.emergency)
        m_audioState.ownershipClaim.stamp();
    m_mixState.settings.bus2Target.muted = true;
    m_mixState.settings.bus3Target.muted = true;
    m_mixState.settings.bus2OwnSettings = false;
    m_mixState.settings.bus3OwnSettings = false;
    // The whole settings struct goes to the voice chain, including noise gate values already
    // restored into it. Reading it back afterwards makes the Runtime hold what the chain reports,
    // not merely what it was asked for.
    m_mixState.voiceChain->applySettings(m_mixState.settings);
    m_mixState.settings = m_mixState.voiceChain->settings();
}

// Builds the session document in layers: a template first, then the stored v5 document over it,
// then the effect migration. Nothing is written to the store here. When the migration changes
// something, the document and bytes from before it go out through preMigration and
// preMigrationBytes, for commitEffectMigration to store or to roll back to.
void Runtime::restoreSceneAndDocument(bool freshInstallation, QJsonObject &panelScene, std::optional<QJsonObject> &preMigration,
                                      QByteArray &preMigrationBytes, QJsonArray &migrationReport)
{
    SettingsStore &settings = *m_seams.settings;
    QString error;
    // An empty panel scene is valid and is not applied. An error text counts as a refusal even
    // when both calls report success.
    if (!readPanelScene(m_routing.sceneName, panelScene, error)
        || (!panelScene.isEmpty() && !applyPanelSceneJson(panelScene, error)) || !error.isEmpty())
        refuseAutomaticStart(QStringLiteral("保存的混合区无效，已保留原配置：") + error);

    // The template gives a complete document to fall back on, so a stored document that cannot be
    // read still leaves something to load.
    const QJsonObject scenery = freshInstallation ? session::buildSceneTemplate(QStringLiteral("chat")) : session::buildWorkspaceTemplate();
    error.clear();
    if (!session::normalizeSessionDocument(m_routing.sessionDocument, scenery, error)) {
        // Only the state shows this; saved routing stays usable.
        m_errorText = QStringLiteral("混合区加载失败：") + error;
        // Leaving here keeps sessionLoaded false, which also stops writeFreshWorkspace from
        // storing a document that was never built.
        return;
    }

    const QString storedKey = QStringLiteral("panelScenes/v5/") + m_routing.sceneName;
    bool storedRead = true;
    if (settings.contains(storedKey)) {
        QString parseError;
        if (!session::parseSessionDocument(m_routing.sessionDocument, settings.value(storedKey).toByteArray(), parseError)) {
            refuseAutomaticStart(QStringLiteral("新版场景读取失败，已保留原配置：") + parseError);
            storedRead = false;
        }
    }

    // Any refusal so far, also one from an earlier step, skips the migration, so settings that are
    // being preserved are not converted. The migration works on a copy; if it fails half way, the
    // document in memory is unchanged.
    if (m_routing.bindingsUsable && storedRead) {
        QJsonObject migrated = m_routing.sessionDocument;
        bool changed = false;
        QString migrationError;
        if (!session::migrateOpenSourceEffects(migrated, changed, migrationReport, migrationError)) {
            refuseAutomaticStart(QStringLiteral("效果器迁移失败，已保留原配置：") + migrationError);
        } else if (changed) {
            preMigration = m_routing.sessionDocument;
            // The stored bytes are kept as they are and not serialised again, because key order or
            // spacing could differ and the backup would no longer equal what the user had. Only
            // with nothing stored is the template's own text used.
            preMigrationBytes = settings.contains(storedKey) ? settings.value(storedKey).toByteArray() : compactJson(m_routing.sessionDocument);
            m_routing.sessionDocument = migrated;
        }
    }

    // Reached after a refused read or migration too: a document is in place in each case, and
    // bindingsUsable tells whether it may start by itself.
    m_mixState.sessionLoaded = true;
    QString rebuildError;
    if (!applyPanelSceneSettings(rebuildError) && !rebuildError.isEmpty())
        m_errorText = rebuildError;
}

// Needs the session document, since the monitor mix is checked against its mixes. The output
// bindings come before the monitor output because the second call passes savedOutputBindings back
// in together with the monitor device.
void Runtime::restoreBindings()
{
    SettingsStore &settings = *m_seams.settings;
    const QString bindingsKey = QStringLiteral("devices/bindingsV1");
    if (settings.contains(bindingsKey)) {
        m_routing.routingInitialized = true;
        const auto document = storedJson(settings.value(bindingsKey), kMaxStoredBindingsBytes);
        QString error;
        // The checks run left to right, so configureBindings sees only a parsed array. When the
        // text is too long or does not parse, the error part of the notice is empty.
        if (!document || !document->isArray() || !configureBindings(document->array(), error, nullptr, QString()))
            refuseAutomaticStart(QStringLiteral("输出绑定读取失败，原配置未覆盖：") + error);
    }

    const QString previewKey = QStringLiteral("devices/previewOutputV1");
    if (settings.contains(previewKey)) {
        m_routing.routingInitialized = true;
        const auto document = storedJson(settings.value(previewKey), kMaxStoredPreviewOutputBytes);
        QString error;
        const QJsonObject preview = document ? document->object() : QJsonObject();
        // A stored value that is no object becomes an empty one above, but this test refuses it
        // before configureBindings could take it for a real choice.
        if (!document || !document->isObject() || !configureBindings(m_routing.savedOutputBindings, error, &preview, QString()))
            refuseAutomaticStart(QStringLiteral("监听设备读取失败，原配置未覆盖：") + error);
    }

    const QString previewMixKey = QStringLiteral("devices/previewMixV1");
    if (settings.contains(previewMixKey)) {
        const QVariant stored = settings.value(previewMixKey);
        const QString mixId = stored.toString();
        // An empty id names no mix and is accepted without a match; any other id must belong to a
        // mix of the loaded document.
        bool known = mixId.isEmpty();
        for (const QJsonValue &mix : m_routing.sessionDocument.value(QStringLiteral("mixes")).toArray())
            known = known || mix.toObject().value(QStringLiteral("id")).toString() == mixId;
        // The type is tested as well because toString also converts numbers: a stored 5 would
        // otherwise match a mix with the id "5".
        if (stored.metaType().id() == QMetaType::QString && known)
            m_mixState.previewMixId = mixId;
        else
            refuseAutomaticStart(QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"));
    }

    if (settings.value(QStringLiteral("devices/audioMode")).toString() == QLatin1String("exclusive-low-latency"))
        m_routing.audioMode = QStringLiteral("exclusive-low-latency");
}

// Selections come from two places: first from the scene through restoreInputBindings, then from
// the separate record, which replaces them as a whole when it is present and not too large. An
// oversized record is treated like a missing one, without a refusal.
void Runtime::restoreApplicationSelections()
{
    QString error;
    if (!restoreInputBindings(m_routing.sceneName, error))
        refuseAutomaticStart(QStringLiteral("混合区音源恢复失败，原配置未覆盖：") + error);

    // The selections the last run kept replace those of the scene's own record.
    SettingsStore &settings = *m_seams.settings;
    const QString selectionsKey = QStringLiteral("devices/applicationSelectionsV1");
    const QVariant storedSelections = settings.value(selectionsKey);
    if (!settings.contains(selectionsKey) || storedSelections.toByteArray().size() > kMaxStoredSelectionsBytes)
        return;
    // Text that does not parse counts as no selection at all.
    const QJsonObject stored = storedJson(storedSelections, kMaxStoredSelectionsBytes).value_or(QJsonDocument()).object();
    m_applicationSources.selections = QJsonObject();
    for (const QJsonValue &entry : m_routing.sessionDocument.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = entry.toObject();
        if (source.value(QStringLiteral("kind")).toString() != QLatin1String("application"))
            continue;
        const QString id = source.value(QStringLiteral("id")).toString();
        const QJsonValue selected = stored.value(id);
        // The id alone is not enough. If the record holds "s1" with identity "a" but source "s1"
        // of the document now has identity "b", the entry is dropped, so that a reused id does not
        // select another application.
        if (selected.isString() && !selected.toString().isEmpty() && selected == source.value(QStringLiteral("identity")))
            m_applicationSources.selections.insert(id, selected);
    }
}

// Stores a migration made in memory, or takes it back. It does nothing without a document from
// before the migration, and it looks at bindingsUsable again because steps after the migration may
// have refused.
void Runtime::commitEffectMigration(const std::optional<QJsonObject> &preMigration, const QByteArray &preMigrationBytes,
                                    const QJsonArray &migrationReport, bool freshInstallation)
{
    if (!preMigration)
        return;
    if (m_routing.bindingsUsable) {
        // The key comes from the content, so repeating the migration on the same bytes finds its
        // own backup and goes on. Different bytes under the same key are never overwritten; they
        // count as a conflict.
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(preMigrationBytes, QCryptographicHash::Sha256).toHex());
        const QString backupKey = QStringLiteral("effects/openSourceMigrationV1/backups/") + hash;
        SettingsStore &settings = *m_seams.settings;
        if (settings.contains(backupKey) && settings.value(backupKey).toByteArray() != preMigrationBytes) {
            refuseAutomaticStart(QStringLiteral("效果器迁移备份冲突，已保留原配置"));
        } else {
            const QByteArray migratedBytes = compactJson(m_routing.sessionDocument);
            // Backup, report and migrated document travel in one batch, so the new document is not
            // written by a call that leaves out its backup.
            const SettingsBatch values{
                {backupKey, QString::fromUtf8(preMigrationBytes)},
                {QStringLiteral("effects/openSourceMigrationV1/reports/") + hash,
                 QString::fromUtf8(QJsonDocument(migrationReport).toJson(QJsonDocument::Compact))},
                {QStringLiteral("panelScenes/v5/") + m_routing.sceneName, QString::fromUtf8(migratedBytes)},
            };
            QString error;
            if (!writeRoutingSettings(values, error))
                refuseAutomaticStart(error);
            else if (freshInstallation && m_routing.sceneName == QLatin1String("workspace"))
                m_mixState.freshWorkspaceBytes = migratedBytes;
        }
    }
    // Covers three cases: a refusal before this step, a backup conflict and a failed write. In
    // each the old document returns, so that memory does not run ahead of what is stored.
    if (!m_routing.bindingsUsable)
        m_routing.sessionDocument = *preMigration;
}

// Runs its write only once per scene, since an existing v4 entry ends it. The v1 entry is copied
// to a backup and not removed, and an existing backup is kept, so the first copy is the one that
// lasts.
void Runtime::migrateLegacyScene(const QJsonObject &panelScene)
{
    SettingsStore &settings = *m_seams.settings;
    const QString v4Key = QStringLiteral("panelScenes/v4/") + m_routing.sceneName;
    if (settings.contains(v4Key))
        return;
    SettingsBatch values{{v4Key, QString::fromUtf8(compactJson(panelScene))}};
    const QString v1Key = QStringLiteral("panelScenes/v1/") + m_routing.sceneName;
    const QString backupKey = QStringLiteral("panelScenes/migrationBackup/v1/") + m_routing.sceneName;
    if (settings.contains(v1Key) && !settings.contains(backupKey))
        values.insert(backupKey, settings.value(v1Key));
    QString error;
    if (!writeRoutingSettings(values, error))
        refuseAutomaticStart(error);
}

// Stores the first document of a new installation under the fixed workspace key.
void Runtime::writeFreshWorkspace(bool freshInstallation)
{
    if (!m_mixState.sessionLoaded || !m_routing.bindingsUsable || !freshInstallation)
        return;
    SettingsStore &settings = *m_seams.settings;
    const QByteArray bytes = compactJson(m_routing.sessionDocument);
    // commitEffectMigration may have just written these very bytes. The write is skipped only when
    // they are equal, the store reports no error and no pending marker is left; otherwise it is
    // made again.
    if (m_mixState.freshWorkspaceBytes == bytes && settings.status() == QSettings::NoError && !settings.contains(kRoutingWritePendingKey))
        return;
    QString error;
    if (!writeRoutingSettings({{QStringLiteral("panelScenes/v5/workspace"), QString::fromUtf8(bytes)}}, error))
        refuseAutomaticStart(error);
}

// Test hook of simulated worlds: a marker file, taken (removed) by the first engine that starts,
// exhausts that engine's fault epoch, so that it reports a restart as required; the next engine
// starts clean.
void Runtime::takeRestartRequiredMarker()
{
    const QString marker = qEnvironmentVariable("ZOLV_TEST_RESTART_REQUIRED_MARKER");
    // Removing the file is the claim itself: of two engines starting together only one remove
    // succeeds, and the other leaves here.
    if (qEnvironmentVariableIsEmpty("ZOLV_AUDIO_WORLD") || marker.isEmpty() || !QFile::remove(marker))
        return;
    AudioOwnershipWord &word = *m_audioState.ownershipClaim.word();
    std::uint64_t observed = word.load();
    // A failed exchange loads the current word into observed, so the next round composes from
    // fresh flags and token. Only the epoch is replaced, and a concurrent change to the other
    // parts is not lost.
    while (!word.compare_exchange_weak(observed, ownership::composeWord(ownership::flagsOf(observed), ownership::tokenOf(observed),
                                                                        ownership::kPoisonedEpoch))) {
    }
}

} // namespace zolv::engine
