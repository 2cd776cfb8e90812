#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

// The strict check of a preset manifest, the JSON text of one preset or workspace: encoding,
// structure, the member set of each version, the session's normalisation (only to test it) and
// the plug-in state references that a self-contained preset file would have to carry. Messages are
// English. Pure functions; any thread.

namespace zolv::desktop {

inline constexpr qsizetype kMaxPresetManifestBytes = 1048576;
inline constexpr qsizetype kMaxPresetNameLength = 100;
inline constexpr int kMaxPresetStateBlobs = 256;
// A self-contained preset file: 24 bytes of head, 72 bytes per blob, at most 256 MiB in all.
inline constexpr qint64 kMaxPortablePresetBytes = 268435456;

// Distinct plug-in state references of a session, by their sha256 text.
using PresetStateReferences = QMap<QString, QJsonObject>;

// Clears error and empties references, then checks; false leaves one message in error. Legacy
// documents leave references empty.
bool parsePresetManifest(const QByteArray &manifest, PresetStateReferences &references, QString &error);

// parsePresetManifest with a map of its own; on success hasStateBlobs tells whether the session
// refers to stored plug-in state.
bool validatePresetManifest(const QByteArray &manifest, bool &hasStateBlobs, QString &error);

} // namespace zolv::desktop
