// The panel scene document: the written form of both targets with their voice chains, the strict
// reader of one target, and the stored-scene reader with its size limit, schema check and the
// conversion of first-generation scenes.

#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/seams/settings_store.h"
#include "fixtures/isolated_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

namespace test_panel_scene_document {

using namespace zolv::engine;
using zolv::session::MixSettings;

namespace {

// The compact form has no spaces between tokens, so the rows of storedScene_data can find the
// exact text "schema":4 and replace it.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A fresh target, written out by hand from the defaults a new target has (not by the writer).
QJsonObject defaultTarget()
{
    // The switches are real JSON booleans, one for each of the six bands. closeTo does not treat 1
    // as true, so writing numbers here would make the comparison fail.
    const QJsonArray six1{true, true, true, true, true, true};
    const QJsonArray six0{false, false, false, false, false, false};
    auto same = [](double value) { return QJsonArray{value, value, value, value, value, value}; };
    // The ceiling is derived from a linear level: 20 * log10(0.95) is about -0.446 dB. Integers
    // and doubles are both plain numbers to closeTo, so -18 and -18.0 serve equally.
    const QJsonObject voice{
        {"enabled", true}, {"gate", true}, {"eq", true}, {"compressor", true}, {"deesser", true}, {"reverb", true},
        {"limiter", true}, {"denoise", false}, {"limiterTruePeak", false}, {"gain", 1.0}, {"reverbMix", 0.15},
        {"thresholdDb", -18}, {"ratio", 3}, {"attackMs", 10}, {"releaseMs", 150}, {"deessAmount", 0.25},
        {"gateThresholdDb", -55}, {"kneeDb", 6}, {"makeupGain", 1.0}, {"deessHz", 5500}, {"reverbSeconds", 1.2},
        {"preDelayMs", 12}, {"denoiseStrength", 1.0}, {"limiterCeilingDb", 20 * std::log10(0.95)},
        {"limiterReleaseMs", 80}, {"limiterLookaheadMs", 2}, {"gateRatio", 4}, {"gateRangeDb", 60}, {"gateKneeDb", 6},
        {"gateAttackMs", 5}, {"gateHoldMs", 120}, {"gateReleaseMs", 150}, {"gateHysteresisDb", 6},
        {"gateSidechainHPHz", 0}, {"gateSidechainLPHz", 21600}, {"compressorDetector", 0}, {"compressorRmsMs", 10},
        {"compressorSidechainHPHz", 0}, {"compressorMix", 1.0}, {"deessMode", 0}, {"deessBandwidthOct", 1.0},
        {"deessThresholdDb", -32}, {"deessRangeDb", 12}, {"deessRatio", 4}, {"deessAttackMs", 1},
        {"deessReleaseMs", 80}, {"reverbRoomSize", 0.5}, {"reverbDiffusion", 0.65}, {"reverbDampingHz", 6000},
        {"reverbLowCutHz", 120}, {"reverbHighCutHz", 12000}, {"reverbEarlyMix", 0.25}, {"reverbWidth", 1.0},
        {"eqDb", same(0)}, {"eqHz", QJsonArray{80, 200, 500, 1500, 4000, 10000}}, {"eqQ", same(0.707)},
        {"eqType", same(0)}, {"eqSlope", same(12)}, {"eqBandEnabled", six1}, {"eqDynamic", six0},
        {"eqThresholdDb", same(-24)}, {"eqRangeDb", same(-6)}, {"eqRatio", same(2)}, {"eqAttackMs", same(10)},
        {"eqReleaseMs", same(150)}};
    // A complete target has 22 members, counting voice as one. The two duck levels come from
    // linear values: 0.025 gives about -32.04 dB and 0.3 about -10.46 dB.
    return QJsonObject{{"mic", 1.0}, {"music", 0.5}, {"system", 0.7}, {"effects", 0.7}, {"micMuted", false},
                       {"musicMuted", false}, {"systemMuted", false}, {"effectsMuted", false}, {"master", 0.8},
                       {"muted", false}, {"duck", false}, {"duckThresholdDb", 20 * std::log10(0.025)},
                       {"duckAttenuationDb", 20 * std::log10(0.3)}, {"duckAttackMs", 15}, {"duckHoldMs", 200},
                       {"duckReleaseMs", 350}, {"duckMusic", true}, {"duckSystem", false}, {"duckHysteresisDb", 3},
                       {"duckSidechainHPHz", 0}, {"duckDetector", 0}, {"voice", voice}};
}

// Two JSON values equal to float precision, members and elements alike.
bool closeTo(const QJsonValue &a, const QJsonValue &b)
{
    // The tolerance is absolute up to a magnitude of 1 and relative above it: 0.707 may differ by
    // 0.00001, 10000 by 0.1. It absorbs the rounding of values held as float. The scale comes from
    // b, which callers give as the expected value.
    if (a.isDouble() && b.isDouble())
        return std::fabs(a.toDouble() - b.toDouble()) <= 1e-5 * std::max(1.0, std::fabs(b.toDouble()));
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        // The lengths must agree before the loop, because it indexes both arrays with the bounds
        // of x.
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!closeTo(x.at(i), y.at(i)))
                return false;
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const QJsonObject x = a.toObject(), y = b.toObject();
        // keys() returns sorted names, so insertion order does not matter, while a missing or
        // additional member on either side fails here before any value is compared.
        if (x.keys() != y.keys())
            return false;
        for (const QString &key : x.keys())
            if (!closeTo(x.value(key), y.value(key)))
                return false;
        return true;
    }
    // Booleans, strings and null must match exactly. Values of different types also end up here
    // and compare unequal, so true against 1 is a difference.
    return a == b;
}

