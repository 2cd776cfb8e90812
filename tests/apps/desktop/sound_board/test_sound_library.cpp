// The stored sound library document: the all-or-nothing parse with its reasons, what a parse
// completes or replaces in a stored item, the builders of default and supplied items, and the writer.

#include "apps/desktop/sound_board/sound_library.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace test_sound_library {

using namespace zolv::desktop;

namespace {

// Refusals are compared with this whole sentence, %1 being replaced by one of the reasons below,
// so a changed word in the parser's text has to be changed here as well.
const QString kWrapper = QStringLiteral(
    "Sound library could not be loaded or changed: %1. Existing settings were preserved. Back up effects/configV2 and "
    "effects/config, then repair the saved library before retrying.");
// Covers text that does not parse as JSON as well as valid JSON whose top level is an array.
const QString kNotObject = QStringLiteral("effects/configV2 is not a JSON object");
const QString kSchema = QStringLiteral("effects/configV2 has an unsupported schemaVersion");
// Two different faults share this reason: a catalog name other than the expected one, and an items
// value that is not an array.
const QString kCatalog = QStringLiteral("effects/configV2 has an unsupported catalogVersion or missing items array");
const QString kLimit = QStringLiteral("effects/configV2 exceeds the 32-item library limit");
const QString kNonObject = QStringLiteral("effects/configV2 contains a non-object item");
// The first identity check has the widest reason: a bad id, a missing stable key, a builtin flag
// that is absent or not a boolean, and repeats of an id or stable key all end here.
const QString kIdentity = QStringLiteral("effects/configV2 contains an invalid or duplicate runtime ID/stableKey");
const QString kBuiltinIdentity = QStringLiteral("effects/configV2 contains an invalid or duplicate builtin identity");
const QString kCustomIdentity = QStringLiteral("effects/configV2 contains inconsistent custom identity fields");
const QString kMetadata = QStringLiteral("effects/configV2 contains invalid sound metadata");

// The position in this list is the sound's runtime id and also its position in kShortcuts. "cheer"
// is at 2, so it is expected with id 2 and Alt+3. The two lists must keep the same length and
// order.
const QStringList kKeys{QStringLiteral("applause"), QStringLiteral("laughter"), QStringLiteral("cheer"),
                        QStringLiteral("surprise"), QStringLiteral("hehe"),     QStringLiteral("wow"),
                        QStringLiteral("finished"), QStringLiteral("despair"),  QStringLiteral("ouch"),
                        QStringLiteral("mwah"),     QStringLiteral("slap"),     QStringLiteral("shot")};
const QStringList kShortcuts{QStringLiteral("Alt+1"), QStringLiteral("Alt+2"), QStringLiteral("Alt+3"),
                             QStringLiteral("Alt+4"), QStringLiteral("Alt+5"), QStringLiteral("Alt+6"),
                             QStringLiteral("Alt+7"), QStringLiteral("Alt+8"), QStringLiteral("Alt+9"),
                             QStringLiteral("Alt+0"), QStringLiteral("Alt+-"), QStringLiteral("Alt+=")};

// The id is a QJsonValue rather than an int so that rows can pass text, negative numbers and
// fractions through the same builder. Title, gain and the rest are left out, which makes this the
// smallest custom item the parser accepts.
QJsonObject custom(const QJsonValue &id, const QString &stableKey)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("stableKey"), stableKey}, {QStringLiteral("builtin"), false}};
}

// The stable key is built from the key, so "cheer" gives "builtin:user-20261006:cheer". An unknown
// key such as "cough" therefore still gets a matching stable key, and the refusal in its row can
// come only from the key itself.
QJsonObject supplied(int id, const QString &key)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("stableKey"), QStringLiteral("builtin:user-20261006:") + key},
            {QStringLiteral("builtin"), true},
            {QStringLiteral("builtinKey"), key}};
}

// Works on its own copy, so calls can be nested to change several fields. An undefined value takes
// the field out, while a null value is stored as null; the parser treats these two differently.
QJsonObject with(QJsonObject element, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        element.remove(key);
    else
        element.insert(key, value);
    return element;
}

