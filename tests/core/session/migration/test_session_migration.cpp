/*
 * Checks the step from schema 4 panel scenes to schema 5 documents, the upgrade of old voice
 * changer records inside a document, and the reading of stored documents with their equaliser
 * ownership records. The cases start from a valid document or scene, edit it by path and then call
 * a migration. Accepted input is compared with an expected document or value. Refused input is
 * compared with the exact error text. Several tests also fill the output beforehand, to show that
 * a refusal leaves it as it was. The helpers below build on one another: legacyWith() uses
 * legacyParameters() and legacyDocument(), which edits base().
 */
#include "core/session/document/document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/migration/legacy_voice_changer.h"
#include "core/session/migration/schema_migration.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/migration/stored_document_migration.h"
#include "core/session/migration/target_settings.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QTest>

#include <cmath>

namespace test_session_migration {

using namespace zolv::session;
using fixture::json;
using fixture::valueAt;
using fixture::panelScene;
using fixture::with;
using fixture::without;

namespace {

// Put into the error text before the call, so a success has to clear it and a refusal has to
// replace it.
const QString kStale = QStringLiteral("stale message");

QJsonObject base()
{
    return defaultSessionDocument();
}

// A refusal is only logged here and gives back an empty object, because migrateSchema4To5() leaves
// its result alone when it refuses. A caller that needs a real document has to check for that.
QJsonObject migrated(const QJsonObject &scene)
{
    QJsonObject result;
    QString error;
    if (!migrateSchema4To5(scene, result, error))
        qWarning("migration refused: %s", qPrintable(error));
    return result;
}

// Today's defaults with the retired correction and harmony members laid on top, which makes a
// complete legacy set. aiVoice is not part of it; the cases that need it add it themselves.
QJsonObject legacyParameters()
{
    QJsonObject parameters = voiceChangerDefaults();
    const QJsonObject legacy = json(R"({"correctionPreserveFormants":true,"correctionKey":0,"correctionScale":0,
        "correctionNotes":[true,true,true,true,true,true,true,true,true,true,true,true],
        "correctionReferenceHz":440,"correctionSpeedMs":40,"correctionStrength":1,"correctionHysteresisCents":10,
        "correctionToleranceCents":5,"correctionMinConfidence":0.8,"harmonyVoices":0,"harmonySemitones":[0,4,7],
        "harmonyDb":[-6,-6,-6],"leadDb":0})").toObject();
    // insert() replaces a member of the same name, so the legacy value wins over a current
    // default.
    for (auto it = legacy.constBegin(); it != legacy.constEnd(); ++it)
        parameters.insert(it.key(), it.value());
    return parameters;
}

// Index 1, because legacyDocument() puts the changer behind the voice effect, which holds index 0.
// The two must change together.
const QString kLegacyPath = QStringLiteral("sends/0/effects/1");

// The default document with a legacy voice changer after the voice effect of send-mic-monitor.
QJsonObject legacyDocument(const QJsonObject &parameters)
{
    // The record is switched on explicitly, so a migration that retires the changer shows up as
    // enabled going from true to false.
    QJsonObject changer = makeEffectRecord(QStringLiteral("vc"), QStringLiteral("voicechanger"));
    changer.insert(QStringLiteral("enabled"), true);
    changer.insert(QStringLiteral("parameters"), parameters);
    // The last path part "-" appends to the chain instead of replacing an entry.
    return with(base(), QStringLiteral("sends/0/effects/-"), changer);
}

// An undefined value removes the member, which is how the "legacy member missing" row is made.
// Other values replace the member or add a new one.
QJsonObject legacyWith(const QString &key, const QJsonValue &value)
{
    QJsonObject parameters = legacyParameters();
    if (value.isUndefined())
        parameters.remove(key);
    else
        parameters.insert(key, value);
    return legacyDocument(parameters);
}

// Twelve equal flags, the length the migration accepts. The "eleven notes" row shows that a
// shorter list is refused.
QJsonArray notes(bool value)
{
    QJsonArray array;
    for (int index = 0; index < 12; ++index)
        array.append(value);
    return array;
}

// A chain on channel-mic with one equaliser owned by the factory template.
QJsonObject ownedDocument()
{
    const QJsonObject equalizer =
        makeEqOwnership(makeEffectRecord(QStringLiteral("eq8"), QStringLiteral("free.equalizer8")),
                        QStringLiteral("factory"), false);
    // Replaces the whole chain, so the equaliser sits at index 0, where hasOwnership() and the
    // ownership rows look for it.
    return with(base(), QStringLiteral("channels/0/effects"), QJsonArray{equalizer});
}

// Looks at the first effect of the first channel only. A value that is no object turns into an
// empty one in toObject(), so an absent effect also reads as false.
bool hasOwnership(const QJsonObject &document)
{
    return valueAt(document, QStringLiteral("channels/0/effects/0")).toObject().contains(QStringLiteral("eqOwnership"));
}

} // namespace

