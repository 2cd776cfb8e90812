/*
 * Checks that applyMonitorSettings either changes what a dotted path stands for or refuses with a
 * message and changes nothing, and that normaliseMixTargetSettings brings stray values back into
 * range. The table tests send JSON text through jsonValue into the call and then compare the whole
 * record, not just the named member. An accepted row describes its result as a change made to a
 * second copy of the starting record; a refused row expects the record as it was. Both start from
 * unlockedSettings(), because a new record is muted and in emergency, and either state blocks
 * sidechain audition.
 */
#include "core/session/settings/mix_settings.h"
#include "core/session/settings/mix_settings_normalisation.h"
#include "core/session/settings/monitor_settings.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <limits>

namespace test_mix_settings {

using namespace zolv::session;
using zolv::testing::jsonValue;

using SettingsChange = std::function<void(MixSettings &)>;

} // namespace test_mix_settings

// Lets a std::function be a column of a Qt test table. The macro has to stand at global scope and
// before the first use of the type in addColumn or QFETCH, which is why the namespace is closed
// above and opened again below.
Q_DECLARE_METATYPE(test_mix_settings::SettingsChange)

namespace test_mix_settings {

namespace {

// Every member of a target, so that a comparison shows any member touched by mistake.
QJsonObject targetJson(const MixTargetSettings &target)
{
    // The list is kept by hand. A member added to MixTargetSettings has to be added here as well,
    // or a wrong write to it would go unnoticed by the comparisons.
    return QJsonObject{
        {"mic", target.mic}, {"music", target.music}, {"reservedLevel", target.reservedLevel},
        {"system", target.system}, {"effects", target.effects}, {"master", target.master},
        {"muted", target.muted}, {"duck", target.duck},
        {"duckThresholdDb", target.duckThresholdDb}, {"duckAttenuationDb", target.duckAttenuationDb},
        {"duckAttackMs", target.duckAttackMs}, {"duckHoldMs", target.duckHoldMs},
        {"duckReleaseMs", target.duckReleaseMs}, {"duckMusic", target.duckMusic},
        {"duckSystem", target.duckSystem}, {"duckHysteresisDb", target.duckHysteresisDb},
        {"duckSidechainHPHz", target.duckSidechainHPHz}, {"duckDetector", target.duckDetector},
        {"voice", voiceChainParameters(target.voice)}, {"micMuted", target.micMuted},
        {"musicMuted", target.musicMuted}, {"systemMuted", target.systemMuted},
        {"effectsMuted", target.effectsMuted},
    };
}

// QJsonObject keeps its keys sorted, so equal records always give equal bytes and the texts can be
// compared directly.
QByteArray settingsJson(const MixSettings &settings)
{
    const QJsonObject object{
        {"monitor", targetJson(settings.monitor)}, {"live", targetJson(settings.live)},
        {"micMuted", settings.micMuted}, {"emergency", settings.emergency},
        {"previewLive", settings.previewLive}, {"microphoneNoiseGate", settings.microphoneNoiseGate},
        {"microphoneNoiseGateThresholdDb", settings.microphoneNoiseGateThresholdDb},
        {"outputMuted", settings.outputMuted}, {"sidechainAudition", settings.sidechainAudition},
        {"bus2Target", targetJson(settings.bus2Target)}, {"bus3Target", targetJson(settings.bus3Target)},
        {"bus2OwnSettings", settings.bus2OwnSettings}, {"bus3OwnSettings", settings.bus3OwnSettings},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The record a running engine typically holds: microphone open, no emergency latch, and some
// members away from their initial values so that a path cannot pass by writing the default.
MixSettings unlockedSettings()
{
    MixSettings settings;
    // A new record has micMuted and emergency set. Either one makes a non-zero audition be
    // refused, so both must be off before the audition rows can succeed.
    settings.micMuted = false;
    settings.emergency = false;
    // The duck rows expect 0, which is also the initial value. Starting from 1 makes them fail if
    // the path writes nothing.
    settings.monitor.duck = 1;
    settings.live.duck = 1;
    // An audition must already be running for the mic mute row to show that muting ends it.
    settings.sidechainAudition = SidechainAuditionLiveGate;
    return settings;
}

} // namespace

// The slots share no state: each builds its own MixSettings, so they can run in any order or
// singly.
class TestMixSettings : public QObject
{
    Q_OBJECT

private slots:
    void newRecordHoldsTheInitialValues();
    void acceptedPaths_data();
    void acceptedPaths();
    void refusedPaths_data();
    void refusedPaths();
    void auditionIsRefusedWhileLocked();
    void refusedVoiceBandsKeepTheTarget();
    void normaliseTarget();
};

void TestMixSettings::newRecordHoldsTheInitialValues()
{
    const MixSettings settings;
    // A new record starts locked, with the microphone muted and the emergency set; code that wants
    // sound has to release both.
    QVERIFY(settings.micMuted);
    QVERIFY(settings.emergency);
    QVERIFY(!settings.previewLive && !settings.microphoneNoiseGate && !settings.outputMuted);
    QCOMPARE(settings.microphoneNoiseGateThresholdDb, -45.0f);
    QCOMPARE(settings.sidechainAudition, 0);
    QVERIFY(!settings.bus2OwnSettings && !settings.bus3OwnSettings);
    // Only the live target is checked value by value. The comparisons at the end of the slot carry
    // the result over to the other three.
    const MixTargetSettings &target = settings.live;
    QCOMPARE(target.mic, 1.0f);
    QCOMPARE(target.music, 0.5f);
    QCOMPARE(target.reservedLevel, 0.0f);
    QCOMPARE(target.system, 0.7f);
    QCOMPARE(target.effects, 0.7f);
    QCOMPARE(target.master, 0.8f);
    QCOMPARE(target.duck, std::uint8_t{0});
    // Widening to double makes QCOMPARE much stricter. It compares floats to about one part in
    // 100000, so a difference of 0.0003 dB would pass as equal here.
    QCOMPARE(static_cast<double>(target.duckThresholdDb), -32.04119873046875);
    QCOMPARE(static_cast<double>(target.duckAttenuationDb), -10.457574844360352);
    QVERIFY(target.duckMusic && !target.duckSystem);
    QCOMPARE(target.duckDetector, 0);
    QVERIFY(!target.muted && !target.micMuted && !target.musicMuted && !target.systemMuted
            && !target.effectsMuted);
    // All four targets start alike, each with the default voice chain.
    QCOMPARE(targetJson(settings.monitor), targetJson(settings.live));
    QCOMPARE(targetJson(settings.bus2Target), targetJson(settings.live));
    QCOMPARE(targetJson(settings.bus3Target), targetJson(settings.live));
    // Ties the voice chain of the live target to the defaults through one member, its gain. The
    // other targets are covered by the comparisons above, since targetJson includes the voice
    // chain.
    QCOMPARE(settings.live.voice.gain, VoiceChainSettings{}.gain);
}

// The value column is JSON text, so a row can tell 1 from true and from "1". Many rows sit exactly
// on a limit, and the refused table has values just beyond several of them.
void TestMixSettings::acceptedPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("value");
    QTest::addColumn<SettingsChange>("change");

    // The upper limit is inclusive: 2 is accepted and 2.01 is refused. Limits differ between
    // members, since live.master accepts 1 but not 1.5.
    QTest::newRow("monitor.mic 2") << "monitor.mic" << "2"
                                   << SettingsChange([](MixSettings &s) { s.monitor.mic = 2.0f; });
    QTest::newRow("live.master 1") << "live.master" << "1"
                                   << SettingsChange([](MixSettings &s) { s.live.master = 1.0f; });
    QTest::newRow("live.effects 0") << "live.effects" << "0"
                                    << SettingsChange([](MixSettings &s) { s.live.effects = 0.0f; });
    QTest::newRow("duck threshold") << "monitor.duckThresholdDb" << "-60"
                                    << SettingsChange([](MixSettings &s) { s.monitor.duckThresholdDb = -60.0f; });
    // Zero is a valid hold time, while the refused table has zero as an attack time.
    QTest::newRow("duck hold 0") << "live.duckHoldMs" << "0"
                                 << SettingsChange([](MixSettings &s) { s.live.duckHoldMs = 0.0f; });
    QTest::newRow("duck high-pass") << "live.duckSidechainHPHz" << "1000"
                                    << SettingsChange([](MixSettings &s) { s.live.duckSidechainHPHz = 1000.0f; });
    // The path takes a boolean but stores 0 for true as well as for false, so this path cannot
    // switch duck on. The record starts with 1, which makes the write visible.
    QTest::newRow("duck true stores off") << "live.duck" << "true"
                                          << SettingsChange([](MixSettings &s) { s.live.duck = 0; });
    QTest::newRow("duck false") << "monitor.duck" << "false"
                                << SettingsChange([](MixSettings &s) { s.monitor.duck = 0; });
    QTest::newRow("duck detector 1") << "monitor.duckDetector" << "1"
                                     << SettingsChange([](MixSettings &s) { s.monitor.duckDetector = 1; });
    QTest::newRow("target mute") << "live.muted" << "true"
                                 << SettingsChange([](MixSettings &s) { s.live.muted = true; });
    QTest::newRow("source mute") << "monitor.systemMuted" << "true"
                                 << SettingsChange([](MixSettings &s) { s.monitor.systemMuted = true; });
    QTest::newRow("duck system") << "live.duckSystem" << "true"
                                 << SettingsChange([](MixSettings &s) { s.live.duckSystem = true; });
    // Voice members have paths of three pieces: the target, "voice" and the member's name.
    QTest::newRow("voice gain") << "monitor.voice.gain" << "4"
                                << SettingsChange([](MixSettings &s) { s.monitor.voice.gain = 4.0f; });
    // The array replaces the slopes of all six bands in one call; there is no path here for a
    // single band.
    QTest::newRow("voice slopes") << "live.voice.eqSlope" << "[24,24,24,24,24,24]"
                                  << SettingsChange([](MixSettings &s) { s.live.voice.eqSlope.fill(24); });
    QTest::newRow("noise gate") << "microphoneNoiseGate" << "true"
                                << SettingsChange([](MixSettings &s) { s.microphoneNoiseGate = true; });
    // Both ends of the range from -80 to -20 are accepted. The refused table tries -81 and -19.9.
    QTest::newRow("gate threshold -80") << "microphoneNoiseGateThresholdDb" << "-80"
                                        << SettingsChange([](MixSettings &s) { s.microphoneNoiseGateThresholdDb = -80.0f; });
    QTest::newRow("gate threshold -20") << "microphoneNoiseGateThresholdDb" << "-20"
                                        << SettingsChange([](MixSettings &s) { s.microphoneNoiseGateThresholdDb = -20.0f; });
    QTest::newRow("output mute") << "outputMuted" << "true"
                                 << SettingsChange([](MixSettings &s) { s.outputMuted = true; });
    QTest::newRow("preview live") << "previewLive" << "true"
                                  << SettingsChange([](MixSettings &s) { s.previewLive = true; });
    // The one accepted row where a path changes two members. Muting also ends a running audition,
    // which keeps to the rule that no audition runs while the microphone is muted.
    QTest::newRow("mic mute ends audition") << "micMuted" << "true"
                                            << SettingsChange([](MixSettings &s) {
                                                   s.micMuted = true;
                                                   s.sidechainAudition = 0;
                                               });
    // The microphone is already open, so the expected record equals the starting one. The row
    // shows that only muting ends the audition, not every write to micMuted.
    QTest::newRow("mic unmute keeps audition") << "micMuted" << "false" << SettingsChange([](MixSettings &) {});
    QTest::newRow("audition 6") << "sidechainAudition" << "6"
                                << SettingsChange([](MixSettings &s) { s.sidechainAudition = 6; });
    // Written with a fraction part but still a whole number, so it is stored as 3; 2.5 is refused.
    QTest::newRow("audition 3.0") << "sidechainAudition" << "3.0"
                                  << SettingsChange([](MixSettings &s) { s.sidechainAudition = 3; });
    QTest::newRow("audition 0") << "sidechainAudition" << "0"
                                << SettingsChange([](MixSettings &s) { s.sidechainAudition = 0; });
}

void TestMixSettings::acceptedPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, value);
    QFETCH(SettingsChange, change);

