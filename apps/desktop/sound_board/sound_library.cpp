/*
 * Builds, checks, reads and writes sound items, which travel as string-keyed maps between the
 * stored JSON and the caller. parseSoundLibrary drives the reading: it lays a stored element over
 * a default or supplied item, puts the identity fields back, checks the merged values, then
 * settles path, revision mark and availability. One bad element rejects the whole document, so a
 * caller gets either the full list or a blocking failure without items. The steps on an item are
 * ordered: applyBuiltinRevision needs the builtin fields in place, and refreshSoundAvailability
 * needs the final path. Nothing is kept between calls except constant strings and tables.
 */
#include "apps/desktop/sound_board/sound_library.h"

#include "apps/desktop/app/resource_directory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <cmath>

namespace zolv::desktop {

namespace {

constexpr double kMaxFadeMs = 5000.0;
constexpr char kApplauseKey[] = "applause";
constexpr char kApplauseRevision[] = "laughter-20261026";
constexpr char kApplauseOldTitle[] = "掌声";
constexpr char kApplauseTitle[] = "大笑";

const QString kId = QStringLiteral("id");
const QString kStableKey = QStringLiteral("stableKey");
const QString kBuiltin = QStringLiteral("builtin");
const QString kBuiltinKey = QStringLiteral("builtinKey");
const QString kDefaultShortcut = QStringLiteral("defaultShortcut");
const QString kBuiltinRevision = QStringLiteral("builtinRevision");
const QString kTitle = QStringLiteral("title");
const QString kPath = QStringLiteral("path");
const QString kBehavior = QStringLiteral("behavior");
const QString kMixes = QStringLiteral("mixes");

// Numbers of a stored document become doubles, objects maps, arrays lists.
QVariant storedValue(const QJsonValue &value)
{
    // QJsonValue::toVariant may yield an integer for a whole number, so numbers are taken as
    // doubles here. Parsed items therefore hold 3.0 where defaultSoundItem holds the int 3;
    // compare them through soundItemId or sameSoundValue.
    if (value.isDouble())
        return value.toDouble();
    if (value.isObject()) {
        QVariantMap map;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), storedValue(it.value()));
        return map;
    }
    if (value.isArray()) {
        QVariantList list;
        for (const QJsonValue &element : value.toArray())
            list.append(storedValue(element));
        return list;
    }
    // Strings, booleans and null are left. A null becomes a variant that isText and isBoolean
    // refuse, so a stored null title fails the metadata check instead of falling back to the
    // default.
    return value.toVariant();
}

// Tests the held type and not convertibility: a number would convert to a string without
// complaint, but it is no text here.
bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isBoolean(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool;
}

// A number of the item, as its JSON form would be: finite, from 0 to the limit.
bool isLevel(const QVariant &value, double limit)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    // Strings such as "0.5" and booleans stay non-numbers in JSON form and are refused, not
    // converted.
    if (!json.isDouble())
        return false;
    const double number = json.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= limit;
}

// Expects an item already merged with its defaults: a required field that is absent yields an
// invalid variant and fails. Extra fields are ignored, so they neither fail the check nor get
// verified.
bool hasValidMetadata(const QVariantMap &item)
{
    for (const char *key : {"title", "path", "group", "behavior"}) {
        if (!isText(item.value(QLatin1String(key))))
            return false;
    }
    if (item.value(kTitle).toString().trimmed().isEmpty())
        return false;
    static const QStringList behaviors{QStringLiteral("restart"), QStringLiteral("toggle"), QStringLiteral("hold"),
                                       QStringLiteral("overlap")};
    if (!behaviors.contains(item.value(kBehavior).toString()))
        return false;
    for (const char *key : {"loop", "favorite", "analysisPending"}) {
        if (!isBoolean(item.value(QLatin1String(key))))
            return false;
    }
    for (const char *key : {"gain", "monitor", "live"}) {
        if (!isLevel(item.value(QLatin1String(key)), 1.0))
            return false;
    }
    // HUGE_VAL leaves the upper end open; finite and not negative are the conditions that remain.
    for (const char *key : {"start", "end"}) {
        if (!isLevel(item.value(QLatin1String(key)), HUGE_VAL))
            return false;
    }
    for (const char *key : {"fadeInMs", "fadeOutMs"}) {
        if (!isLevel(item.value(QLatin1String(key)), kMaxFadeMs))
            return false;
    }
    // An end of 0 switches the order check off, so start 3 with end 0 passes. With a positive end
    // the start must lie strictly before it: 2 and 3 pass, 3 and 3 fail.
    const double end = item.value(QStringLiteral("end")).toDouble();
    if (end > 0.0 && !(item.value(QStringLiteral("start")).toDouble() < end))
        return false;
    // The sends are optional, but when present they must form an object whose names are not blank
    // and whose levels lie from 0 to 1.
    if (item.contains(kMixes)) {
        const QJsonValue mixes = QJsonValue::fromVariant(item.value(kMixes));
        if (!mixes.isObject())
            return false;
        const QJsonObject sends = mixes.toObject();
        for (auto it = sends.begin(); it != sends.end(); ++it) {
            if (it.key().trimmed().isEmpty() || !isLevel(it.value().toVariant(), 1.0))
                return false;
        }
    }
    return true;
}