// QtTest runs the private slots in the order they are declared. Before a slot with a partner named
// *_data it calls that partner to fill the table, then runs the slot once per row.
class TestSessionMigration : public QObject
{
    Q_OBJECT

private slots:
    void panelSceneCarriesTargetsOntoMixesAndSends();
    void panelSceneLevels_data();
    void panelSceneLevels();
    void panelSceneRefusals_data();
    void panelSceneRefusals();
    void legacyVoiceChanger_data();
    void legacyVoiceChanger();
    void legacyVoiceChangerRefusals_data();
    void legacyVoiceChangerRefusals();
    void currentVoiceChangerAndSourcesUntouched();
    void parserDiscardsRefusedLegacyDocument();
    void storedDocumentOwnership_data();
    void storedDocumentOwnership();
    void storedDocumentRefusalKeepsTarget();
};

void TestSessionMigration::panelSceneCarriesTargetsOntoMixesAndSends()
{
    // Changes go into the live target only. The second half of the test can therefore expect the
    // monitor and capture side to match the default document.
    QJsonObject scene = panelScene();
    scene = with(scene, "live/muted", true);
    scene = with(scene, "live/duck", true);
    scene = with(scene, "live/duckDetector", 1);
    scene = with(scene, "live/musicMuted", true);
    scene = with(scene, "live/voice/limiter", false);
    scene = with(scene, "live/voice/limiterTruePeak", true);
    scene = with(scene, "live/voice/limiterCeilingDb", -3);
    scene = with(scene, "live/voice/reverbMix", 0.15);
    const QJsonObject document = migrated(scene);
    // migrated() gives an empty object on refusal; stopping here makes that the reported failure
    // instead of a wrong value further down.
    QVERIFY(!document.isEmpty());

    QCOMPARE(valueAt(document, "mixes/2/id"), QJsonValue("mix-live"));
    QCOMPARE(valueAt(document, "mixes/2/muted"), QJsonValue(true));
    // The protection takes true peak and the -3 dB ceiling from the live voice settings, but it
    // stays enabled although live/voice/limiter was set to false.
    QCOMPARE(valueAt(document, "mixes/2/protection").toObject(),
             json(R"({"enabled":true,"ceilingDb":-3,"releaseMs":80,"truePeak":true,"lookaheadMs":2})").toObject());
    // The expected ducking is built from default settings plus the two changed fields, so a change
    // in any other ducking member fails the comparison too.
    MixTargetSettings target;
    target.duck = 1;
    target.duckDetector = 1;
    QCOMPARE(valueAt(document, "mixes/2/duck").toObject(), duckFromMixSettings(target));
    QCOMPARE(valueAt(document, "sends/5/id"), QJsonValue("send-music-live"));
    QCOMPARE(valueAt(document, "sends/5/muted"), QJsonValue(true));
    // The stored voice object itself, not its parsed values.
    QCOMPARE(valueAt(document, "sends/4/effects/0").toObject(),
             (QJsonObject{{"id", "voice-live"}, {"type", "voice"}, {"enabled", true},
                          {"parameters", valueAt(scene, "live/voice")}}));
    // The number must come back as exactly 0.15. A trip through a float would turn it into about
    // 0.150000006.
    QCOMPARE(valueAt(document, "sends/4/effects/0/parameters/reverbMix"), QJsonValue(0.15));

    // The monitor target at its defaults and the capture mix keep the default document's values.
    QCOMPARE(valueAt(document, "mixes/1"), valueAt(base(), "mixes/1"));
    QCOMPARE(valueAt(document, "mixes/0/gainDb"), valueAt(base(), "mixes/0/gainDb"));
    // The ceiling is a float widened to double. JSON objects compare exactly, so the expected
    // number has to be widened in the same way; the plain double -0.4455279 would not match.
    QCOMPARE(valueAt(document, "mixes/0/protection").toObject(),
             (QJsonObject{{"enabled", true}, {"ceilingDb", static_cast<double>(-0.4455279f)}, {"releaseMs", 80},
                          {"truePeak", false}, {"lookaheadMs", 2}}));
    // Compares the complete list of sends with the default one plus the two expected edits, so a
    // stray change to another send is caught as well.
    QCOMPARE(valueAt(document, "sends"), valueAt(with(with(base(), "sends/5/muted", true), "sends/4/effects/0/parameters",
                                                       valueAt(scene, "live/voice")),
                                                  "sends"));
}

