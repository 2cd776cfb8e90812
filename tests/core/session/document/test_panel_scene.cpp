/*
 * Tests the translation between a panel scene of schema 4 and a session document. One direction
 * derives a scene from a document; the other writes a scene into a document, either completely or,
 * given the scene the panel wrote last, just where the two scenes differ. That second mode lets
 * edits made directly in the document survive. Inputs are built by changing single paths such as
 * "sends/0/gainDb" in a default document or sample scene, where the numbers are array positions,
 * so reordering the defaults would redirect many rows. The member-wise merge behind the idea of
 * writing only changes is also tested on its own.
 */
#include "document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/panel_scene.h"
#include "core/session/migration/schema_migration.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"

#include <QTest>

#include <cmath>

namespace test_panel_scene {

using namespace zolv::session;
using fixture::json;
using fixture::valueAt;
using fixture::with;
using fixture::without;

namespace {

// Returns an empty object when the migration fails and drops the error text, so callers see the
// failure as an empty document.
QJsonObject migrated(const QJsonObject &scene)
{
    QJsonObject document;
    QString error;
    return migrateSchema4To5(scene, document, error) ? document : QJsonObject();
}

// Brings a hand-edited expectation into normal form. If it is refused, the result is empty and the
// comparison that uses it fails.
QJsonObject normalised(const QJsonObject &document)
{
    QJsonObject output;
    QString error;
    return normalizeSessionDocument(output, document, error) ? output : QJsonObject();
}

// Numbers compared to the precision a target keeps them at; everything else exactly.
bool sameTargetValue(const QJsonValue &actual, const QJsonValue &expected)
{
    // A level passes through decibels and back, which can shift the last digits of a double; as
    // floats the two sides still agree.
    if (actual.isDouble() && expected.isDouble())
        return static_cast<float>(actual.toDouble()) == static_cast<float>(expected.toDouble());
    if (actual.isObject() && expected.isObject()) {
        const QJsonObject left = actual.toObject();
        const QJsonObject right = expected.toObject();
        // keys() is sorted, so equal lists mean the same members and the loop below need not look
        // for extra ones on the right.
        if (left.keys() != right.keys())
            return false;
        for (const QString &key : left.keys()) {
            if (!sameTargetValue(left.value(key), right.value(key)))
                return false;
        }
        return true;
    }
    // Arrays land here too, so numbers inside them are compared exactly.
    return actual == expected;
}

} // namespace

class TestPanelScene : public QObject
{
    Q_OBJECT

private slots:
    void derivationRoundTrip();
    void derivation_data();
    void derivation();
    void derivationKeepsPreviousForMissingMix();
    void applyWithoutPreviousWritesEverything();
    void applyIsThreeWay_data();
    void applyIsThreeWay();
    void applyRefusals_data();
    void applyRefusals();
    void mergeChangedMembers_data();
    void mergeChangedMembers();
};

// Goes from scene to document by migration and back by derivation. The previous scene passed is
// empty, so no member can be filled in from it.
void TestPanelScene::derivationRoundTrip()
{
    // Both targets away from their defaults, with the stream's limiter switched off in its voice.
    QJsonObject scene = fixture::panelScene();
    scene = with(scene, "monitor/music", 0.25);
    scene = with(scene, "monitor/master", 0.5);
    scene = with(scene, "monitor/duck", true);
    scene = with(scene, "monitor/duckAttackMs", 40);
    scene = with(scene, "live/systemMuted", true);
    scene = with(scene, "live/voice/limiter", false);
    scene = with(scene, "live/voice/limiterCeilingDb", -3);
    const QJsonObject document = migrated(scene);
    // Stops early when the migration failed, before a less clear mismatch further down.
    QVERIFY(!document.isEmpty());

    // The limiter lives in the mix's protection, which is always on.
    const QJsonObject expected = with(scene, "live/voice/limiter", true);
    const QJsonObject derived = panelSettingsFromDocument(document, {});
    QVERIFY2(sameTargetValue(derived, expected), QJsonDocument(derived).toJson(QJsonDocument::Compact).constData());
}

// Each row gives a document, one path in the derived scene and the value expected there. In the
// first row +3 dB would be a factor of about 1.41, which is capped at 1.
void TestPanelScene::derivation_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("value");

