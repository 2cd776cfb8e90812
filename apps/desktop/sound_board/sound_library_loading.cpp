/*
 * Chooses which saved settings the sound library comes from and turns older forms into current
 * items. loadSoundLibrary prefers the current document; without it, older settings or saved
 * hotkeys lead to the migration, and otherwise the supplied sounds are used. A library of sixteen
 * unmodified older pads whose files are gone is exchanged for the supplied sounds.
 * restoreBuiltinSounds works separately on a list already loaded and brings the twelve supplied
 * sounds back around the user's own. Settings are only read here; the caller receives a new list
 * or a failure.
 */
#include "apps/desktop/sound_board/sound_library_loading.h"

#include "apps/desktop/app/resource_directory.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace zolv::desktop {

namespace {

const QString kConfigV2 = QStringLiteral("effects/configV2");
const QString kLegacyConfig = QStringLiteral("effects/config");
const QString kStableKeyName = QStringLiteral("stableKey");

// A value under this key is the sound file path of one slot, as in "effects/3".
QString slotKey(int slot)
{
    return QStringLiteral("effects/") + QString::number(slot);
}

QString hotkeyKey(int slot)
{
    return QStringLiteral("hotkeys/effect") + QString::number(slot);
}

// The global hotkeys that the older versions gave the runtime ids 0..11.
const QStringList &olderDefaultHotkeys()
{
    static const QStringList hotkeys{
        QStringLiteral("Ctrl+Alt+1"), QStringLiteral("Ctrl+Alt+2"), QStringLiteral("Ctrl+Alt+3"), QStringLiteral("Ctrl+Alt+4"),
        QStringLiteral("Ctrl+Alt+5"), QStringLiteral("Ctrl+Alt+6"), QStringLiteral("Ctrl+Alt+7"), QStringLiteral("Ctrl+Alt+8"),
        QStringLiteral("Ctrl+Alt+9"), QStringLiteral("Ctrl+Alt+0"), QStringLiteral("Ctrl+Alt+-"), QStringLiteral("Ctrl+Alt+="),
    };
    return hotkeys;
}

// With no older library and some hotkeys saved: whether those hotkeys ask for the older pads. They do
// unless the hotkey migration has finished and its backup holds nothing but the older defaults.
bool hotkeysNeedOlderPads(const QSettings &settings, const QSet<int> &reserved)
{
    // Until the migration has reached version 3 with a complete backup, the backup cannot be
    // judged, so the pads are kept.
    if (settings.value(QStringLiteral("hotkeys/defaultsVersion"), 0).toInt() < 3
        || !settings.value(QStringLiteral("hotkeys/migrationV3Backup/complete"), false).toBool())
        return true;
    bool olderDefaults = settings.value(QStringLiteral("hotkeys/migrationV3Backup/defaultsVersion"), -1).toInt() == 2;
    bool backupSeen = false;
    for (int n = 0; n < kMaxSoundItems; ++n) {
        // The supplied sounds occupy ids 0 to 11 only, so a hotkey saved for slot 12 or above
        // would have no item without the older pads.
        if (n >= kBuiltinSoundCount && reserved.contains(n))
            return true;
        const QString backupKey = QStringLiteral("hotkeys/migrationV3Backup/effect") + QString::number(n);
        if (settings.contains(backupKey)) {
            backupSeen = true;
            // The slot comparison comes first and keeps the index inside the twelve default
            // hotkeys.
            if (n >= kBuiltinSoundCount || settings.value(backupKey).toString() != olderDefaultHotkeys().at(n))
                olderDefaults = false;
        } else if (n < kBuiltinSoundCount) {
            // A gap counts as a change: a backup with defaults for slots 0 to 5 only still asks
            // for the pads.
            olderDefaults = false;
        }
    }
    // A completed backup without any slot entry gives no reason for the pads, so the answer is no.
    return backupSeen && !olderDefaults;
}

SoundLibraryLoad legacyFailure(const char *reason)
{
    return soundLibraryFailure(QLatin1String(reason), true);
}

// The library of earlier versions, or the sixteen older default pads when only hotkeys remain.
SoundLibraryLoad migrateLegacyLibrary(const QSettings &settings, const QSet<int> &reserved, bool olderLibraryPresent,
                                      const QString &applicationDirectory)
{
    QJsonArray elements;
    qsizetype positions = kLegacyPadCount;
    const bool hasConfig = settings.contains(kLegacyConfig);
    if (hasConfig) {
        QJsonParseError parseError;
        const QJsonDocument json = QJsonDocument::fromJson(settings.value(kLegacyConfig).toByteArray(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !json.isArray())
            return legacyFailure("effects/config is not a valid legacy JSON array");
        elements = json.array();
        if (elements.size() > kMaxSoundItems)
            return legacyFailure("effects/config exceeds the 32-item library limit");
        // An empty array means an empty library without an error. Returning here also skips the
        // later pass that adds items for slot paths and reserved hotkeys.
        if (elements.isEmpty())
            return {};
        positions = elements.size();
    }

    QSet<int> usedIds;
    QSet<QString> usedStableKeys;
    SoundLibraryLoad load;
    for (int u = 0; u < positions; ++u) {
        if (hasConfig && !elements.at(u).isObject())
            return legacyFailure("effects/config contains a non-object item");
        const QJsonObject element = hasConfig ? elements.at(u).toObject() : QJsonObject();
        // An element without an id takes its position as id. A stored id that is present but
        // invalid is an error and does not fall back to the position.
        const QJsonValue id = element.contains(QStringLiteral("id")) ? element.value(QStringLiteral("id")) : QJsonValue(u);
        if (!isRuntimeSoundId(id) || usedIds.contains(int(id.toDouble())))
            return legacyFailure("effects/config contains invalid or duplicate runtime IDs");
        const int runtimeId = int(id.toDouble());
        // Defaults and the slot path go by position, not by runtime id: an element at position 2
        // with id 9 starts from pad 2 and "effects/2". Fields of the element are laid on top, so
        // its own path wins over the slot path.
        QVariantMap item = legacySoundItem(u, applicationDirectory);
        if (settings.contains(slotKey(u)))
            item.insert(QStringLiteral("path"), settings.value(slotKey(u)).toString());
        const QVariantMap stored = element.toVariantMap();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            item.insert(it.key(), it.value());
        // These lines must follow the copy of the stored fields, so that migrated items end up as
        // custom ones with the checked id.
        item.insert(QStringLiteral("id"), runtimeId);
        item.insert(QStringLiteral("builtin"), false);
        item.insert(QStringLiteral("builtinKey"), QString());
        item.remove(QStringLiteral("defaultShortcut"));
        QString stableKey = element.value(kStableKeyName).toString();
        // A missing key, or one with the prefix reserved for supplied sounds, is replaced by one
        // made from the runtime id, such as "legacy:9".
        if (stableKey.isEmpty() || stableKey.startsWith(QLatin1String("builtin:")))
            stableKey = QStringLiteral("legacy:") + QString::number(runtimeId);
        if (usedStableKeys.contains(stableKey))
            return legacyFailure("effects/config contains duplicate stable identities");
        item.insert(kStableKeyName, stableKey);
        if (item.value(QStringLiteral("behavior")).toString() == QLatin1String("overlap"))
            item.insert(QStringLiteral("behavior"), QStringLiteral("restart"));
        refreshSoundAvailability(item);
        usedIds.insert(runtimeId);
        usedStableKeys.insert(stableKey);
        load.items.append(item);
    }
    // Adds a pad for each slot that has a hotkey or a saved path but no item yet, so that those
    // settings keep something to refer to. With items at 0 to 3 and a hotkey on 7, pad 7 is
    // appended.
    for (int n = 0; n < kMaxSoundItems; ++n) {
        if (usedIds.contains(n) || !(reserved.contains(n) || settings.contains(slotKey(n))))
            continue;
        QVariantMap item = legacySoundItem(n, applicationDirectory);
        const QString stableKey = item.value(kStableKeyName).toString();
        // Can happen when an earlier element with another id already carries "legacy:n" as its
        // stored key.
        if (usedStableKeys.contains(stableKey))
            return legacyFailure("legacy settings contain duplicate stable identities");
        if (settings.contains(slotKey(n)))
            item.insert(QStringLiteral("path"), settings.value(slotKey(n)).toString());
        refreshSoundAvailability(item);
        usedIds.insert(n);
        usedStableKeys.insert(stableKey);
        load.items.append(item);
    }
    if (load.items.size() > kMaxSoundItems)
        return legacyFailure("legacy settings exceed the 32-item library limit");
    // When only hotkeys led here, the pads are returned as they are, because hotkeysNeedOlderPads
    // asked for them; exchanging them would undo that decision.
    return olderLibraryPresent ? replaceObsoleteDefaultLibrary(load, applicationDirectory) : load;
}

} // namespace

// A blank or missing hotkey leaves its slot free.
QSet<int> reservedHotkeySlots(const QSettings &settings)
{
    QSet<int> reserved;
    for (int n = 0; n < kMaxSoundItems; ++n) {
        if (!settings.value(hotkeyKey(n)).toString().trimmed().isEmpty())
            reserved.insert(n);
    }
    return reserved;
}

// Slots from 16 upward have no title of their own and keep the default one. The availability field
// is not set, so callers that store the item refresh it.
QVariantMap legacySoundItem(int slot, const QString &applicationDirectory)
{
    QVariantMap item = defaultSoundItem(slot);
    if (slot < kLegacyPadCount)
        item.insert(QStringLiteral("title"), soundBoardText(legacyPadTitles().at(slot).toUtf8().constData()));
    item.insert(QStringLiteral("path"), QDir(resourceDirectory(applicationDirectory))
                                            .filePath(QStringLiteral("resources/effects/") + QString::number(slot)
                                                      + QStringLiteral(".wav")));
    return item;
}

// The comparison runs in both directions: every default field must be present with an equal value,
// and no further field may exist except the derived "available". Title and path are compared with
// what legacySoundItem yields now, for the current translation and program directory.
bool isUntouchedLegacyItem(const QVariantMap &item, const QString &applicationDirectory)
{
    const int slot = soundItemId(item);
    if (slot < 0 || slot >= kLegacyPadCount || item.value(kStableKeyName).toString() != QStringLiteral("legacy:") + QString::number(slot))
        return false;
    const QVariantMap legacy = legacySoundItem(slot, applicationDirectory);
    for (auto it = legacy.begin(); it != legacy.end(); ++it) {
        if (!item.contains(it.key()) || !sameSoundValue(item.value(it.key()), it.value()))
            return false;
    }
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (!legacy.contains(it.key()) && it.key() != QLatin1String("available"))
            return false;
    }
    return true;
}

