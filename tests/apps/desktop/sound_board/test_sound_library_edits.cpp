// The Backend's sound library edits over its own isolated settings store: adding files, replacing
// one, field edits in key order, moves, removals, restoring the supplied sounds, and the save that
// adopts what it reads back, refuses a moved or unwritable store and stays locked after a bad start.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/backend_link.h"
#include "sound_board_fixture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace test_sound_library_edits {

using namespace sound_board_fixture;
using zolv::desktop::Backend;

namespace {

// %1 is the number of files that were refused, not the number given. The same text is used for a
// full library, an unsuitable file and a lack of free ids.
const QString kNotAdded = QStringLiteral("%1 项音效未添加：请使用本地音频文件，音效板最多保留 32 项；播放时仍会验证真实解码结果");
// Shared by a value of the wrong type and a number out of range, so a row expecting it does not
// tell these two apart.
const QString kBadNumber = QStringLiteral("音效参数类型或范围无效");
const QString kTrim = QStringLiteral("裁剪结束应大于开始；结束填 0 表示文件末尾");
const QString kNotReady = QStringLiteral("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
const QString kMoved = QStringLiteral("Sound library settings location changed. Restart the application before editing sounds.");
const QString kNotSaved = QStringLiteral("Sound library could not be saved. Check settings-file permissions and retry.");

// Has no range check of its own; callers must know that the index exists, because QList::at does
// not allow one past the end.
QVariantMap itemAt(const Backend &backend, int index)
{
    return backend.effects().at(index).toMap();
}

} // namespace

// A Backend reads the stored library when it is constructed, so each test prepares the store first
// and creates the Backend afterwards. The tests share one settings file under m_home and one set
// of clips.
class TestSoundLibraryEdits : public QObject
{
    Q_OBJECT

private:
    // Holds the settings file under config and the sound files under clips. It lives as long as
    // the test object, and QTemporaryDir removes the folder when it is destroyed.
    QTemporaryDir m_home;

    // Just builds a path and creates nothing, which is how a row can name the missing gone.wav.
    QString clip(const QString &name) const { return m_home.filePath(QStringLiteral("clips/") + name); }

private slots:
    // Must run before any Backend exists, since this is where the settings are directed into the
    // temporary home.
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        for (const char *name : {"a.wav", "b.mp3", "c.ogg", "d.flac", "e.opus", "LOUD.WAV", "tune.mid", "x.aif"})
            QVERIFY(writeFile(clip(QLatin1String(name))));
        // A folder with an audio suffix passes a check by name, so refusing it takes a look at
        // what is really on disk.
        QVERIFY(QDir().mkpath(clip(QStringLiteral("folder.wav"))));
    }

    // Qt Test calls this before each slot and before each data row, so no row starts with what the
    // previous one stored.
    void init() { storeSettings({}); }