// The defaults form a valid header, so a row names just the part it wants wrong. Passing an
// undefined value leaves that header field out altogether.
QByteArray document(const QJsonArray &items, const QJsonValue &schema = 2, const QJsonValue &catalog = QStringLiteral("user-20261006"))
{
    QJsonObject root{{QStringLiteral("items"), items}};
    if (!schema.isUndefined())
        root.insert(QStringLiteral("schemaVersion"), schema);
    if (!catalog.isUndefined())
        root.insert(QStringLiteral("catalogVersion"), catalog);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Ids run from 0 to count - 1. With 33 items the last id is 32, which is itself out of range, yet
// the row expects the limit reason: the number of items must be checked before their identities.
QJsonArray customItems(int count)
{
    QJsonArray items;
    for (int n = 0; n < count; ++n)
        items.append(custom(n, QStringLiteral("custom:%1").arg(n)));
    return items;
}

// Sets one field on an otherwise valid custom item, so a refusal in the row can be traced to that
// field.
QByteArray oneCustom(const QString &key, const QJsonValue &value)
{
    return document({with(custom(4, QStringLiteral("custom:a")), key, value)});
}

// A refused document gives an empty map instead of reading the first element of an empty list.
// Tests that a key is absent would pass on that empty map, so they need a test of a present value
// beside them.
QVariantMap parsedOne(const QJsonObject &element, const QString &directory = QString())
{
    const SoundLibraryLoad load = parseSoundLibrary(document({element}), directory);
    return load.items.size() == 1 ? load.items.first().toMap() : QVariantMap();
}

} // namespace

// The slots share no member state and can be run one at a time. Two of them read the supplied
// sound files under ZOLV_PROGRAM_DIR, a string the build has to define; the others use a temporary
// directory or no real files.
class TestSoundLibrary : public QObject
{
    Q_OBJECT

private slots:
    // Rows go from the document's header through item identity to the sound's own fields. Most
    // have a single fault, because the exact reason is compared and a second fault could be
    // reported first.
    void parseAcceptsOrRefusesWholeDocuments_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Empty: the document parses, with this many items.
        QTest::addColumn<QString>("reason");
        // Refused rows expect 0 here, even when some items in the document are good.
        QTest::addColumn<int>("count");

        QTest::newRow("empty items") << document({}) << QString() << 0;
        // Ids 0 to 31 are all in use at this size, so the item limit and the id range meet
        // exactly.
        QTest::newRow("32 items") << document(customItems(32)) << QString() << 32;
        QTest::newRow("33 items") << document(customItems(33)) << kLimit << 0;
        QTest::newRow("not JSON") << QByteArray("{\"schemaVersion\":") << kNotObject << 0;
        QTest::newRow("an array") << QByteArray("[]") << kNotObject << 0;
        QTest::newRow("schema 3") << document({}, 3) << kSchema << 0;
        // The version must be a JSON number; the text "2" is not converted.
        QTest::newRow("schema as text") << document({}, QStringLiteral("2")) << kSchema << 0;
        QTest::newRow("no schema") << document({}, QJsonValue::Undefined) << kSchema << 0;
        QTest::newRow("other catalog") << document({}, 2, QStringLiteral("user-20250101")) << kCatalog << 0;
        // Written out as raw bytes because document() can only produce an items array.
        QTest::newRow("items not an array")
            << QByteArray("{\"catalogVersion\":\"user-20261006\",\"items\":{},\"schemaVersion\":2}") << kCatalog << 0;
        // The good item comes first, so the parser has to look past it to find the number 3.
        QTest::newRow("item not an object") << document({custom(0, QStringLiteral("custom:a")), 3}) << kNonObject << 0;

