// The local preset library of the Backend: load, the background save with its busy rule, backups
// and rollback, store, apply and remove, "presetCreate", and the session capture against a
// test-side engine peer. The settings are an INI file under a private test home; a directory put
// where that file belongs makes the store fail.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/backend_link.h"
#include "apps/desktop/presets/preset_library.h"
#include "preset_samples.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace test_preset_library {

using namespace preset_samples;
using zolv::desktop::Backend;

namespace {

// These texts are compared word for word with what the backend reports, so a change of wording
// there has to be repeated here.
const QString kBusy = QStringLiteral("预设正在捕获或保存，请稍后重试");
const QString kSaveFailed = QStringLiteral("本地预设库保存失败，未更新列表");
const QString kWait = QStringLiteral("等待引擎确认当前参数后再保存");
const QString kUnconfirmed = QStringLiteral("引擎未确认完整插件状态，未保存预设");
const QString kNotReady = QStringLiteral("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
// The keys compared before and after a refused or failed save. Keys that end in a hash, such as
// those under "presets/legacyV3/", are checked by the tests that create them.
const QStringList kLibraryKeys{"presets/beforeV4/library", "presets/beforeV4/userPreset", "presets/libraryV1",
                               "presets/lastId", "userPreset"};

// Gives a lower-case id without braces whose last group is the index padded to 12 decimal digits:
// 100 gives 00000000-0000-4000-8000-000000000100. Equal indexes give equal ids, so tests can name
// an entry without storing its id.
QString canonicalId(int index)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0'));
}

// A library entry has exactly these two members; a third one makes the load refuse the library.
QJsonObject storedEntry(const QString &id, const QJsonObject &preset)
{
    return {{"id", id}, {"preset", preset}};
}

QByteArray storedLibrary(const QJsonArray &entries)
{
    return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

// Entry number i has the id canonicalId(i) and the name "P" followed by i, so a test can tell from
// either one which entries remain.
QJsonArray namedEntries(int count)
{
    QJsonArray entries;
    for (int index = 0; index < count; ++index)
        entries.append(storedEntry(canonicalId(index), legacyPreset(QStringLiteral("P%1").arg(index))));
    return entries;
}

// A snapshot to compare before and after an operation. An absent key gets a marker text, because
// otherwise a key that was never written would look the same as one holding an empty value.
QVariantMap storedValues()
{
    QSettings settings;
    QVariantMap values;
    for (const QString &key : kLibraryKeys)
        values.insert(key, settings.contains(key) ? settings.value(key) : QVariant(QStringLiteral("<absent>")));
    return values;
}

QStringList names(const Backend &backend)
{
    QStringList list;
    for (const QVariant &entry : backend.presets())
        list.append(entry.toMap().value("name").toString());
    return list;
}

// Runs the event loop until the backend is no longer saving, for at most 10 seconds, and returns
// at once if no save is running. True means that the save has ended, not that it succeeded;
// callers check error() or the stored keys for that.
bool waitForSave(Backend &backend)
{
    return QTest::qWaitFor([&] { return !backend.presetSaving(); }, 10000);
}

// A state push of a schema-5 engine with both legacy panels; `extra` replaces members.
QJsonObject engineState(const QJsonObject &extra = QJsonObject(), const QJsonObject &safety = FakeEnginePeer::stoppedSafety())
{
    QJsonObject members{{"monitor", defaultPanel()}, {"live", defaultPanel()}, {"mixerSchemaVersion", 5}};
    // Inserting an existing key overwrites it, so this has to follow the defaults: passing
    // "mixerSchemaVersion" 4 gives a state with 4 and both default panels.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        members.insert(it.key(), it.value());
    return FakeEnginePeer::stateDocument(safety, members);
}

} // namespace

// The tests share one settings store, so each first resets it to the content it needs. The Backend
// is created after that, because it reads the library while it is constructed.
class TestPresetLibrary : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, since the settings file of all tests lies in it; the
    // directory is deleted on destruction.
    QTemporaryDir m_home;