    const QJsonObject base = defaultSessionDocument();
    // sends/0 is send-mic-monitor, sends/1 send-music-monitor, channels/0 channel-mic.
    QTest::newRow("boosted mix is at most unity") << with(base, "mixes/0/gainDb", 3) << "monitor/master" << QJsonValue(1);
    // A null gain stands for silence and becomes level 0.
    QTest::newRow("silent mix") << with(base, "mixes/0/gainDb", QJsonValue::Null) << "monitor/master" << QJsonValue(0);
    // 6 dB is a factor of about 1.995, just under the limit on its own. Send and channel together
    // give about 3.98, which is cut to 2.
    QTest::newRow("level is send times channel, at most 2")
        << with(with(base, "sends/0/gainDb", 6), "channels/0/gainDb", 6) << "monitor/mic" << QJsonValue(2);
    QTest::newRow("unity send on unity channel") << base << "monitor/mic" << QJsonValue(1);
    QTest::newRow("silent send") << with(base, "sends/1/gainDb", QJsonValue::Null) << "monitor/music" << QJsonValue(0);
    // Level and mute are kept apart: a silent send reads as level 0 with the mute still off.
    QTest::newRow("silent send is not muted") << with(base, "sends/1/gainDb", QJsonValue::Null) << "monitor/musicMuted"
                                              << QJsonValue(false);
    // The send still exists but feeds from another channel, so the panel's music slot treats it as
    // missing: level 0 and muted.
    const QJsonObject otherChannel = with(base, "sends/1/channelId", "channel-system");
    QTest::newRow("send of another channel") << otherChannel << "monitor/music" << QJsonValue(0);
    QTest::newRow("send of another channel mutes") << otherChannel << "monitor/musicMuted" << QJsonValue(true);
    // Without sources the music channel has nothing to play, and it reads like a missing send.
    const QJsonObject empty = with(base, "channels/1/sourceIds", QJsonArray());
    QTest::newRow("channel without sources") << empty << "monitor/music" << QJsonValue(0);
    QTest::newRow("channel without sources mutes") << empty << "monitor/musicMuted" << QJsonValue(true);
    QTest::newRow("missing send") << without(base, "sends/1") << "monitor/musicMuted" << QJsonValue(true);
    // A disabled send differs from a missing one: 0 dB still reads as level 1, and only the mute
    // shows that it is off.
    const QJsonObject disabled = with(with(base, "sends/0/enabled", false), "sends/0/gainDb", 0);
    QTest::newRow("disabled send keeps its level") << disabled << "monitor/mic" << QJsonValue(1);
    QTest::newRow("disabled send mutes") << disabled << "monitor/micMuted" << QJsonValue(true);
    QTest::newRow("muted send mutes") << with(base, "sends/5/muted", true) << "live/musicMuted" << QJsonValue(true);
    // A mute on the channel reaches the scene as well as one on the send in the row above.
    QTest::newRow("muted channel mutes") << with(base, "channels/1/muted", true) << "live/musicMuted" << QJsonValue(true);
    QTest::newRow("muted mix") << with(base, "mixes/2/muted", true) << "live/muted" << QJsonValue(true);
    QTest::newRow("duck switch") << with(base, "mixes/2/duck/enabled", true) << "live/duck" << QJsonValue(true);
    QTest::newRow("duck member") << base << "live/duckSidechainHPHz" << QJsonValue(80);
    QTest::newRow("protection ceiling") << with(base, "mixes/0/protection/ceilingDb", -3) << "monitor/voice/limiterCeilingDb"
                                        << QJsonValue(-3);
    // The effect is off while its own "enabled" parameter is on; the scene must report the voice
    // as off.
    const QJsonObject voiceOff = with(with(base, "sends/0/effects/0/enabled", false), "sends/0/effects/0/parameters/enabled", true);
    QTest::newRow("voice effect switched off") << voiceOff << "monitor/voice/enabled" << QJsonValue(false);
    QTest::newRow("voice parameter") << with(base, "sends/4/effects/0/parameters/gateThresholdDb", -40)
                                     << "live/voice/gateThresholdDb" << QJsonValue(-40);
    // The -6 in the voice effect is ignored, and the -1 of the mix's protection is what the panel
    // gets.
    QTest::newRow("voice limiter parameter is the protection's")
        << with(base, "sends/4/effects/0/parameters/limiterCeilingDb", -6) << "live/voice/limiterCeilingDb" << QJsonValue(-1);
    QTest::newRow("missing voice effect") << with(base, "sends/4/effects", QJsonArray()) << "live/voice/enabled"
                                          << QJsonValue(false);
    // Without a mix the target reads as muted, so it does not appear as audible.
    QTest::newRow("missing mix mutes") << without(base, "mixes/2") << "live/muted" << QJsonValue(true);
}

void TestPanelScene::derivation()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    const QJsonObject scene = panelSettingsFromDocument(document, {});
    // The result carries schema 4 even though the previous scene passed in is empty.
    QCOMPARE(scene.value("schema"), QJsonValue(4));
    const QJsonValue actual = valueAt(scene, path);
    QVERIFY2(sameTargetValue(actual, value), qPrintable(QStringLiteral("%1 = %2").arg(path).arg(actual.toVariant().toString())));
}