QString documentReason(const char *what)
{
    return QStringLiteral("effects/configV2 ") + QLatin1String(what);
}

} // namespace

// Row order matters: builtinSoundItems uses the row as the runtime id of a fresh item, and
// parseSoundLibrary picks its template by the same row. The number of rows must agree with
// kBuiltinSoundCount, which restoreBuiltinSounds uses to reckon whether the result fits.
const QList<BuiltinSound> &builtinSoundTable()
{
    static const QList<BuiltinSound> table{
        {QStringLiteral("applause"), QStringLiteral("大笑"), QStringLiteral("Alt+1")},
        {QStringLiteral("laughter"), QStringLiteral("笑声"), QStringLiteral("Alt+2")},
        {QStringLiteral("cheer"), QStringLiteral("欢呼"), QStringLiteral("Alt+3")},
        {QStringLiteral("surprise"), QStringLiteral("惊讶"), QStringLiteral("Alt+4")},
        {QStringLiteral("hehe"), QStringLiteral("呵呵"), QStringLiteral("Alt+5")},
        {QStringLiteral("wow"), QStringLiteral("哇呜"), QStringLiteral("Alt+6")},
        {QStringLiteral("finished"), QStringLiteral("完了"), QStringLiteral("Alt+7")},
        {QStringLiteral("despair"), QStringLiteral("绝望"), QStringLiteral("Alt+8")},
        {QStringLiteral("ouch"), QStringLiteral("哎哟"), QStringLiteral("Alt+9")},
        {QStringLiteral("mwah"), QStringLiteral("么么哒"), QStringLiteral("Alt+0")},
        {QStringLiteral("slap"), QStringLiteral("耳光"), QStringLiteral("Alt+-")},
        {QStringLiteral("shot"), QStringLiteral("枪声"), QStringLiteral("Alt+=")},
    };
    return table;
}

int builtinSoundIndex(const QString &key)
{
    const QList<BuiltinSound> &table = builtinSoundTable();
    for (int i = 0; i < table.size(); ++i) {
        if (table.at(i).key == key)
            return i;
    }
    return -1;
}

// legacySoundItem indexes this list for slots below kLegacyPadCount, so the two sizes must agree.
// Changing a text also changes which saved pads isUntouchedLegacyItem recognizes as unmodified.
const QStringList &legacyPadTitles()
{
    static const QStringList titles{
        QStringLiteral("鼓掌"), QStringLiteral("热烈鼓掌"), QStringLiteral("欢呼"),     QStringLiteral("尖叫"),
        QStringLiteral("轻笑"), QStringLiteral("大笑"),     QStringLiteral("惊讶"),     QStringLiteral("遗憾"),
        QStringLiteral("开场"), QStringLiteral("收尾"),     QStringLiteral("转场"),     QStringLiteral("倒计时"),
        QStringLiteral("成功提示"), QStringLiteral("提醒"), QStringLiteral("鼓点强调"), QStringLiteral("轻量暖场"),
    };
    return titles;
}

// For the key "wow" the result ends in wow.mp3 inside the folder named by the catalog version.
// Whether the file exists is not looked at; refreshSoundAvailability does that.
QString builtinSoundPath(const QString &key, const QString &applicationDirectory)
{
    return QDir(resourceDirectory(applicationDirectory))
        .filePath(QStringLiteral("resources/effects/") + QLatin1String(kSoundCatalogVersion) + QLatin1Char('/') + key
                  + QStringLiteral(".mp3"));
}

