#pragma once

#include "plugins/state/file_descriptor.h"
#include "plugins/state/handle_relative_files.h"
#include "plugins/state/plugin_state_store.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

// The portable preset file: one preset or workspace manifest, either as the bare manifest text or,
// when its session refers to stored plug-in states, as a self-contained file that carries a copy of
// each ("ZOLVPRESET" 0x00 0x01, the manifest length and the blob count big-endian, the manifest,
// then one record per distinct state in ascending name order). Reader and writer run on a worker
// thread, touch no window state and report false with one English text in error; both poll the
// cancel callback before each 64 KiB piece.

namespace zolv::desktop {

using PresetCancel = plugins::CancelCallback;

inline constexpr qint64 kPresetPieceBytes = 65536;

// The 12-byte signature of the self-contained form.
const QByteArray &portablePresetMagic();

// Whether cancel is set and answers true; then error says the operation was cancelled.
bool presetOperationCancelled(const PresetCancel &cancel, QString &error);

// Writes all of bytes in pieces of at most 64 KiB, asking cancel before each.
bool writePresetChunks(QIODevice &device, const QByteArray &bytes, QString &error, const PresetCancel &cancel);

// Reads exactly count bytes, refusing a count beyond what is left in the device before reading.
bool readPresetRecord(QIODevice &device, qint64 count, QByteArray &bytes, QString &error, const PresetCancel &cancel);

// Opens an existing regular file by a clean absolute path: each folder from "/" without following
// a symbolic link, the file itself non-blocking and never through a link.
plugins::FileDescriptor openPresetFileForReading(const QString &absolutePath, QString &error,
                                                 const PresetCancel &cancel);

// Writes the manifest (and, for stored states, their copies read from store) to target atomically:
// an existing target is replaced only once everything was written.
bool writePortablePresetFile(const QString &target, const QByteArray &manifest, const plugins::PluginStateStoreOptions &store,
                             QString &error, const PresetCancel &cancel = {});

// Reads and checks a preset file, puts every state blob it carries into store and, on success only,
// hands over the manifest bytes. Blobs stored before a later failure stay (each one verified).
bool readPortablePresetFile(const QString &path, const plugins::PluginStateStoreOptions &store, QByteArray &manifest,
                            QString &error, const PresetCancel &cancel = {});

} // namespace zolv::desktop