    void theStoreIsTheProgramsOwnIniFile()
    {
        Backend backend;
        QCOMPARE(programSettings().fileName(), m_home.filePath(QStringLiteral("config/Zolv/Zolv.conf")));
        backend.addEffects({QUrl::fromLocalFile(clip(QStringLiteral("a.wav")))});
        // Reads the raw file rather than asking QSettings, so the form on disk is tested: the key
        // effects/configV2 becomes configV2 in the group [effects]. The match also requires it to
        // be the first key in that group.
        QFile file(m_home.filePath(QStringLiteral("config/Zolv/Zolv.conf")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("[effects]\nconfigV2="));
    }

    void addingFillsTheLibraryUpTo32()
    {
        // Thirty sounds leave room for two. Of the five files below, a.wav and b.mp3 take ids 30
        // and 31, and the other three are counted as refused.
        storeSettings(storedLibraryOf(customSounds(QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                               22, 23, 24, 25, 26, 27, 28, 29})));
        Backend backend;
        QCOMPARE(backend.effects().size(), 30);
        // Created after the constructor, so only signals from the edit are counted.
        QSignalSpy changed(&backend, &Backend::effectsChanged);
        // The forms a drop or a dialog hands over: a URL, a file URL as text, a plain path.
        backend.addEffects({QUrl::fromLocalFile(clip(QStringLiteral("a.wav"))),
                            QString(QStringLiteral("file://") + clip(QStringLiteral("b.mp3"))), clip(QStringLiteral("c.ogg")),
                            clip(QStringLiteral("d.flac")), clip(QStringLiteral("e.opus"))});
        QCOMPARE(backend.error(), kNotAdded.arg(3));
        // The whole batch gives a single signal, not one for each added sound.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(backend.effects().size(), 32);
        const QVariantMap added = itemAt(backend, 31);
        QCOMPARE(added.value(QStringLiteral("id")).toDouble(), 31.0);
        // The stored path is the canonical one, with links resolved. The temporary folder may
        // itself be reached through a link, so the expected path is resolved in the same way.
        QCOMPARE(added.value(QStringLiteral("path")).toString(), QFileInfo(clip(QStringLiteral("b.mp3"))).canonicalFilePath());
        QCOMPARE(added.value(QStringLiteral("title")).toString(), QStringLiteral("b"));
        QCOMPARE(added.value(QStringLiteral("group")).toString(), QStringLiteral("自定义"));
        // An added file starts at 0.8, unlike the 0.7 that the parser fills in for a custom item
        // stored without a gain.
        QCOMPARE(added.value(QStringLiteral("gain")).toDouble(), 0.8);
        QCOMPARE(added.value(QStringLiteral("analysisPending")), QVariant(true));
        QCOMPARE(added.value(QStringLiteral("available")), QVariant(true));
        QCOMPARE(added.value(QStringLiteral("stableKey")).toString().size(), 43);
        QVERIFY(added.value(QStringLiteral("stableKey")) != itemAt(backend, 30).value(QStringLiteral("stableKey")));
        // What is shown is what was stored.
        QCOMPARE(storedLibrary(), zolv::desktop::serializeSoundLibrary(backend.effects()));
    }