// Without a matching translation QCoreApplication::translate returns the source text itself, read
// as UTF-8, so the titles in the tables still appear.
QString soundBoardText(const char *text)
{
    return QCoreApplication::translate("Backend", text);
}

// The reason is inserted after translation, so translated texts must keep the %1 placeholder. The
// item list stays empty, which makes the error text the only way to tell a failure from a library
// that is empty.
SoundLibraryLoad soundLibraryFailure(const QString &reason, bool blocksChanges)
{
    SoundLibraryLoad load;
    load.error = QCoreApplication::translate("Backend",
                                             "Sound library could not be loaded or changed: %1. Existing settings were "
                                             "preserved. Back up effects/configV2 and effects/config, then repair the "
                                             "saved library before retrying.")
                     .arg(reason);
    load.blocksChanges = blocksChanges;
    return load;
}

// Sets the full field list that parsed custom items and older pads start from. A field added here
// also joins the comparison in isUntouchedLegacyItem, because that one walks every field of a
// default pad.
QVariantMap defaultSoundItem(int id)
{
    return {
        {kId, id},
        {kTitle, soundBoardText("自定义音效")},
        {kPath, QString()},
        {QStringLiteral("gain"), 0.7},
        {QStringLiteral("monitor"), 1.0},
        {QStringLiteral("live"), 1.0},
        {QStringLiteral("start"), 0},
        {QStringLiteral("end"), 0},
        {QStringLiteral("loop"), false},
        {QStringLiteral("favorite"), false},
        {QStringLiteral("group"), soundBoardText("基础音效")},
        {kBehavior, QStringLiteral("restart")},
        {QStringLiteral("fadeInMs"), 50},
        {QStringLiteral("fadeOutMs"), 50},
        {QStringLiteral("analysisPending"), false},
        {kBuiltin, false},
        {kBuiltinKey, QString()},
        {kStableKey, QStringLiteral("legacy:") + QString::number(id)},
    };
}

QVariantList builtinSoundItems(const QString &applicationDirectory)
{
    QVariantList items;
    const QList<BuiltinSound> &table = builtinSoundTable();
    for (int i = 0; i < table.size(); ++i) {
        const BuiltinSound &sound = table.at(i);
        // Starting from the default item gives id and row the same number, so "wow" in row 5 gets
        // id 5. The inserts below then replace the custom identity, levels and fades.
        QVariantMap item = defaultSoundItem(i);
        item.insert(kTitle, soundBoardText(sound.title.toUtf8().constData()));
        item.insert(kPath, builtinSoundPath(sound.key, applicationDirectory));
        for (const char *key : {"gain", "monitor", "live"})
            item.insert(QLatin1String(key), 0.8);
        item.insert(QStringLiteral("fadeInMs"), 0);
        item.insert(QStringLiteral("fadeOutMs"), 0);
        item.insert(kBuiltin, true);
        item.insert(kBuiltinKey, sound.key);
        item.insert(kStableKey, builtinStableKey(sound.key));
        item.insert(kDefaultShortcut, sound.defaultShortcut);
        // Must follow the inserts of builtin and builtinKey, which decide whether the revision
        // applies at all.
        applyBuiltinRevision(item);
        refreshSoundAvailability(item);
        items.append(item);
    }
    return items;
}

QString builtinStableKey(const QString &key)
{
    return QStringLiteral("builtin:") + QLatin1String(kSoundCatalogVersion) + QLatin1Char(':') + key;
}

void applyBuiltinRevision(QVariantMap &item)
{
    if (!item.value(kBuiltin).toBool() || item.value(kBuiltinKey).toString() != QLatin1String(kApplauseKey))
        return;
    const QString title = item.value(kTitle).toString();
    // Only an item without a revision mark may be renamed. The mark set below stays with the item,
    // so a user who later chooses the old title again keeps it.
    if (!item.contains(kBuiltinRevision)
        && (title == QLatin1String(kApplauseOldTitle) || title == soundBoardText(kApplauseOldTitle)))
        item.insert(kTitle, soundBoardText(kApplauseTitle));
    item.insert(kBuiltinRevision, QLatin1String(kApplauseRevision));
}

