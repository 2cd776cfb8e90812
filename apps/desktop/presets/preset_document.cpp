/*
 * Turns manifest bytes into a preset document. The manifest check comes first; versions 5 and 6
 * then pass through as parsed, while the other accepted versions have both panels checked. A
 * version 3 document leaves with its panels merged over the defaults and its version set to 4. The
 * caller's document is assigned only on the paths that return true.
 */
#include "apps/desktop/presets/preset_document.h"

#include "apps/desktop/presets/panel_settings.h"
#include "apps/desktop/presets/preset_manifest.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace zolv::desktop {

namespace {

const char *const kPanels[] = {"monitor", "live"};

// A version-3 panel over the default panel: top-level members first, then the voice members over
// the default voice chain.
QJsonObject migratedPanel(const QJsonObject &given)
{
    QJsonObject panel = QJsonObject::fromVariantMap(defaultVoiceChainParameters());
    QJsonObject voice = panel.value(QStringLiteral("voice")).toObject();
    for (auto it = given.constBegin(); it != given.constEnd(); ++it) {
        if (it.key() != QLatin1String("voice"))
            panel.insert(it.key(), it.value());
    }
    const QJsonObject givenVoice = given.value(QStringLiteral("voice")).toObject();
    for (auto it = givenVoice.constBegin(); it != givenVoice.constEnd(); ++it)
        voice.insert(it.key(), it.value());
    // toObject gave a copy, so the merged voice must be put back or its members would be lost.
    panel.insert(QStringLiteral("voice"), voice);
    return panel;
}

} // namespace

int presetVersion(const QJsonObject &document)
{
    const QJsonValue version = document.value(QStringLiteral("version"));
    // toInt gives 0 for a number with a fraction, so 4.5 reads as 0, just like the string "4".
    return version.isDouble() ? version.toInt() : 0;
}

QByteArray presetDocumentBytes(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

bool readPresetDocument(const QByteArray &bytes, QJsonObject &document, QString &error)
{
    PresetStateReferences references;
    if (!parsePresetManifest(bytes, references, error))
        return false;
    QJsonObject result = QJsonDocument::fromJson(bytes).object();
    const double version = result.value(QStringLiteral("version")).toDouble();
    if (version == 5 || version == 6) {
        document = result;
        return true;
    }
    for (const char *name : kPanels) {
        const QString key = QLatin1String(name);
        const QJsonObject panel = result.value(key).toObject();
        // Checks the panel as given, before defaults are merged in. A failure on the second panel
        // drops the already migrated first one too, because only result was changed.
        if (!checkPanelSettings(panel, false, version == 4)) {
            error = QCoreApplication::translate("Backend", "预设混音参数缺失、格式或范围无效，未改变当前参数");
            return false;
        }
        if (version == 3)
            result.insert(key, migratedPanel(panel));
    }
    if (version == 3)
        result.insert(QStringLiteral("version"), 4);
    document = result;
    return true;
}

} // namespace zolv::desktop