// Acts only on exactly sixteen pads in slot order. A single edited pad or a single pad file still
// on disk keeps the whole library, and a failed load passes through with its error.
SoundLibraryLoad replaceObsoleteDefaultLibrary(const SoundLibraryLoad &load, const QString &applicationDirectory)
{
    if (!load.error.isEmpty() || load.items.size() != kLegacyPadCount)
        return load;
    for (int i = 0; i < kLegacyPadCount; ++i) {
        const QVariantMap item = load.items.at(i).toMap();
        if (soundItemId(item) != i || !isUntouchedLegacyItem(item, applicationDirectory)
            || QFileInfo::exists(item.value(QStringLiteral("path")).toString()))
            return load;
    }
    SoundLibraryLoad supplied;
    supplied.items = builtinSoundItems(applicationDirectory);
    return supplied;
}

SoundLibraryLoad readSoundLibraryDocument(const QByteArray &document, const QString &applicationDirectory)
{
    return replaceObsoleteDefaultLibrary(parseSoundLibrary(document, applicationDirectory), applicationDirectory);
}

SoundLibraryLoad loadSoundLibrary(const QSettings &settings, const QString &applicationDirectory)
{
    // The presence of the key decides, not its content: a damaged document is reported as a
    // failure and the older settings are not consulted.
    if (settings.contains(kConfigV2))
        return readSoundLibraryDocument(settings.value(kConfigV2).toByteArray(), applicationDirectory);
    const QSet<int> reserved = reservedHotkeySlots(settings);
    bool olderLibraryPresent = settings.contains(kLegacyConfig);
    // The loop ends at the first slot path found; one is enough to count as an older library.
    for (int n = 0; n < kMaxSoundItems && !olderLibraryPresent; ++n)
        olderLibraryPresent = settings.contains(slotKey(n));
    if (!olderLibraryPresent && (reserved.isEmpty() || !hotkeysNeedOlderPads(settings, reserved))) {
        SoundLibraryLoad supplied;
        supplied.items = builtinSoundItems(applicationDirectory);
        return supplied;
    }
    return migrateLegacyLibrary(settings, reserved, olderLibraryPresent, applicationDirectory);
}

