// Backend: the sound library's edits (add, replace a file, configure, move, remove, restore) and the
// save that every edit goes through. GUI thread only.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/plain_variant.h"
#include "apps/desktop/sound_board/sound_library_loading.h"
#include "core/session/common/sound_effect_fields.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

#include <cmath>

namespace zolv::desktop {

namespace {

constexpr qsizetype kMaxTitleLength = 40;
constexpr qsizetype kMaxGroupLength = 24;
constexpr double kMaxSoundFadeMs = 5000.0;

// Lower case throughout; addEffects lowers a file's suffix before looking it up, so "WAV" is
// accepted.
const QStringList kAcceptedSuffixes{QStringLiteral("wav"), QStringLiteral("mp3"),  QStringLiteral("ogg"),
                                    QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("aac"),
                                    QStringLiteral("opus"), QStringLiteral("aiff"), QStringLiteral("aif")};

bool isNumberValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return std::isfinite(value.toDouble());
    default:
        return false;
    }
}

// Both bounds are included, so a gain of exactly 0 or 1 is valid.
bool isNumberIn(const QVariant &value, double lowest, double highest)
{
    return isNumberValue(value) && value.toDouble() >= lowest && value.toDouble() <= highest;
}

QString titleOfFile(const QString &path)
{
    // Only the last suffix is dropped: "rain.loop.wav" becomes "rain.loop", then cut to the title
    // limit.
    return cutText(QFileInfo(path).completeBaseName(), kMaxTitleLength);
}

// The ids of the current session's mixes, as the last applied state names them.
QStringList sessionMixIds(const QVariantMap &state)
{
    QStringList ids;
    const QVariantList mixes = state.value(QStringLiteral("session")).toMap().value(QStringLiteral("mixes")).toList();
    for (const QVariant &mix : mixes)
        ids.append(mix.toMap().value(QStringLiteral("id")).toString());
    return ids;
}

// One field of a sound edit applied to the item; the refusal text, or empty when it was taken.
QString applySoundField(QVariantMap &item, const QString &key, const QVariant &value, const QStringList &mixIds)
{
    const QString invalidNumber = QCoreApplication::translate("Backend", "音效参数类型或范围无效");
    if (key == QLatin1String("title")) {
        const QString title = value.toString().trimmed();
        // toString converts numbers too, so the type is tested as well as the trimmed text.
        if (value.typeId() != QMetaType::QString || title.isEmpty())
            return QCoreApplication::translate("Backend", "音效名称需要非空文本");
        item.insert(key, cutText(title, kMaxTitleLength));
    } else if (key == QLatin1String("loop") || key == QLatin1String("favorite")) {
        if (value.typeId() != QMetaType::Bool)
            return QCoreApplication::translate("Backend", "音效开关需要布尔值");
        item.insert(key, value.toBool());
    } else if (key == QLatin1String("group")) {
        if (value.typeId() != QMetaType::QString)
            return QCoreApplication::translate("Backend", "分组名称需要文本");
        item.insert(key, cutText(value.toString().trimmed(), kMaxGroupLength));
    } else if (key == QLatin1String("behavior")) {
        const QString behavior = value.toString();
        if (behavior != QLatin1String("restart") && behavior != QLatin1String("toggle") && behavior != QLatin1String("hold")
            && behavior != QLatin1String("overlap"))
            return QCoreApplication::translate("Backend", "不支持的音效触发方式");
        // "overlap" is accepted but stored as "restart", so the library holds three behaviours.
        item.insert(key, behavior == QLatin1String("overlap") ? QStringLiteral("restart") : behavior);
    } else if (key == QLatin1String("mixes")) {
        // A null value removes the sound's own sends altogether, which differs from storing an
        // empty set of them.
        if (!value.isValid() || value.isNull()) {
            item.remove(key);
            return QString();
        }
        const QJsonValue sends = QJsonValue::fromVariant(value);
        QString error;
        // Two checks in turn: the shape and levels first, then that each named mix exists in the
        // current session. The item is changed only after both.
        if (!session::parseSoundEffectMixGains(sends, error))
            return error;
        const QJsonObject object = sends.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!mixIds.contains(it.key()))
                return QCoreApplication::translate("Backend", "音效发送引用了不存在的混音组：") + it.key();
        }
        item.insert(key, object.toVariantMap());
    } else if (key == QLatin1String("gain") || key == QLatin1String("monitor") || key == QLatin1String("live")) {
        if (!isNumberIn(value, 0.0, 1.0))
            return invalidNumber;
        item.insert(key, value.toDouble());
    } else if (key == QLatin1String("start") || key == QLatin1String("end")) {
        // The upper bound is infinity, but isNumberValue has already refused infinity itself, so
        // any finite value from 0 up passes. How start and end relate is left to configureEffect,
        // which sees both.
        if (!isNumberIn(value, 0.0, HUGE_VAL))
            return invalidNumber;
        item.insert(key, value.toDouble());
    } else if (key == QLatin1String("fadeInMs") || key == QLatin1String("fadeOutMs")) {
        if (!isNumberIn(value, 0.0, kMaxSoundFadeMs))
            return invalidNumber;
        item.insert(key, value.toDouble());
    } else {
        // An unknown key refuses the edit, so callers cannot write fields such as "id" or "path"
        // this way.
        return QCoreApplication::translate("Backend", "不支持的音效参数");
    }
    return QString();
}

} // namespace

