#pragma once

#include "plugins/state/plugin_state_store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>

// The worker-thread halves of preset and workspace file import and export: each runs the portable
// preset file reader or writer against the per-user plug-in state store, polls one shared cancel
// flag and leaves its outcome in a result that the GUI thread reads once the thread has finished.
// The tasks touch nothing else.

namespace zolv::desktop {

// Set by the GUI thread (atomic exchange), read by the task before each piece of work.
using PresetFileCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PresetImportResult
{
    bool ok = false;
    QByteArray manifest;
    QString error;
};

struct PresetExportResult
{
    bool ok = false;
    QString error;
};

// The store the desktop hands to the reader and writer: the generic data location (test roots
// included) followed by "/Zolv/PluginState/v1", with the store's default limits and waits.
plugins::PluginStateStoreOptions presetFileStateStoreOptions();

// Reads the file into result->manifest (its blobs into the store); exceptions become fixed texts.
void runPresetImportTask(const QString &path, PresetImportResult &result, const PresetFileCancelFlag &cancel);

// Writes the manifest (and the stored states it refers to) to path atomically.
void runPresetExportTask(const QString &path, const QByteArray &manifest, PresetExportResult &result,
                         const PresetFileCancelFlag &cancel);

// Whether the scan state lists the module of every hosted plug-in of the session with a usable class
// of the effect's class id (compared in upper case); when not, unscanned is the first module that
// is missing.
bool pluginModulesScanned(const QJsonObject &session, const QVariantMap &scan, QString &unscanned);

} // namespace zolv::desktop