    MixSettings settings = unlockedSettings();
    MixSettings expected = settings;
    // The same starting record goes through the row's change directly and through the path below,
    // and the two results must match in every member listed.
    change(expected);
    // On success the error text stays as it was. Callers must go by the return value, because an
    // old message may still be there after an accepted change.
    QString error = QStringLiteral("earlier message");
    QVERIFY(applyMonitorSettings(path, jsonValue(value), settings, error));
    QCOMPARE(error, QStringLiteral("earlier message"));
    QCOMPARE(settingsJson(settings), settingsJson(expected));
}

// The form of the message depends on where the path ends. Members of a target give a text with the
// full path, voice members one with the last piece only, and members of the record itself a fixed
// text without a path.
void TestMixSettings::refusedPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");

    const QString range = QStringLiteral("数值超出范围：");
    const QString needBool = QStringLiteral("需要布尔值：");
    const QString unknown = QStringLiteral("未知参数：");
    QTest::newRow("mic above") << "monitor.mic" << "2.01" << range + "monitor.mic";
    QTest::newRow("master above") << "live.master" << "1.5" << range + "live.master";
    // A number in quotes is not converted, though its value would be in range.
    QTest::newRow("level as text") << "live.music" << "\"1\"" << range + "live.music";
    QTest::newRow("level null") << "live.music" << "null" << range + "live.music";
    QTest::newRow("duck attack 0") << "monitor.duckAttackMs" << "0" << range + "monitor.duckAttackMs";
    QTest::newRow("duck attenuation +1") << "live.duckAttenuationDb" << "1" << range + "live.duckAttenuationDb";
    // Duck is held as a number but set by a boolean, so even the 1 that the record itself holds is
    // refused here.
    QTest::newRow("duck as 1") << "live.duck" << "1" << needBool + "live.duck";
    QTest::newRow("mute as 0") << "monitor.micMuted" << "0" << needBool + "monitor.micMuted";
    QTest::newRow("voice gain 9") << "monitor.voice.gain" << "9" << "参数类型或范围无效：gain";
    // Names are matched with their case: "gain" exists and "Gain" does not.
    QTest::newRow("voice unknown") << "live.voice.Gain" << "1" << "未知处理参数：Gain";
    // The trailing dot leaves an empty third piece. The path still counts as a voice path, so the
    // voice message appears with an empty name at its end.
    QTest::newRow("voice empty member") << "live.voice." << "1" << "未知处理参数：";
    QTest::newRow("monitor.voice") << "monitor.voice" << "{}" << unknown + "monitor.voice";
    // Empty pieces are not skipped. The path has three pieces with an empty one in the middle, so
    // it is not read as monitor.mic.
    QTest::newRow("empty piece") << "monitor..mic" << "1" << unknown + "monitor..mic";
    QTest::newRow("unknown target") << "stream.mic" << "1" << unknown + "stream.mic";
    QTest::newRow("bare member") << "mic" << "1" << unknown + "mic";
    QTest::newRow("capital target") << "Monitor.mic" << "1" << unknown + "Monitor.mic";
    QTest::newRow("too deep") << "monitor.voice.gain.extra" << "1" << unknown + "monitor.voice.gain.extra";
    QTest::newRow("not voice") << "monitor.mic.gain" << "1" << unknown + "monitor.mic.gain";
    // The record has this member, but no path leads to it.
    QTest::newRow("unreachable level") << "live.reservedLevel" << "1" << unknown + "live.reservedLevel";
    // The emergency state cannot be released through a settings path, whatever the value.
    QTest::newRow("emergency") << "emergency" << "false" << unknown + "emergency";
    QTest::newRow("empty path") << "" << "1" << unknown;
    QTest::newRow("trailing dot") << "monitor." << "1" << unknown + "monitor.";
    QTest::newRow("gate switch number") << "microphoneNoiseGate" << "1" << "底噪保护需要开关值";
    QTest::newRow("gate threshold -19.9") << "microphoneNoiseGateThresholdDb" << "-19.9"
                                          << "底噪阈值需在 -80 至 -20 dB 之间";
    QTest::newRow("gate threshold -81") << "microphoneNoiseGateThresholdDb" << "-81"
                                        << "底噪阈值需在 -80 至 -20 dB 之间";
    QTest::newRow("gate threshold text") << "microphoneNoiseGateThresholdDb" << "\"-45\""
                                         << "底噪阈值需在 -80 至 -20 dB 之间";
    QTest::newRow("output mute null") << "outputMuted" << "null" << "需要布尔值";
    QTest::newRow("mic mute number") << "micMuted" << "1" << "需要布尔值";
    QTest::newRow("preview text") << "previewLive" << "\"true\"" << "需要布尔值";
    QTest::newRow("audition 2.5") << "sidechainAudition" << "2.5" << "旁链监听模式应为 0 至 6 的整数";
    QTest::newRow("audition 7") << "sidechainAudition" << "7" << "旁链监听模式应为 0 至 6 的整数";
    QTest::newRow("audition -1") << "sidechainAudition" << "-1" << "旁链监听模式应为 0 至 6 的整数";
    QTest::newRow("audition text") << "sidechainAudition" << "\"3\"" << "旁链监听模式应为 0 至 6 的整数";
    QTest::newRow("detector half") << "monitor.duckDetector" << "0.5" << "闪避检测器应为峰值 0 或 RMS 1";
    // A boolean is not taken as the number 1, although 1 itself is accepted.
    QTest::newRow("detector bool") << "monitor.duckDetector" << "true" << "闪避检测器应为峰值 0 或 RMS 1";
    QTest::newRow("detector 2") << "live.duckDetector" << "2" << "闪避检测器应为峰值 0 或 RMS 1";
}