    // added and refused need not sum to the number of names, because a repeated file counts as
    // neither.
    void addingChecksEveryFile_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("refused");
        QTest::newRow("suffix in capitals") << QStringList{QStringLiteral("LOUD.WAV")} << 1 << 0;
        QTest::newRow("aif") << QStringList{QStringLiteral("x.aif")} << 1 << 0;
        // The unsuitable file comes first, so the row also shows that a refusal does not end the
        // batch.
        QTest::newRow("MIDI") << QStringList{QStringLiteral("tune.mid"), QStringLiteral("a.wav")} << 1 << 1;
        QTest::newRow("missing file") << QStringList{QStringLiteral("gone.wav")} << 0 << 1;
        QTest::newRow("a folder") << QStringList{QStringLiteral("folder.wav")} << 0 << 1;
        // The same file under another spelling of its path is skipped without counting.
        QTest::newRow("same file twice") << QStringList{QStringLiteral("a.wav"), QStringLiteral("../clips/./a.wav")} << 1 << 0;
    }

    void addingChecksEveryFile()
    {
        QFETCH(QStringList, names);
        QFETCH(int, added);
        QFETCH(int, refused);
        // A saved hotkey keeps id 2 for its binding.
        QVariantMap settings = storedLibraryOf(customSounds({0, 1}));
        // Ids 0 and 1 are in use and this hotkey reserves 2, so the next sound must get 3. Reusing
        // id 2 would tie an old hotkey to an unrelated new sound.
        settings.insert(QStringLiteral("hotkeys/effect2"), QStringLiteral("F5"));
        storeSettings(settings);
        Backend backend;
        const int before = backend.effects().size();
        const QByteArray stored = storedLibrary();
        QVariantList urls;
        for (const QString &name : names)
            urls.append(QUrl::fromLocalFile(clip(name)));
        backend.addEffects(urls);
        QCOMPARE(backend.effects().size(), before + added);
        QCOMPARE(backend.error(), refused ? kNotAdded.arg(refused) : QString());
        // The stored bytes must change exactly when something was added; a batch of refused files
        // leaves them as they were.
        QCOMPARE(storedLibrary() == stored, added == 0);
        // Each row that adds anything adds one sound, so the last id is 3 in all of them.
        if (added > 0)
            QCOMPARE(idsOf(backend.effects()).last(), 3);
    }

    void addingRefusesWhenHotkeysHoldTheFreeIds()
    {
        QVariantMap settings = storedLibraryOf(customSounds({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // Ten sounds use ids 0 to 9 and these hotkeys hold 10 to 31. No id is left although the
        // library has 22 places free, so the add must fail on ids and not on size.
        for (int n = 10; n < 32; ++n)
            settings.insert(QStringLiteral("hotkeys/effect%1").arg(n), QStringLiteral("Ctrl+F%1").arg(n));
        storeSettings(settings);
        Backend backend;
        const QByteArray before = storedLibrary();
        backend.addEffects({clip(QStringLiteral("a.wav"))});
        QCOMPARE(backend.error(), kNotAdded.arg(1));
        QCOMPARE(backend.effects().size(), 10);
        QCOMPARE(storedLibrary(), before);
    }

    // QVariantMap iterates its keys in sorted order whatever order they are written in, and that
    // order decides which of several errors is reported. Rows with an empty error list just the
    // fields worth checking afterwards.
    void fieldEditsApplyInKeyOrder_data()
    {
        QTest::addColumn<QVariantMap>("values");
        // Empty: the edit is stored.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QVariantMap>("expected");
        const QString longTitle = QString(45, QChar(u'声'));
        // The new title is valid, but gain comes before title and is refused. The edit is all or
        // nothing, so the title must not be stored either.
        QTest::newRow("gain refused before the title") << QVariantMap{{"title", "新名"}, {"gain", 2}} << kBadNumber << QVariantMap();
        // Of two refused keys, the first in key order speaks.
        QTest::newRow("gain and a blank title") << QVariantMap{{"title", " "}, {"gain", 2}} << kBadNumber << QVariantMap();
        // "end" sorts before "title", and -1 is out of range in itself, so the number error is
        // reported rather than the trim or title one.
        QTest::newRow("blank title and a trim end") << QVariantMap{{"title", " "}, {"end", -1}} << kBadNumber << QVariantMap();
        QTest::newRow("gain as text") << QVariantMap{{"gain", "0.5"}} << kBadNumber << QVariantMap();
        QTest::newRow("gain 1.5") << QVariantMap{{"gain", 1.5}} << kBadNumber << QVariantMap();
        QTest::newRow("gain as a boolean") << QVariantMap{{"gain", true}} << kBadNumber << QVariantMap();
        // Setting the gain by hand ends the pending analysis mark; the next row shows that a new
        // title leaves it alone.
        QTest::newRow("gain clears the mark") << QVariantMap{{"gain", 0.5}} << QString()
                                              << QVariantMap{{"gain", 0.5}, {"analysisPending", false}};
        QTest::newRow("title keeps the mark") << QVariantMap{{"title", " 新名 "}} << QString()
                                              << QVariantMap{{"title", "新名"}, {"analysisPending", true}};
        // The character used takes one UTF-16 unit, so 45 of them are cut to exactly 40.
        QTest::newRow("title cut to 40") << QVariantMap{{"title", longTitle}} << QString() << QVariantMap{{"title", longTitle.left(40)}};
        QTest::newRow("blank title") << QVariantMap{{"title", "  "}} << QStringLiteral("音效名称需要非空文本") << QVariantMap();
        QTest::newRow("title as a number") << QVariantMap{{"title", 5}} << QStringLiteral("音效名称需要非空文本") << QVariantMap();
        QTest::newRow("loop") << QVariantMap{{"loop", true}, {"favorite", true}} << QString() << QVariantMap{{"loop", true}, {"favorite", true}};
        QTest::newRow("loop as text") << QVariantMap{{"loop", "true"}} << QStringLiteral("音效开关需要布尔值") << QVariantMap();
        // The blank is trimmed before the cut. Cutting first would keep the blank and 23 letters,
        // and trimming would then leave 23 instead of 24.
        QTest::newRow("group cut to 24") << QVariantMap{{"group", " " + QString(30, QLatin1Char('g'))}} << QString()
                                         << QVariantMap{{"group", QString(24, QLatin1Char('g'))}};
        QTest::newRow("group as a number") << QVariantMap{{"group", 3}} << QStringLiteral("分组名称需要文本") << QVariantMap();
        // The old value is accepted from a caller but never reaches the store; the parser makes
        // the same replacement on loading.
        QTest::newRow("overlap stored as restart") << QVariantMap{{"behavior", "overlap"}} << QString() << QVariantMap{{"behavior", "restart"}};
        QTest::newRow("hold") << QVariantMap{{"behavior", "hold"}} << QString() << QVariantMap{{"behavior", "hold"}};
        QTest::newRow("Hold") << QVariantMap{{"behavior", "Hold"}} << QStringLiteral("不支持的音效触发方式") << QVariantMap();
        // The new start and end are judged as a pair: 2 to 1 and 2 to 2 are refused, while an end
        // of 0 passes because it means the end of the file.
        QTest::newRow("end before start") << QVariantMap{{"start", 2}, {"end", 1}} << kTrim << QVariantMap();
        QTest::newRow("end equal to start") << QVariantMap{{"start", 2}, {"end", 2}} << kTrim << QVariantMap();
        QTest::newRow("end 0") << QVariantMap{{"start", 2}, {"end", 0}} << QString() << QVariantMap{{"start", 2.0}, {"end", 0.0}};
        QTest::newRow("negative start") << QVariantMap{{"start", -1}} << kBadNumber << QVariantMap();
        QTest::newRow("fade 5000") << QVariantMap{{"fadeOutMs", 5000}} << QString() << QVariantMap{{"fadeOutMs", 5000.0}};
        QTest::newRow("fade 5000.5") << QVariantMap{{"fadeInMs", 5000.5}} << kBadNumber << QVariantMap();
        // A null is a request to drop the field, not a bad value. The expected map is empty
        // because the test body checks for the missing key itself.
        QTest::newRow("mixes null removes them") << QVariantMap{{"mixes", QVariant::fromValue(nullptr)}} << QString() << QVariantMap();
        // This Backend has no connection and so no session that could supply mixes. The "mix-a"
        // already in the stored item was nevertheless loaded, because names are checked on editing
        // and not on parsing.
        QTest::newRow("mixes of a mix that is not there")
            << QVariantMap{{"mixes", QVariantMap{{"mix-x", 0.5}}}} << QStringLiteral("音效发送引用了不存在的混音组：mix-x") << QVariantMap();
        QTest::newRow("mixes as a list") << QVariantMap{{"mixes", QVariantList{0.5}}}
                                         << QStringLiteral("音效 mixes 需要最多 5 个混音组增益") << QVariantMap();
        // A key the editor does not know refuses the edit instead of being passed over.
        QTest::newRow("an unknown key") << QVariantMap{{"volume", 1}} << QStringLiteral("不支持的音效参数") << QVariantMap();
    }

    void fieldEditsApplyInKeyOrder()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QString, error);
        QFETCH(QVariantMap, expected);
        QVariantList items = customSounds({4});
        QVariantMap item = items.first().toMap();
        item.insert(QStringLiteral("title"), QStringLiteral("原名"));
        // The mark and the mixes are set beforehand so that the rows can show them being cleared,
        // kept or removed.
        item.insert(QStringLiteral("analysisPending"), true);
        item.insert(QStringLiteral("mixes"), QVariantMap{{QStringLiteral("mix-a"), 0.5}});
        items[0] = item;
        storeSettings(storedLibraryOf(items));
        Backend backend;
        const QByteArray before = storedLibrary();
        // Taken after loading, so it is the parsed form of the item; a refused edit must return
        // exactly this.
        const QVariantMap shown = itemAt(backend, 0);
        backend.configureEffect(0, values);
        QCOMPARE(backend.error(), error);
        if (!error.isEmpty()) {
            QCOMPARE(storedLibrary(), before);
            QCOMPARE(itemAt(backend, 0), shown);
            return;
        }
        const QVariantMap after = itemAt(backend, 0);
        // Just the fields a row names are compared, using sameSoundValue because a stored number
        // comes back as a double.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(zolv::desktop::sameSoundValue(after.value(it.key()), it.value()), qPrintable(it.key()));
        // Works as a rule for all accepted rows because the one among them that names mixes is the
        // row that removes them. An accepted row that sets mixes would need a different check.
        QCOMPARE(after.contains(QStringLiteral("mixes")), !values.contains(QStringLiteral("mixes")));
        QCOMPARE(storedLibrary(), zolv::desktop::serializeSoundLibrary(backend.effects()));
        // The library has one sound, so index 1 is outside it and the call must not touch the
        // sound at 0.
        backend.configureEffect(1, {{QStringLiteral("gain"), 0.1}});
        QCOMPARE(itemAt(backend, 0), after);
    }

    void movesThatGoNowhereStoreNothing()
    {
        storeSettings(storedLibraryOf(customSounds({3, 5, 7})));
        Backend backend;
        QSignalSpy changed(&backend, &Backend::effectsChanged);
        const QByteArray before = storedLibrary();
        // Valid positions are 0 to 2. These calls try the same place, a target past the end, a
        // negative source and a source past the end; none may write or signal.
        backend.moveEffect(1, 1);
        backend.moveEffect(0, 3);
        backend.moveEffect(-1, 0);
        backend.moveEffect(3, 0);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(storedLibrary(), before);
        // The target is the position after the sound has been taken out: removing 3 from 3, 5, 7
        // leaves 5, 7, and placing it at 2 gives 5, 7, 3.
        backend.moveEffect(0, 2);
        QCOMPARE(idsOf(backend.effects()), (QList<int>{5, 7, 3}));
        QCOMPARE(changed.count(), 1);
        QVERIFY(storedLibrary() != before);
    }

    void removingTakesOnlyCustomSounds()
    {
        // Two supplied sounds at 0 and 1 and a custom one at 2, whose id 17 differs from its
        // position so that the two cannot be confused below.
        QVariantList items = zolv::desktop::builtinSoundItems(QString()).mid(0, 2);
        items.append(customSounds({17}));
        storeSettings(storedLibraryOf(items));
        Backend backend;
        QSignalSpy removed(&backend, &Backend::effectRemoved);
        QVERIFY(!backend.removeEffect(1));
        QCOMPARE(backend.error(), QStringLiteral("内置音效不能删除"));
        QVERIFY(!backend.removeEffect(3));
        QVERIFY(!backend.removeEffect(-1));
        QCOMPARE(removed.count(), 0);
        QVERIFY(backend.removeEffect(2));
        QCOMPARE(removed.count(), 1);
        // The signal carries the runtime id 17, not the list position 2, which no longer belongs
        // to that sound.
        QCOMPARE(removed.first().first().toInt(), 17);
        QCOMPARE(idsOf(backend.effects()), (QList<int>{0, 1}));
        // The successful removal also clears the message left by the refused ones above.
        QCOMPARE(backend.error(), QString());
    }

    void removingWhileConnectedStopsPlayAndPreview()
    {
        storeSettings(storedLibraryOf(customSounds({0, 6})));
        Link link;
        QVERIFY(link.connect());
        QSignalSpy removed(&link.backend, &Backend::effectRemoved);
        QVERIFY(link.backend.removeEffect(1));
        // A sound may be playing and previewing at once, so two stop requests are expected, the
        // normal one first. Both carry id 6, the id of the removed sound and not its position 1.
        // readRequest takes the messages in turn, so this order is part of the check.
        for (const bool preview : {false, true}) {
            const QJsonObject stop = link.peer.readRequest();
            QCOMPARE(stop.value(QStringLiteral("op")).toString(), QStringLiteral("effectStop"));
            QCOMPARE(stop.value(QStringLiteral("args")).toObject(),
                     (QJsonObject{{QStringLiteral("id"), 6}, {QStringLiteral("preview"), preview}}));
        }
        QCOMPARE(removed.count(), 1);
    }

    void mixSendsNameTheSessionsMixes()
    {
        storeSettings(storedLibraryOf(customSounds({2})));
        Link link;
        // The session the peer reports on connecting is where the Backend learns which mixes
        // exist.
        const QJsonArray mixes{QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-a")}},
                               QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-b")}}};
        QVERIFY(link.connect({{QStringLiteral("session"), QJsonObject{{QStringLiteral("mixes"), mixes}}}}));
        // Given in reverse order and with an integer 1; the stored map is sorted and its gains are
        // doubles.
        link.backend.configureEffect(0, {{QStringLiteral("mixes"), QVariantMap{{QStringLiteral("mix-b"), 0.25}, {QStringLiteral("mix-a"), 1}}}});
        QCOMPARE(link.backend.error(), QString());
        QCOMPARE(itemAt(link.backend, 0).value(QStringLiteral("mixes")).toMap(),
                 (QVariantMap{{QStringLiteral("mix-a"), 1.0}, {QStringLiteral("mix-b"), 0.25}}));
        // The first unknown mix in key order is named.
        link.backend.configureEffect(0, {{QStringLiteral("mixes"), QVariantMap{{QStringLiteral("mix-z"), 0.5}, {QStringLiteral("mix-c"), 0.5}}}});
        QCOMPARE(link.backend.error(), QStringLiteral("音效发送引用了不存在的混音组：mix-c"));
    }

    void replacingAFileMakesTheSoundTheUsers()
    {
        QVariantList items = zolv::desktop::builtinSoundItems(QString()).mid(0, 3);
        QVariantMap cheer = items.at(2).toMap();
        // Both fields differ from their defaults, so the checks below can tell what a replacement
        // resets from what it keeps.
        cheer.insert(QStringLiteral("start"), 1.5);
        cheer.insert(QStringLiteral("gain"), 0.4);
        items[2] = cheer;
        storeSettings(storedLibraryOf(items));
        Backend backend;
        QStringList asked;
        // Stands in for the file dialog and returns at once, so the import is finished when the
        // call comes back. It records its arguments, which also makes it possible to prove that no
        // dialog was opened.
        backend.setEffectFileChooser([&](const QString &caption, const QString &filter, bool several) {
            asked << caption << filter << (several ? QStringLiteral("several") : QStringLiteral("one"));
            return QStringList{clip(QStringLiteral("d.flac"))};
        });
        // There are three sounds, so position 5 does not exist and the user must not be asked for
        // a file.
        backend.importEffect(5);
        QVERIFY(asked.isEmpty());
        backend.importEffect(2);
        QCOMPARE(asked, (QStringList{QStringLiteral("导入音效"),
                                     QStringLiteral("音频 (*.wav *.mp3 *.ogg *.flac *.m4a *.aac *.opus *.aiff *.aif)"),
                                     QStringLiteral("one")}));
        // The id stays, so whatever refers to the sound by id still finds it, while the supplied
        // identity and shortcut go.
        const QVariantMap replaced = itemAt(backend, 2);
        QCOMPARE(replaced.value(QStringLiteral("id")).toDouble(), 2.0);
        QCOMPARE(replaced.value(QStringLiteral("builtin")), QVariant(false));
        QCOMPARE(replaced.value(QStringLiteral("builtinKey")).toString(), QString());
        QVERIFY(replaced.value(QStringLiteral("stableKey")).toString().startsWith(QLatin1String("custom:")));
        QVERIFY(!replaced.contains(QStringLiteral("defaultShortcut")));
        QCOMPARE(replaced.value(QStringLiteral("path")).toString(), clip(QStringLiteral("d.flac")));
        QCOMPARE(replaced.value(QStringLiteral("title")).toString(), QStringLiteral("d"));
        // The trim belonged to the old file and returns to 0, but the gain of 0.4 is kept as the
        // user's level for this pad.
        QCOMPARE(replaced.value(QStringLiteral("start")).toDouble(), 0.0);
        QCOMPARE(replaced.value(QStringLiteral("gain")).toDouble(), 0.4);
        QCOMPARE(replaced.value(QStringLiteral("analysisPending")), QVariant(true));
        QCOMPARE(replaced.value(QStringLiteral("available")), QVariant(true));

        // Picking several files adds them all; a cancelled dialog changes nothing.
        backend.setEffectFileChooser([&](const QString &caption, const QString &filter, bool several) {
            // Assigns a new list instead of appending, so the answers from the first dialog do not
            // mix with these.
            asked = QStringList{caption, filter, several ? QStringLiteral("several") : QStringLiteral("one")};
            return QStringList{clip(QStringLiteral("a.wav")), clip(QStringLiteral("b.mp3"))};
        });
        backend.importEffects();
        QCOMPARE(asked, (QStringList{QStringLiteral("添加自定义音效"), QStringLiteral("音频 (*.wav *.mp3 *.ogg *.flac *.m4a *.aac *.opus)"),
                                     QStringLiteral("several")}));
        // Three sounds and the two picked files make five.
        QCOMPARE(backend.effects().size(), 5);
        // An empty list is what a cancelled dialog returns.
        backend.setEffectFileChooser([](const QString &, const QString &, bool) { return QStringList(); });
        backend.importEffect(0);
        backend.importEffects();
        QCOMPARE(backend.effects().size(), 5);
        QCOMPARE(itemAt(backend, 0).value(QStringLiteral("builtin")), QVariant(true));
    }

    void aReplacementAfterAudioTurnedBusyIsDropped()
    {
        storeSettings(storedLibraryOf(customSounds({0})));
        Link link;
        QVERIFY(link.connect());
        const QByteArray before = storedLibrary();
        // While the dialog is open, an audio start goes out and awaits its confirmation.
        link.backend.setEffectFileChooser([&](const QString &, const QString &, bool) {
            // The start command goes out after importEffect has begun and before it has a file. A
            // check made just before opening the dialog would miss it, so the state must be looked
            // at once the dialog has returned.
            link.backend.command(QStringLiteral("start"));
            return QStringList{clip(QStringLiteral("a.wav"))};
        });
        link.backend.importEffect(0);
        QVERIFY(link.backend.audioPending());
        QCOMPARE(link.backend.error(), kNotReady);
        QCOMPARE(storedLibrary(), before);
        // The path from customSounds is still in place, so the picked file was dropped and not
        // kept for later.
        QCOMPARE(itemAt(link.backend, 0).value(QStringLiteral("path")).toString(), QStringLiteral("/nonexistent/sound-0.wav"));
    }

    void restoringNeedsRoomForTwelve()
    {
        QList<int> ids;
        // Ids 11 to 31 are 21 sounds, and 21 + 12 = 33 is one more than the library may hold.
        for (int n = 11; n < 32; ++n)
            ids.append(n);
        storeSettings(storedLibraryOf(customSounds(ids)));
        Backend backend;
        const QByteArray before = storedLibrary();
        QVERIFY(!backend.restoreBuiltinEffects());
        QVERIFY(backend.error().contains(QLatin1String("restoring twelve supplied sounds would exceed 32 items")));
        QCOMPARE(storedLibrary(), before);
        // Position 0 holds id 11. Removing it makes room, as 20 + 12 = 32, and also frees the last
        // of the ids 0 to 11 that the supplied sounds need.
        QVERIFY(backend.removeEffect(0));
        QVERIFY(backend.restoreBuiltinEffects());
        QCOMPARE(backend.effects().size(), 32);
        QList<int> expected;
        for (int n = 0; n < 32; ++n)
            expected.append(n);
        // The restored sounds take ids 0 to 11 at the front, and the remaining custom ones follow
        // with ids 12 to 31.
        QCOMPARE(idsOf(backend.effects()), expected);
        QCOMPARE(itemAt(backend, 0).value(QStringLiteral("builtinKey")).toString(), QStringLiteral("applause"));
        QCOMPARE(itemAt(backend, 11).value(QStringLiteral("builtinKey")).toString(), QStringLiteral("shot"));
        QCOMPARE(storedLibrary(), zolv::desktop::serializeSoundLibrary(backend.effects()));
    }

    void theSaveAdoptsWhatItReadsBack()
    {
        storeSettings({});
        Backend backend;
        QVariantList items = customSounds({8});
        QVariantMap item = items.first().toMap();
        // Values a parse would correct: the old behavior, and a claim to be available for a file
        // that does not exist. If the save kept the list it was given, both would still be
        // visible.
        item.insert(QStringLiteral("behavior"), QStringLiteral("overlap"));
        item.insert(QStringLiteral("available"), true);
        items[0] = item;
        QVERIFY(backend.saveSoundLibrary(items));
        QCOMPARE(itemAt(backend, 0).value(QStringLiteral("behavior")).toString(), QStringLiteral("restart"));
        QCOMPARE(itemAt(backend, 0).value(QStringLiteral("available")), QVariant(false));
        // JSON numbers come back as doubles, so this type shows that the item was read back from
        // the written text.
        QCOMPARE(itemAt(backend, 0).value(QStringLiteral("id")).typeId(), QMetaType::Double);

        // A list that would not read back is not stored.
        const QByteArray before = storedLibrary();
        // A gain of 2 is outside the range, so the parser refuses the text the save has produced.
        // The user gets the same message as for a damaged stored library.
        item.insert(QStringLiteral("gain"), 2);
        QVERIFY(!backend.saveSoundLibrary({item}));
        QVERIFY(backend.error().endsWith(QLatin1String("then repair the saved library before retrying.")));
        QVERIFY(backend.error().contains(QLatin1String("contains invalid sound metadata")));
        QCOMPARE(storedLibrary(), before);
    }

    void aMovedSettingsFileRefusesTheSave()
    {
        Backend backend;
        const QVariantList shown = backend.effects();
        QTemporaryDir elsewhere;
        // setPath affects QSettings objects created from now on. The Backend was built under the
        // old path, so at its next save the location no longer matches the one it loaded from.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, elsewhere.path());
        backend.configureEffect(0, {{QStringLiteral("gain"), 0.5}});
        // Put back before the first check, because a failing QCOMPARE leaves the function at once
        // and later tests would then use the wrong folder. storedLibrary() below also has to read
        // the original file.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("config")));
        QCOMPARE(backend.error(), kMoved);
        QCOMPARE(backend.effects(), shown);
        QVERIFY(storedLibrary().isEmpty());
    }

    void anUnreadableStoredLibraryLocksEveryEdit()
    {
        // The older effects/config key is present too, but it must not be used in place of the
        // unreadable newer one: the list stays empty.
        storeSettings({{QStringLiteral("effects/configV2"), QByteArray("{\"schemaVersion\":3}")},
                       {QStringLiteral("effects/config"), QByteArray("[{}]")}});
        Backend backend;
        const QString lock = backend.error();
        QVERIFY(lock.contains(QLatin1String("effects/configV2 has an unsupported schemaVersion")));
        QVERIFY(backend.effects().isEmpty());
        bool dialogShown = false;
        backend.setEffectFileChooser([&](const QString &, const QString &, bool) {
            dialogShown = true;
            return QStringList{clip(QStringLiteral("a.wav"))};
        });
        // Each entry point that changes the library has to be in this list. A QVERIFY inside a
        // lambda leaves just that lambda, so a failure there is recorded while the loop goes on.
        const QList<std::function<void()>> edits{
            [&] { backend.addEffects({clip(QStringLiteral("a.wav"))}); },
            [&] { backend.importEffects(); },
            [&] { backend.importEffect(0); },
            [&] { backend.configureEffect(0, {{QStringLiteral("gain"), 0.5}}); },
            [&] { backend.moveEffect(0, 1); },
            [&] { QVERIFY(!backend.removeEffect(0)); },
            [&] { QVERIFY(!backend.restoreBuiltinEffects()); },
            [&] { QVERIFY(!backend.saveSoundLibrary(customSounds({1}))); },
        };
        for (const auto &edit : edits) {
            // Cleared before each edit, so the lock message seen afterwards must have been set
            // again by that edit and is not left over from the start.
            backend.setError(QString());
            edit();
            QCOMPARE(backend.error(), lock);
        }
        // The import calls must refuse before they ask for a file, not after the user has picked
        // one.
        QVERIFY(!dialogShown);
        // The unreadable text is still there byte for byte, so it can be backed up and repaired.
        QCOMPARE(storedLibrary(), QByteArray("{\"schemaVersion\":3}"));
    }

    // Last: the store's file is replaced by a folder, which the settings object keeps seeing.
    void anUnwritableStoreKeepsTheOldLibrary()
    {
        storeSettings(storedLibraryOf(customSounds({1})));
        Backend backend;
        const QVariantList shown = backend.effects();
        const QString file = m_home.filePath(QStringLiteral("config/Zolv/Zolv.conf"));
        QVERIFY(QFile::remove(file));
        // A folder of the same name cannot be written as a file, while the settings path stays the
        // same. The save therefore has to fail as unwritable and not as moved.
        QVERIFY(QDir().mkpath(file));
        backend.configureEffect(0, {{QStringLiteral("gain"), 0.5}});
        QCOMPARE(backend.error(), kNotSaved);
        // The new gain must not appear in the shown list, since it never reached the store.
        QCOMPARE(backend.effects(), shown);
        QVERIFY(QDir(file).removeRecursively());
    }
};

} // namespace test_sound_library_edits

QTEST_MAIN(test_sound_library_edits::TestSoundLibraryEdits)
#include "test_sound_library_edits.moc"