// Works on its own copy of the target and returns it. An undefined value means removal, which lets
// one table column express both a changed and a missing member.
QJsonObject withMember(QJsonObject target, const QString &path, const QJsonValue &value)
{
    // The prefix is six characters long, hence mid(6) below. A bare "voice" has no dot, so it
    // takes the last branch and replaces the whole voice object.
    if (path.startsWith(QStringLiteral("voice."))) {
        QJsonObject voice = target.value("voice").toObject();
        if (value.isUndefined())
            voice.remove(path.mid(6));
        else
            voice.insert(path.mid(6), value);
        // toObject() returned a copy, so the edited voice has to be put back or the change would
        // be lost.
        target.insert("voice", voice);
    } else if (value.isUndefined()) {
        target.remove(path);
    } else {
        target.insert(path, value);
    }
    return target;
}

// A store over a file of its own.
struct Store
{
    // Declared before the store, so it is destroyed after it: the store is gone before the
    // temporary folder is removed.
    QTemporaryDir directory;
    std::unique_ptr<SettingsStore> settings;
    Store()
    {
        // The store is created in the constructor body, not in an initialiser, so that the
        // isolation is in place first.
        fixture::isolateSettingsIn(directory.path());
        settings = std::make_unique<SettingsStore>(directory.filePath("engine.ini"));
    }
};

} // namespace

// Qt Test calls each slot ending in _data first and then runs the slot of the same base name once
// per row, so every row starts with fresh locals.
class TestPanelSceneDocument : public QObject
{
    Q_OBJECT

private slots:
    // The writer emits the tables' defaults for fresh targets and every voice member it holds.
    void writtenTargetsCarryTheWholeVoiceChain()
    {
        MixSettings mix;
        QVERIFY(closeTo(mixSettingsJson(mix.monitor), defaultTarget()));
        // The two targets get different changes, so a writer that mixed up monitor and live would
        // be caught by the checks below.
        mix.monitor.voice.gain = 2.0f;
        mix.monitor.voice.eqQ[3] = 2.0f;
        mix.live.duckDetector = 1;
        // The field holds a number, yet the written member must be the boolean true.
        mix.live.duck = 1;
        const QJsonObject scene = panelSceneJson(mix);
        QCOMPARE(scene.keys(), (QStringList{"live", "monitor", "schema"}));
        QCOMPARE(scene.value("schema"), QJsonValue(4));
        QJsonObject monitor = defaultTarget();
        QJsonObject voice = monitor.value("voice").toObject();
        voice.insert("gain", 2.0);
        voice.insert("eqQ", QJsonArray{0.707, 0.707, 0.707, 2.0, 0.707, 0.707});
        monitor.insert("voice", voice);
        // Comparing the whole target, not just gain and eqQ, also shows that nothing else moved.
        // Only the fourth band changes, since eqQ[3] counts from zero.
        QVERIFY(closeTo(scene.value("monitor"), monitor));
        QCOMPARE(scene.value("live").toObject().value("duckDetector"), QJsonValue(1));
        QCOMPARE(scene.value("live").toObject().value("duck"), QJsonValue(true));

        // Read back into a fresh block, the written scene gives the same record.
        MixSettings read;
        QString error;
        // The name passed along selects the block to fill, and it also appears in the refusal
        // texts, as in "monitor.master".
        QVERIFY2(readSceneTargetSettings(scene.value("monitor").toObject(), "monitor", read, error), qPrintable(error));
        QCOMPARE(read.monitor.voice.gain, 2.0f);
        QCOMPARE(read.monitor.voice.eqQ[3], 2.0f);
        QCOMPARE(read.monitor.voice.eqQ[2], 0.707f);
    }

