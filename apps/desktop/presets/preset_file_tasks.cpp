/*
 * Runs preset import and export for a worker thread: each task builds the store options, wraps the
 * shared flag in a cancel callback, calls the portable file reader or writer and leaves the
 * outcome in the caller's result. An exception from that work ends up as a fixed error text in the
 * result instead of leaving the thread function. A separate check compares a session's hosted
 * plug-ins with a scan state and uses neither files nor the store.
 */
#include "apps/desktop/presets/preset_file_tasks.h"

#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/presets/portable_preset_file.h"

#include <QDir>
#include <QJsonArray>

#include <exception>

namespace zolv::desktop {

namespace {

constexpr char kStateStoreSubpath[] = "/Zolv/PluginState/v1";

plugins::CancelCallback cancelOf(const PresetFileCancelFlag &flag)
{
    // The lambda holds its own shared_ptr, so the flag lives as long as the callback. A null flag
    // means the operation cannot be cancelled.
    return [flag] { return flag && flag->load(); };
}

bool scanListsClass(const QVariantMap &scan, const QString &modulePath, const QString &classId)
{
    for (const QVariant &resultValue : scan.value(QStringLiteral("results")).toList()) {
        const QVariantMap result = resultValue.toMap();
        // Paths must match exactly, including case. The search goes on after a matching path
        // without the class, so several results for one module are all considered.
        if (result.value(QStringLiteral("path")).toString() != modulePath)
            continue;
        for (const QVariant &classValue : result.value(QStringLiteral("classes")).toList()) {
            const QVariantMap found = classValue.toMap();
            if (found.value(QStringLiteral("usable")).toBool()
                && found.value(QStringLiteral("id")).toString().toUpper() == classId.toUpper())
                return true;
        }
    }
    return false;
}

} // namespace

plugins::PluginStateStoreOptions presetFileStateStoreOptions()
{
    const QString location = writableStorageLocation(QStandardPaths::GenericDataLocation);
    // An empty location stays empty; appending the subpath to it would give an absolute path
    // directly under the root.
    return plugins::pluginStateStoreOptions(location.isEmpty() ? QString()
                                                               : QDir::cleanPath(location + QLatin1String(kStateStoreSubpath)));
}

void runPresetImportTask(const QString &path, PresetImportResult &result, const PresetFileCancelFlag &cancel)
{
    try {
        const plugins::PluginStateStoreOptions store = presetFileStateStoreOptions();
        result.ok = readPortablePresetFile(path, store, result.manifest, result.error, cancelOf(cancel));
    } catch (const std::exception &) {
        // Replaces the whole result, so no manifest or error text from the interrupted read
        // remains.
        result = PresetImportResult{false, {}, QStringLiteral("Preset import failed while reading plugin state")};
    } catch (...) {
        result = PresetImportResult{false, {}, QStringLiteral("Unexpected preset import failure")};
    }
}

void runPresetExportTask(const QString &path, const QByteArray &manifest, PresetExportResult &result,
                         const PresetFileCancelFlag &cancel)
{
    try {
        const plugins::PluginStateStoreOptions store = presetFileStateStoreOptions();
        result.ok = writePortablePresetFile(path, manifest, store, result.error, cancelOf(cancel));
    } catch (const std::exception &) {
        result = PresetExportResult{false, QStringLiteral("Preset export failed while reading plugin state")};
    } catch (...) {
        result = PresetExportResult{false, QStringLiteral("Unexpected preset export failure")};
    }
}

bool pluginModulesScanned(const QJsonObject &session, const QVariantMap &scan, QString &unscanned)
{
    // This order decides which module is reported first. An absent list reads as an empty array
    // and is passed over.
    for (const QString &list : {QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")}) {
        for (const QJsonValue owner : session.value(list).toArray()) {
            for (const QJsonValue effectValue : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = effectValue.toObject();
                // Compared as a JSON value, so an effect whose type is absent or not a string is
                // skipped.
                if (effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
                    continue;
                const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
                const QString modulePath = parameters.value(QStringLiteral("modulePath")).toString();
                if (!scanListsClass(scan, modulePath, parameters.value(QStringLiteral("classId")).toString())) {
                    // This is empty when the effect has no modulePath string, so callers must go
                    // by the return value rather than by the text. On success unscanned keeps what
                    // it held.
                    unscanned = modulePath;
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace zolv::desktop