void TestMixSettings::refusedPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, value);
    QFETCH(QString, message);

    MixSettings settings = unlockedSettings();
    // Taken before the call, so that a refusal which has already written part of its value shows
    // up in the final comparison.
    const QByteArray before = settingsJson(settings);
    QString error;
    QVERIFY(!applyMonitorSettings(path, jsonValue(value), settings, error));
    QCOMPARE(error, message);
    QCOMPARE(settingsJson(settings), before);
}

void TestMixSettings::auditionIsRefusedWhileLocked()
{
    const QString locked = QStringLiteral("静音锁定期间不能开启旁链监听");
    QString error;

    MixSettings muted = unlockedSettings();
    // Set directly and not through the micMuted path, because that path would also end the
    // audition whose survival is checked below.
    muted.micMuted = true;
    QVERIFY(!applyMonitorSettings(QStringLiteral("sidechainAudition"), jsonValue("3"), muted, error));
    QCOMPARE(error, locked);
    QCOMPARE(muted.sidechainAudition, SidechainAuditionLiveGate);

    // A second record with the microphone open, so that the emergency alone is the reason for the
    // refusal.
    MixSettings emergency = unlockedSettings();
    emergency.emergency = true;
    QVERIFY(!applyMonitorSettings(QStringLiteral("sidechainAudition"), jsonValue("1"), emergency, error));
    QCOMPARE(error, locked);

    // Off is accepted in every state, and the range message comes before the lock message.
    error.clear();
    QVERIFY(applyMonitorSettings(QStringLiteral("sidechainAudition"), jsonValue("0"), emergency, error));
    QCOMPARE(emergency.sidechainAudition, 0);
    // The value 7 breaks both rules while the emergency is on; the range text shows which test
    // comes first.
    QVERIFY(!applyMonitorSettings(QStringLiteral("sidechainAudition"), jsonValue("7"), emergency, error));
    QCOMPARE(error, QStringLiteral("旁链监听模式应为 0 至 6 的整数"));
}