void TestSessionMigration::panelSceneLevels_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("gainDb");

    // A linear level of 0 has no finite value in decibels, so the gain is stored as JSON null.
    // Level 1 gives 20 * log10(1) = 0.
    QTest::newRow("master 0") << "master" << QJsonValue(0) << "mixes/0/gainDb" << QJsonValue();
    QTest::newRow("master 1") << "master" << QJsonValue(1) << "mixes/0/gainDb" << QJsonValue(0);
    QTest::newRow("mic 0") << "mic" << QJsonValue(0) << "sends/0/gainDb" << QJsonValue();
    // The stored 0.7 goes through a float before the logarithm, giving about -3.1 dB. The expected
    // value repeats those steps, since the comparison is exact.
    QTest::newRow("effects 0.7")
        << "effects" << QJsonValue(0.7) << "sends/3/gainDb" << QJsonValue(20.0 * std::log10(double(0.7f)));
    // Source levels may exceed 1: 2 gives about +6.02 dB.
    QTest::newRow("music 2") << "music" << QJsonValue(2) << "sends/1/gainDb" << QJsonValue(20.0 * std::log10(2.0));
}

void TestSessionMigration::panelSceneLevels()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, stored);
    QFETCH(QString, path);
    QFETCH(QJsonValue, gainDb);
    // The member is always one of the monitor target; the path column says whether its level ends
    // up on a mix (master) or on a send (mic, effects, music).
    const QJsonObject document = migrated(with(panelScene(), "monitor/" + member, stored));
    QCOMPARE(valueAt(document, path), gainDb);
}

void TestSessionMigration::panelSceneRefusals_data()
{
    QTest::addColumn<QJsonObject>("scene");
    QTest::addColumn<QString>("error"); // empty when accepted

    // JSON has a single number type, so 4.0 is the same as 4 and is accepted, while the text "4"
    // in the next row is not.
    QTest::newRow("schema 4.0") << with(panelScene(), "schema", 4.0) << QString();
    QTest::newRow("schema text") << with(panelScene(), "schema", "4") << QStringLiteral("数值类型或范围无效");
    QTest::newRow("other member") << with(panelScene(), "extra", 1) << QStringLiteral("未知字段：extra");
    QTest::newRow("member missing") << without(panelScene(), "live") << QStringLiteral("对象缺少必需字段");
    // 0.5 lies below the shortest accepted attack of 1 ms. The error of the target parser is
    // passed on unchanged.
    QTest::newRow("invalid live target") << with(panelScene(), "live/duckAttackMs", 0.5)
                                         << QStringLiteral("数值类型或范围无效");
    QTest::newRow("incomplete target") << without(panelScene(), "monitor/effectsMuted")
                                       << QStringLiteral("版本 4 总线参数必须完整且无未知字段");
    QTest::newRow("invalid voice") << with(panelScene(), "monitor/voice/gain", 9)
                                   << QStringLiteral("参数类型或范围无效：gain");
}

void TestSessionMigration::panelSceneRefusals()
{
    QFETCH(QJsonObject, scene);
    QFETCH(QString, error);
    // A marker member that a refused migration must leave in place and an accepted one must
    // overwrite.
    QJsonObject result = QJsonObject{{"kept", true}};
    QString text = kStale;
    QCOMPARE(migrateSchema4To5(scene, result, text), error.isEmpty());
    // Covers both outcomes: for an accepted scene the expected text is empty, so the stale message
    // must be gone.
    QCOMPARE(text, error);
    if (error.isEmpty())
        QCOMPARE(valueAt(result, "schema"), QJsonValue(5));
    else
        QCOMPARE(result, (QJsonObject{{"kept", true}}));
}

