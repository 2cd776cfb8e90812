#include "apps/engine/scenes/settings_scene_store.h"

#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/scene_target_settings.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/storage/storage_failure_cause.h"
#include "core/session/settings/mix_target_members.h"

#include <QJsonDocument>

namespace zolv::engine {

namespace {

constexpr qsizetype kMaxPanelSceneBytes = 64 * 1024;
const QString kMonitor = QStringLiteral("monitor");
const QString kLive = QStringLiteral("live");

QJsonObject targetJson(const session::MixTargetSettings &target)
{
    QJsonObject object;
    for (const auto &member : session::kTargetLevelMembers)
        object.insert(QLatin1String(member.name), double(target.*member.member));
    for (const auto &member : session::kTargetSwitchMembers)
        object.insert(QLatin1String(member.name), target.*member.member);
    return object;
}

} // namespace

void SettingsSceneStore::attach(const SceneState &state)
{
    m_state = state;
}

bool SettingsSceneStore::readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error)
{
    scene = QJsonObject();
    QString key = QStringLiteral("panelScenes/v4/") + sceneName;
    if (!m_state.settings->contains(key))
        key = QStringLiteral("panelScenes/v1/") + sceneName;
    if (!m_state.settings->contains(key))
        return true;
    const QByteArray bytes = m_state.settings->value(key).toByteArray();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (bytes.size() > kMaxPanelSceneBytes || parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("保存的场景格式无效");
        return false;
    }
    const QJsonObject object = document.object();
    const int schema = object.value(QStringLiteral("schema")).toInt(-1);
    if ((schema != 4 && schema != 1) || !object.value(kMonitor).isObject() || !object.value(kLive).isObject()) {
        error = QStringLiteral("保存的场景版本或字段无效");
        return false;
    }
    scene = object;
    return true;
}

bool SettingsSceneStore::applyPanelSceneJson(const QJsonObject &scene, QString &error)
{
    for (auto it = scene.begin(); it != scene.end(); ++it) {
        if (it.key() != QLatin1String("schema") && it.key() != kMonitor && it.key() != kLive) {
            error = QStringLiteral("不支持的场景字段：") + it.key();
            return false;
        }
    }
    session::MixSettings mix = *m_state.mix;
    if (!readSceneTargetSettings(scene.value(kMonitor).toObject(), kMonitor, mix, error)
        || !readSceneTargetSettings(scene.value(kLive).toObject(), kLive, mix, error))
        return false;
    *m_state.mix = mix;
    return true;
}

bool SettingsSceneStore::applyPanelSceneSettings(QString &error)
{
    // Without a running engine there is nothing to push the rebuilt targets to.
    Q_UNUSED(error);
    return true;
}

bool SettingsSceneStore::applyOutputBindings(const QJsonArray &bindings, const QJsonObject *preview, QString &error)
{
    // A binding whose mix the document no longer has stays stored and renders nothing until a mix
    // of that id comes back; removing a group must not refuse the bindings of the others.
    for (const QJsonValue &binding : bindings) {
        const QJsonValue mixId = binding.toObject().value(QStringLiteral("mixId"));
        if (!binding.isObject() || !mixId.isString() || mixId.toString().isEmpty()) {
            error = QStringLiteral("输出绑定无效");
            return false;
        }
    }
    *m_state.outputBindings = bindings;
    if (preview)
        *m_state.previewOutput = *preview;
    return true;
}

bool SettingsSceneStore::migrateEmptyInputEffectChains(QString &error)
{
    Q_UNUSED(error);
    return true;
}

QJsonObject SettingsSceneStore::panelSceneJson() const
{
    return QJsonObject{{QStringLiteral("schema"), 4},
                       {kMonitor, targetJson(m_state.mix->monitor)},
                       {kLive, targetJson(m_state.mix->live)}};
}

bool SettingsSceneStore::savePanelScenes(QString &error)
{
    SettingsStore &store = *m_state.settings;
    const QString &scene = *m_state.sceneName;
    store.setValue(QStringLiteral("panelScenes/v5/") + scene, compactJsonText(*m_state.document));
    store.setValue(QStringLiteral("panelScenes/v4/") + scene, compactJsonText(panelSceneJson()));
    store.setValue(QStringLiteral("panelScenes/active"), scene);
    store.setValue(QStringLiteral("panelScenes/applicationSelectionsV1/") + scene,
                   compactJsonText(*m_state.applicationSelections));
    store.sync();
    if (store.status() != QSettings::NoError) {
        error = QStringLiteral("场景保存失败，当前设置保留在内存中") + storageFailureCause(store.fileName());
        return false;
    }
    return true;
}

bool SettingsSceneStore::saveApplicationSelections(QString &error)
{
    SettingsStore &store = *m_state.settings;
    store.setValue(QStringLiteral("devices/applicationSelectionsV1"), compactJsonText(*m_state.applicationSelections));
    store.sync();
    if (store.status() != QSettings::NoError) {
        error = QStringLiteral("应用选择保存失败，当前选择保留在内存中");
        return false;
    }
    return true;
}

bool SettingsSceneStore::isWorkspaceImportStaged() const
{
    return false;
}

void SettingsSceneStore::cancelWorkspaceImport(const QString &reason)
{
    Q_UNUSED(reason);
}

QJsonObject SettingsSceneStore::prepareStartRouting(const QJsonObject &args)
{
    Q_UNUSED(args);
    return {};
}

} // namespace zolv::engine