// With the stream's mix gone, its master level and duck settings have no source in the document
// and come from the previous scene instead.
void TestPanelScene::derivationKeepsPreviousForMissingMix()
{
    QJsonObject previous = fixture::panelScene();
    previous = with(previous, "live/master", 0.3);
    previous = with(previous, "live/duckHoldMs", 900);
    const QJsonObject scene = panelSettingsFromDocument(without(defaultSessionDocument(), "mixes/2"), previous);
    // Compared exactly, as a value taken over from the previous scene goes through no decibel
    // conversion.
    QCOMPARE(valueAt(scene, "live/master"), QJsonValue(0.3));
    QCOMPARE(valueAt(scene, "live/duckHoldMs"), QJsonValue(900));
    // The mute is the exception: it is forced on and not taken from the previous scene.
    QCOMPARE(valueAt(scene, "live/muted"), QJsonValue(true));
    // The sends and the voice effect still stand.
    QCOMPARE(valueAt(scene, "live/mic"), QJsonValue(1));
    QCOMPARE(valueAt(scene, "live/voice/enabled"), QJsonValue(true));
}

void TestPanelScene::applyWithoutPreviousWritesEverything()
{
    QJsonObject scene = fixture::panelScene();
    scene = with(scene, "monitor/music", 0.25);
    scene = with(scene, "live/duck", true);
    scene = with(scene, "live/voice/gateThresholdDb", -40);
    QJsonObject document = defaultSessionDocument();
    // This edit must be lost, because without a previous scene the panel's music level is written
    // over it. The -10 on the next line must stay.
    document = with(document, "sends/5/gainDb", -20);
    document = with(document, "mixes/1/gainDb", -10);
    QString error;
    QVERIFY2(applyPanelSceneToDocument(document, scene, error), qPrintable(error));
    // Everything the panel holds is written; the capture mix keeps the user's level, and the duck
    // members a panel does not know stay.
    QJsonObject expected = with(migrated(scene), "mixes/1/gainDb", -10);
    // The expectation comes from the migrated scene, so the two duck members unknown to the panel
    // are set by hand to the values the default document has.
    for (const char *mix : {"mixes/0/duck", "mixes/2/duck"}) {
        expected = with(expected, QString::fromLatin1(mix) + "/mode", 0);
        expected = with(expected, QString::fromLatin1(mix) + "/onlyVoice", false);
    }
    // An exact comparison: the level 0.25 must become the same decibel value here as in the
    // migration.
    QCOMPARE(document, expected);
}

// The three sides are the scene last written, the scene now and the document now. A value goes
// into the document when the two scenes differ on it; otherwise the document's value stands.
void TestPanelScene::applyIsThreeWay_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QJsonObject>("scene");
    QTest::addColumn<QJsonObject>("expected");

    // The user's own edits since the panel last wrote: the live microphone send and the monitor duck.
    const QJsonObject previous = fixture::panelScene();
    // Starts as the document that matches the previous scene, so the edits below are the only
    // differences between them.
    QJsonObject edited = migrated(previous);
    edited = with(edited, "sends/4/gainDb", -3);
    edited = with(edited, "mixes/0/duck/holdMs", 500);
    edited = with(edited, "sends/0/effects/0/parameters/gateThresholdDb", -30);

    QTest::newRow("same scene changes nothing") << edited << previous << edited;
    // About -12.04 dB. 0.25 is exact as a float, so the cast loses nothing.
    const double quarterDb = 20.0 * std::log10(static_cast<double>(0.25f));
    QTest::newRow("only the music level") << edited << with(previous, "monitor/music", 0.25)
                                          << with(edited, "sends/1/gainDb", quarterDb);
    // The user's hold time of 500 must survive, which shows that duck settings are merged member
    // by member and not as a block.
    QTest::newRow("only one duck member") << edited << with(previous, "monitor/duckReleaseMs", 900)
                                          << with(edited, "mixes/0/duck/releaseMs", 900);
    // Likewise the threshold of -30 set above stays when the ratio next to it changes.
    QTest::newRow("only one voice member") << edited << with(previous, "monitor/voice/gateRatio", 4)
                                           << with(edited, "sends/0/effects/0/parameters/gateRatio", 4);
    // A changed level does not bring back a send that the user removed.
    QTest::newRow("removed send stays removed") << without(edited, "sends/5") << with(previous, "live/music", 0.25)
                                                << without(edited, "sends/5");
    const QJsonObject muted = with(previous, "live/muted", true);
    QTest::newRow("mute of the stream") << edited << muted << with(edited, "mixes/2/muted", true);

    // A duck switched on by the panel cannot listen to a channel the user removed.
    QJsonObject withoutMicrophone = edited;
    QString error;
    applySessionOperation(withoutMicrophone, "channel.remove", {{"id", "channel-mic"}}, error);
    // Here the call still succeeds: the duck request is dropped and the document stays as it was.
    QTest::newRow("duck without its trigger channel") << withoutMicrophone << with(previous, "live/duck", true)
                                                      << withoutMicrophone;
}

