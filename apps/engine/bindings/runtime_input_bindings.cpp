// The Runtime's input bindings: the load of a scene's saved bindings and application selections
// (with the migration of legacy identities and the one-time mono fix of the desktop mixer
// interface's microphone), the restore at construction, and the checked apply. Main thread.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/input_binding_migration.h"
#include "apps/engine/bindings/input_binding_validation.h"
#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"
#include "apps/engine/scenes/compact_json_text.h"

#include <QMetaType>

namespace zolv::engine {

namespace {

const QString kGlobalInputBindingsKey = QStringLiteral("devices/inputBindingsV1");
const QStringList kSceneNames{QStringLiteral("workspace"), QStringLiteral("custom"), QStringLiteral("singing"),
                              QStringLiteral("chat"),      QStringLiteral("gaming"), QStringLiteral("sales"),
                              QStringLiteral("radio")};

std::optional<QJsonArray> storedArray(const QVariant &value)
{
    const auto document = storedJson(value, kMaxStoredBindingsBytes);
    if (!document || !document->isArray())
        return std::nullopt;
    return document->array();
}

// The scene whose input bindings the global key holds.
QVariant globalBindingsOwner(const SettingsStore &settings)
{
    const QVariant active = settings.value(QStringLiteral("panelScenes/active"), QStringLiteral("workspace"));
    return settings.value(QStringLiteral("devices/inputBindingsSceneV1"), active);
}

} // namespace

bool Runtime::loadInputBindings(const QString &scene, const QJsonObject &document, RestoredInputs &loaded,
                                QString &error, bool startup)
{
    const SettingsStore &settings = *m_seams.settings;
    QString bindingsKey = QStringLiteral("panelScenes/inputBindingsV1/") + scene;
    const QString selectionsKey = QStringLiteral("panelScenes/applicationSelectionsV1/") + scene;
    loaded.inputBindings = QJsonArray();
    loaded.applicationSelections = QJsonObject();

    if (startup && settings.contains(kGlobalInputBindingsKey)) {
        loaded.routingConfigured = true;
        const auto global = storedArray(settings.value(kGlobalInputBindingsKey));
        if (!global) {
            error = QStringLiteral("保存的全局输入绑定无效，未覆盖原配置");
            return false;
        }
        // Checked on their own, before the document or any device is known.
        RoutingBindingsSnapshot candidate;
        candidate.inputBindings = *global;
        const QJsonObject plan = engine::planStartupRouting(candidate, emptyDeviceInventory());
        if (plan.value(QLatin1StringView("valid")) != QJsonValue(true)) {
            error = plan.value(QLatin1StringView("error")).toString();
            return false;
        }
        const QVariant owner = globalBindingsOwner(settings);
        if (owner.metaType().id() != QMetaType::QString || !kSceneNames.contains(owner.toString())) {
            error = QStringLiteral("保存的输入绑定场景归属不明");
            return false;
        }
        if (owner.toString() == scene)
            bindingsKey = kGlobalInputBindingsKey;
    }

    if (settings.contains(bindingsKey)) {
        loaded.routingConfigured = true;
        const auto bindings = storedArray(settings.value(bindingsKey));
        if (!bindings) {
            error = QStringLiteral("保存的场景输入绑定无效");
            return false;
        }
        loaded.inputBindings = *bindings;
    } else if (!legacyInputBindings(document, loaded.inputBindings, loaded.routingConfigured, error)) {
        return false;
    }

    QJsonObject stored = applicationIdentities(document);
    if (settings.contains(selectionsKey)) {
        const auto selections = storedJson(settings.value(selectionsKey), kMaxStoredSelectionsBytes);
        if (!selections || !selections->isObject()) {
            error = QStringLiteral("保存的场景应用音源无效");
            return false;
        }
        stored = selections->object();
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
            if (!it.value().isString()) {
                error = QStringLiteral("保存的场景应用音源身份无效");
                return false;
            }
        }
    }
    loaded.applicationSelections = matchingApplicationSelections(document, stored);

    const QString monoFixKey = QStringLiteral("routing/micMonoV39/") + scene;
    const QJsonArray beforeFix = loaded.inputBindings;
    const bool fixed = settings.value(monoFixKey).toString() != QLatin1StringView("true")
        && foldMonoMicrophoneBindings(document, loaded.inputBindings);

    std::vector<InputChannelClaim> claims;
    const QJsonObject noPreview;
    if (!validateMonitorRoutes(loaded.inputBindings, m_routing.savedOutputBindings, document, error, nullptr, &noPreview)
        || !validateInputBindings(loaded.inputBindings, document, claims, error))
        return false;

    if (!fixed)
        return true;
    const QString bindings = compactJsonText(loaded.inputBindings);
    SettingsBatch values{{monoFixKey, true},
                         {QStringLiteral("routing/beforeMicMonoV39/") + scene, compactJsonText(beforeFix)},
                         {bindingsKey, bindings},
                         {QStringLiteral("panelScenes/inputBindingsV1/") + scene, bindings}};
    const QVariant owner = globalBindingsOwner(settings);
    if (owner.metaType().id() == QMetaType::QString && owner.toString() == scene
        && settings.contains(kGlobalInputBindingsKey))
        values.insert(kGlobalInputBindingsKey, bindings);
    return writeRoutingSettings(values, error);
}

bool Runtime::restoreInputBindings(const QString &scene, QString &error)
{
    RestoredInputs loaded;
    loaded.routingConfigured = m_routing.routingInitialized;
    const bool read = loadInputBindings(scene, m_routing.sessionDocument, loaded, error, true);
    m_routing.routingInitialized = loaded.routingConfigured;
    if (!read || !applyInputBindings(loaded.inputBindings, error))
        return false;
    m_routing.routingInitialized = m_routing.routingInitialized || loaded.routingConfigured;
    m_applicationSources.selections = loaded.applicationSelections;
    return true;
}

bool Runtime::applyInputBindings(const QJsonArray &next, QString &error)
{
    QJsonArray inputs = next;
    QJsonArray outputs = m_routing.savedOutputBindings;
    QJsonObject preview = m_routing.savedPreviewOutput;
    const bool running = nativeAudioRunning();
    if (running) {
        RoutingBindingsSnapshot snapshot;
        routingBindingsSnapshot(snapshot);
        snapshot.inputBindings = next;
        StartupRoutingPlan plan;
        if (!engine::parseStartupRoutingIntent(snapshot, QJsonObject(), m_routing.deviceInventory, plan, &error))
            return false;
        inputs = plan.inputs;
        outputs = plan.outputs;
        preview = plan.preview;
    }
    std::vector<InputChannelClaim> claims;
    if (!validateMonitorRoutes(inputs, outputs, m_routing.sessionDocument, error, nullptr, &preview)
        || !validateInputBindings(inputs, m_routing.sessionDocument, claims, error))
        return false;
    // The device work hands the claims to the running engine; a refusal keeps the previous capture.
    if (running && !m_seams.deviceWork->applyInputBindings(inputs, error))
        return false;
    if (next != m_routing.savedInputBindings) {
        bumpBindingRevision();
        m_routing.routingInitialized = true;
    }
    m_routing.savedInputBindings = next;
    if (running)
        m_routing.activeInputBindings = inputs;
    return true;
}

} // namespace zolv::engine