void Backend::initSoundLibrary()
{
    const SoundLibraryLoad load = loadSoundLibrary(m_settings, m_applicationDirectory);
    m_effects = load.items;
    // A load error is always shown, but it locks the library only when the loader says changes
    // must be blocked; otherwise editing goes on.
    m_soundLibraryLock = load.blocksChanges ? load.error : QString();
    if (!load.error.isEmpty())
        setError(load.error);
    emit effectsChanged();
}

// Gate for library edits: changes must be permitted at the moment and the library must not have
// been locked at load. A refusal by the lock shows the load error again.
bool Backend::allowSoundLibraryEdit()
{
    if (!requireAudioMutation(false))
        return false;
    if (!m_soundLibraryLock.isEmpty()) {
        setError(m_soundLibraryLock);
        return false;
    }
    return true;
}

// Writes the list and takes it over in memory, in that order. On any failure m_effects stays as it
// was and false is returned, so callers must not act on their working copy as if it were saved.
bool Backend::saveSoundLibrary(const QVariantList &items)
{
    if (!allowSoundLibraryEdit())
        return false;
    const QByteArray document = serializeSoundLibrary(items);
    // The document is read back before it is written. One that the reader rejects never reaches
    // the settings, and the items kept in memory are those the reader produces, not the ones
    // passed in.
    const SoundLibraryLoad readBack = readSoundLibraryDocument(document, m_applicationDirectory);
    if (!readBack.error.isEmpty()) {
        setError(readBack.error);
        return false;
    }
    const SettingWrite written = writeSetting(QStringLiteral("effects/configV2"), document);
    if (written == SettingWrite::LocationChanged) {
        setError(tr("Sound library settings location changed. Restart the application before editing sounds."));
        return false;
    }
    if (written == SettingWrite::Failed) {
        setError(tr("Sound library could not be saved. Check settings-file permissions and retry."));
        return false;
    }
    m_effects = readBack.items;
    // Clears earlier messages, so a caller with something to report after a successful save must
    // set it afterwards.
    setError(QString());
    emit effectsChanged();
    return true;
}

QStringList Backend::chooseEffectFiles(const QString &caption, const QString &filter, bool several)
{
    // A chooser that has been set replaces the dialogs completely; its result is returned as it
    // is.
    if (m_effectFileChooser)
        return m_effectFileChooser(caption, filter, several);
    if (several)
        return QFileDialog::getOpenFileNames(nullptr, caption, QString(), filter);
    const QString path = QFileDialog::getOpenFileName(nullptr, caption, QString(), filter);
    // A cancelled dialog gives an empty path, which becomes an empty list and not a list with one
    // empty entry.
    return path.isEmpty() ? QStringList() : QStringList{path};
}