    void targetReader_data()
    {
        QTest::addColumn<QString>("path");  // member to change ("voice.x" for a voice member)
        QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed
        QTest::addColumn<QString>("error"); // empty: accepted
        // One text covers five rows: a member missing or unknown, in the target or in its voice,
        // and a voice that is no object. It ends with the target's name.
        const QString incomplete = QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：monitor");
        // Sets mic to the value it already has, so this row reads the unchanged default target.
        QTest::newRow("defaults") << "mic" << QJsonValue(1.0) << "";
        // The upper limits belong to the individual member and are inclusive: master stops at 1.0,
        // while mic may be 2.0.
        QTest::newRow("master 1.0") << "master" << QJsonValue(1.0) << "";
        QTest::newRow("mic 2.0") << "mic" << QJsonValue(2.0) << "";
        QTest::newRow("master 1.01") << "master" << QJsonValue(1.01) << QStringLiteral("数值超出范围：monitor.master");
        QTest::newRow("no duckDetector") << "duckDetector" << QJsonValue(QJsonValue::Undefined) << incomplete;
        // The name gain is known inside voice only; at the level of the target it counts as an
        // unknown member.
        QTest::newRow("extra gain") << "gain" << QJsonValue(1.0) << incomplete;
        QTest::newRow("voice lacks gain") << "voice.gain" << QJsonValue(QJsonValue::Undefined) << incomplete;
        QTest::newRow("voice extra") << "voice.mix" << QJsonValue(1.0) << incomplete;
        QTest::newRow("voice not an object") << "voice" << QJsonValue(1) << incomplete;
        // A number is not taken for a switch, even when it is 1.
        QTest::newRow("duck 1") << "duck" << QJsonValue(1) << QStringLiteral("需要布尔值：monitor.duck");
        QTest::newRow("duck true") << "duck" << QJsonValue(true) << "";
        // A detector between the two choices is refused, not rounded to one of them.
        QTest::newRow("duckDetector 0.5") << "duckDetector" << QJsonValue(0.5) << QStringLiteral("闪避检测器应为峰值 0 或 RMS 1");
        QTest::newRow("duckDetector 1") << "duckDetector" << QJsonValue(1) << "";
        // The bad slope, 30, stands last. A reader that stored bands as it went would already have
        // turned the first from 24 to 12 by the time it met the 30.
        QTest::newRow("one bad slope") << "voice.eqSlope" << QJsonValue(QJsonArray{12, 24, 36, 48, 12, 30})
                                       << QStringLiteral("参数类型或范围无效：eqSlope");
        // Each value is fine by itself; the array is refused because it has five entries for six
        // bands.
        QTest::newRow("five eqHz") << "voice.eqHz" << QJsonValue(QJsonArray{80, 200, 500, 1500, 4000})
                                   << QStringLiteral("参数类型或范围无效：eqHz");
        QTest::newRow("voice gain 8") << "voice.gain" << QJsonValue(8) << "";
        QTest::newRow("voice gain 8.5") << "voice.gain" << QJsonValue(8.5) << QStringLiteral("参数类型或范围无效：gain");
    }