void TestSessionMigration::legacyVoiceChanger_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QJsonObject>("expected");

    // Mode 1 still exists. The expected record keeps mode and semitones, loses the legacy members
    // and stays enabled.
    QJsonObject modeOne = voiceChangerDefaults();
    modeOne.insert("mode", 1);
    modeOne.insert("semitones", 5);
    QJsonObject legacyModeOne = legacyParameters();
    legacyModeOne.insert("mode", 1);
    legacyModeOne.insert("semitones", 5);
    QTest::newRow("mode 1 keeps current members") << legacyDocument(legacyModeOne)
                                                  << with(legacyDocument(modeOne), kLegacyPath + "/enabled", true);

    // The common result for modes 2, 3 and 4: parameters go back to the current defaults and the
    // effect is switched off. A mode 2 record, for example, comes out with the default mode and
    // enabled false.
    const QJsonObject retired = with(legacyDocument(voiceChangerDefaults()), kLegacyPath + "/enabled", false);
    QTest::newRow("mode 2") << legacyWith("mode", 2) << retired;
    // Scale 3 is the custom scale and needs at least one note. legacyParameters() sets all twelve,
    // so the record passes the checks before it is retired.
    QTest::newRow("mode 3, custom scale") << legacyDocument(with(with(legacyParameters(), "mode", 3), "correctionScale", 3))
                                          << retired;
    // Mode 4 is valid only when aiVoice is present; the refusal table has the same mode without
    // it.
    QJsonObject aiVoice = with(legacyParameters(), "aiVoice", 2);
    QTest::newRow("mode 4 with aiVoice") << legacyDocument(with(aiVoice, "mode", 4)) << retired;
    // An empty note list is no error outside the custom scale. The mode is still the default one,
    // so this changer also stays enabled.
    QTest::newRow("scale 2 without notes") << legacyDocument(with(with(legacyParameters(), "correctionScale", 2),
                                                                  "correctionNotes", notes(false)))
                                           << legacyDocument(voiceChangerDefaults());

    // Of the three locks only semitones names a parameter that still exists. The other two are
    // dropped with their members, without an error.
    QJsonObject locked = with(legacyWith("mode", 0), kLegacyPath + "/lockedParameterIds",
                              QJsonArray{"semitones", "correctionKey", "aiVoice"});
    // Adds the member so that the aiVoice lock refers to something the record has; a lock on an
    // unknown name is refused.
    locked = with(locked, kLegacyPath + "/parameters/aiVoice", 0);
    QTest::newRow("legacy locks dropped")
        << locked << with(legacyDocument(voiceChangerDefaults()), kLegacyPath + "/lockedParameterIds", QJsonArray{"semitones"});
}

void TestSessionMigration::legacyVoiceChanger()
{
    QFETCH(QJsonObject, document);
    QFETCH(QJsonObject, expected);
    QString error;
    QVERIFY2(migrateLegacyVoiceChanger(document, error), qPrintable(error));
    // The function edits the document in place. Comparing all of it shows that nothing outside the
    // changer was touched.
    QCOMPARE(document, expected);
}