        QTest::newRow("id 31") << document({custom(31, QStringLiteral("custom:a"))}) << QString() << 1;
        QTest::newRow("id 32") << document({custom(32, QStringLiteral("custom:a"))}) << kIdentity << 0;
        QTest::newRow("id -1") << document({custom(-1, QStringLiteral("custom:a"))}) << kIdentity << 0;
        // A fraction is refused, not cut down to 1.
        QTest::newRow("id 1.5") << document({custom(1.5, QStringLiteral("custom:a"))}) << kIdentity << 0;
        QTest::newRow("id as text") << document({custom(QStringLiteral("3"), QStringLiteral("custom:a"))}) << kIdentity << 0;
        QTest::newRow("no id") << document({with(custom(0, QStringLiteral("custom:a")), QStringLiteral("id"), QJsonValue::Undefined)})
                               << kIdentity << 0;
        QTest::newRow("no stable key") << document({custom(0, QString())}) << kIdentity << 0;
        // Without the flag the item counts neither as supplied nor as custom, so the general
        // identity reason is expected rather than one of the two specific ones.
        QTest::newRow("no builtin") << document({with(custom(0, QStringLiteral("custom:a")), QStringLiteral("builtin"), QJsonValue::Undefined)})
                                    << kIdentity << 0;
        QTest::newRow("builtin as text")
            << document({with(custom(0, QStringLiteral("custom:a")), QStringLiteral("builtin"), QStringLiteral("false"))}) << kIdentity << 0;
        QTest::newRow("same stable key") << document({custom(0, QStringLiteral("custom:a")), custom(1, QStringLiteral("custom:a"))})
                                         << kIdentity << 0;
        // 2 and 2.0 are the same JSON number, so they collide as ids although the stable keys
        // differ.
        QTest::newRow("same id") << document({custom(2, QStringLiteral("custom:a")), custom(2.0, QStringLiteral("custom:b"))})
                                 << kIdentity << 0;
        // The stable key of a supplied sound follows from its key, so a second one is caught as a repeated stable key.
        QTest::newRow("same built-in key") << document({supplied(0, QStringLiteral("cheer")), supplied(1, QStringLiteral("cheer"))})
                                           << kIdentity << 0;
        QTest::newRow("unknown built-in key") << document({supplied(0, QStringLiteral("cough"))}) << kBuiltinIdentity << 0;
        // Built-in keys are matched with their case: "Cheer" is as unknown as "cough".
        QTest::newRow("built-in key in other case") << document({supplied(0, QStringLiteral("Cheer"))}) << kBuiltinIdentity << 0;
        // The built-in key is valid here, but the stable key must be the one that follows from it.
        QTest::newRow("supplied with a custom key")
            << document({with(supplied(0, QStringLiteral("cheer")), QStringLiteral("stableKey"), QStringLiteral("custom:x"))})
            << kBuiltinIdentity << 0;
        // A custom sound may not take a supplied sound's stable key, even when that supplied sound
        // is not in the document.
        QTest::newRow("custom with builtin: key") << document({custom(0, QStringLiteral("builtin:user-20261006:cheer"))})
                                                  << kCustomIdentity << 0;
        QTest::newRow("custom with a built-in key")
            << document({with(custom(0, QStringLiteral("custom:a")), QStringLiteral("builtinKey"), QStringLiteral("cheer"))})
            << kCustomIdentity << 0;