void TestMixSettings::refusedVoiceBandsKeepTheTarget()
{
    MixSettings settings = unlockedSettings();
    // The slopes differ from those sent below, so even one band written too early changes the
    // record.
    settings.live.voice.eqSlope = {24, 36, 48, 12, 24, 36};
    const QByteArray before = settingsJson(settings);
    QString error;
    // Only the last band, 18, is wrong. Code that stored each band as it checked it would have
    // overwritten the first five with 12 before refusing, so the whole array must be checked
    // before anything is written.
    QVERIFY(!applyMonitorSettings(QStringLiteral("live.voice.eqSlope"), jsonValue("[12,12,12,12,12,18]"),
                                  settings, error));
    QCOMPARE(error, QStringLiteral("参数类型或范围无效：eqSlope"));
    QCOMPARE(settingsJson(settings), before);

    // A live path never reaches the monitor target.
    QVERIFY(applyMonitorSettings(QStringLiteral("live.voice.eqSlope"), jsonValue("[48,48,48,48,48,48]"),
                                 settings, error));
    // The monitor target still has its default slopes after the live target has been changed.
    QCOMPARE(settings.monitor.voice.eqSlope, VoiceChainSettings{}.eqSlope);
    QCOMPARE(settings.live.voice.eqSlope[0], 48);
}