void TestPanelScene::applyIsThreeWay()
{
    QFETCH(QJsonObject, document);
    QFETCH(QJsonObject, scene);
    QFETCH(QJsonObject, expected);
    QString error;
    // The previous scene is fixed for all rows, so each row's scene must be built from the same
    // fixture.
    QVERIFY2(applyPanelSceneToDocument(document, scene, error, fixture::panelScene()), qPrintable(error));
    // A successful apply leaves the document in normal form, so the hand-edited expectation is
    // normalised before the two are compared.
    QCOMPARE(document, normalised(expected));
}

// The messages are compared in full, so rewording an error text breaks these rows.
void TestPanelScene::applyRefusals_data()
{
    QTest::addColumn<QJsonObject>("scene");
    QTest::addColumn<QJsonObject>("previous");
    QTest::addColumn<QString>("message");

    const QJsonObject valid = fixture::panelScene();
    QTest::newRow("incomplete scene") << without(valid, "live") << QJsonObject() << "对象缺少必需字段";
    QTest::newRow("scene of another schema") << with(valid, "schema", 5) << QJsonObject() << "数值类型或范围无效";
    // Writing refuses a master above 1, whereas deriving caps a mix that is too loud.
    QTest::newRow("target out of range") << with(valid, "monitor/master", 1.5) << QJsonObject() << "数值类型或范围无效";
    // The scene itself is valid here; the unknown member in the previous scene alone is enough to
    // refuse the call.
    QTest::newRow("invalid previous scene") << valid << with(valid, "live/extra", 1)
                                            << "版本 4 总线参数必须完整且无未知字段";
}

void TestPanelScene::applyRefusals()
{
    QFETCH(QJsonObject, scene);
    QFETCH(QJsonObject, previous);
    QFETCH(QString, message);
    // Starts with the protection off, so that even switching it back on during a refused call
    // would show in the byte comparison below.
    QJsonObject document = with(defaultSessionDocument(), "mixes/0/protection/enabled", false);
    const QByteArray before = fixture::compact(document);
    QString error;
    QVERIFY(!applyPanelSceneToDocument(document, scene, error, previous));
    QCOMPARE(error, message);
    QCOMPARE(fixture::compact(document), before);
}

// The merge starts from the current object and writes members of the new one where they differ
// from the old one. "keep" is not in the new object and stays in each row.
void TestPanelScene::mergeChangedMembers_data()
{
    QTest::addColumn<bool>("hasPrevious");
    QTest::addColumn<QJsonObject>("old");
    QTest::addColumn<QJsonObject>("expected");

    // current {"a": 1, "b": [9], "keep": true}, new {"a": 2, "b": [1, 2], "c": "x"}
    QTest::newRow("without a previous scene everything is written")
        << false << json(R"({"a": 2, "b": [1, 2], "c": "x"})").toObject()
        << json(R"({"a": 2, "b": [1, 2], "c": "x", "keep": true})").toObject();
    // 2 and 2.0 are the same number, so "a" keeps its current 1. "c" is also unchanged between old
    // and new, so it is not added although the current object lacks it.
    QTest::newRow("unchanged members keep the current value")
        << true << json(R"({"a": 2.0, "b": [1, 2], "c": "x"})").toObject()
        << json(R"({"a": 1, "b": [9], "keep": true})").toObject();
    // "c" is missing from the old object, which counts as a change. The array differs in one
    // element and is replaced as a whole.
    QTest::newRow("changed members are written")
        << true << json(R"({"a": 1, "b": [1, 3]})").toObject()
        << json(R"({"a": 2, "b": [1, 2], "c": "x", "keep": true})").toObject();
    // The text "2" and the number 2 differ, so "a" is written, while the unchanged "b" keeps [9].
    QTest::newRow("a type change is a change") << true << json(R"({"a": "2", "b": [1, 2], "c": "x"})").toObject()
                                               << json(R"({"a": 2, "b": [9], "keep": true})").toObject();
}

void TestPanelScene::mergeChangedMembers()
{
    QFETCH(bool, hasPrevious);
    QFETCH(QJsonObject, old);
    QFETCH(QJsonObject, expected);
    const QJsonObject current = json(R"({"a": 1, "b": [9], "keep": true})").toObject();
    const QJsonObject updated = json(R"({"a": 2, "b": [1, 2], "c": "x"})").toObject();
    // The namespace must be spelled out, because inside the class the plain name means this test
    // slot and hides the function under test.
    QCOMPARE(zolv::session::mergeChangedMembers(hasPrevious, current, updated, old), expected);
}

} // namespace test_panel_scene

QTEST_APPLESS_MAIN(test_panel_scene::TestPanelScene)
#include "test_panel_scene.moc"