        // The upper bound belongs to the range: 1 passes and 1.0001 does not. The fade rows below
        // do the same at 5000 milliseconds.
        QTest::newRow("gain 1") << oneCustom(QStringLiteral("gain"), 1) << QString() << 1;
        QTest::newRow("gain 1.0001") << oneCustom(QStringLiteral("gain"), 1.0001) << kMetadata << 0;
        QTest::newRow("gain as text") << oneCustom(QStringLiteral("gain"), QStringLiteral("0.5")) << kMetadata << 0;
        QTest::newRow("live negative") << oneCustom(QStringLiteral("live"), -0.1) << kMetadata << 0;
        QTest::newRow("fadeOutMs 5000") << oneCustom(QStringLiteral("fadeOutMs"), 5000) << QString() << 1;
        QTest::newRow("fadeOutMs 5000.5") << oneCustom(QStringLiteral("fadeOutMs"), 5000.5) << kMetadata << 0;
        // An end of 0 stands for the end of the file, so it is valid although it is less than the
        // start of 3. Any check that end exceeds start has to except it.
        QTest::newRow("start 3 end 0")
            << document({with(with(custom(4, QStringLiteral("custom:a")), QStringLiteral("start"), 3), QStringLiteral("end"), 0)})
            << QString() << 1;
        // An end other than 0 must lie strictly after the start; a clip of zero length is refused.
        QTest::newRow("start 2 end 2")
            << document({with(with(custom(4, QStringLiteral("custom:a")), QStringLiteral("start"), 2), QStringLiteral("end"), 2)})
            << kMetadata << 0;
        // Null is not the same as absent. A missing title is filled in from the defaults, whereas
        // a null one makes the parser refuse the document.
        QTest::newRow("title null") << oneCustom(QStringLiteral("title"), QJsonValue::Null) << kMetadata << 0;
        QTest::newRow("title blank") << oneCustom(QStringLiteral("title"), QStringLiteral("  ")) << kMetadata << 0;
        QTest::newRow("path a number") << oneCustom(QStringLiteral("path"), 3) << kMetadata << 0;
        // An unknown behavior is refused, as is a known one in other letter case. The old value
        // "overlap" is neither: it is accepted and replaced, as
        // parseCompletesAndCorrectsStoredItems shows.
        QTest::newRow("behavior loud") << oneCustom(QStringLiteral("behavior"), QStringLiteral("loud")) << kMetadata << 0;
        QTest::newRow("behavior in capitals") << oneCustom(QStringLiteral("behavior"), QStringLiteral("Hold")) << kMetadata << 0;
        QTest::newRow("loop as text") << oneCustom(QStringLiteral("loop"), QStringLiteral("true")) << kMetadata << 0;
        QTest::newRow("mixes empty") << oneCustom(QStringLiteral("mixes"), QJsonObject()) << QString() << 1;
        // The parser is given no session, so the name "mix-a" cannot be checked against existing
        // mixes. Here a name just has to be non-blank and its gain at most 1.
        QTest::newRow("mixes full") << oneCustom(QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-a"), 1}}) << QString() << 1;
        QTest::newRow("mixes an array") << oneCustom(QStringLiteral("mixes"), QJsonArray{0.5}) << kMetadata << 0;
        QTest::newRow("mixes blank key") << oneCustom(QStringLiteral("mixes"), QJsonObject{{QStringLiteral("  "), 0.5}}) << kMetadata << 0;
        QTest::newRow("mixes 1.2") << oneCustom(QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-a"), 1.2}}) << kMetadata << 0;
        // A bad item after good ones leaves nothing of the good ones.
        QTest::newRow("bad last item") << document({supplied(0, QStringLiteral("cheer")), custom(1, QStringLiteral("custom:a")),
                                                    with(custom(2, QStringLiteral("custom:b")), QStringLiteral("gain"), 2)})
                                       << kMetadata << 0;
    }

    void parseAcceptsOrRefusesWholeDocuments()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QFETCH(int, count);
        // An empty program directory is enough, since acceptance does not depend on whether sound
        // files exist.
        const SoundLibraryLoad load = parseSoundLibrary(bytes, QString());
        QCOMPARE(load.error, reason.isEmpty() ? QString() : kWrapper.arg(reason));
        // The lock follows the refusal: a document with an error blocks changes, and one that
        // parses does not, even when it holds no items.
        QCOMPARE(load.blocksChanges, !reason.isEmpty());
        QCOMPARE(load.items.size(), count);
    }

