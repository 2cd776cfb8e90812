#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>

// The local preset library as the settings store keeps it: at most 64 entries {id, preset} as one
// compact JSON array of at most 4 MiB, ids canonical lower-case UUIDs, trimmed names unique. Pure
// functions; any thread.

namespace zolv::desktop {

inline constexpr int kMaxLibraryPresets = 64;
inline constexpr qsizetype kMaxLibraryBytes = 4194304;

namespace preset_keys {
inline constexpr char kLibrary[] = "presets/libraryV1";
inline constexpr char kLastId[] = "presets/lastId";
inline constexpr char kUserPreset[] = "userPreset";
inline constexpr char kLibraryBackup[] = "presets/beforeV4/library";
inline constexpr char kUserPresetBackup[] = "presets/beforeV4/userPreset";
inline constexpr char kLegacyV3Prefix[] = "presets/legacyV3/";
inline constexpr char kUnloadedPrefix[] = "presets/unloadedV1/";
} // namespace preset_keys

// A UUID in canonical form: 36 characters of lower-case hexadecimal in 8-4-4-4-12 groups, not null.
bool isCanonicalPresetId(const QString &id);
QString newPresetId();

// The lower-case hexadecimal SHA-256 of the bytes.
QString sha256Hex(const QByteArray &bytes);

// The library's stored form: a compact JSON array of {id, preset}.
QByteArray presetLibraryBytes(const QVariantList &entries);

// The compact JSON of the preset of the first entry with this id; empty when there is none.
QByteArray presetBytesOf(const QVariantList &entries, const QString &id);

struct PresetLibraryRead
{
    bool ok = false;
    QVariantList entries;
    QString error;
};

// Reads stored library bytes: every entry checked and its preset read as a preset document (version
// 3 comes out as 4), names trimmed. Any refusal gives no entries and one message.
PresetLibraryRead readPresetLibrary(const QByteArray &bytes);

} // namespace zolv::desktop