void TestMixSettings::normaliseTarget()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MixTargetSettings target;
    // The same 1.5 goes into master and mic, whose upper limits differ: master comes back as 1,
    // while mic keeps 1.5.
    target.master = 1.5f;
    target.mic = 1.5f;
    target.music = 3.0f;
    target.system = -1.0f;
    // NaN has no nearest limit to move to, so the initial level of 0.7 is expected in its place.
    target.effects = nan;
    target.duckHoldMs = std::numeric_limits<float>::infinity();
    target.duckAttackMs = 0.0f;
    target.duckDetector = 2;
    target.reservedLevel = 5.0f;
    target.duck = 1;
    target.voice.eqHz[0] = nan;
    target.voice.denoise = true;
    // Normalising works in place and takes the sample rate, since some voice limits depend on it.
    normaliseMixTargetSettings(target, 44100);

    MixTargetSettings expected;
    expected.master = 1.0f;
    expected.mic = 1.5f;
    expected.music = 2.0f;
    expected.system = 0.0f;
    expected.effects = 0.7f;
    expected.duckHoldMs = 200.0f;
    // Zero is raised to 1 ms, in line with the path test, which refuses an attack of 0.
    expected.duckAttackMs = 1.0f;
    expected.duckDetector = 1;
    expected.reservedLevel = 5.0f; // no range to keep it in
    // Normalising keeps a duck value of 1, whereas the duck path stores 0 for either boolean.
    expected.duck = 1;
    expected.voice.eqHz[0] = 1000.0f;
    // This member was never set above, yet it changes: the expected value is 0.45 of the sample
    // rate, 44100 × 0.45 = 19845.
    expected.voice.gateSidechainLPHz = 19845.0f;
    expected.voice.denoise = false;
    QCOMPARE(targetJson(target), targetJson(expected));

    // The detector goes to the nearer of its two values: 2 became 1 above, and -3 becomes 0 here.
    // The target is reused, so only this member is compared.
    target.duckDetector = -3;
    normaliseMixTargetSettings(target, 48000);
    QCOMPARE(target.duckDetector, 0);
}

} // namespace test_mix_settings

// Runs without any application object, so code tested here must not rely on an event loop or on
// QCoreApplication.
QTEST_APPLESS_MAIN(test_mix_settings::TestMixSettings)
#include "test_mix_settings.moc"