    // Empties the store; every test starts from what it writes itself.
    void resetStore(const QVariantMap &values = QVariantMap())
    {
        QSettings settings;
        settings.clear();
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        // Writes to disk now, so that the status below covers the actual write. A failed
        // comparison there is recorded as a test failure but returns only from this helper, not
        // from the calling test.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    // Replaces the settings file with a directory; the returned callable puts the file back.
    std::function<void()> breakStore()
    {
        // The path is taken from QSettings itself, so it is the very file the backend writes.
        const QString file = QSettings().fileName();
        QFile stored(file);
        const bool opened = stored.open(QIODevice::ReadOnly);
        const QByteArray bytes = opened ? stored.readAll() : QByteArray();
        stored.close();
        // The file has to go first, since a directory cannot be created under a name that a file
        // still holds.
        QFile::remove(file);
        QDir().mkpath(file);
        // The path and bytes are captured by value, so the callable stays valid after this
        // function returns. The test has to call it before it reads the settings again. If there
        // was no file before, it leaves an empty one.
        return [file, bytes] {
            QDir(file).removeRecursively();
            QFile restored(file);
            if (restored.open(QIODevice::WriteOnly))
                restored.write(bytes);
        };
    }

private slots:
    void initTestCase()
    {
        // Has to run before the first QSettings or Backend is created, so that they use the
        // private home.
        QVERIFY(prepareBackendHome(m_home));
    }

    // Each row gives the stored bytes, the expected message and the number of presets loaded. Rows
    // with a message load 0: one bad entry refuses the whole library, not just itself.
    void loadChecksEveryEntry_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("loaded");
        const QString damaged = QStringLiteral("本地预设库损坏，未载入");
        const QString invalid = QStringLiteral("本地预设库包含重复标识或无效字段，未载入；原文件已保留");
        const QString sameName = QStringLiteral("本地预设库包含重复名称，未载入；原文件已保留");
        const QJsonObject chat = legacyPreset(QStringLiteral("Chat"));
        // The two sides of the limit: 64 entries load, while 65 equally valid ones are reported as
        // damaged.
        QTest::newRow("64 entries") << storedLibrary(namedEntries(64)) << QString() << 64;
        QTest::newRow("65 entries") << storedLibrary(namedEntries(65)) << damaged << 0;
        QTest::newRow("not JSON") << QByteArray("[{") << damaged << 0;
        QTest::newRow("an object") << QByteArray("{}") << damaged << 0;
        // 4194305 is 4 × 1024 × 1024 + 1. The content is blanks, which are not valid JSON either,
        // so getting the size message shows that the length is checked before parsing.
        QTest::newRow("over 4 MiB") << QByteArray(4194305, ' ') << QStringLiteral("本地预设库过大，未载入") << 0;
        QTest::newRow("braced id") << storedLibrary({storedEntry("{" + canonicalId(1) + "}", chat)}) << invalid << 0;
        // A random id is used because canonicalId() consists of digits, which upper-casing would
        // leave unchanged.
        QTest::newRow("upper-case id") << storedLibrary({storedEntry(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), chat)})
                                       << invalid << 0;
        // The all-zero id has the right shape and is refused all the same.
        QTest::newRow("null id") << storedLibrary({storedEntry(QUuid().toString(QUuid::WithoutBraces), chat)}) << invalid << 0;
        // The id, preset and added name are all valid, so the extra member alone is the cause of
        // the refusal.
        QJsonObject third = storedEntry(canonicalId(1), chat);
        third.insert("name", "Chat");
        QTest::newRow("third member") << storedLibrary({third}) << invalid << 0;
        // The names differ, so that only the repeated id can be the cause.
        QTest::newRow("repeated id") << storedLibrary({storedEntry(canonicalId(1), chat), storedEntry(canonicalId(1), legacyPreset("B"))})
                                     << invalid << 0;
        QTest::newRow("preset not an object") << storedLibrary({QJsonObject{{"id", canonicalId(1)}, {"preset", "x"}}}) << invalid << 0;
        QTest::newRow("names equal once trimmed")
            << storedLibrary({storedEntry(canonicalId(1), chat), storedEntry(canonicalId(2), legacyPreset(" Chat"))}) << sameName << 0;
        // Loading tells "Chat" and "chat" apart, while "presetCreate" refuses a name that differs
        // from an existing one only in case.
        QTest::newRow("names in other case")
            << storedLibrary({storedEntry(canonicalId(1), chat), storedEntry(canonicalId(2), legacyPreset("chat"))}) << QString() << 2;
        // The message comes from the check of the preset document itself, and the valid first
        // entry is not kept either.
        QTest::newRow("preset refused")
            << storedLibrary({storedEntry(canonicalId(1), chat), storedEntry(canonicalId(2), QJsonObject{{"format", "x"}})})
            << QStringLiteral("Unsupported preset format") << 0;
    }

    void loadChecksEveryEntry()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, error);
        QFETCH(int, loaded);
        // The library is loaded by the constructor, so the results can be compared straight away
        // without running the event loop.
        resetStore({{"presets/libraryV1", stored}});
        Backend backend;
        QCOMPARE(backend.error(), error);
        QCOMPARE(int(backend.presets().size()), loaded);
        QVERIFY(!backend.presetSaving());
        // Loading does not rewrite the key, whether it succeeded or not, so a refused library
        // stays available as it was.
        QCOMPARE(QSettings().value("presets/libraryV1").toByteArray(), stored);
    }

    // An older entry is upgraded in memory when it is loaded and reaches the disk with the next
    // save, which writes the whole library.
    void version3IsHeldAndStoredAsVersion4()
    {
        // Each panel of this preset holds a single value and the name has blanks around it. After
        // loading, the name is trimmed and the monitor panel has all 22 members, with the stored
        // 0.25 kept.
        QJsonObject old = legacyPreset(QStringLiteral(" Old "), 3);
        old.insert("monitor", QJsonObject{{"master", 0.25}});
        old.insert("live", QJsonObject{{"mic", 0.5}});
        resetStore({{"presets/libraryV1", storedLibrary({storedEntry(canonicalId(1), old)})}});
        Backend backend;
        QCOMPARE(backend.error(), QString());
        const QVariantMap preset = backend.presetLibrary().value(0).toMap().value("preset").toMap();
        QCOMPARE(preset.value("version").toInt(), 4);
        QCOMPARE(preset.value("name").toString(), QStringLiteral("Old"));
        QCOMPARE(preset.value("monitor").toMap().value("master").toDouble(), 0.25);
        QCOMPARE(preset.value("monitor").toMap().size(), 22);

        // Storing an unrelated preset is enough to rewrite the old entry as version 4.
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("New")))));
        QVERIFY(waitForSave(backend));
        const QJsonArray stored = QJsonDocument::fromJson(QSettings().value("presets/libraryV1").toByteArray()).array();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).toObject().value("preset").toObject().value("version").toInt(), 4);
        // QJsonObject returns its keys sorted, so this order does not depend on how the entry was
        // written.
        QCOMPARE(stored.at(0).toObject().keys(), (QStringList{"id", "preset"}));
    }

    // With no library present, the preset under the old single key becomes the first library
    // entry, under a newly made id that is also the current one. The old key keeps its bytes and a
    // copy goes to the backup key.
    void anOldSinglePresetIsAdopted()
    {
        const QByteArray single = compact(legacyPreset(QStringLiteral("Mine")));
        resetStore({{"userPreset", single}});
        Backend backend;
        // The constructor itself starts the save, so the adopted preset can be checked only after
        // waiting.
        QVERIFY(backend.presetSaving());
        QVERIFY(waitForSave(backend));
        QCOMPARE(names(backend), QStringList{"Mine"});
        const QString id = backend.presets().value(0).toMap().value("id").toString();
        QVERIFY(zolv::desktop::isCanonicalPresetId(id));
        QSettings settings;
        QCOMPARE(settings.value("presets/lastId").toString(), id);
        QCOMPARE(settings.value("userPreset").toByteArray(), single);
        QCOMPARE(settings.value("presets/beforeV4/userPreset").toByteArray(), single);
    }

    void backupsAreWrittenOnceOnly()
    {
        const QByteArray before = storedLibrary(namedEntries(2));
        // The old single preset has the name of an entry already in the library. The store below
        // is accepted straight after construction, so no adopting save is under way here.
        const QByteArray single = compact(legacyPreset(QStringLiteral("P0")));
        resetStore({{"presets/libraryV1", before}, {"userPreset", single}});
        Backend backend;
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("Third")))));
        QVERIFY(waitForSave(backend));
        QSettings settings;
        QCOMPARE(settings.value("presets/beforeV4/library").toByteArray(), before);
        QCOMPARE(settings.value("presets/beforeV4/userPreset").toByteArray(), single);
        // Later saves, down to an empty library, leave the backups alone.
        for (const QVariant &entry : backend.presets()) {
            // Each removal is followed by a wait, because another change during a save is refused
            // as busy.
            QVERIFY(backend.removePreset(entry.toMap().value("id").toString()));
            QVERIFY(waitForSave(backend));
        }
        QVERIFY(backend.presets().isEmpty());
        QCOMPARE(settings.value("presets/beforeV4/library").toByteArray(), before);
        QCOMPARE(settings.value("presets/beforeV4/userPreset").toByteArray(), single);
        // Once the last entry is removed, the current id and the old single key read as empty, so
        // neither points to a deleted preset.
        QCOMPARE(settings.value("presets/lastId").toString(), QString());
        QCOMPARE(settings.value("userPreset").toByteArray(), QByteArray());
    }

    // Three kinds of change run against the broken store, and each reports its failure by its own
    // way: the store through its callback, the removal through presetRemovalFinished and the
    // creation through commandFinished. The list has to stay as it was throughout.
    void aFailingStoreRollsBackAndKeepsTheList()
    {
        const QByteArray before = storedLibrary(namedEntries(1));
        resetStore({{"presets/libraryV1", before}, {"presets/lastId", canonicalId(0)}});
        Backend backend;
        const QVariantMap keysBefore = storedValues();
        const QVariantList listBefore = backend.presets();
        QSignalSpy removals(&backend, &Backend::presetRemovalFinished);
        QList<QVariantList> finished;
        connect(&backend, &Backend::commandFinished, this,
                [&](quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result) {
                    finished.append({id, op, ok, error, result});
                });

        const auto restore = breakStore();
        // The starting values are the opposite of what is expected, so the checks pass only if the
        // callback really ran and passed false.
        bool completed = false;
        bool outcome = true;
        // True means here that the save was accepted and started. That the write failed is known
        // only later, when the callback runs.
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("New"))), [&](bool ok) { completed = true; outcome = ok; }));
        QVERIFY(waitForSave(backend));
        QVERIFY(completed);
        QVERIFY(!outcome);
        QCOMPARE(backend.error(), kSaveFailed);
        QCOMPARE(backend.presets(), listBefore);
        QVERIFY(removals.isEmpty());

        QVERIFY(backend.removePreset(canonicalId(0)));
        QVERIFY(waitForSave(backend));
        QCOMPARE(removals.size(), 1);
        QCOMPARE(removals.first(), (QVariantList{canonicalId(0), false, kSaveFailed}));
        QCOMPARE(backend.presets(), listBefore);

        // A non-zero id means the command was accepted. The failure follows in commandFinished
        // under the same id, with an empty result instead of a preset id.
        const quint64 id = backend.command(QStringLiteral("presetCreate"), {{"name", "Made"}});
        QVERIFY(id != 0);
        QVERIFY(waitForSave(backend));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().mid(0, 4), (QVariantList{id, QStringLiteral("presetCreate"), false, kSaveFailed}));
        QCOMPARE(finished.first().at(4).toMap(), QVariantMap());

        // The file has to be back in place before the keys can be read for comparison.
        restore();
        // The keys the failed saves touched hold what they held before, the backups included.
        QCOMPARE(storedValues(), keysBefore);
        // A later save succeeds, clears the message and now writes the backups.
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("New")))));
        QVERIFY(waitForSave(backend));
        QCOMPARE(backend.error(), QString());
        QCOMPARE(names(backend), (QStringList{"P0", "New"}));
        QCOMPARE(QSettings().value("presets/beforeV4/library").toByteArray(), before);
    }

    void savesAreRefusedWhileBusyOrTooLarge()
    {
        resetStore();
        Backend backend;
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("A")))));
        QVERIFY(backend.presetSaving());
        // No events are processed between the two calls, so the first save is certainly still
        // marked as running and the refusal does not depend on timing.
        QVERIFY(!backend.storePreset(compact(legacyPreset(QStringLiteral("B")))));
        QCOMPARE(backend.error(), kBusy);
        QSignalSpy removals(&backend, &Backend::presetRemovalFinished);
        // This id is not in the library, yet the answer is "busy" and not "does not exist": the
        // busy check comes first. The refusal returns false and is signalled as well, during the
        // call.
        QVERIFY(!backend.removePreset(canonicalId(0)));
        QCOMPARE(removals.size(), 1);
        QCOMPARE(removals.first(), (QVariantList{canonicalId(0), false, kBusy}));
        QVERIFY(waitForSave(backend));
        QCOMPARE(names(backend), QStringList{"A"});

        // A library of exactly 4 MiB is saved, one byte more is refused before anything changes.
        const QVariantList base{QVariantMap{{"id", canonicalId(1)}, {"preset", QVariantMap{{"pad", QString()}}}}};
        // Measures the library with an empty pad and fills up the rest. Each "x" takes one byte in
        // the JSON, so if the empty form took 80 bytes, 4194224 letters would bring it to exactly
        // 4194304.
        const qsizetype padding = zolv::desktop::kMaxLibraryBytes - zolv::desktop::presetLibraryBytes(base).size();
        const auto padded = [&](qsizetype length) {
            return QVariantList{QVariantMap{{"id", canonicalId(1)}, {"preset", QVariantMap{{"pad", QString(length, 'x')}}}}};
        };
        QCOMPARE(zolv::desktop::presetLibraryBytes(padded(padding)).size(), zolv::desktop::kMaxLibraryBytes);
        const QVariantMap keysBefore = storedValues();
        // persistPresets is called directly, as only the total size matters here. The refusal
        // happens during the call: no save starts and the stored keys are unchanged.
        QVERIFY(!backend.persistPresets(padded(padding + 1), canonicalId(1), QString()));
        QCOMPARE(backend.error(), QStringLiteral("本地预设库超过 4 MiB 上限，保留原有预设"));
        QVERIFY(!backend.presetSaving());
        QCOMPARE(storedValues(), keysBefore);
        QVERIFY(backend.persistPresets(padded(padding), canonicalId(1), QString()));
        QVERIFY(waitForSave(backend));
        QCOMPARE(QSettings().value("presets/libraryV1").toByteArray().size(), zolv::desktop::kMaxLibraryBytes);
    }

    // The save has to recognise the leftover lock, take it over and remove it when done, instead
    // of waiting for a process that no longer exists.
    void anEmptyLockOfAKilledWriterDoesNotHoldTheSave()
    {
        // A writer killed between creating the store's lock file and filling it leaves it empty.
        resetStore();
        // QSettings guards an INI file with a lock file of the same name plus ".lock".
        const QString lock = QSettings().fileName() + QStringLiteral(".lock");
        // The store was just emptied, so its directory may not exist yet.
        QVERIFY(QDir().mkpath(QFileInfo(lock).path()));
        QFile empty(lock);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        // The file time is set back 5 seconds so that the lock looks left behind rather than just
        // created. This needs the file to be open, so it comes before close().
        QVERIFY(empty.setFileTime(QDateTime::currentDateTime().addSecs(-5), QFileDevice::FileModificationTime));
        empty.close();
        Backend backend;
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("After")))));
        QVERIFY(waitForSave(backend));
        QCOMPARE(backend.error(), QString());
        QCOMPARE(names(backend), QStringList{"After"});
        QVERIFY(!QFile::exists(lock));
    }

    void storeReplacesByTrimmedNameAndKeepsTheLimit()
    {
        // 63 entries plus "Chat" at index 1 make 64, exactly the limit. Id 100 cannot collide with
        // 0 to 62 and makes the replaced entry easy to recognise.
        QJsonArray entries = namedEntries(63);
        entries.insert(1, storedEntry(canonicalId(100), legacyPreset(QStringLiteral("Chat"))));
        resetStore({{"presets/libraryV1", storedLibrary(entries)}});
        Backend backend;
        QCOMPARE(backend.presets().size(), 64);
        // The name matches "Chat" once trimmed, so the entry is replaced where it stands: it keeps
        // id and position although version 4 becomes version 5. The count does not grow, so a full
        // library accepts it.
        QJsonObject replacement = sessionPreset(QStringLiteral(" Chat "));
        QVERIFY(backend.storePreset(compact(replacement)));
        QVERIFY(waitForSave(backend));
        const QVariantMap second = backend.presetLibrary().at(1).toMap();
        QCOMPARE(second.value("id").toString(), canonicalId(100));
        QCOMPARE(second.value("preset").toMap().value("name").toString(), QStringLiteral("Chat"));
        QCOMPARE(second.value("preset").toMap().value("version").toInt(), 5);
        QCOMPARE(QSettings().value("presets/lastId").toString(), canonicalId(100));
        // The old single key receives the document with the trimmed name, so the expected value is
        // adjusted. The comparison is between parsed objects and does not depend on member order.
        replacement.insert("name", "Chat");
        QCOMPARE(QJsonDocument::fromJson(QSettings().value("userPreset").toByteArray()).object(), replacement);

        QVERIFY(!backend.storePreset(compact(legacyPreset(QStringLiteral("New")))));
        QCOMPARE(backend.error(), QStringLiteral("自定义预设最多保留 64 项，请删除不用的预设后再保存"));
        // The library is still full, yet the message is about the kind of document, so that check
        // comes before the limit.
        QVERIFY(!backend.storePreset(compact(workspacePreset())));
        QCOMPARE(backend.error(), QStringLiteral("混合区配置应直接导入，不保存到历史预设库"));
        QVERIFY(!backend.presetSaving());
    }

    // Storing a version 3 document saves the upgraded form in the library and the received bytes
    // under a separate key, which is not overwritten later.
    void aVersion3DocumentIsKeptAsReceivedOnce()
    {
        resetStore();
        Backend backend;
        QJsonObject old = legacyPreset(QStringLiteral("Old"), 3);
        old.insert("monitor", QJsonObject{{"master", 0.25}});
        old.insert("live", QJsonObject{{"mic", 0.5}});
        const QByteArray bytes = compact(old);
        // The key contains the hash of the exact bytes, so the same document leads to the same key
        // and different documents do not displace each other.
        const QString key = QStringLiteral("presets/legacyV3/") + zolv::desktop::sha256Hex(bytes);
        QVERIFY(backend.storePreset(bytes));
        QVERIFY(waitForSave(backend));
        QCOMPARE(QSettings().value(key).toByteArray(), bytes);
        // A marker replaces the kept copy. If the second store wrote the key again, the marker
        // would be gone. The temporary QSettings writes its change when it is destroyed at the end
        // of the statement.
        QSettings().setValue(key, QByteArray("kept"));
        QVERIFY(backend.storePreset(bytes));
        QVERIFY(waitForSave(backend));
        QCOMPARE(QSettings().value(key).toByteArray(), QByteArray("kept"));
        // The second store has the same name, so it replaces the first entry instead of adding
        // one.
        QCOMPARE(backend.presets().size(), 1);
        QCOMPARE(backend.presetLibrary().first().toMap().value("preset").toMap().value("version").toInt(), 4);
    }

    void aLibraryThatFailedToLoadIsSetAsideBeforeItIsReplaced()
    {
        // 65 entries are one too many to load, but the bytes are still user data, so they have to
        // survive the save that replaces the library.
        const QByteArray unreadable = storedLibrary(namedEntries(65));
        resetStore({{"presets/libraryV1", unreadable}});
        Backend backend;
        QVERIFY(backend.presets().isEmpty());
        const QString key = QStringLiteral("presets/unloadedV1/") + zolv::desktop::sha256Hex(unreadable);
        const auto restore = breakStore();
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("New")))));
        QVERIFY(waitForSave(backend));
        restore();
        // The rollback of the failed save covers this key too: the copy exists only if the
        // replacement was really written.
        QVERIFY(!QSettings().contains(key));
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("New")))));
        QVERIFY(waitForSave(backend));
        // After a save that succeeds, the old bytes are under their own key, and the library
        // contains just the new preset.
        QCOMPARE(QSettings().value(key).toByteArray(), unreadable);
        QCOMPARE(names(backend), QStringList{"New"});
    }

    void removeMovesTheCurrentPreset()
    {
        resetStore({{"presets/libraryV1", storedLibrary(namedEntries(3))}, {"presets/lastId", canonicalId(1)}});
        Backend backend;
        QSignalSpy removals(&backend, &Backend::presetRemovalFinished);
        // An unknown id is refused during the call, with a signal that carries the reason, so no
        // wait is needed.
        QVERIFY(!backend.removePreset(canonicalId(9)));
        QCOMPARE(removals.takeFirst(), (QVariantList{canonicalId(9), false, QStringLiteral("此自定义预设不存在")}));
        QVERIFY(backend.removePreset(canonicalId(1)));
        QVERIFY(waitForSave(backend));
        QCOMPARE(removals.takeFirst(), (QVariantList{canonicalId(1), true, QString()}));
        QCOMPARE(names(backend), (QStringList{"P0", "P2"}));
        // The current preset P1 was removed, and P2, the entry that followed it, becomes the
        // current one.
        QCOMPARE(QSettings().value("presets/lastId").toString(), canonicalId(2));
        // Removing another entry keeps the current one.
        QVERIFY(backend.removePreset(canonicalId(0)));
        QVERIFY(waitForSave(backend));
        QCOMPARE(QSettings().value("presets/lastId").toString(), canonicalId(2));
        // The earlier signals were taken out of the spy, so one entry is left, that of the last
        // removal.
        QCOMPARE(removals.size(), 1);
    }

    // The command returns its id at once, while commandFinished and the new list entry come after
    // the save. No engine is connected in this test, so creation does not depend on one.
    void presetCreateAnswersAfterTheSave()
    {
        resetStore();
        Backend backend;
        QList<QVariantList> finished;
        connect(&backend, &Backend::commandFinished, this,
                [&](quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result) {
                    finished.append({id, op, ok, error, result});
                });
        const quint64 id = backend.command(QStringLiteral("presetCreate"), {{"name", "  A  "}});
        QCOMPARE(id, quint64(1));
        // Neither the answer nor the list may run ahead of the disk, otherwise a failed save would
        // have to take them back.
        QVERIFY(finished.isEmpty());
        QVERIFY(backend.presets().isEmpty());
        QVERIFY(waitForSave(backend));
        QCOMPARE(finished.size(), 1);
        const QString presetId = finished.first().at(4).toMap().value("presetId").toString();
        QCOMPARE(finished.first().mid(0, 4), (QVariantList{id, QStringLiteral("presetCreate"), true, QString()}));
        // The id in the answer is the one in the list, so the caller can select the new preset
        // directly. The name is stored trimmed.
        QCOMPARE(backend.presets(), (QVariantList{QVariantMap{{"id", presetId}, {"name", "A"}}}));
        const QVariantMap preset = backend.presetLibrary().first().toMap().value("preset").toMap();
        QCOMPARE(preset.value("version").toInt(), 5);
        QVERIFY(!preset.value("session").toMap().isEmpty());

        // Each case breaks one rule: "a" equals the existing "A" apart from case, 101 letters are
        // one more than allowed, blanks trim to nothing, and the last two have an extra argument
        // or a name that is not text.
        const QList<QPair<QVariantMap, QString>> refusals{
            {{{"name", "a"}}, QStringLiteral("此预设名称已存在，请使用其他名称")},
            {{{"name", "Line\nfeed"}}, QStringLiteral("预设名称需为 1～100 个字符，不能包含控制字符")},
            {{{"name", "   "}}, QStringLiteral("预设名称需为 1～100 个字符，不能包含控制字符")},
            {{{"name", QString(101, 'n')}}, QStringLiteral("预设名称需为 1～100 个字符，不能包含控制字符")},
            {{{"name", "B"}, {"session", 1}}, QStringLiteral("创建预设只需要名称")},
            {{{"name", 7}}, QStringLiteral("创建预设只需要名称")},
        };
        for (const auto &[args, message] : refusals) {
            // Id 0 means refused. The reason is in error() as soon as the call returns.
            QCOMPARE(backend.command(QStringLiteral("presetCreate"), args), quint64(0));
            QCOMPARE(backend.error(), message);
        }
        // A composed and a decomposed "é" are the same name.
        QVERIFY(backend.command(QStringLiteral("presetCreate"), {{"name", QStringLiteral("Caf\u00e9")}}) != 0);
        QVERIFY(waitForSave(backend));
        // This name differs from the stored one in case as well as in composition, so the
        // comparison has to level out both.
        QCOMPARE(backend.command(QStringLiteral("presetCreate"), {{"name", QStringLiteral("CAFE\u0301")}}), quint64(0));
        QCOMPARE(backend.error(), QStringLiteral("此预设名称已存在，请使用其他名称"));
        // Only the two accepted commands were answered; a refused one sends no commandFinished.
        QCOMPARE(finished.size(), 2);
    }

    // The arguments sent depend on the stored version: version 5 carries the session, version 4
    // the two panels. The name stays behind in both cases.
    void applySendsTheStoredDocument()
    {
        QJsonArray entries{storedEntry(canonicalId(1), legacyPreset(QStringLiteral("Legacy"))),
                           storedEntry(canonicalId(2), sessionPreset(QStringLiteral("Session")))};
        resetStore({{"presets/libraryV1", storedLibrary(entries)}});
        Link link;
        QVERIFY(link.connect(engineState()));
        // No current id is stored, so loading without an id has nothing to apply and reports that.
        link.backend.loadPreset();
        QCOMPARE(link.backend.error(), QStringLiteral("此自定义预设不存在或尚未保存"));
        link.backend.loadPresetById(canonicalId(2));
        QJsonObject request = link.peer.nextRequest(QStringLiteral("preset"));
        QCOMPARE(request.value("args").toObject(),
                 (QJsonObject{{"version", 5}, {"session", zolv::session::defaultSessionDocument()}}));
        link.peer.acknowledge(request);
        link.backend.loadPresetById(canonicalId(1));
        request = link.peer.nextRequest(QStringLiteral("preset"));
        QCOMPARE(request.value("args").toObject(), (QJsonObject{{"version", 4}, {"monitor", defaultPanel()}, {"live", defaultPanel()}}));
    }

    // A capture has two stages: the engine's acknowledgement brings the session and a revision,
    // and the preset is saved only when a state with that revision has arrived. Until then the
    // backend counts as saving.
    void captureWaitsForTheCommittedState()
    {
        resetStore();
        Link link;
        QVERIFY(link.connect(engineState()));
        QVERIFY(link.backend.presetReady());
        // 150 characters with blanks around them. The name is trimmed and then cut to 100 here,
        // whereas "presetCreate" refuses a name that is too long.
        const QString longName = QStringLiteral("  ") + QString(150, QChar(0x58F0)) + QStringLiteral(" ");
        QVERIFY(link.backend.savePreset(longName));
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("sessionCapture"));
        QCOMPARE(request.value("args").toObject(), QJsonObject());
        QVERIFY(link.backend.presetSaving());
        QVERIFY(!link.backend.presetReady());
        // Two different refusals during one capture: a second capture is told to wait for the
        // engine, while storing a document is told that the library is busy.
        QVERIFY(!link.backend.savePreset(QStringLiteral("Second")));
        QCOMPARE(link.backend.error(), kWait);
        QVERIFY(!link.backend.storePreset(compact(legacyPreset(QStringLiteral("Other")))));
        QCOMPARE(link.backend.error(), kBusy);

        QJsonObject session = zolv::session::defaultSessionDocument();
        session.insert("schema", 5);
        // The session is committed at revision 3, so the state with revision 2 pushed next must
        // not release the save.
        link.peer.acknowledge(request, {{"ok", true}, {"session", session}, {"committedRevision", 3}});
        link.peer.pushState(2, engineState());
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        // There is no event to wait for when nothing should happen, so this short pause gives a
        // premature save the chance to show itself.
        QTest::qWait(50);
        QVERIFY(link.backend.presetSaving());
        QVERIFY(link.backend.presets().isEmpty());
        link.peer.pushState(3, engineState());
        QTRY_COMPARE(link.backend.presets().size(), 1);
        QVERIFY(waitForSave(link.backend));
        QCOMPARE(names(link.backend), QStringList{QString(100, QChar(0x58F0))});
        const QVariantMap preset = link.backend.presetLibrary().first().toMap().value("preset").toMap();
        QCOMPARE(preset.value("version").toInt(), 5);
        // What is stored is the session from the acknowledgement, member for member.
        QCOMPARE(QJsonObject::fromVariantMap(preset.value("session").toMap()), session);
    }

    // A usable acknowledgement needs a non-empty session and a whole-numbered revision from 1 to
    // 2^53 - 1. Above that, a JSON number held as a double no longer identifies one integer: 2^53
    // + 1 would be read as 2^53.
    void captureAcknowledgements_data()
    {
        QTest::addColumn<QJsonObject>("ack");
        QTest::addColumn<QString>("error");
        const QJsonObject session = zolv::session::defaultSessionDocument();
        QTest::newRow("revision 0") << QJsonObject{{"ok", true}, {"session", session}, {"committedRevision", 0}} << kUnconfirmed;
        QTest::newRow("revision 1.5") << QJsonObject{{"ok", true}, {"session", session}, {"committedRevision", 1.5}} << kUnconfirmed;
        QTest::newRow("revision 2^53") << QJsonObject{{"ok", true}, {"session", session}, {"committedRevision", 9007199254740992.0}}
                                       << kUnconfirmed;
        QTest::newRow("revision missing") << QJsonObject{{"ok", true}, {"session", session}} << kUnconfirmed;
        QTest::newRow("empty session") << QJsonObject{{"ok", true}, {"session", QJsonObject()}, {"committedRevision", 1}} << kUnconfirmed;
        // When the engine refuses, its own message is shown instead of the general one.
        QTest::newRow("refused") << QJsonObject{{"ok", false}, {"error", "plug-in busy"}} << QStringLiteral("plug-in busy");
        QTest::newRow("revision 1") << QJsonObject{{"ok", true}, {"session", session}, {"committedRevision", 1}} << QString();
        QTest::newRow("revision 2^53 - 1")
            << QJsonObject{{"ok", true}, {"session", session}, {"committedRevision", 9007199254740991.0}} << QString();
    }

    void captureAcknowledgements()
    {
        QFETCH(QJsonObject, ack);
        QFETCH(QString, error);
        resetStore();
        Link link;
        QVERIFY(link.connect(engineState()));
        QVERIFY(link.backend.savePreset(QStringLiteral("Snap")));
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("sessionCapture"));
        link.peer.acknowledge(request, ack);
        // Counting by request id waits until this acknowledgement has been handled, so the checks
        // below need no waiting of their own.
        QTRY_COMPARE(link.finishedCount(request.value("id").toInteger()), 1);
        if (error.isEmpty()) {
            // Accepted: it waits for its revision, still saving.
            QVERIFY(link.backend.presetSaving());
            QCOMPARE(link.backend.error(), QString());
        } else {
            QVERIFY(!link.backend.presetSaving());
            QCOMPARE(link.backend.error(), error);
        }
        // Holds for the accepted rows as well, since an acknowledgement alone does not save
        // anything.
        QVERIFY(link.backend.presets().isEmpty());
    }

    void anUnconfirmedCaptureExpires()
    {
        resetStore();
        Link link;
        // A clock the test moves by hand, in milliseconds, so the 65 seconds do not have to pass.
        // It is installed before connecting, so that the times taken from then on come from it.
        qint64 now = 1000000;
        link.backend.setCommandClock([&now] { return now; });
        QVERIFY(link.connect(engineState()));
        QVERIFY(link.backend.savePreset(QStringLiteral("Late")));
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("sessionCapture"));
        // Revision 9 is held back until after the time limit, so this capture can end only by
        // expiring.
        link.peer.acknowledge(request, {{"ok", true}, {"session", zolv::session::defaultSessionDocument()}, {"committedRevision", 9}});
        QTRY_COMPARE(link.finishedCount(request.value("id").toInteger()), 1);
        // Exactly 65000 ms is still within the limit, and one millisecond more is beyond it. The
        // real pause of 1200 ms lets the backend check the time at the boundary; no push or call
        // triggers that check.
        now += 65000;
        QTest::qWait(1200);
        QVERIFY(link.backend.presetSaving());
        now += 1;
        QTRY_VERIFY(!link.backend.presetSaving());
        QCOMPARE(link.backend.error(), QStringLiteral("预设捕获尚无已确认的状态快照，本次未保存。"));
        // The awaited revision now arrives too late and must not bring the dropped capture back.
        link.peer.pushState(9, engineState());
        QTRY_COMPARE(link.backend.stateRevision(), quint64(9));
        QTest::qWait(50);
        QVERIFY(link.backend.presets().isEmpty());
    }

    void captureIsDroppedByPendingAudioAndByALostConnection()
    {
        resetStore();
        Link link;
        QVERIFY(link.connect(engineState()));
        QVERIFY(link.backend.savePreset(QStringLiteral("Pending")));
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("sessionCapture"));
        link.peer.acknowledge(request, {{"ok", true}, {"session", zolv::session::defaultSessionDocument()}, {"committedRevision", 3}});
        QTRY_COMPARE(link.finishedCount(request.value("id").toInteger()), 1);
        // The pending operation comes in the very state with revision 3 that would have completed
        // the capture, so a matching revision alone is not enough.
        QJsonObject pending = FakeEnginePeer::stoppedSafety();
        pending.insert("pendingOperation", true);
        link.peer.pushState(3, engineState(QJsonObject(), pending));
        QTRY_VERIFY(!link.backend.presetSaving());
        QCOMPARE(link.backend.error(), kNotReady);
        QVERIFY(link.backend.presets().isEmpty());

        // A state without the pending operation makes the backend ready again, and a new capture
        // can begin.
        link.peer.pushState(4, engineState());
        QTRY_VERIFY(link.backend.presetReady());
        QVERIFY(link.backend.savePreset(QStringLiteral("Lost")));
        link.peer.nextRequest(QStringLiteral("sessionCapture"));
        // This capture has not been acknowledged when the connection ends. Saving has to be
        // cleared with it, or the library would stay busy waiting for an answer that cannot come.
        link.peer.dropClient();
        QTRY_VERIFY(!link.backend.connected());
        QVERIFY(!link.backend.presetSaving());
        QVERIFY(link.backend.presets().isEmpty());
    }

    // Takes the conditions one at a time, a plug-in capture in progress, an empty panel and an
    // unacknowledged command, and returns to the normal state before the last, so that no case
    // hides another.
    void presetReadyNeedsAnIdleConfirmedEngine()
    {
        resetStore();
        Link link;
        QVERIFY(link.connect(engineState()));
        QVERIFY(link.backend.presetReady());
        link.peer.pushState(2, engineState({{"plugins", QJsonObject{{"captureBusy", true}}}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        QVERIFY(!link.backend.presetReady());
        link.peer.pushState(3, engineState({{"live", QJsonObject()}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(3));
        QVERIFY(!link.backend.presetReady());
        link.peer.pushState(4, engineState());
        QTRY_VERIFY(link.backend.presetReady());
        // A state-changing command waiting for its acknowledgement.
        QVERIFY(link.backend.command(QStringLiteral("scene"), {{"name", "chat"}}) != 0);
        QVERIFY(!link.backend.presetReady());
        // A refused scene save returns 0 and gives the same message as a refused capture.
        QCOMPARE(link.backend.saveScene(), quint64(0));
        QCOMPARE(link.backend.error(), kWait);
    }

    // With mixer schema 4 there is no session to ask the engine for: the preset is built from the
    // panels of the last state and saved directly.
    void legacySaveBuildsVersion4FromThePanels()
    {
        resetStore();
        Link link;
        QJsonObject voice = defaultPanel().value("voice").toObject();
        // An unknown field inside "voice" refuses the save, while the unknown "levelDb" at the top
        // of a panel is simply left out of the preset.
        voice.insert("futureKnob", 1);
        QJsonObject grown = defaultPanel();
        grown.insert("voice", voice);
        QJsonObject monitor = defaultPanel();
        monitor.insert("master", 0.5);
        monitor.insert("levelDb", -6);
        QVERIFY(link.connect(engineState({{"mixerSchemaVersion", 4}, {"monitor", monitor}, {"live", grown}})));
        QVERIFY(!link.backend.savePreset(QStringLiteral("Grown")));
        QCOMPARE(link.backend.error(), QStringLiteral("引擎混音参数无效，未保存预设"));
        // The live panel is still invalid here, yet the message is about the name, so the name is
        // checked first.
        QVERIFY(!link.backend.savePreset(QStringLiteral("  ")));
        QCOMPARE(link.backend.error(), QStringLiteral("预设名称不能为空"));

        // Without the replacement the live panel is the default again, so the save is accepted;
        // the extra "levelDb" in the monitor panel does not prevent it.
        link.peer.pushState(2, engineState({{"mixerSchemaVersion", 4}, {"monitor", monitor}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        QVERIFY(link.backend.savePreset(QStringLiteral(" Panels ")));
        QVERIFY(waitForSave(link.backend));
        const QVariantMap preset = link.backend.presetLibrary().first().toMap().value("preset").toMap();
        QCOMPARE(preset.value("name").toString(), QStringLiteral("Panels"));
        QCOMPARE(preset.value("version").toInt(), 4);
        QCOMPARE(preset.value("monitor").toMap().value("master").toDouble(), 0.5);
        QVERIFY(!preset.value("monitor").toMap().contains("levelDb"));
    }
};

} // namespace test_preset_library

QTEST_MAIN(test_preset_library::TestPresetLibrary)
#include "test_preset_library.moc"