    void targetReader()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        MixSettings mix;
        // Starts away from the default of 12, so an accepted read visibly changes the slopes and a
        // refused one visibly keeps them.
        mix.monitor.voice.eqSlope = {24, 24, 24, 24, 24, 24};
        const MixSettings before = mix;
        QString refusal;
        const bool read = readSceneTargetSettings(withMember(defaultTarget(), path, value), "monitor", mix, refusal);
        // The text is compared in every row, so an accepted target must leave it empty. Checking
        // it before the flag makes a failing row show the actual message.
        QCOMPARE(refusal, error);
        QCOMPARE(read, error.isEmpty());
        // The slopes change all together or not at all; the stored duck switch is always off.
        if (path == QLatin1String("voice.eqSlope"))
            QCOMPARE(mix.monitor.voice.eqSlope, before.monitor.voice.eqSlope);
        if (read) {
            // Matters most for the "duck true" row: the value passes the type check, but the block
            // still gets 0.
            QCOMPARE(mix.monitor.duck, std::uint8_t(0));
            QCOMPARE(panelSceneJson(mix).value("monitor").toObject().value("duck"), QJsonValue(false));
            QCOMPARE(mix.monitor.voice.eqSlope[0], 12);
        }
        // The rows with 0.5 and with the member removed share this path but are refused, so they
        // have no stored value to compare.
        if (path == QLatin1String("duckDetector") && read)
            QCOMPARE(mix.monitor.duckDetector, value.toInt());
    }

    void storedScene_data()
    {
        // Holds the prefix only; the test appends the scene name "chat".
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString scene = compact(QJsonObject{{"schema", 4}, {"monitor", defaultTarget()}, {"live", defaultTarget()}});
        const QString invalid = QStringLiteral("保存的场景格式无效");
        const QString wrong = QStringLiteral("保存的场景版本或字段无效");
        // Padded with spaces after the object to an exact length.
        const auto padded = [&](qsizetype length) { return scene + QString(length - scene.toUtf8().size(), QLatin1Char(' ')); };
        QTest::newRow("current") << "panelScenes/v4/" << scene << "";
        // The limit is 64 * 1024 bytes, inclusive. Trailing spaces are valid JSON, so in the next
        // row the length alone causes the refusal.
        QTest::newRow("65536 bytes") << "panelScenes/v4/" << padded(65536) << "";
        QTest::newRow("65537 bytes") << "panelScenes/v4/" << padded(65537) << invalid;
        QTest::newRow("not JSON") << "panelScenes/v4/" << "{" << invalid;
        QTest::newRow("an array") << "panelScenes/v4/" << "[]" << invalid;
        // In JSON 4.0 and 4 are the same number, whereas the string "4" in the next row is not
        // accepted.
        QTest::newRow("schema 4.0") << "panelScenes/v4/" << QString(scene).replace("\"schema\":4", "\"schema\":4.0") << "";
        QTest::newRow("schema \"4\"") << "panelScenes/v4/" << QString(scene).replace("\"schema\":4", "\"schema\":\"4\"") << wrong;
        // The schema has to fit the key it is stored under: 1 is refused here, and 4 is refused
        // under the v1 prefix below.
        QTest::newRow("schema 1 under v4") << "panelScenes/v4/" << QString(scene).replace("\"schema\":4", "\"schema\":1") << wrong;
        QTest::newRow("with version") << "panelScenes/v4/" << QString(scene).replace("\"schema\":4", "\"schema\":4,\"version\":4") << wrong;
        // A live that is no object fails the check of the scene's shape. The empty object in the
        // next row passes that check and is refused by the target reader, which names live.
        QTest::newRow("live not an object") << "panelScenes/v4/" << compact(QJsonObject{{"schema", 4}, {"monitor", defaultTarget()}, {"live", 1}}) << wrong;
        QTest::newRow("a bad target") << "panelScenes/v4/" << compact(QJsonObject{{"schema", 4}, {"monitor", defaultTarget()}, {"live", QJsonObject{}}})
                                       << QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：live");
        // First-generation targets may be partial: monitor gives two values and live none.
        QTest::newRow("first generation") << "panelScenes/v1/" << R"({"schema":1,"monitor":{"mic":0.9,"voice":{"gain":2}},"live":{}})" << "";
        QTest::newRow("first generation, schema 4") << "panelScenes/v1/" << scene << wrong;
        // The member's presence is what counts: true is also the default of duckMusic, and the
        // scene is still refused.
        QTest::newRow("first generation, duckMusic") << "panelScenes/v1/" << R"({"schema":1,"monitor":{"duckMusic":true},"live":{}})"
                                                    << QStringLiteral("旧场景包含不支持的参数：duckMusic");
        QTest::newRow("first generation, limiterTruePeak") << "panelScenes/v1/" << R"({"schema":1,"monitor":{},"live":{"voice":{"limiterTruePeak":true}}})"
                                                          << QStringLiteral("旧场景包含未声明的新处理参数：limiterTruePeak");
        QTest::newRow("first generation, voice not an object") << "panelScenes/v1/" << R"({"schema":1,"monitor":{"voice":[]},"live":{}})"
                                                              << QStringLiteral("旧场景处理链格式无效");
        QTest::newRow("first generation, master out of range") << "panelScenes/v1/" << R"({"schema":1,"monitor":{},"live":{"master":3}})"
                                                              << QStringLiteral("数值超出范围：live.master");
    }

    void storedScene()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, error);
        Store store;
        store.settings->setValue(key + "chat", text);
        const MixSettings current;
        // A content no stored scene has, so any write to the output before a refusal would show.
        const QJsonObject untouched{{"marker", 1}};
        QJsonObject scene = untouched;
        QString refusal;
        QCOMPARE(readPanelScene(*store.settings, "chat", current, scene, refusal), error.isEmpty());
        QCOMPARE(refusal, error);
        if (!error.isEmpty()) {
            QCOMPARE(scene, untouched);
            return;
        }
        // Holds for both prefixes: a first-generation scene comes out with schema 4.
        QCOMPARE(scene.value("schema").toDouble(), 4.0);
        if (key == QLatin1String("panelScenes/v1/")) {
            // The first generation's values over the defaults; the later members at theirs.
            QJsonObject monitor = defaultTarget();
            // Only one v1 row is accepted, so its mic of 0.9 and gain of 2 can be written here
            // directly. A further accepted v1 row would need its own expected values.
            monitor.insert("mic", 0.9);
            QJsonObject voice = monitor.value("voice").toObject();
            voice.insert("gain", 2);
            monitor.insert("voice", voice);
            QVERIFY(closeTo(scene.value("monitor"), monitor));
            QVERIFY(closeTo(scene.value("live"), defaultTarget()));
            // The conversion happens in memory; reading an old scene must not store it under the
            // current key.
            QVERIFY(!store.settings->contains("panelScenes/v4/chat"));
        }
    }

    void currentKeyWinsAndNothingStoredIsEmpty()
    {
        Store store;
        QJsonObject current = defaultTarget();
        // Differs from the default mic of 1.0, so finding 0.25 later proves that the v4 text was
        // used.
        current.insert("mic", 0.25);
        store.settings->setValue("panelScenes/v4/chat", compact(QJsonObject{{"schema", 4}, {"monitor", current}, {"live", defaultTarget()}}));
        // This text is not JSON, so it could not supply a scene if it were consulted.
        store.settings->setValue("panelScenes/v1/chat", "not read");
        QJsonObject scene;
        QString error;
        QVERIFY2(readPanelScene(*store.settings, "chat", MixSettings(), scene, error), qPrintable(error));
        QCOMPARE(scene.value("monitor").toObject().value("mic").toDouble(), 0.25);
        // The first read filled the object; clearing it keeps that content out of the isEmpty()
        // check below.
        scene = QJsonObject();
        // Nothing is stored for this name. That counts as success with an empty scene and no error
        // text, so a caller has to test the scene itself to notice it.
        QVERIFY(readPanelScene(*store.settings, "gaming", MixSettings(), scene, error));
        QVERIFY(scene.isEmpty());
        QVERIFY(error.isEmpty());
    }
};

} // namespace test_panel_scene_document

// Runs the tests without a GUI application. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_panel_scene_document::TestPanelSceneDocument)
#include "test_panel_scene_document.moc"