    // Feeds the parser stored values that are out of date and checks which are kept, which are
    // replaced and which are filled in. An update to the defaults or to the supplied table shows
    // up here.
    void parseCompletesAndCorrectsStoredItems()
    {
        QTemporaryDir program;
        QVERIFY(program.isValid());
        // This is the path the parser must build from the program directory and the key, so the
        // layout has to match it exactly.
        const QString suppliedFile = program.filePath(QStringLiteral("resources/effects/user-20261006/cheer.mp3"));
        QVERIFY(QDir().mkpath(QFileInfo(suppliedFile).path()));
        QFile file(suppliedFile);
        // Three bytes that are not audio will do: availability depends on the file being there,
        // not on it being decodable.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mp3") == 3);
        file.close();

        // A custom item: completed from the custom defaults, its id read back as a number.
        QJsonObject element = custom(3, QStringLiteral("custom:a"));
        // These stored values must not survive: "overlap" becomes "restart", available turns false
        // because gone.wav was never created, and defaultShortcut is dropped because a custom
        // sound has none.
        element.insert(QStringLiteral("behavior"), QStringLiteral("overlap"));
        element.insert(QStringLiteral("available"), true);
        element.insert(QStringLiteral("path"), program.filePath(QStringLiteral("gone.wav")));
        element.insert(QStringLiteral("defaultShortcut"), QStringLiteral("Alt+9"));
        QVariantMap item = parsedOne(element, program.path());
        QCOMPARE(item.value(QStringLiteral("behavior")).toString(), QStringLiteral("restart"));
        QCOMPARE(item.value(QStringLiteral("available")), QVariant(false));
        QVERIFY(!item.contains(QStringLiteral("defaultShortcut")));
        QCOMPARE(item.value(QStringLiteral("id")).toDouble(), 3.0);
        // 0.7 is the default for a custom item stored without a gain. The supplied "cheer" further
        // down gets 0.8 instead, so the two kinds are completed from different defaults.
        QCOMPARE(item.value(QStringLiteral("gain")).toDouble(), 0.7);
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("自定义音效"));
        QCOMPARE(item.value(QStringLiteral("stableKey")).toString(), QStringLiteral("custom:a"));