SoundLibraryLoad restoreBuiltinSounds(const QVariantList &current, const QSettings &settings,
                                      const QString &applicationDirectory)
{
    const QSet<int> reserved = reservedHotkeySlots(settings);
    // Hotkey slots start out as taken, so a sound that is added anew does not land on a saved
    // hotkey meant for something else.
    QSet<int> usedIds = reserved;
    QVariantList kept;
    QHash<QString, QVariantMap> existing;
    for (const QVariant &value : current) {
        const QVariantMap item = value.toMap();
        const int id = soundItemId(item);
        const QString key = item.value(QStringLiteral("builtinKey")).toString();
        // Flag, known key and stable key must agree before an item counts as a supplied sound;
        // otherwise it is treated like a custom one.
        if (item.value(QStringLiteral("builtin")).toBool() && builtinSoundIndex(key) >= 0
            && item.value(kStableKeyName).toString() == builtinStableKey(key)) {
            existing.insert(key, item);
            // Unmodified older pads without a hotkey are dropped here, which frees their ids for
            // the supplied sounds.
            usedIds.insert(id);
        } else if (reserved.contains(id) || !isUntouchedLegacyItem(item, applicationDirectory)) {
            kept.append(item);
            usedIds.insert(id);
        }
    }
    // All twelve supplied sounds are counted, whether present or not: 20 kept items fit exactly,
    // 21 do not. The failure does not block changes, since the current library is still usable.
    if (kept.size() + kBuiltinSoundCount > kMaxSoundItems)
        return soundLibraryFailure(
            QStringLiteral("restoring twelve supplied sounds would exceed 32 items; remove custom sounds first"), false);

    SoundLibraryLoad restored;
    for (const QVariant &value : builtinSoundItems(applicationDirectory)) {
        QVariantMap item = value.toMap();
        const QString key = item.value(QStringLiteral("builtinKey")).toString();
        if (existing.contains(key)) {
            const QString path = item.value(QStringLiteral("path")).toString();
            // A supplied sound that is still there keeps its id and the user's settings; only its
            // path is renewed.
            item = existing.value(key);
            item.insert(QStringLiteral("path"), path);
        } else {
            // Takes the lowest free id, which need not be the table row. With items on 0 to 9 and
            // hotkeys on 10 to 20, eleven ids remain and the twelfth new sound fails, although the
            // item count would fit.
            int free = 0;
            while (free < kMaxSoundItems && usedIds.contains(free))
                ++free;
            if (free == kMaxSoundItems)
                return soundLibraryFailure(QStringLiteral("no free runtime IDs remain because saved global hotkeys reserve "
                                                          "their slots; remove a custom sound or edit a saved binding first"),
                                           false);
            item.insert(QStringLiteral("id"), free);
            usedIds.insert(free);
        }
        applyBuiltinRevision(item);
        refreshSoundAvailability(item);
        restored.items.append(item);
    }
    // Supplied sounds come first in table order and the kept ones follow in their previous order,
    // so the position in the list is not the runtime id.
    restored.items.append(kept);
    return restored;
}

} // namespace zolv::desktop