void TestSessionMigration::legacyVoiceChangerRefusals_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error");

    const QString number = QStringLiteral("数值类型或范围无效");
    const QString flag = QStringLiteral("开关必须为布尔值");
    const QString lockEntry = QStringLiteral("锁定参数不存在或重复");

    // The undefined value makes legacyWith() take leadDb out, so one missing legacy member is
    // enough for a refusal.
    QTest::newRow("legacy member missing") << legacyWith("leadDb", QJsonValue(QJsonValue::Undefined))
                                           << QStringLiteral("旧变声参数必须是完整的已知版本");
    QTest::newRow("unknown member") << legacyWith("unknown", 1) << QStringLiteral("旧变声参数必须是完整的已知版本");
    // A single retired member marks the record as legacy. It is then refused because the
    // correction and harmony members are missing.
    QTest::newRow("aiVoice alone makes it legacy") << legacyDocument(with(voiceChangerDefaults(), "aiVoice", 0))
                                                   << QStringLiteral("旧变声参数必须是完整的已知版本");
    QTest::newRow("mode 4 without aiVoice") << legacyWith("mode", 4) << number;
    QTest::newRow("aiVoice 5") << legacyDocument(with(legacyParameters(), "aiVoice", 5)) << number;
    QTest::newRow("preserve formants number") << legacyWith("correctionPreserveFormants", 1) << flag;
    QTest::newRow("key 12") << legacyWith("correctionKey", 12) << number;
    QTest::newRow("reference 429") << legacyWith("correctionReferenceHz", 429) << number;
    QTest::newRow("harmony voices 1.5") << legacyWith("harmonyVoices", 1.5) << number;
    QTest::newRow("eleven notes") << legacyWith("correctionNotes", QJsonArray{true, true, true, true, true, true, true, true,
                                                                              true, true, true})
                                  << QStringLiteral("旧变声音阶参数无效");
    // The list has the right length here, but entry 4 is a number. The refusal is about the flag
    // and not about the list.
    QTest::newRow("note number") << with(legacyWith("mode", 0), kLegacyPath + "/parameters/correctionNotes/4", 1) << flag;
    QTest::newRow("custom scale without notes")
        << legacyDocument(with(with(legacyParameters(), "correctionScale", 3), "correctionNotes", notes(false)))
        << QStringLiteral("旧变声自定义音阶不能为空");
    QTest::newRow("two harmony voices") << legacyWith("harmonySemitones", QJsonArray{0, 4})
                                        << QStringLiteral("旧变声声部参数无效");
    QTest::newRow("harmony level 13") << legacyWith("harmonyDb", QJsonArray{0, 13, 0}) << number;
    // Members that still exist are checked as well, and they have their own message.
    QTest::newRow("current member invalid") << legacyWith("lowpassHz", 10)
                                            << QStringLiteral("变声参数必须完整、有限且在有效范围内");
    QTest::newRow("enabled number") << with(legacyWith("mode", 0), kLegacyPath + "/enabled", 1) << flag;
    QTest::newRow("lock repeated")
        << with(legacyWith("mode", 0), kLegacyPath + "/lockedParameterIds", QJsonArray{"semitones", "semitones"})
        << lockEntry;
    QTest::newRow("lock of an unknown member")
        << with(legacyWith("mode", 0), kLegacyPath + "/lockedParameterIds", QJsonArray{"x"}) << lockEntry;
    // One long list of numbers, none of them a parameter name. The expected refusal still concerns
    // the list as a whole and not a single entry.
    QJsonArray many;
    for (int index = 0; index < 257; ++index)
        many.append(index);
    QTest::newRow("257 locks") << with(legacyWith("mode", 0), kLegacyPath + "/lockedParameterIds", many)
                               << QStringLiteral("锁定参数列表无效");
}

void TestSessionMigration::legacyVoiceChangerRefusals()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, error);
    QString text;
    // Only the verdict and the text are checked here. That a refused document does not reach the
    // caller of the parser is tested in parserDiscardsRefusedLegacyDocument().
    QVERIFY(!migrateLegacyVoiceChanger(document, text));
    QCOMPARE(text, error);
}

void TestSessionMigration::currentVoiceChangerAndSourcesUntouched()
{
    // Today's parameters without any retired member: the changer must not be taken for a legacy
    // one and rewritten.
    QJsonObject document = legacyDocument(voiceChangerDefaults());
    // Sources are never visited, even when one carries a chain.
    document = with(document, "sources/0/effects",
                    QJsonArray{QJsonObject{{"id", "x"}, {"type", "voicechanger"}, {"parameters", legacyParameters()}}});
    // A list of the wrong type must be neither refused nor repaired by this step.
    document = with(document, "mixes", QJsonObject{{"not", "an array"}});
    const QJsonObject before = document;
    QString error;
    QVERIFY(migrateLegacyVoiceChanger(document, error));
    QCOMPARE(document, before);
}