void Backend::addEffects(const QVariantList &urls)
{
    if (!allowSoundLibraryEdit())
        return;
    QVariantList working = m_effects;
    int added = 0;
    int refused = 0;
    // Ids in this set are not given to new sounds, so a new sound does not pick up a hotkey slot
    // that is spoken for.
    const QSet<int> reserved = reservedHotkeySlots(m_settings);
    for (const QVariant &entry : urls) {
        const QVariant plain = toPlainVariant(entry);
        const QUrl url = plain.toUrl();
        // Entries may be local file URLs or plain paths; anything else ends up as text that fails
        // the file test below.
        const QString path = url.isLocalFile() ? url.toLocalFile() : plain.toString();
        const QFileInfo file(path);
        if (!file.isFile() || !kAcceptedSuffixes.contains(file.suffix().toLower()) || working.size() >= kMaxSoundItems) {
            ++refused;
            continue;
        }
        // The canonical path resolves links and relative parts, so one file reached by two routes
        // is recognised as the same.
        const QString canonical = file.canonicalFilePath();
        QSet<int> used = reserved;
        bool known = false;
        // Rebuilt for each entry because working grows in this loop; a file listed twice in one
        // call is thus added once.
        for (const QVariant &value : std::as_const(working)) {
            const QVariantMap item = value.toMap();
            used.insert(soundItemId(item));
            known = known || QFileInfo(item.value(QStringLiteral("path")).toString()).canonicalFilePath() == canonical;
        }
        // A file already in the library is skipped without counting as refused, so it causes no
        // message.
        if (known)
            continue;
        // The lowest free id is taken: with 0, 1 and 3 in use, the new sound gets 2.
        int id = 0;
        while (id < kMaxSoundItems && used.contains(id))
            ++id;
        // Reserved ids can use up the range before the list itself is full, so this limit is
        // separate from the size test above.
        if (id == kMaxSoundItems) {
            ++refused;
            continue;
        }
        // A new sound starts untrimmed, as an end of 0 means the end of the file, and with
        // "analysisPending" set so that its analysis is awaited. The random stable key gives it an
        // identity apart from the reusable id.
        working.append(QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("builtin"), false},
            {QStringLiteral("builtinKey"), QString()},
            {QStringLiteral("stableKey"), QStringLiteral("custom:") + QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("title"), titleOfFile(canonical)},
            {QStringLiteral("path"), canonical},
            {QStringLiteral("gain"), 0.8},
            {QStringLiteral("monitor"), 0.8},
            {QStringLiteral("live"), 0.8},
            {QStringLiteral("start"), 0},
            {QStringLiteral("end"), 0},
            {QStringLiteral("loop"), false},
            {QStringLiteral("favorite"), false},
            {QStringLiteral("group"), tr("自定义")},
            {QStringLiteral("behavior"), QStringLiteral("restart")},
            {QStringLiteral("fadeInMs"), 50},
            {QStringLiteral("fadeOutMs"), 50},
            {QStringLiteral("analysisPending"), true},
            {QStringLiteral("available"), true},
        });
        ++added;
    }
    if (added > 0) {
        if (!saveSoundLibrary(working))
            return;
        // Walks the saved list, so sounds from earlier calls that still lack an analysis are
        // requested again too; prepareEffect skips those already on their way.
        for (int i = 0; i < m_effects.size(); ++i) {
            if (m_effects.at(i).toMap().value(QStringLiteral("analysisPending")).toBool())
                prepareEffect(i);
        }
    }
    // Set last because a successful save clears the error text; the notice appears even when other
    // files were added.
    if (refused > 0)
        setError(tr("%1 项音效未添加：请使用本地音频文件，音效板最多保留 32 项；播放时仍会验证真实解码结果").arg(refused));
}

void Backend::importEffects()
{
    if (!allowSoundLibraryEdit())
        return;
    const QStringList paths = chooseEffectFiles(tr("添加自定义音效"), tr("音频 (*.wav *.mp3 *.ogg *.flac *.m4a *.aac *.opus)"), true);
    QVariantList urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    // addEffects checks again whether edits are allowed, which matters after the time spent in the
    // dialog.
    if (!urls.isEmpty())
        addEffects(urls);
}

