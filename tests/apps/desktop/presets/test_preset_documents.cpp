// Preset documents: the strict manifest check with its structural scan and plug-in state
// references, the legacy panels' settings check and defaults, and the parse that migrates
// version 3 to version 4.

#include "apps/desktop/presets/panel_settings.h"
#include "apps/desktop/presets/preset_document.h"
#include "apps/desktop/presets/preset_json_scan.h"
#include "apps/desktop/presets/preset_manifest.h"
#include "preset_samples.h"

#include <QTest>

namespace test_preset_documents {

using namespace preset_samples;
using zolv::desktop::checkPanelSettings;
using zolv::desktop::parsePresetManifest;
using zolv::desktop::PresetStateReferences;

namespace {

// Puts the given number of arrays around a single 0, so nested(2) is [[0]]. The number itself
// opens no level, which makes the argument the exact depth of the text.
QByteArray nested(int levels)
{
    return QByteArray(levels, '[') + '0' + QByteArray(levels, ']');
}

// Starts from a complete default panel and swaps only the voice, so when a check refuses the
// result the cause lies in the voice and not in a missing panel member.
QJsonObject withVoice(const QJsonObject &voice)
{
    QJsonObject panel = defaultPanel();
    panel.insert("voice", voice);
    return panel;
}

// Inserting under an existing key overwrites it, so changing a known member keeps the voice
// complete and the result can still go through the exact check. The defaults are copied, so one
// row's change can't leak into another.
QJsonObject voiceWith(const char *key, const QJsonValue &value)
{
    QJsonObject voice = defaultPanel().value("voice").toObject();
    voice.insert(QLatin1String(key), value);
    return voice;
}

// Builds a six-entry array, the length the equaliser members have in the default voice. Only the
// first band differs: bands(12, 18) is 12, 18, 18, 18, 18, 18. This lets a row put one odd value
// among ordinary ones.
QJsonArray bands(const QJsonValue &first, const QJsonValue &rest)
{
    return {first, rest, rest, rest, rest, rest};
}

} // namespace

// Qt Test runs each private slot as a test and uses the slot with the same name plus _data to fill
// its table first, so the two names must change together. The class has no data members, so the
// tests share no state and each can run alone.
class TestPresetDocuments : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a manifest with the exact message expected, and an empty message means the
    // manifest is accepted. Many rows edit the accepted sample with replace, which changes nothing
    // if the search text is absent. The patterns therefore depend on the compact spelling without
    // spaces, such as "version":5.
    void manifestChecks_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("error");
        const QByteArray preset = compact(sessionPreset());
        const QString size = QStringLiteral("Preset manifest exceeds the 1 MiB limit or is empty");
        const QString utf8 = QStringLiteral("Preset manifest is not strict UTF-8");
        const QString structure = QStringLiteral("Duplicate preset JSON members or excessive nesting");
        const QString head = QStringLiteral("Unsupported preset format");
        const QString fields = QStringLiteral("Invalid workspace/preset fields");
        // The preset without its opening brace. A row can write its own brace and first member in
        // front and still end with a well-formed object: {"format":"x", plus this tail holds
        // format twice.
        const QByteArray tail = preset.mid(1);

