// Which library a start gives over INI settings: the stored document, a migrated older library
// shaped by the saved hotkeys, or the twelve supplied sounds; and putting the supplied sounds back.

#include "apps/desktop/sound_board/sound_library_loading.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace test_sound_library_loading {

using namespace zolv::desktop;

namespace {

// Every expected failure text is this sentence with the row's reason put in for %1. The tests
// compare the whole string, so a change to the loader's wording has to be made here too.
const QString kWrapper = QStringLiteral(
    "Sound library could not be loaded or changed: %1. Existing settings were preserved. Back up effects/configV2 and "
    "effects/config, then repair the saved library before retrying.");
// The index is the runtime id: entry 0 is Ctrl+Alt+1, entry 9 is Ctrl+Alt+0, and entries 10 and 11
// use the minus and equals keys.
const QStringList kOlderDefaults{QStringLiteral("Ctrl+Alt+1"), QStringLiteral("Ctrl+Alt+2"), QStringLiteral("Ctrl+Alt+3"),
                                 QStringLiteral("Ctrl+Alt+4"), QStringLiteral("Ctrl+Alt+5"), QStringLiteral("Ctrl+Alt+6"),
                                 QStringLiteral("Ctrl+Alt+7"), QStringLiteral("Ctrl+Alt+8"), QStringLiteral("Ctrl+Alt+9"),
                                 QStringLiteral("Ctrl+Alt+0"), QStringLiteral("Ctrl+Alt+-"), QStringLiteral("Ctrl+Alt+=")};

// Both ends are included, so range(0, 11) gives twelve ids; a `from` above `to` gives an empty
// list.
QList<int> range(int from, int to)
{
    QList<int> ids;
    for (int n = from; n <= to; ++n)
        ids.append(n);
    return ids;
}

QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The objects carry no id, so the loader has to number them by position: three of them stand for
// ids 0, 1 and 2.
QJsonArray emptyObjects(int count)
{
    QJsonArray array;
    for (int n = 0; n < count; ++n)
        array.append(QJsonObject());
    return array;
}

// A finished hotkey migration whose backup holds the older defaults of ids 0..11, with today's
// defaults bound.
QVariantMap migratedHotkeys()
{
    // The rows built on this map change one entry at a time, so each shows that a single deviation
    // is enough to alter the outcome.
    QVariantMap settings{{QStringLiteral("hotkeys/defaultsVersion"), 4},
                         {QStringLiteral("hotkeys/migrationV3Backup/complete"), true},
                         {QStringLiteral("hotkeys/migrationV3Backup/defaultsVersion"), 2}};
    for (int n = 0; n < 12; ++n) {
        settings.insert(QStringLiteral("hotkeys/migrationV3Backup/effect%1").arg(n), kOlderDefaults.at(n));
        settings.insert(QStringLiteral("hotkeys/effect%1").arg(n), QStringLiteral("Alt+%1").arg(n));
    }
    return settings;
}

// The map is taken by value, so the caller's copy stays as it was. Inserting replaces an existing
// key, such as the backup of effect4, and adds a missing one, such as that of effect14.
QVariantMap with(QVariantMap settings, const QString &key, const QVariant &value)
{
    settings.insert(key, value);
    return settings;
}

// Keeps the order of the items, so comparing the result checks their sequence as well as which ids
// are there.
QList<int> idsOf(const QVariantList &items)
{
    QList<int> ids;
    for (const QVariant &item : items)
        ids.append(soundItemId(item.toMap()));
    return ids;
}

} // namespace

// Qt Test runs the private slots, and a slot ending in _data fills the table for the slot it is
// named after. Each row writes its own INI store, calls the loader or the restore on it, and
// compares the returned items with the row's expectations.
class TestSoundLibraryLoading : public QObject
{
    Q_OBJECT

private:
    // Holds both the stores and the pretend program folder, and is deleted with the test object.
    QTemporaryDir m_folder;
    // Raised before use, so the first file is store-1.ini. A new name for each store keeps keys
    // written for one row out of the next.
    int m_store = 0;