// Puts another file behind an existing entry, which keeps its place in the list but becomes a
// custom sound, even if it was built in.
void Backend::importEffect(int index)
{
    if (!allowSoundLibraryEdit() || index < 0 || index >= m_effects.size())
        return;
    const QStringList chosen =
        chooseEffectFiles(tr("导入音效"), tr("音频 (*.wav *.mp3 *.ogg *.flac *.m4a *.aac *.opus *.aiff *.aif)"), false);
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    // The dialog ran a nested event loop: the engine's state may have moved meanwhile.
    if (!requireAudioMutation(false) || index >= m_effects.size())
        return;
    const QString path = chosen.first();
    QVariantMap item = makeCustomSoundItem(m_effects.at(index).toMap());
    item.insert(QStringLiteral("path"), path);
    item.insert(QStringLiteral("title"), titleOfFile(path));
    item.insert(QStringLiteral("available"), true);
    // The old trim points were measured on the former file, so they go back to the whole file, and
    // the analysis is awaited anew.
    item.insert(QStringLiteral("start"), 0);
    item.insert(QStringLiteral("end"), 0);
    item.insert(QStringLiteral("analysisPending"), true);
    QVariantList working = m_effects;
    working[index] = item;
    // Prepared only after the save, since prepareEffect reads the path from m_effects.
    if (saveSoundLibrary(working))
        prepareEffect(index);
}

// Applies all values or none: fields go into a copy, and the first refusal leaves the stored sound
// unchanged.
void Backend::configureEffect(int index, const QVariantMap &values)
{
    if (!allowSoundLibraryEdit() || index < 0 || index >= m_effects.size())
        return;
    QVariantMap item = m_effects.at(index).toMap();
    const QStringList mixIds = sessionMixIds(m_engineState);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString refusal = applySoundField(item, it.key(), toPlainVariant(it.value()), mixIds);
        if (!refusal.isEmpty()) {
            setError(refusal);
            return;
        }
    }
    // Compared after all fields are in, because start and end may change together. Going from 5–8
    // to 1–3, the new end of 3 would wrongly fail against the old start of 5.
    const double end = item.value(QStringLiteral("end")).toDouble();
    if (end > 0.0 && !(end > item.value(QStringLiteral("start")).toDouble())) {
        setError(tr("裁剪结束应大于开始；结束填 0 表示文件末尾"));
        return;
    }
    // Choosing a gain settles what the analysis was awaited for, so reconcileEffectAnalysis passes
    // this sound over from now on.
    if (values.contains(QStringLiteral("gain")))
        item.insert(QStringLiteral("analysisPending"), false);
    QVariantList working = m_effects;
    working[index] = item;
    saveSoundLibrary(working);
}

void Backend::moveEffect(int from, int to)
{
    if (!allowSoundLibraryEdit())
        return;
    if (from < 0 || to < 0 || from >= m_effects.size() || to >= m_effects.size() || from == to)
        return;
    QVariantList working = m_effects;
    // The sound ends up at position to: moving 0 to 2 turns A, B, C into B, C, A. Ids do not
    // change, so hotkeys stay with their sounds.
    working.move(from, to);
    saveSoundLibrary(working);
}

bool Backend::removeEffect(int index)
{
    if (!allowSoundLibraryEdit() || index < 0 || index >= m_effects.size())
        return false;
    const QVariantMap item = m_effects.at(index).toMap();
    if (item.value(QStringLiteral("builtin")).toBool()) {
        setError(tr("内置音效不能删除"));
        return false;
    }
    QVariantList working = m_effects;
    working.removeAt(index);
    // Saved before anything is stopped, so a failed save leaves both the entry and its playback
    // alone.
    if (!saveSoundLibrary(working))
        return false;
    const int id = soundItemId(item);
    // The id can be given to a later sound, so no hold mark may outlive the removed one.
    m_heldEffects.remove(id);
    if (connected()) {
        // Formal play and preview are stopped separately, as a stop applies to one of them. Both
        // work by id and do not need the removed list entry.
        stopEffect(id, false);
        stopEffect(id, true);
    }
    emit effectRemoved(id);
    return true;
}

bool Backend::restoreBuiltinEffects()
{
    if (!allowSoundLibraryEdit())
        return false;
    const SoundLibraryLoad restored = restoreBuiltinSounds(m_effects, m_settings, m_applicationDirectory);
    if (!restored.error.isEmpty()) {
        setError(restored.error);
        return false;
    }
    if (!saveSoundLibrary(restored.items))
        return false;
    // Indices come from the list as saved. Built-in sounds that are already prepared cost nothing
    // here, since prepareEffect returns early for them.
    for (int i = 0; i < m_effects.size(); ++i) {
        if (m_effects.at(i).toMap().value(QStringLiteral("builtin")).toBool())
            prepareEffect(i);
    }
    return true;
}

} // namespace zolv::desktop