        QTest::newRow("session preset") << preset << QString();
        // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing
        // else. 1048576 is 1024 * 1024 and must still pass, while the next row has one byte more
        // and must not.
        QTest::newRow("1048576 bytes") << preset + QByteArray(1048576 - preset.size(), ' ') << QString();
        QTest::newRow("1048577 bytes") << preset + QByteArray(1048577 - preset.size(), ' ') << size;
        QTest::newRow("empty") << QByteArray() << size;
        // The three bytes are valid UTF-8 in themselves, yet a leading mark is refused with the
        // encoding message and not skipped.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + preset << utf8;
        // The byte FF occurs nowhere in UTF-8. The escape ends before the t only because t is not
        // a hexadecimal digit; a letter from a to f in that place would be read as part of the
        // escape.
        QTest::newRow("invalid byte") << QByteArray(preset).replace("Chat", "Ch\xFFt") << utf8;
        // C0 AF spells the slash, U+002F, in two bytes where one is enough. A lenient decoder
        // could accept it, but strict UTF-8 allows only the shortest form.
        QTest::newRow("overlong slash") << QByteArray(preset).replace("Chat", "Ch\xC0\xAFt") << utf8;
        QTest::newRow("not JSON") << QByteArray("{\"format\":") << QStringLiteral("Invalid preset JSON");
        QTest::newRow("array at the top") << QByteArray("[") + preset + "]" << QStringLiteral("Invalid preset JSON");
        QTest::newRow("format twice") << QByteArray("{\"format\":\"x\",") + tail << structure;
        QTest::newRow("format twice, escaped") << QByteArray("{\"\\u0066ormat\":\"x\",") + tail << structure;
        // The repeated member has the same value both times and sits below the top level, so
        // neither equal values nor depth excuses a duplicate.
        QTest::newRow("repeat deep in the session")
            << QByteArray(preset).replace("\"schema\":5", "\"schema\":5,\"schema\":5") << structure;
        // The outer object is level 1, so 128 arrays inside it reach level 129, one too many. The
        // next row stops at level 128 and gets past the scan. It then fails on its unknown member
        // deep, and that later message is the proof that the scan let it through.
        QTest::newRow("129 levels") << QByteArray("{\"deep\":") + nested(128) + "," + tail << structure;
        QTest::newRow("128 levels pass the scan") << QByteArray("{\"deep\":") + nested(127) + "," + tail << fields;
        QTest::newRow("version as text") << QByteArray(preset).replace("\"version\":5", "\"version\":\"5\"") << head;
        QTest::newRow("version 7") << QByteArray(preset).replace("\"version\":5", "\"version\":7") << head;
        QTest::newRow("wrong format") << QByteArray(preset).replace("zolv-preset", "zolv-presets") << head;
        // The limit of 100 characters is inclusive. A name that is too long or blank is reported
        // with the same message as a wrong format or version.
        QTest::newRow("name of 100") << compact(sessionPreset(QString(100, QLatin1Char('n')))) << QString();
        QTest::newRow("name of 101") << compact(sessionPreset(QString(101, QLatin1Char('n')))) << head;
        QTest::newRow("name of spaces") << compact(sessionPreset(QStringLiteral("   "))) << head;
        // Versions are compared as numbers, so 4.0 is taken as 4, whereas the text "5" in an
        // earlier row is refused.
        QTest::newRow("version 4.0") << QByteArray(compact(legacyPreset())).replace("\"version\":4", "\"version\":4.0") << QString();

        // The member set is fixed for each version: routing is refused in version 5 and required
        // in version 6, and both cases give the same fields message.
        QJsonObject withRouting = sessionPreset();
        withRouting.insert("routing", emptyRouting());
        QTest::newRow("version 5 with routing") << compact(withRouting) << fields;
        QJsonObject extra = sessionPreset();
        extra.insert("note", "x");
        QTest::newRow("version 5 with another member") << compact(extra) << fields;
        QJsonObject sessionless = sessionPreset();
        sessionless.insert("session", QJsonArray());
        QTest::newRow("session not an object") << compact(sessionless) << fields;
        QTest::newRow("workspace") << compact(workspacePreset()) << QString();
        QJsonObject noRouting = workspacePreset();
        noRouting.remove("routing");
        QTest::newRow("version 6 without routing") << compact(noRouting) << fields;
        // A session of the wrong type falls under the general fields message, but a routing of the
        // wrong type has a message of its own.
        QJsonObject routingArray = workspacePreset();
        routingArray.insert("routing", QJsonArray());
        QTest::newRow("routing an array") << compact(routingArray) << QStringLiteral("Workspace routing must be an object");
        // The routing is well formed here and only names a mix that the session does not have, so
        // the refusal has to come from comparing the two parts.
        QJsonObject missingMix = workspacePreset();
        QJsonObject routing = emptyRouting();
        routing.insert("previewMix", "mix-gone");
        missingMix.insert("routing", routing);
        QTest::newRow("routing against the session") << compact(missingMix) << QStringLiteral("Workspace preview references a missing mix");