    // A fresh INI store holding the given keys.
    QString writeStore(const QVariantMap &values)
    {
        const QString path = m_folder.filePath(QStringLiteral("store-%1.ini").arg(++m_store));
        QSettings settings(path, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        // Flushes the keys to disk, because the start-up test reads the file's raw bytes as well
        // as opening it through QSettings.
        settings.sync();
        return path;
    }

    // Only a path: the folder does not exist until writeLegacyFile creates it, so by default the
    // older pads have no sound files.
    QString program() const { return m_folder.filePath(QStringLiteral("program")); }

    // Creates an empty file, which is enough because the loader is only expected to find it
    // present. A failed QVERIFY here records the failure but returns only from this helper, not
    // from the calling test.
    void writeLegacyFile(int slot)
    {
        const QString path = program() + QStringLiteral("/resources/effects/%1.wav").arg(slot);
        // Opening a file for writing does not create its parent folders, so they are made first.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // Passes the pads through the real serializer, so the row that uses this gets a document in
    // the stored form. The pads must be built with the same program folder that is later given to
    // the loader, since it is part of what makes a pad untouched.
    QByteArray sixteenUntouchedPadsDocument()
    {
        QVariantList pads;
        for (int n = 0; n < 16; ++n)
            pads.append(legacySoundItem(n, program()));
        return serializeSoundLibrary(pads);
    }

private slots:
    void initTestCase() { QVERIFY(m_folder.isValid()); }

    // Runs after each data row as well. A wav file left from one row would otherwise make a pad
    // look present in the next and change which library is chosen.
    void cleanup() { QDir(program()).removeRecursively(); }

    // Three outcomes recur: ids 0 to 11 with `supplied` true are the twelve supplied sounds, ids 0
    // to 15 with it false are the sixteen older pads, and a row with a reason expects no items.
    void startUpChoosesTheLibrary_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        // A pad of the older library whose file exists, or -1.
        QTest::addColumn<int>("presentFile");
        // Empty: no failure.
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QList<int>>("ids");
        // The `builtin` flag expected on every returned item. Where the expected list is empty,
        // nothing is compared with it.
        QTest::addColumn<bool>("supplied");

        // Id 5 tells the two sources apart: the three empty objects in the older library would
        // give 0, 1 and 2.
        const QVariantList one{makeCustomSoundItem(defaultSoundItem(5))};
        QTest::newRow("configV2 wins") << QVariantMap{{QStringLiteral("effects/configV2"), serializeSoundLibrary(one)},
                                                      {QStringLiteral("effects/config"), json(emptyObjects(3))}}
                                       << -1 << QString() << QList<int>{5} << false;
        // A damaged document must be reported, not bypassed. Falling back to the valid older "[]"
        // would give an empty library with no error.
        QTest::newRow("broken configV2 beside a good older library")
            << QVariantMap{{QStringLiteral("effects/configV2"), QByteArray("[")}, {QStringLiteral("effects/config"), QByteArray("[]")}}
            << -1 << QStringLiteral("effects/configV2 is not a JSON object") << QList<int>{} << false;
        QTest::newRow("empty store") << QVariantMap() << -1 << QString() << range(0, 11) << true;
        // A binding of blanks counts as no binding; a real one on effect3 would bring in the
        // sixteen pads, as the next rows show.
        QTest::newRow("blank hotkeys reserve nothing") << QVariantMap{{QStringLiteral("hotkeys/effect3"), QStringLiteral("  ")}}
                                                       << -1 << QString() << range(0, 11) << true;
        // No older library key: the pads stay even though their files are gone.
        QTest::newRow("hotkey of 3 under defaults 2")
            << QVariantMap{{QStringLiteral("hotkeys/effect3"), QStringLiteral("Ctrl+Alt+4")}, {QStringLiteral("hotkeys/defaultsVersion"), 2}}
            << -1 << QString() << range(0, 15) << false;
        // Defaults version 4 alone does not settle it: without the backup's `complete` entry, the
        // binding on 3 still keeps the older pads.
        QTest::newRow("hotkey of 3, migration unfinished")
            << QVariantMap{{QStringLiteral("hotkeys/effect3"), QStringLiteral("Alt+4")}, {QStringLiteral("hotkeys/defaultsVersion"), 4}}
            << -1 << QString() << range(0, 15) << false;
        // All twelve backed-up keys equal the older defaults, so the bindings now saved for 0 to
        // 11 do not hold on to the older pads.
        QTest::newRow("backup of the older defaults") << migratedHotkeys() << -1 << QString() << range(0, 11) << true;
        // Id 20 lies beyond the sixteen pads, so it adds one of its own after them: 17 items in
        // all.
        QTest::newRow("backup of the older defaults, hotkey of 20")
            << with(migratedHotkeys(), QStringLiteral("hotkeys/effect20"), QStringLiteral("Ctrl+F5")) << -1 << QString()
            << range(0, 15) + QList<int>{20} << false;
        QTest::newRow("backup with another key for 4")
            << with(migratedHotkeys(), QStringLiteral("hotkeys/migrationV3Backup/effect4"), QStringLiteral("Ctrl+Shift+4")) << -1
            << QString() << range(0, 15) << false;
        // The backed-up keys are unchanged, but they count as the older defaults only when the
        // backup's version agrees.
        QTest::newRow("backup from defaults 1")
            << with(migratedHotkeys(), QStringLiteral("hotkeys/migrationV3Backup/defaultsVersion"), 1) << -1 << QString()
            << range(0, 15) << false;
        // The older defaults end at id 11, so any backed-up key for 14 is a difference.
        QTest::newRow("backup entry of 14")
            << with(migratedHotkeys(), QStringLiteral("hotkeys/migrationV3Backup/effect14"), QStringLiteral("Ctrl+Alt+F")) << -1
            << QString() << range(0, 15) << false;

        // An empty array is a valid library with nothing in it, and is not replaced by the
        // supplied sounds.
        QTest::newRow("older library []") << QVariantMap{{QStringLiteral("effects/config"), QByteArray("[]")}} << -1 << QString()
                                          << QList<int>{} << false;
        QTest::newRow("older library {}") << QVariantMap{{QStringLiteral("effects/config"), QByteArray("{}")}} << -1
                                          << QStringLiteral("effects/config is not a valid legacy JSON array") << QList<int>{} << false;
        // 33 is one above the limit of 32, and the library is refused as a whole, not cut short.
        QTest::newRow("older library of 33") << QVariantMap{{QStringLiteral("effects/config"), json(emptyObjects(33))}} << -1
                                             << QStringLiteral("effects/config exceeds the 32-item library limit") << QList<int>{}
                                             << false;
        // One bad item fails the load; the valid object before it is not returned.
        QTest::newRow("older library with a number") << QVariantMap{{QStringLiteral("effects/config"), QByteArray("[{},3]")}} << -1
                                                     << QStringLiteral("effects/config contains a non-object item") << QList<int>{}
                                                     << false;
        // Positions give ids 0 and 1, and the separate key effects/7 adds a pad that the array
        // does not have.
        QTest::newRow("two items and the slot key of 7")
            << QVariantMap{{QStringLiteral("effects/config"), json(emptyObjects(2))}, {QStringLiteral("effects/7"), QStringLiteral("/clips/seven.wav")}}
            << -1 << QString() << QList<int>{0, 1, 7} << false;
        // With no array stored, a slot key brings back all sixteen pads, not just its own.
        QTest::newRow("only the slot key of 7") << QVariantMap{{QStringLiteral("effects/7"), QStringLiteral("/clips/seven.wav")}} << -1
                                                << QString() << range(0, 15) << false;
        // The first item claims id 3, and the fourth, having none, takes its position, which is
        // also 3.
        QTest::newRow("id 3 first, then position 3")
            << QVariantMap{{QStringLiteral("effects/config"), json({QJsonObject{{QStringLiteral("id"), 3}}, QJsonObject(), QJsonObject(), QJsonObject()})}}
            << -1 << QStringLiteral("effects/config contains invalid or duplicate runtime IDs") << QList<int>{} << false;
        // An id out of range is refused with the same reason as a duplicate; the item does not
        // fall back to position 0.
        QTest::newRow("id 40") << QVariantMap{{QStringLiteral("effects/config"), json({QJsonObject{{QStringLiteral("id"), 40}}})}} << -1
                               << QStringLiteral("effects/config contains invalid or duplicate runtime IDs") << QList<int>{} << false;
        // The ids 0 and 1 differ here, so it is the check on stable keys that has to catch the
        // pair.
        QTest::newRow("the same stable key twice")
            << QVariantMap{{QStringLiteral("effects/config"), json({QJsonObject{{QStringLiteral("stableKey"), QStringLiteral("custom:x")}},
                                                                  QJsonObject{{QStringLiteral("stableKey"), QStringLiteral("custom:x")}}})}}
            << -1 << QStringLiteral("effects/config contains duplicate stable identities") << QList<int>{} << false;
        // A stable key "legacy:5" at position 0 meets the pad that slot 5's hotkey asks for.
        QTest::newRow("a stored key meets a reserved pad")
            << QVariantMap{{QStringLiteral("effects/config"), json({QJsonObject{{QStringLiteral("stableKey"), QStringLiteral("legacy:5")}}})},
                           {QStringLiteral("hotkeys/effect5"), QStringLiteral("F5")}}
            << -1 << QStringLiteral("legacy settings contain duplicate stable identities") << QList<int>{} << false;

        const QVariantMap sixteen{{QStringLiteral("effects/config"), json(emptyObjects(16))}};
        // Empty objects become pads with their standard fields. With no sound files either, they
        // hold nothing worth keeping and give way to the supplied sounds.
        QTest::newRow("sixteen untouched pads, files gone") << sixteen << -1 << QString() << range(0, 11) << true;
        // A single existing file, that of slot 3, keeps all sixteen pads, including the fifteen
        // without one.
        QTest::newRow("sixteen untouched pads, one file present") << sixteen << 3 << QString() << range(0, 15) << false;
        QJsonArray renamed = emptyObjects(16);
        // A changed title on pad 5 is enough to keep the whole set, even with all files gone.
        renamed.replace(5, QJsonObject{{QStringLiteral("title"), QStringLiteral("我的大笑")}});
        QTest::newRow("sixteen pads, one renamed") << QVariantMap{{QStringLiteral("effects/config"), json(renamed)}} << -1 << QString()
                                                   << range(0, 15) << false;
        // The replacement applies to a stored configV2 document too, not only to an older library
        // being migrated.
        QTest::newRow("configV2 of the sixteen untouched pads")
            << QVariantMap{{QStringLiteral("effects/configV2"), sixteenUntouchedPadsDocument()}} << -1 << QString() << range(0, 11) << true;
    }

    void startUpChoosesTheLibrary()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(int, presentFile);
        QFETCH(QString, reason);
        QFETCH(QList<int>, ids);
        QFETCH(bool, supplied);
        // The file must exist before the load, which is when the pads' files are looked for.
        if (presentFile >= 0)
            writeLegacyFile(presentFile);
        const QString path = writeStore(settings);
        // Taken before the loader runs, for the comparison at the end. A store that cannot be
        // opened, for instance because no file was made, counts as empty on both sides.
        const QByteArray before = [&] { QFile f(path); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); }();
        const QSettings store(path, QSettings::IniFormat);
        const SoundLibraryLoad load = loadSoundLibrary(store, program());
        QCOMPARE(load.error, reason.isEmpty() ? QString() : kWrapper.arg(reason));
        // A failed load must also block changes, so that a later save cannot overwrite the library
        // that could not be read.
        QCOMPARE(load.blocksChanges, !reason.isEmpty());
        QCOMPARE(idsOf(load.items), ids);
        for (const QVariant &item : load.items) {
            const QVariantMap map = item.toMap();
            QCOMPARE(map.value(QStringLiteral("builtin")).toBool(), supplied);
            // The key has to be there whether the file was found or not; only its presence is
            // checked here.
            QVERIFY(map.contains(QStringLiteral("available")));
        }
        // Loading writes nothing.
        QFile after(path);
        QCOMPARE(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray(), before);
    }

    void migratedPadsKeepTheirFilesAndFields()
    {
        writeLegacyFile(1);
        // The first item carries fields that a migrated pad may not keep, the second only a custom
        // stable key. Slot keys exist for 0 and 7 but not for 1, so pad 1 has to find its file in
        // the program folder.
        const QString path = writeStore(
            {{QStringLiteral("effects/config"),
              json({QJsonObject{{QStringLiteral("title"), QStringLiteral("开场白")}, {QStringLiteral("behavior"), QStringLiteral("overlap")},
                                {QStringLiteral("builtin"), true}, {QStringLiteral("stableKey"), QStringLiteral("builtin:user-20261006:cheer")},
                                {QStringLiteral("defaultShortcut"), QStringLiteral("Alt+1")}},
                    QJsonObject{{QStringLiteral("stableKey"), QStringLiteral("custom:kept")}}})},
             {QStringLiteral("effects/0"), QStringLiteral("/clips/zero.wav")},
             {QStringLiteral("effects/7"), QStringLiteral("/clips/seven.wav")}});
        // The temporary QSettings is gone after this statement, so the checks below rely on the
        // result alone.
        const SoundLibraryLoad load = loadSoundLibrary(QSettings(path, QSettings::IniFormat), program());
        QVERIFY2(load.error.isEmpty(), qPrintable(load.error));
        // Two items from the array and one from effects/7.
        QCOMPARE(load.items.size(), 3);
        const QVariantMap first = load.items.at(0).toMap();
        QCOMPARE(first.value(QStringLiteral("path")).toString(), QStringLiteral("/clips/zero.wav"));
        QCOMPARE(first.value(QStringLiteral("title")).toString(), QStringLiteral("开场白"));
        // The title survives, but the stored "overlap" comes back as "restart".
        QCOMPARE(first.value(QStringLiteral("behavior")).toString(), QStringLiteral("restart"));
        QCOMPARE(first.value(QStringLiteral("builtin")), QVariant(false));
        // A migrated pad cannot pass itself off as a supplied sound: its "builtin:" key is
        // replaced by the one for its slot, while the "custom:" key of the second pad is kept.
        QCOMPARE(first.value(QStringLiteral("stableKey")).toString(), QStringLiteral("legacy:0"));
        QVERIFY(!first.contains(QStringLiteral("defaultShortcut")));
        const QVariantMap second = load.items.at(1).toMap();
        QCOMPARE(second.value(QStringLiteral("stableKey")).toString(), QStringLiteral("custom:kept"));
        // The item has no title of its own, so it gets the standard one for slot 1; the pad added
        // for slot 7 below is named the same way.
        QCOMPARE(second.value(QStringLiteral("title")).toString(), QStringLiteral("热烈鼓掌"));
        QCOMPARE(second.value(QStringLiteral("path")).toString(), program() + QStringLiteral("/resources/effects/1.wav"));
        QCOMPARE(second.value(QStringLiteral("available")), QVariant(true));
        const QVariantMap seventh = load.items.at(2).toMap();
        QCOMPARE(seventh.value(QStringLiteral("path")).toString(), QStringLiteral("/clips/seven.wav"));
        QCOMPARE(seventh.value(QStringLiteral("title")).toString(), QStringLiteral("遗憾"));
        QCOMPARE(seventh.value(QStringLiteral("available")), QVariant(false));
    }

    void untouchedPadsAreRecognisedByValue()
    {
        QVariantMap pad = legacySoundItem(4, program());
        QVERIFY(isUntouchedLegacyItem(pad, program()));
        // As read back from a document: numbers are doubles, and `available` is known.
        pad.insert(QStringLiteral("available"), true);
        pad.insert(QStringLiteral("start"), 0.0);
        pad.insert(QStringLiteral("fadeInMs"), 50.0);
        pad.insert(QStringLiteral("id"), 4.0);
        QVERIFY(isUntouchedLegacyItem(pad, program()));
        // Each change starts again from the accepted pad, so every refusal below has exactly one
        // cause.
        QVariantMap changed = pad;
        changed.insert(QStringLiteral("loop"), true);
        QVERIFY(!isUntouchedLegacyItem(changed, program()));
        changed = pad;
        // An extra field counts as a change even when its value is empty, and so does a missing
        // one, as the next case shows.
        changed.insert(QStringLiteral("mixes"), QVariantMap());
        QVERIFY(!isUntouchedLegacyItem(changed, program()));
        changed = pad;
        changed.remove(QStringLiteral("favorite"));
        QVERIFY(!isUntouchedLegacyItem(changed, program()));
        changed = pad;
        // The stable key has to match the pad's own id, which is 4.
        changed.insert(QStringLiteral("stableKey"), QStringLiteral("legacy:5"));
        QVERIFY(!isUntouchedLegacyItem(changed, program()));
        // The older pads are numbered 0 to 15, so an item built for slot 16 never counts as one.
        QVERIFY(!isUntouchedLegacyItem(legacySoundItem(16, program()), program()));
    }

    void restoreBringsTheSuppliedSoundsBack_data()
    {
        QTest::addColumn<int>("customCount");
        // Runtime ids whose hotkeys are saved.
        QTest::addColumn<QList<int>>("reserved");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QList<int>>("ids");

        // 21 kept sounds and twelve supplied ones make 33, one too many.
        QTest::newRow("21 kept") << 21 << QList<int>{} << QStringLiteral("restoring twelve supplied sounds would exceed 32 items; remove custom sounds first")
                                 << QList<int>{};
        // Exactly 32: the custom sounds hold 12 to 31, and the supplied ones fill 0 to 11.
        QTest::newRow("20 kept") << 20 << QList<int>{} << QString() << range(0, 11) + range(12, 31);
        // The count of 32 would fit, but custom sounds hold 12 to 31 and hotkeys hold 0 to 3,
        // which leaves eight free ids, 4 to 11, for twelve sounds.
        QTest::newRow("hotkeys hold the low ids") << 20 << range(0, 3)
                                                  << QStringLiteral("no free runtime IDs remain because saved global hotkeys reserve "
                                                                    "their slots; remove a custom sound or edit a saved binding first")
                                                  << QList<int>{};
        // Id 0 is skipped although no sound uses it, so the supplied sounds take 1 to 12 and end
        // just below the custom ones.
        QTest::newRow("a hotkey holds id 0") << 2 << QList<int>{0} << QString() << range(1, 12) + QList<int>{13, 14};
    }

    void restoreBringsTheSuppliedSoundsBack()
    {
        QFETCH(int, customCount);
        QFETCH(QList<int>, reserved);
        QFETCH(QString, reason);
        QFETCH(QList<int>, ids);
        // Custom sounds on the highest ids first; with two, they sit on 13 and 14 and leave 12 free.
        QVariantList current;
        // For 20 sounds the first id is 31 - 20 + 1 = 12 and the last is 31; for 21 they start at
        // 11.
        for (int n = 0; n < customCount; ++n)
            current.append(makeCustomSoundItem(defaultSoundItem(customCount == 2 ? 13 + n : 31 - customCount + 1 + n)));
        QVariantMap settings;
        for (const int id : reserved)
            settings.insert(QStringLiteral("hotkeys/effect%1").arg(id), QStringLiteral("F%1").arg(id + 1));
        const SoundLibraryLoad load = restoreBuiltinSounds(current, QSettings(writeStore(settings), QSettings::IniFormat), program());
        QCOMPARE(load.error, reason.isEmpty() ? QString() : kWrapper.arg(reason));
        // Unlike a failed load, a refused restore leaves the library open to changes, which the
        // user needs in order to remove a sound and try again.
        QVERIFY(!load.blocksChanges);
        QCOMPARE(idsOf(load.items), ids);
        // Supplied sounds come first and the kept ones follow, whatever their ids.
        for (int i = 0; i < load.items.size(); ++i)
            QCOMPARE(load.items.at(i).toMap().value(QStringLiteral("builtin")).toBool(), i < 12);
    }

    void restoreKeepsAnExistingSuppliedSound()
    {
        QVariantList current;
        // Built for another program folder, so that the path check below can tell a refreshed path
        // from a kept one.
        QVariantMap cheer = builtinSoundItems(QStringLiteral("/old/program")).at(2).toMap();
        // Neither its place in the table nor the lowest free id, so finding 9 afterwards proves
        // that the id was kept.
        cheer.insert(QStringLiteral("id"), 9);
        cheer.insert(QStringLiteral("title"), QStringLiteral("掌声雷动"));
        cheer.insert(QStringLiteral("gain"), 0.3);
        current.append(cheer);
        // An untouched older pad without a hotkey goes; one with a hotkey stays.
        current.append(legacySoundItem(0, program()));
        current.append(legacySoundItem(1, program()));
        QVariantMap mine = makeCustomSoundItem(defaultSoundItem(2));
        current.append(mine);
        // Id 1 has a pad to protect. Id 3 has none in the current list, yet its hotkey still keeps
        // a supplied sound from taking it.
        const QSettings store(writeStore({{QStringLiteral("hotkeys/effect1"), QStringLiteral("F2")},
                                          {QStringLiteral("hotkeys/effect3"), QStringLiteral("F4")}}),
                              QSettings::IniFormat);
        const SoundLibraryLoad load = restoreBuiltinSounds(current, store, program());
        QVERIFY2(load.error.isEmpty(), qPrintable(load.error));
        // Supplied in table order: applause, laughter, then cheer on its own id 9, the rest on free ids.
        QCOMPARE(idsOf(load.items), (QList<int>{0, 4, 9, 5, 6, 7, 8, 10, 11, 12, 13, 14, 1, 2}));
        const QVariantMap restored = load.items.at(2).toMap();
        QCOMPARE(restored.value(QStringLiteral("title")).toString(), QStringLiteral("掌声雷动"));
        QCOMPARE(restored.value(QStringLiteral("gain")).toDouble(), 0.3);
        // The user's title and gain stay, but the path is rebuilt for the current program folder.
        QCOMPARE(restored.value(QStringLiteral("path")).toString(), builtinSoundPath(QStringLiteral("cheer"), program()));
        // Index 12 is the first place after the twelve supplied sounds.
        QCOMPARE(load.items.at(12).toMap().value(QStringLiteral("stableKey")).toString(), QStringLiteral("legacy:1"));
        QCOMPARE(load.items.at(13).toMap().value(QStringLiteral("stableKey")), mine.value(QStringLiteral("stableKey")));
    }
};

} // namespace test_sound_library_loading

// Runs the tests under a QCoreApplication, without a GUI. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_sound_library_loading::TestSoundLibraryLoading)
#include "test_sound_library_loading.moc"