// Records the state of the disk at this moment; call it again after the path changes. An empty
// path or a folder counts as not available.
void refreshSoundAvailability(QVariantMap &item)
{
    item.insert(QStringLiteral("available"), QFileInfo(item.value(kPath).toString()).isFile());
}

// The runtime id, path and sound settings are carried over. Dropping the default shortcut and
// revision keeps traits of a supplied sound from surviving in a custom one.
QVariantMap makeCustomSoundItem(const QVariantMap &item)
{
    QVariantMap copy = item;
    copy.insert(kBuiltin, false);
    copy.insert(kBuiltinKey, QString());
    copy.remove(kDefaultShortcut);
    copy.remove(kBuiltinRevision);
    // Looks at the original item, since the copy has already lost its builtin flag. A custom item
    // that has a stable key keeps it, so repeated calls do not change its identity.
    if (item.value(kBuiltin).toBool() || item.value(kStableKey).toString().isEmpty())
        copy.insert(kStableKey, QStringLiteral("custom:") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    return copy;
}

// Accepts whole numbers from 0 to 31: 3.0 passes, while 3.5, -1, 32 and the string "3" do not.
// Passing this test is what makes the later conversion to int exact.
bool isRuntimeSoundId(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double id = value.toDouble();
    return std::isfinite(id) && std::trunc(id) == id && id >= 0.0 && id < kMaxSoundItems;
}

int soundItemId(const QVariantMap &item)
{
    const QJsonValue id = QJsonValue::fromVariant(item.value(kId));
    return isRuntimeSoundId(id) ? int(id.toDouble()) : -1;
}

bool sameSoundValue(const QVariant &a, const QVariant &b)
{
    const QJsonValue left = QJsonValue::fromVariant(a);
    const QJsonValue right = QJsonValue::fromVariant(b);
    // Needed because a default holds the int 0 where a parsed item holds the double 0.0; both
    // become JSON numbers and compare equal.
    if (left.isDouble() && right.isDouble())
        return left.toDouble() == right.toDouble();
    return a == b;
}

QList<QVariantMap> preparedEntriesOf(const QVariantMap &state, const QVariantMap &item)
{
    QList<QVariantMap> entries;
    const int id = soundItemId(item);
    const QString path = item.value(QStringLiteral("path")).toString();
    for (const QVariant &value : state.value(QStringLiteral("preparedEffects")).toList()) {
        const QVariantMap entry = value.toMap();
        // The id guard keeps an item without a valid id from matching records that also lack one,
        // as both would read as -1. Comparing the path as well leaves out records made for a file
        // the item no longer uses.
        if (id >= 0 && soundItemId(entry) == id && entry.value(QStringLiteral("path")).toString() == path)
            entries.append(entry);
    }
    return entries;
}

QString cutText(const QString &text, qsizetype length)
{
    if (text.size() <= length)
        return text;
    // Lengths count UTF-16 units. For "a" followed by an emoji (3 units) and a length of 2, the
    // cut would fall inside the pair, so only "a" is returned. The early return above guarantees
    // that a unit exists at index length.
    if (length > 0 && text.at(length - 1).isHighSurrogate() && text.at(length).isLowSurrogate())
        return text.left(length - 1);
    return text.left(length);
}

// Each failure here blocks changes, so a document that cannot be understood is not replaced by a
// new one. An empty items array is valid and gives an empty library without an error.
SoundLibraryLoad parseSoundLibrary(const QByteArray &document, const QString &applicationDirectory)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        return soundLibraryFailure(documentReason("is not a JSON object"), true);
    const QJsonObject root = json.object();
    if (root.value(QStringLiteral("schemaVersion")) != QJsonValue(2))
        return soundLibraryFailure(documentReason("has an unsupported schemaVersion"), true);
    if (root.value(QStringLiteral("catalogVersion")) != QJsonValue(QLatin1String(kSoundCatalogVersion))
        || !root.value(QStringLiteral("items")).isArray())
        return soundLibraryFailure(documentReason("has an unsupported catalogVersion or missing items array"), true);
    const QJsonArray elements = root.value(QStringLiteral("items")).toArray();
    if (elements.size() > kMaxSoundItems)
        return soundLibraryFailure(documentReason("exceeds the 32-item library limit"), true);

    const QVariantList supplied = builtinSoundItems(applicationDirectory);
    QSet<int> usedIds;
    QSet<QString> usedStableKeys;
    QSet<QString> usedBuiltinKeys;
    SoundLibraryLoad load;
    for (const QJsonValue &value : elements) {
        if (!value.isObject())
            return soundLibraryFailure(documentReason("contains a non-object item"), true);
        const QJsonObject element = value.toObject();
        const QJsonValue id = element.value(kId);
        const QString stableKey = element.value(kStableKey).toString();
        const QJsonValue builtin = element.value(kBuiltin);
        // The id test comes first because the int conversion after it relies on a whole number in
        // range. The element must state its stable key and builtin flag itself; no defaults stand
        // in for them.
        if (!isRuntimeSoundId(id) || usedIds.contains(int(id.toDouble())) || stableKey.isEmpty()
            || usedStableKeys.contains(stableKey) || !builtin.isBool())
            return soundLibraryFailure(documentReason("contains an invalid or duplicate runtime ID/stableKey"), true);

        const QString builtinKey = element.value(kBuiltinKey).toString();
        QVariantMap item;
        if (builtin.toBool()) {
            // The row selects only the template. The stored id is laid over it later, so "wow"
            // from row 5 may live under id 20.
            const int row = builtinSoundIndex(builtinKey);
            if (row < 0 || stableKey != builtinStableKey(builtinKey) || usedBuiltinKeys.contains(builtinKey))
                return soundLibraryFailure(documentReason("contains an invalid or duplicate builtin identity"), true);
            item = supplied.at(row).toMap();
        } else {
            // The "builtin:" prefix is reserved for supplied sounds, so a custom item cannot claim
            // the identity of one.
            if (!builtinKey.isEmpty() || stableKey.startsWith(QLatin1String("builtin:")))
                return soundLibraryFailure(documentReason("contains inconsistent custom identity fields"), true);
            item = defaultSoundItem(int(id.toDouble()));
        }
        // Stored fields win over the template and absent ones keep its values. Fields unknown to
        // this code are kept too, and serializeSoundLibrary writes them back.
        for (auto it = element.begin(); it != element.end(); ++it)
            item.insert(it.key(), storedValue(it.value()));
        // The copy above may have brought in any value for these fields, so they are set again
        // from the checked key and the table.
        if (builtin.toBool()) {
            item.insert(kBuiltinKey, builtinKey);
            item.insert(kDefaultShortcut, builtinSoundTable().at(builtinSoundIndex(builtinKey)).defaultShortcut);
        } else {
            item.insert(kBuiltinKey, QString());
            item.remove(kDefaultShortcut);
        }
        if (!hasValidMetadata(item))
            return soundLibraryFailure(documentReason("contains invalid sound metadata"), true);
        // "overlap" is still accepted as a stored value, which is why this conversion comes after
        // the check, but it does not stay in the loaded item.
        if (item.value(kBehavior).toString() == QLatin1String("overlap"))
            item.insert(kBehavior, QStringLiteral("restart"));
        // The stored path of a supplied sound is ignored in favour of one built from the current
        // program directory, so the item does not depend on where the program was when it was
        // saved.
        if (builtin.toBool())
            item.insert(kPath, builtinSoundPath(builtinKey, applicationDirectory));
        // The template already carries the revision mark. Without removing it, an element saved
        // without one would look up to date and applyBuiltinRevision would skip the rename.
        if (!element.contains(kBuiltinRevision))
            item.remove(kBuiltinRevision);
        applyBuiltinRevision(item);
        refreshSoundAvailability(item);
        usedIds.insert(int(id.toDouble()));
        usedStableKeys.insert(stableKey);
        if (builtin.toBool())
            usedBuiltinKeys.insert(builtinKey);
        load.items.append(item);
    }
    return load;
}

// Writes the maps as given, without checking ids, levels or the item limit; those checks happen on
// reading. The derived "available" field is written too, but loading computes it afresh.
QByteArray serializeSoundLibrary(const QVariantList &items)
{
    QJsonArray array;
    for (const QVariant &item : items)
        array.append(QJsonObject::fromVariantMap(item.toMap()));
    // parseSoundLibrary accepts exactly these two version values, so writer and reader must change
    // together.
    const QJsonObject root{{QStringLiteral("schemaVersion"), 2},
                           {QStringLiteral("catalogVersion"), QLatin1String(kSoundCatalogVersion)},
                           {QStringLiteral("items"), array}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace zolv::desktop