        QJsonObject legacyMissing = legacyPreset();
        legacyMissing.remove("live");
        QTest::newRow("legacy without live") << compact(legacyMissing) << QStringLiteral("Invalid legacy preset fields");
        // Builds a version 3 preset in which only the monitor varies. The live bus is sparse but
        // not empty, since an empty bus is itself refused, so a failing row can be put down to its
        // monitor.
        const auto version3 = [](const QJsonObject &monitor) {
            QJsonObject preset = legacyPreset(QStringLiteral("Old"), 3);
            preset.insert("monitor", monitor);
            preset.insert("live", QJsonObject{{"mic", 0.5}});
            return compact(preset);
        };
        QTest::newRow("version 3 sparse") << version3({{"master", 0.5}, {"voice", QJsonObject{{"gain", 2}}}}) << QString();
        QTest::newRow("version 3 empty bus") << version3({}) << QStringLiteral("Legacy preset bus cannot be empty");
        // duckMusic belongs to today's default panel but not to the version 3 member set, so
        // knowing the current names is not enough to accept it. The gateRatio row below does the
        // same for a voice.
        QTest::newRow("version 3 newer bus member") << version3({{"duckMusic", true}}) << QStringLiteral("Unknown legacy preset bus field");
        QTest::newRow("version 3 empty voice") << version3({{"voice", QJsonObject()}}) << QStringLiteral("Invalid legacy voice parameters");
        QTest::newRow("version 3 voice a number") << version3({{"voice", 1}}) << QStringLiteral("Invalid legacy voice parameters");
        QTest::newRow("version 3 newer voice member") << version3({{"voice", QJsonObject{{"gateRatio", 2}}}})
                                                      << QStringLiteral("Unknown legacy voice field");
    }

    // Both outputs start with stale content, which shows that the parse clears them whether it
    // accepts or refuses. The references must end up empty in each case, because none of the rows
    // expects a plug-in state.
    void manifestChecks()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, error);
        PresetStateReferences references{{QStringLiteral("stale"), QJsonObject()}};
        QString message = QStringLiteral("stale");
        QCOMPARE(parsePresetManifest(manifest, references, message), error.isEmpty());
        QCOMPARE(message, error);
        QVERIFY(references.isEmpty());
    }

    void aVersion4BusMemberReachesTheSessionModel()
    {
        // The member a version-3 bus may not carry is left to the normalisation in version 4.
        QJsonObject preset = legacyPreset();
        QJsonObject monitor = defaultPanel();
        // The default panel already carries duckMusic, which version 3 refuses as unknown. The
        // value 7 is out of range, so the parse still has to fail, but for the value and not for
        // an unknown member. The message's exact wording is left open on purpose of that
        // distinction alone.
        monitor.insert("master", 7);
        preset.insert("monitor", monitor);
        PresetStateReferences references;
        QString error;
        QVERIFY(!parsePresetManifest(compact(preset), references, error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.startsWith(QStringLiteral("Unknown legacy")));
    }

    void structuralScanCountsDepthFromTheTop()
    {
        // Starting at depth 0, 128 nested arrays pass and 129 do not. The outermost bracket counts
        // as level 1, and the innermost 0 adds no level.
        for (const auto &[levels, passes] : {std::pair{128, true}, std::pair{129, false}}) {
            const QByteArray text = nested(levels);
            zolv::desktop::JsonScanCursor cursor{text};
            QCOMPARE(zolv::desktop::scanJsonValue(cursor, 0), passes);
        }
        // The key a appears in the outer object and again in the inner one, which is no duplicate
        // because names are compared within one object. The string holds a brace, an escaped quote
        // and a bracket, none of which may end the string or close a container.
        const QByteArray object = "{ \"a\" : [ 1 , \"}\\\"]\" ] , \"b\" : { \"a\" : null } }";
        zolv::desktop::JsonScanCursor cursor{object};
        QVERIFY(zolv::desktop::scanJsonValue(cursor, 0));
        // After success the cursor must stand just past the closing brace, which lets a caller
        // tell whether more text follows the value.
        QCOMPARE(cursor.position, object.size());
    }

    // The entries column is the number of distinct states to be collected, with -1 for rows that
    // are refused and have no count to compare.
    void stateReferences_data()
    {
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("entries");
        const auto distinct = [](int index) { return stateReference(index); };
        QTest::newRow("three distinct") << sessionWithReferences(3, distinct) << QString() << 3;
        // Two effects that point to the same state share one entry, so the limit of 256 applies to
        // distinct states and not to the number of references.
        QTest::newRow("one state twice") << sessionWithReferences(2, [](int) { return stateReference(9); }) << QString() << 1;
        QTest::newRow("256 distinct") << sessionWithReferences(256, distinct) << QString() << 256;
        QTest::newRow("257 distinct") << sessionWithReferences(257, distinct)
                                      << QStringLiteral("Preset contains more than 256 unique state blobs") << -1;
        // Both references have the same digest but claim lengths of 1000 and 1001. One state can't
        // have two lengths, so this is a conflict and not a repeat.
        QTest::newRow("same digest, other length")
            << sessionWithReferences(2, [](int index) { return stateReference(9, 1000 + index); })
            << QStringLiteral("Conflicting preset state descriptors") << -1;

        // Qt's JSON accessors return copies, so each level is taken out, changed and then inserted
        // back from the inside out. If one of the insertions were dropped, the session would keep
        // its matching class id and the row would expect a refusal that never comes.
        QJsonObject mismatch = sessionWithReferences(1, distinct);
        QJsonArray channels = mismatch.value("channels").toArray();
        QJsonObject channel = channels.last().toObject();
        QJsonArray effects = channel.value("effects").toArray();
        QJsonObject effect = effects.first().toObject();
        QJsonObject parameters = effect.value("parameters").toObject();
        parameters.insert("classId", classIdOf(0xabd));
        effect.insert("parameters", parameters);
        effects.replace(0, effect);
        channel.insert("effects", effects);
        channels.replace(channels.size() - 1, channel);
        mismatch.insert("channels", channels);
        // The session model checks a hosted effect's identity first, with its own message.
        QTest::newRow("class id of another plug-in") << mismatch << QStringLiteral("VST3 身份、状态、参数或延迟无效") << -1;
    }

    void stateReferences()
    {
        QFETCH(QJsonObject, session);
        QFETCH(QString, error);
        QFETCH(int, entries);
        PresetStateReferences references;
        QString message;
        QCOMPARE(parsePresetManifest(compact(sessionPreset(QStringLiteral("Chat"), session)), references, message), error.isEmpty());
        QCOMPARE(message, error);
        if (entries >= 0)
            QCOMPARE(int(references.size()), entries);
        // The second entry point reports only whether there are any states, so it is run on the
        // same bytes and must agree with the first, both on acceptance and on a count above zero.
        bool hasBlobs = false;
        QCOMPARE(zolv::desktop::validatePresetManifest(compact(sessionPreset(QStringLiteral("Chat"), session)), hasBlobs, message),
                 error.isEmpty());
        if (entries >= 0)
            QCOMPARE(hasBlobs, entries > 0);
    }

    void lowerCaseClassIdNamesTheSamePlugin()
    {
        QJsonObject session = sessionWithReferences(1, [](int) { return stateReference(0xabc); });
        QByteArray manifest = compact(sessionPreset(QStringLiteral("Chat"), session));
        const QByteArray upper = classIdOf(0xabc).toLatin1();
        // The effect's own class id comes first in the text; only that one goes to lower case.
        const qsizetype at = manifest.indexOf("\"classId\":\"" + upper + "\",\"latencyFrames\"");
        // indexOf gives -1 when the text is not found. Stopping here keeps the edit below from
        // landing at a meaningless offset if the member order changes.
        QVERIFY(at > 0);
        // The 11 skips "classId":" with its three quotes and colon, so the edit starts at the
        // first character of the id. The replacement has the same length and the rest of the
        // manifest stays in place.
        manifest.replace(at + 11, upper.size(), upper.toLower());
        PresetStateReferences references;
        QString error;
        QVERIFY2(parsePresetManifest(manifest, references, error), qPrintable(error));
        QCOMPARE(references.size(), 1);
    }

    void portableBudgetIsExactlyTheLimit()
    {
        // Seven references (one state is at most 44739280 bytes) whose lengths fill the 256 MiB of
        // the self-contained file to the byte.
        constexpr qint64 kLength = 40000000;
        // The first six references have the fixed length and the seventh takes whatever is left.
        // 40000000 is below the limit for one state, so a refusal can only come from the total.
        const auto build = [](qint64 last) {
            return sessionWithReferences(7, [last](int index) { return stateReference(index, index < 6 ? kLength : last); });
        };
        // The probe is only measured and never parsed; its seven full lengths add up to 280000000
        // bytes, which is over the limit.
        const QByteArray probe = compact(sessionPreset(QStringLiteral("Chat"), build(kLength)));
        // Solves the size sum for the last length: 24 is counted once, 72 for each of the seven
        // references, then the manifest and the six fixed states. 268435456 - 24 - 504 - 240000000
        // leaves 28434928 less the manifest's size, which is itself at most 1 MiB, so the result
        // has eight digits like 40000000.
        const qint64 fill = zolv::desktop::kMaxPortablePresetBytes - 24 - probe.size() - 7 * 72 - 6 * kLength;
        // Keep the number's digit count, so the manifest's size stays what was measured.
        QCOMPARE(QByteArray::number(fill).size(), QByteArray::number(kLength).size());
        // The first length fills the limit exactly and passes. One byte more fails, so the
        // comparison is inclusive.
        for (const auto &[length, passes] : {std::pair{fill, true}, std::pair{fill + 1, false}}) {
            const QByteArray manifest = compact(sessionPreset(QStringLiteral("Chat"), build(length)));
            QCOMPARE(manifest.size(), probe.size());
            PresetStateReferences references;
            QString error;
            QCOMPARE(parsePresetManifest(manifest, references, error), passes);
            QCOMPARE(error, passes ? QString() : QStringLiteral("Portable preset exceeds the 256 MiB limit"));
        }
    }

    // isVoice chooses between the rules for a voice and those for a whole panel. exact demands the
    // complete member set; without it members may be missing, but those present must still be
    // known and valid.
    void panelChecks_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<bool>("isVoice");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<bool>("passes");
        const QJsonObject voice = defaultPanel().value("voice").toObject();
        // The two objects differ only in the type of the dynamic first band, 3 against 2. The
        // refusal of the first therefore depends on type and dynamic switch together, a rule that
        // no single member's range could express.
        QJsonObject dynamicCut = voiceWith("eqDynamic", bands(true, false));
        dynamicCut.insert("eqType", bands(3, 0));
        QJsonObject dynamicShelf = dynamicCut;
        dynamicShelf.insert("eqType", bands(2, 0));
        QJsonObject extraVoice = voice;
        extraVoice.insert("futureKnob", 1);
        QJsonObject shortVoice = voice;
        shortVoice.remove("gain");
        // eqDb is a known name, but only inside the voice, so at panel level it counts as unknown.
        QJsonObject panelBand = defaultPanel();
        panelBand.insert("eqDb", bands(0, 0));

        QTest::newRow("default panel") << defaultPanel() << false << true << true;
        QTest::newRow("default voice") << voice << true << true << true;
        // 18 lies between the accepted 12 and 24 and is still refused, so slopes are checked
        // against fixed steps and not a range.
        QTest::newRow("slope 18") << voiceWith("eqSlope", bands(12, 18)) << true << false << false;
        QTest::newRow("slope 48") << voiceWith("eqSlope", bands(48, 24)) << true << false << true;
        QTest::newRow("band shape 1.5") << voiceWith("eqType", bands(1.5, 0)) << true << false << false;
        // JSON has a single number type, so 1.0 is a whole number and passes, while 0.5 does not.
        QTest::newRow("detector 1.0") << voiceWith("compressorDetector", 1.0) << true << true << true;
        QTest::newRow("detector 0.5") << voiceWith("compressorDetector", 0.5) << true << true << false;
        QTest::newRow("ceiling 0") << voiceWith("limiterCeilingDb", 0) << true << true << false;
        QTest::newRow("gate threshold -5") << voiceWith("gateThresholdDb", -5) << true << true << false;
        QTest::newRow("gate low-pass 21600") << voiceWith("gateSidechainLPHz", 21600) << true << true << true;
        QTest::newRow("dynamic low cut") << dynamicCut << true << true << false;
        QTest::newRow("dynamic high shelf") << dynamicShelf << true << true << true;
        QTest::newRow("five frequencies") << voiceWith("eqHz", QJsonArray{80, 200, 500, 1500, 4000}) << true << false << false;
        QTest::newRow("band as a number") << voiceWith("eqQ", 0.7) << true << false << false;
        // Types are not converted: 1 does not stand for true, neither in a band array nor for a
        // single switch, and a numeric text does not stand for a number.
        QTest::newRow("band switches as numbers") << voiceWith("eqBandEnabled", bands(1, 1)) << true << false << false;
        QTest::newRow("switch as a number") << voiceWith("denoise", 1) << true << false << false;
        QTest::newRow("gain as text") << voiceWith("gain", "1") << true << false << false;
        // Empty objects pass here when exact is off. The refusal of an empty version 3 bus or
        // voice is a separate rule of the manifest check.
        QTest::newRow("lenient empty panel") << QJsonObject() << false << false << true;
        QTest::newRow("lenient empty voice") << QJsonObject{{"voice", QJsonObject()}} << false << false << true;
        QTest::newRow("voice a number") << QJsonObject{{"voice", 1}} << false << false << false;
        QTest::newRow("band member at panel level") << panelBand << false << false << false;
        QTest::newRow("master 1.5") << QJsonObject{{"master", 1.5}} << false << false << false;
        QTest::newRow("duck detector 1") << QJsonObject{{"duckDetector", 1}} << false << false << true;
        QTest::newRow("duck as a number") << QJsonObject{{"duck", 0}} << false << false << false;
        QTest::newRow("voice one member more") << withVoice(extraVoice) << false << true << false;
        // The same object is tried twice with only exact changed, which pins the one thing that
        // flag decides. The surplus member in the row above is refused as well.
        QTest::newRow("voice one member short, exact") << withVoice(shortVoice) << false << true << false;
        QTest::newRow("voice one member short, lenient") << withVoice(shortVoice) << false << false << true;
    }

    void panelChecks()
    {
        QFETCH(QJsonObject, object);
        QFETCH(bool, isVoice);
        QFETCH(bool, exact);
        QFETCH(bool, passes);
        QCOMPARE(checkPanelSettings(object, isVoice, exact), passes);
    }

    void defaultsAreThePanelTable()
    {
        const QVariantMap panel = zolv::desktop::defaultVoiceChainParameters();
        const QVariantMap voice = panel.value("voice").toMap();
        // The counts cover members that the lists below leave out, so adding or removing a default
        // fails here even if no listed value changes.
        QCOMPARE(panel.size(), 22);
        QCOMPARE(voice.size(), 65);
        const QList<QPair<QString, QVariant>> panelValues{
            {"mic", 1.0}, {"music", 0.5}, {"system", 0.7}, {"effects", 0.7}, {"master", 0.8}, {"muted", false}, {"duck", false},
            {"duckThresholdDb", -32.0412}, {"duckAttenuationDb", -10.457575}, {"duckAttackMs", 15.0}, {"duckHoldMs", 200.0},
            {"duckReleaseMs", 350.0}, {"duckMusic", true}, {"duckSystem", false}, {"duckHysteresisDb", 3.0},
            {"duckSidechainHPHz", 0.0}, {"duckDetector", 0}, {"micMuted", false}, {"effectsMuted", false}};
        // A missing key yields an invalid QVariant, which does not equal the expected value, so
        // absence fails too and the key is printed.
        for (const auto &[key, value] : panelValues)
            QVERIFY2(panel.value(key) == value, qPrintable(key));
        const QList<QPair<QString, QVariant>> voiceValues{
            {"enabled", true}, {"denoise", false}, {"limiterTruePeak", false}, {"reverbMix", 0.15}, {"gateThresholdDb", -55.0},
            {"limiterCeilingDb", -0.4455279}, {"gateSidechainLPHz", 21600.0}, {"deessMode", 0}, {"reverbDiffusion", 0.65},
            {"limiterLookaheadMs", 2.0}, {"eqHz", QVariantList{80.0, 200.0, 500.0, 1500.0, 4000.0, 10000.0}},
            {"eqQ", QVariantList(6, 0.707)}, {"eqSlope", QVariantList(6, 12)}, {"eqDynamic", QVariantList(6, false)}};
        for (const auto &[key, value] : voiceValues)
            QVERIFY2(voice.value(key) == value, qPrintable(key));
        // Each call builds a new map.
        QVariantMap changed = zolv::desktop::defaultVoiceChainParameters();
        changed.insert("mic", 2.0);
        QCOMPARE(zolv::desktop::defaultVoiceChainParameters().value("mic"), QVariant(1.0));
    }

    void panelFromStateKeepsOnlyPanelMembers()
    {
        QVariantMap state = zolv::desktop::defaultVoiceChainParameters();
        state.insert("levelDb", -3.0);
        state.remove("master");
        QVariantMap voice = state.value("voice").toMap();
        voice.insert("futureKnob", 1);
        state.insert("voice", voice);
        const QJsonObject panel = zolv::desktop::panelSettingsFromState(state);
        QVERIFY(!panel.contains("levelDb"));
        QVERIFY(!panel.contains("master"));
        // 22 defaults plus levelDb less master, then levelDb filtered out, leaves 21. The missing
        // master is not filled in from the defaults.
        QCOMPARE(panel.size(), 21);
        // The filter works on the panel's own members only. The voice is taken over whole, so
        // futureKnob stays and 65 becomes 66.
        QCOMPARE(panel.value("voice").toObject().size(), 66);
    }

    void documentParse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        QJsonObject shortVoice = legacyPreset();
        QJsonObject live = defaultPanel();
        QJsonObject voice = live.value("voice").toObject();
        voice.remove("eqRatio");
        live.insert("voice", voice);
        shortVoice.insert("live", live);
        // The session model's normalisation, which the manifest check runs first, refuses every panel
        // fault that the panel check knows, each with its own message.
        QTest::newRow("version 4 voice short of one member") << compact(shortVoice) << QStringLiteral("人声处理参数必须完整且无未知字段");
        QJsonObject slope = legacyPreset();
        slope.insert("monitor", withVoice(voiceWith("eqSlope", bands(12, 18))));
        QTest::newRow("version 4 slope 18") << compact(slope) << QStringLiteral("参数类型或范围无效：eqSlope");
        // Version 3 may leave members out, but the values it does give are held to their ranges.
        // The live bus is valid, so the refusal belongs to the master value.
        QJsonObject loud = legacyPreset(QStringLiteral("Old"), 3);
        loud.insert("monitor", QJsonObject{{"master", 1.5}});
        loud.insert("live", QJsonObject{{"mic", 1}});
        QTest::newRow("version 3 master 1.5") << compact(loud) << QStringLiteral("数值类型或范围无效");
        QTest::newRow("workspace passes") << compact(workspacePreset()) << QString();
        // An empty object is valid JSON within the size and depth limits, so it gets as far as the
        // format test before it is refused.
        QTest::newRow("manifest refusal") << QByteArray("{}") << QStringLiteral("Unsupported preset format");
    }

    void documentParse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        // The marker shows that a refused parse leaves the caller's document alone. What an
        // accepted parse puts there is checked by the two tests that follow.
        QJsonObject document{{"untouched", true}};
        QString message;
        QCOMPARE(zolv::desktop::readPresetDocument(bytes, document, message), error.isEmpty());
        QCOMPARE(message, error);
        if (!error.isEmpty())
            QCOMPARE(document, (QJsonObject{{"untouched", true}}));
    }

    void sparseVersion3ComesOutAsVersion4()
    {
        QJsonObject preset = legacyPreset(QStringLiteral("  Old  "), 3);
        // The voice is sparse too, so the migration has to merge it member by member. Replacing
        // the default voice with the given one would leave it with only gain and eqDb.
        preset.insert("monitor", QJsonObject{{"master", 0.5}, {"voice", QJsonObject{{"gain", 2}, {"eqDb", bands(3, 0)}}}});
        preset.insert("live", QJsonObject{{"micMuted", true}});
        QJsonObject document;
        QString error;
        QVERIFY2(zolv::desktop::readPresetDocument(compact(preset), document, error), qPrintable(error));
        QCOMPARE(document.value("version").toInt(), 4);
        QCOMPARE(document.value("name").toString(), QStringLiteral("  Old  "));
        QJsonObject expectedMonitor = defaultPanel();
        expectedMonitor.insert("master", 0.5);
        QJsonObject expectedVoice = expectedMonitor.value("voice").toObject();
        expectedVoice.insert("gain", 2);
        expectedVoice.insert("eqDb", bands(3, 0));
        expectedMonitor.insert("voice", expectedVoice);
        QCOMPARE(document.value("monitor").toObject(), expectedMonitor);
        // Each bus is completed separately: live gives only micMuted and gets the rest from the
        // defaults, with nothing carried over from the monitor's master or gain.
        QJsonObject expectedLive = defaultPanel();
        expectedLive.insert("micMuted", true);
        QCOMPARE(document.value("live").toObject(), expectedLive);
        // The exact check confirms that the migrated panel has its full member set, which the
        // sparse input did not.
        QVERIFY(checkPanelSettings(document.value("monitor").toObject(), false, true));
    }

    void sessionPresetsComeBackAsGiven()
    {
        // The normalisation only tests the session; what is kept is the session as written.
        QJsonObject session = zolv::session::defaultSessionDocument();
        QJsonArray mixes = session.value("mixes").toArray();
        QJsonObject mix = mixes.first().toObject();
        QJsonObject protection = mix.value("protection").toObject();
        protection.insert("enabled", false);
        mix.insert("protection", protection);
        mixes.replace(0, mix);
        session.insert("mixes", mixes);
        // The spaces around the name must survive. A name of spaces alone is refused, but that
        // test does not trim the name that is kept.
        const QJsonObject preset = sessionPreset(QStringLiteral(" Chat "), session);
        QJsonObject document;
        QString error;
        QVERIFY2(zolv::desktop::readPresetDocument(compact(preset), document, error), qPrintable(error));
        QCOMPARE(document, preset);
    }
};

} // namespace test_preset_documents

// Supplies a main with a QCoreApplication and no GUI, so the tests run without a display. The moc
// output is included after it because the Q_OBJECT class is defined in a .cpp file, and without it
// the class's meta-object would be undefined at link time.
QTEST_GUILESS_MAIN(test_preset_documents::TestPresetDocuments)
#include "test_preset_documents.moc"
