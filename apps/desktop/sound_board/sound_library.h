#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// The sound library behind the sound pad: at most 32 sound items (string-keyed maps), the table of
// the twelve supplied sounds, and the stored document "effects/configV2" with its parser and writer.
//
// Every item has three identities: its runtime id `id` (0..31, the slot that hotkeys, preparation and
// playback name), its `stableKey` ("builtin:<catalog>:<key>", "legacy:<n>" or "custom:<uuid>") and,
// on supplied sounds only, its `builtinKey`. Everything here works on values, never touches the
// settings store and runs on the GUI thread.

namespace zolv::desktop {

inline constexpr int kMaxSoundItems = 32;
inline constexpr int kBuiltinSoundCount = 12;
inline constexpr int kLegacyPadCount = 16;
// The version of the supplied sounds, also the name of their folder.
inline constexpr char kSoundCatalogVersion[] = "user-20261006";

// The result of every loading operation: the items, or no items and the user text. A blocking
// failure keeps the library from being changed until the program restarts.
struct SoundLibraryLoad
{
    QVariantList items;
    QString error;
    bool blocksChanges = false;
};

// One row of the supplied-sound table.
struct BuiltinSound
{
    QString key;
    QString title;
    QString defaultShortcut;
};

const QList<BuiltinSound> &builtinSoundTable();
// The row of a key (exact match), or -1.
int builtinSoundIndex(const QString &key);
// The titles of the sixteen pads of the older default library, by slot.
const QStringList &legacyPadTitles();
// The supplied file of a key, below the program's resource directory.
QString builtinSoundPath(const QString &key, const QString &applicationDirectory);
// A text built into data, looked up for translation in the context of the Backend.
QString soundBoardText(const char *text);

SoundLibraryLoad soundLibraryFailure(const QString &reason, bool blocksChanges);
SoundLibraryLoad parseSoundLibrary(const QByteArray &document, const QString &applicationDirectory);
QByteArray serializeSoundLibrary(const QVariantList &items);

QVariantMap defaultSoundItem(int id);
QVariantList builtinSoundItems(const QString &applicationDirectory);
QString builtinStableKey(const QString &key);
// Renames the supplied "applause" still called by its old title and marks its file's revision.
void applyBuiltinRevision(QVariantMap &item);
void refreshSoundAvailability(QVariantMap &item);
// The item as a sound of the user's own; a supplied sound gets a new "custom:" stable key.
QVariantMap makeCustomSoundItem(const QVariantMap &item);
bool isRuntimeSoundId(const QJsonValue &value);

// The runtime id of an item read as a number (3 and 3.0 alike), or -1 when it is no runtime id.
int soundItemId(const QVariantMap &item);
// Two item values alike: numbers by value, everything else as variants.
bool sameSoundValue(const QVariant &a, const QVariant &b);
// The engine's records ("preparedEffects" of the state) of this item's id and path, in order; ids
// compare as numbers (3 and 3.0 alike). The first is the item's prepared entry.
QList<QVariantMap> preparedEntriesOf(const QVariantMap &state, const QVariantMap &item);
// The first `length` characters of a text, one fewer when that would split a surrogate pair.
QString cutText(const QString &text, qsizetype length);

} // namespace zolv::desktop