void TestSessionMigration::parserDiscardsRefusedLegacyDocument()
{
    QJsonObject output = base();
    QString error;
    // The output starts as a valid document, and the comparison below shows that the refusal did
    // not replace it.
    QVERIFY(!parseSessionDocument(output, fixture::compact(legacyWith("mode", 4)), error));
    QCOMPARE(error, QStringLiteral("数值类型或范围无效"));
    QCOMPARE(output, base());

    // The same output and error variables are used again: an accepted document replaces the old
    // content. Mode 3 is retired, hence the default parameters and the effect switched off.
    QVERIFY(parseSessionDocument(output, fixture::compact(legacyWith("mode", 3)), error));
    QCOMPARE(valueAt(output, kLegacyPath + "/parameters").toObject(), voiceChangerDefaults());
    QCOMPARE(valueAt(output, kLegacyPath + "/enabled"), QJsonValue(false));
}

void TestSessionMigration::storedDocumentOwnership_data()
{
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<bool>("carry");
    QTest::addColumn<bool>("kept");

    // These rows are compared with a target that is always ownedDocument(). A record survives only
    // if the caller asks for it and the effect, its record and its owner are all unchanged.
    QTest::newRow("unchanged, carried") << ownedDocument() << true << true;
    QTest::newRow("unchanged, not carried") << ownedDocument() << false << false;
    QTest::newRow("parameter changed") << with(ownedDocument(), "channels/0/effects/0/parameters/eqDb/0", 3) << true
                                       << false;
    QTest::newRow("record rewritten")
        << with(ownedDocument(), "channels/0/effects/0/eqOwnership/origin", "smartTuning") << true << false;
    // Moves the same equaliser, record included, from channel 0 to channel 1. The content is
    // identical, but the owner differs, so the record is dropped.
    QJsonObject moved = with(ownedDocument(), "channels/1/effects", valueAt(ownedDocument(), "channels/0/effects"));
    moved = with(moved, "channels/0/effects", QJsonArray());
    QTest::newRow("other owner") << moved << true << false;
}

void TestSessionMigration::storedDocumentOwnership()
{
    QFETCH(QJsonObject, stored);
    QFETCH(bool, carry);
    QFETCH(bool, kept);
    QJsonObject target = ownedDocument();
    QString error;
    QVERIFY2(migrateStoredDocument(target, stored, error, carry), qPrintable(error));
    // Stricter than isEmpty(): an empty but non-null text would fail.
    QVERIFY(error.isNull());
    // Both channels are read because the "other owner" row leaves its equaliser on channel 1.
    const QJsonArray chains[] = {valueAt(target, "channels/0/effects").toArray(),
                                 valueAt(target, "channels/1/effects").toArray()};
    for (const QJsonArray &chain : chains) {
        for (const QJsonValue &effect : chain)
            QCOMPARE(effect.toObject().contains("eqOwnership"), kept);
    }
    // The loops check nothing when the chains are empty. For a kept row this line also requires
    // that the equaliser is still there.
    QCOMPARE(hasOwnership(target), kept);
}

void TestSessionMigration::storedDocumentRefusalKeepsTarget()
{
    QJsonObject target = ownedDocument();
    QString error;
    // A document without mixes is refused, and the target must keep its chain and its ownership
    // record.
    QVERIFY(!migrateStoredDocument(target, with(base(), "mixes", QJsonArray()), error, true));
    QCOMPARE(error, QStringLiteral("音源、通道、发送或混音组数量超限"));
    QCOMPARE(target, ownedDocument());

    // A stale record is dropped even from an unchanged effect.
    const QJsonObject stale = with(ownedDocument(), "channels/0/effects/0/eqOwnership/fingerprint", QString(64, u'0'));
    // Target and stored document now hold the very same record. Being equal is not enough to keep
    // it; the fingerprint must also fit the effect.
    target = stale;
    QVERIFY(migrateStoredDocument(target, stale, error, true));
    QVERIFY(!hasOwnership(target));

    // A panel scene comes in migrated, without records.
    QVERIFY(migrateStoredDocument(target, panelScene(), error, true));
    // The scene was schema 4, so this value shows that reading a stored scene runs the schema
    // migration too.
    QCOMPARE(valueAt(target, "schema"), QJsonValue(5));
}

} // namespace test_session_migration

// The guiless main supplies a QCoreApplication without a GUI. The moc file has to be included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(test_session_migration::TestSessionMigration)
#include "test_session_migration.moc"
