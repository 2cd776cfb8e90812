#include "apps/engine/scenes/empty_input_chain_migration.h"

#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/seams/settings_store.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zolv::engine {

namespace {

const QString kScenePrefix = QStringLiteral("panelScenes/v5/");
const QString kMigrationChannels = QStringLiteral("channels");
const QString kMigrationEffects = QStringLiteral("effects");

// Empties every non-empty "effects" of the document's channels; true when one changed.
bool emptyChannelChains(QJsonObject &document)
{
    QJsonArray channels = document.value(kMigrationChannels).toArray();
    bool changed = false;
    for (qsizetype index = 0; index < channels.size(); ++index) {
        QJsonObject channel = channels.at(index).toObject();
        if (channel.value(kMigrationEffects).toArray().isEmpty())
            continue;
        channel.insert(kMigrationEffects, QJsonArray());
        channels.replace(index, channel);
        changed = true;
    }
    if (changed)
        document.insert(kMigrationChannels, channels);
    return changed;
}

} // namespace

bool migrateEmptyInputEffectChains(const SettingsStore &store, const QString &activeScene, QJsonObject &sessionDocument,
                                   const std::function<bool(const SettingsBatch &, QString &)> &writeRoutingSettings,
                                   QString &error)
{
    if (store.value(kEmptyInputChainsCompleteKey, false).toBool())
        return true;
    const QString activeKey = kScenePrefix + activeScene;
    QJsonObject working = sessionDocument;
    SettingsBatch batch{{kEmptyInputChainsCompleteKey, true}};
    for (const QString &key : store.allKeys()) {
        if (!key.startsWith(kScenePrefix))
            continue;
        const QVariant storedValue = store.value(key);
        const QByteArray text = storedValue.toString().toUtf8();
        QJsonObject parsed = session::defaultSessionDocument();
        if (!session::parseSessionDocument(parsed, text, error))
            return false;
        QJsonObject edited = key == activeKey ? sessionDocument : QJsonDocument::fromJson(text).object();
        if (!emptyChannelChains(edited))
            continue;
        QJsonObject normalised;
        if (!session::normalizeSessionDocument(normalised, edited, error))
            return false;
        const QString backupKey = kEmptyInputChainsBackupPrefix + key.mid(kScenePrefix.size());
        if (store.contains(backupKey) && store.value(backupKey).toString().toUtf8() != text) {
            error = QStringLiteral("已有不同的输入效果链备份");
            return false;
        }
        batch.insert(backupKey, storedValue);
        batch.insert(key, compactJsonText(edited));
        if (key == activeKey)
            working = normalised;
    }
    if (!writeRoutingSettings(batch, error))
        return false;
    sessionDocument = working;
    return true;
}

} // namespace zolv::engine