        // A supplied item: its stored path and shortcut give way to the table's, its levels to the supplied ones.
        element = supplied(7, QStringLiteral("cheer"));
        element.insert(QStringLiteral("path"), QStringLiteral("/elsewhere/cheer.mp3"));
        element.insert(QStringLiteral("defaultShortcut"), QStringLiteral("Ctrl+Q"));
        element.insert(QStringLiteral("available"), false);
        // The stored id is 7, while "cheer" is at position 2 in the table. Getting Alt+3 and not
        // Alt+8 shows that the lookup goes by key and not by id.
        item = parsedOne(element, program.path());
        QCOMPARE(item.value(QStringLiteral("path")).toString(), suppliedFile);
        // The stored false is overruled because the file made at the top of this test exists under
        // the program directory.
        QCOMPARE(item.value(QStringLiteral("available")), QVariant(true));
        QCOMPARE(item.value(QStringLiteral("defaultShortcut")).toString(), QStringLiteral("Alt+3"));
        QCOMPARE(item.value(QStringLiteral("gain")).toDouble(), 0.8);
        QCOMPARE(item.value(QStringLiteral("fadeInMs")).toDouble(), 0.0);
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("欢呼"));
        QVERIFY(!item.contains(QStringLiteral("builtinRevision")));

        // The supplied "applause" still titled by its old name takes the new one with the revision.
        element = with(supplied(0, QStringLiteral("applause")), QStringLiteral("title"), QStringLiteral("掌声"));
        // No directory is passed, because the title and revision do not depend on the file.
        item = parsedOne(element);
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("大笑"));
        QCOMPARE(item.value(QStringLiteral("builtinRevision")).toString(), QStringLiteral("laughter-20261026"));
        // A title the user has chosen is kept, but the revision is still written. That marks the
        // item as handled, so the renaming is not tried again on a later load.
        item = parsedOne(with(element, QStringLiteral("title"), QStringLiteral("我的掌声")));
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("我的掌声"));
        QCOMPARE(item.value(QStringLiteral("builtinRevision")).toString(), QStringLiteral("laughter-20261026"));
        // Once revised, the old name is the user's own choice.
        item = parsedOne(with(element, QStringLiteral("builtinRevision"), QStringLiteral("laughter-20261026")));
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("掌声"));
    }

    void suppliedItemsFollowTheTable()
    {
        // The build copies the supplied files beside the programs.
        const QVariantList items = builtinSoundItems(QStringLiteral(ZOLV_PROGRAM_DIR));
        QCOMPARE(items.size(), 12);
        // One index ties the table together: for i = 2 the expected values are id 2, key "cheer",
        // shortcut Alt+3 and a path ending in cheer.mp3.
        for (int i = 0; i < items.size(); ++i) {
            const QVariantMap item = items.at(i).toMap();
            QCOMPARE(item.value(QStringLiteral("id")).toInt(), i);
            QCOMPARE(item.value(QStringLiteral("builtinKey")).toString(), kKeys.at(i));
            QCOMPARE(item.value(QStringLiteral("stableKey")).toString(), QStringLiteral("builtin:user-20261006:") + kKeys.at(i));
            QCOMPARE(item.value(QStringLiteral("defaultShortcut")).toString(), kShortcuts.at(i));
            QCOMPARE(item.value(QStringLiteral("path")).toString(),
                     QStringLiteral(ZOLV_PROGRAM_DIR "/resources/effects/user-20261006/") + kKeys.at(i) + QStringLiteral(".mp3"));
            QCOMPARE(item.value(QStringLiteral("available")), QVariant(true));
            // Only the first sound, "applause", carries a revision, the same one that the parser
            // adds to older stored copies.
            QCOMPARE(item.contains(QStringLiteral("builtinRevision")), i == 0);
        }
        QCOMPARE(items.first().toMap().value(QStringLiteral("title")).toString(), QStringLiteral("大笑"));
        QCOMPARE(items.last().toMap().value(QStringLiteral("title")).toString(), QStringLiteral("枪声"));
        // Elsewhere they are twelve pads that cannot play.
        QCOMPARE(builtinSoundItems(QStringLiteral("/nonexistent")).first().toMap().value(QStringLiteral("available")), QVariant(false));
    }

    // Sends the supplied sounds and one custom sound through the writer and back. A key that one
    // side knows and the other does not makes the key lists differ.
    void writerAndParserAgree()
    {
        QVariantList items = builtinSoundItems(QStringLiteral(ZOLV_PROGRAM_DIR));
        // Id 20 is free because the supplied sounds take 0 to 11; a repeated id would make the
        // parser refuse the whole text.
        QVariantMap mine = makeCustomSoundItem(defaultSoundItem(20));
        mine.insert(QStringLiteral("mixes"), QVariantMap{{QStringLiteral("mix-a"), 0.25}});
        // The parser works out availability for itself, so the flag has to be brought up to date
        // before writing or the comparison below could fail on it.
        refreshSoundAvailability(mine);
        items.append(mine);
        const QByteArray bytes = serializeSoundLibrary(items);
        // This looks at the whole text, values included, so a space inside a title would fail it
        // just like one between fields.
        QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
        // QJsonObject keeps its keys sorted, which fixes the order catalogVersion, items,
        // schemaVersion. The edit tests depend on equal lists giving equal bytes.
        QVERIFY(bytes.startsWith("{\"catalogVersion\":\"user-20261006\",\"items\":[{"));
        QVERIFY(bytes.endsWith("],\"schemaVersion\":2}"));
        const SoundLibraryLoad load = parseSoundLibrary(bytes, QStringLiteral(ZOLV_PROGRAM_DIR));
        QVERIFY2(load.error.isEmpty(), qPrintable(load.error));
        QCOMPARE(load.items.size(), items.size());
        for (int i = 0; i < items.size(); ++i) {
            const QVariantMap written = items.at(i).toMap();
            const QVariantMap read = load.items.at(i).toMap();
            // QVariantMap returns its keys sorted, so the lists match exactly when no field was
            // lost or added.
            QCOMPARE(read.keys(), written.keys());
            // Values are compared with sameSoundValue because a number can change type on its way
            // through JSON, such as an int id coming back as a double. The nested mixes are
            // excused here and checked after the loop.
            for (auto it = written.cbegin(); it != written.cend(); ++it)
                QVERIFY2(sameSoundValue(read.value(it.key()), it.value()) || it.key() == QLatin1String("mixes"), qPrintable(it.key()));
        }
        QCOMPARE(load.items.last().toMap().value(QStringLiteral("mixes")).toMap().value(QStringLiteral("mix-a")).toDouble(), 0.25);
    }

    void customCopiesKeepOrMakeTheirStableKey()
    {
        // Position 5 is "wow" with id 5. The copy keeps the id but must lose everything that marks
        // it as supplied.
        const QVariantMap fromSupplied = makeCustomSoundItem(builtinSoundItems(QString()).at(5).toMap());
        const QString key = fromSupplied.value(QStringLiteral("stableKey")).toString();
        // "custom:" takes 7 characters and leaves 36, the length of a UUID written with hyphens
        // and without braces.
        QCOMPARE(key.size(), 43);
        QVERIFY(key.startsWith(QLatin1String("custom:")));
        QVERIFY(!key.contains(QLatin1Char('{')));
        QCOMPARE(fromSupplied.value(QStringLiteral("id")).toInt(), 5);
        QCOMPARE(fromSupplied.value(QStringLiteral("builtin")), QVariant(false));
        QCOMPARE(fromSupplied.value(QStringLiteral("builtinKey")).toString(), QString());
        QVERIFY(!fromSupplied.contains(QStringLiteral("defaultShortcut")));
        // Uses position 0 because that is the supplied sound with a revision to lose.
        QVERIFY(!makeCustomSoundItem(builtinSoundItems(QString()).at(0).toMap()).contains(QStringLiteral("builtinRevision")));

        // A custom key that is already there is kept, an empty one is replaced by a new one, and
        // copying a copy returns the same key. Without this, every further edit would give the
        // sound a new identity.
        QVariantMap own = defaultSoundItem(9);
        own.insert(QStringLiteral("stableKey"), QStringLiteral("custom:mine"));
        QCOMPARE(makeCustomSoundItem(own).value(QStringLiteral("stableKey")).toString(), QStringLiteral("custom:mine"));
        own.insert(QStringLiteral("stableKey"), QString());
        QVERIFY(makeCustomSoundItem(own).value(QStringLiteral("stableKey")).toString().startsWith(QLatin1String("custom:")));
        QVERIFY(makeCustomSoundItem(fromSupplied).value(QStringLiteral("stableKey")) == key);
    }

    void runtimeIdsAreWholeNumbersBelow32()
    {
        // 7.0 passes because it is a whole number, whatever its type. Text, booleans and null are
        // refused, although Qt's own conversions would turn "3" into 3 and true into 1.
        QVERIFY(isRuntimeSoundId(0) && isRuntimeSoundId(31) && isRuntimeSoundId(7.0));
        QVERIFY(!isRuntimeSoundId(32) && !isRuntimeSoundId(-1) && !isRuntimeSoundId(0.5) && !isRuntimeSoundId(QStringLiteral("3"))
                && !isRuntimeSoundId(true) && !isRuntimeSoundId(QJsonValue()));
    }

    void textsAreCutWithoutSplittingAPair()
    {
        // This character lies outside the basic plane and takes two UTF-16 units in a QString, so
        // a cut by length can fall between its halves.
        const QString face = QStringLiteral("\U0001F600");
        // 39 letters and the pair make 41 units. Cutting at 40 would leave half a character, so
        // the pair goes as a whole and 39 units remain.
        QCOMPARE(cutText(QString(39, QLatin1Char('a')) + face, 40), QString(39, QLatin1Char('a')));
        // 38 letters and the pair make exactly 40, so the pair stays and just the "b" is cut.
        QCOMPARE(cutText(QString(38, QLatin1Char('a')) + face + QStringLiteral("b"), 40), QString(38, QLatin1Char('a')) + face);
        QCOMPARE(cutText(QStringLiteral("short"), 40), QStringLiteral("short"));
    }
};

} // namespace test_sound_library

// Runs without a GUI application object, which the parser and writer do not need. The moc include
// below is required because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(test_sound_library::TestSoundLibrary)
#include "test_sound_library.moc"
