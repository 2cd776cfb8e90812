// The five named scenes' ducking and voice-chain values on both targets, written over settings that
// differ everywhere, and the fields no scene touches.

#include "apps/engine/scenes/scene_preset_defaults.h"

#include <QTest>

#include <array>
#include <cstring>

namespace test_scene_preset_defaults {

using namespace zolv::engine;
using zolv::session::MixSettings;
using zolv::session::MixTargetSettings;
using zolv::session::VoiceChainSettings;

namespace {

using Bands = std::array<float, 6>;

// One scene's column of values that differ by scene.
struct SceneColumn
{
    // Compared with the target's numeric duck field as on or off: a non-zero value there counts as
    // true.
    bool duck;
    float duckAttenuationDb;
    float duckHoldMs;
    bool reverb;
    // Expected denoiser state of the live target alone; presets() requires the monitor's to be off
    // whatever this says.
    bool liveDenoise;
    float reverbMix;
    float thresholdDb;
    float ratio;
    float attackMs;
    float releaseMs;
    float deessAmount;
    float gateThresholdDb;
    // Gains in the order of the bands whose frequencies commonValuesHold checks, so index 0
    // belongs to 80 Hz and index 5 to 10000 Hz.
    Bands eqDb;
    float preDelayMs;
    float gateRangeDb;
    float gateReleaseMs;
};

// Absolute tolerance for values that a float can't hold exactly. For example 1.2f widened to
// double differs from 1.2 by about 5e-8, so == would fail where this passes, while 1.202 is still
// rejected. A NaN compares false and so counts as a mismatch.
bool near(float a, double b)
{
    return std::abs(double(a) - b) < 1e-3;
}

// Stops at the first band that is off by 1e-3 or more. Both arrays have six entries by type, so no
// length check is needed.
bool bandsAre(const Bands &bands, const Bands &expected)
{
    for (std::size_t n = 0; n < bands.size(); ++n) {
        if (!near(bands[n], expected[n]))
            return false;
    }
    return true;
}

// T is deduced from the array and from the expected value alike, so the two must agree exactly.
// That is why callers write -24.0f for a float array: a plain -24 would deduce int and not
// compile.
template <typename T, std::size_t N>
bool allAre(const std::array<T, N> &values, T expected)
{
    for (const T &value : values) {
        if (value != expected)
            return false;
    }
    return true;
}

// Settings whose every written field differs from what a scene writes.
MixSettings scrambled()
{
    MixSettings settings;
    // All four targets get the same odd values, the two buses included, so that a scene writing to
    // a bus changes its bytes and is caught by the comparison in presets().
    for (MixTargetSettings *target : {&settings.monitor, &settings.live, &settings.bus2Target, &settings.bus3Target}) {
        target->mic = 0.3f;
        target->music = 0.2f;
        target->master = 0.4f;
        target->muted = true;
        target->micMuted = true;
        target->duck = 0;
        target->duckThresholdDb = -50;
        target->duckAttackMs = 99;
        target->duckReleaseMs = 99;
        target->duckMusic = false;
        target->duckSystem = true;
        target->duckHysteresisDb = 9;
        target->duckSidechainHPHz = 90;
        target->duckDetector = 1;
        VoiceChainSettings &voice = target->voice;
        // One chained assignment switches all six stages off; commonValuesHold then expects every
        // one of them on, so each has to be written by the scene.
        voice.enabled = voice.gate = voice.eq = voice.compressor = voice.deesser = voice.limiter = false;
        voice.gain = 1.7f;
        voice.eqHz = Bands{1, 2, 3, 4, 5, 6};
        voice.eqQ = Bands{3, 3, 3, 3, 3, 3};
        voice.kneeDb = 1;
        voice.makeupGain = 2;
        voice.deessHz = 7000;
        voice.reverbSeconds = 3;
        voice.denoiseStrength = 0.5f;
        voice.limiterCeilingDb = -3;
        voice.limiterReleaseMs = 10;
        voice.gateRatio = 9;
        voice.gateKneeDb = 1;
        voice.gateAttackMs = 1;
        voice.gateHoldMs = 1;
        voice.gateHysteresisDb = 1;
        voice.gateSidechainHPHz = 100;
        voice.gateSidechainLPHz = 8000;
        voice.compressorDetector = 1;
        voice.compressorRmsMs = 50;
        voice.compressorSidechainHPHz = 100;
        voice.compressorMix = 0.5f;
        // The per-band arrays are filled with one value that differs from the expected one in all
        // bands, so a scene that writes just some of the bands still fails allAre.
        voice.eqType.fill(2);
        voice.eqSlope.fill(24);
        voice.eqBandEnabled.fill(false);
        voice.eqDynamic.fill(true);
        voice.eqThresholdDb.fill(-40);
        voice.eqRangeDb.fill(-12);
        voice.eqRatio.fill(4);
        voice.eqAttackMs.fill(1);
        voice.eqReleaseMs.fill(500);
        voice.deessMode = 1;
        voice.deessBandwidthOct = 2;
        voice.deessThresholdDb = -10;
        voice.deessRangeDb = 3;
        voice.deessRatio = 8;
        voice.deessAttackMs = 5;
        voice.deessReleaseMs = 300;
        voice.reverbRoomSize = 0.9f;
        voice.reverbDiffusion = 0.1f;
        voice.reverbDampingHz = 1000;
        voice.reverbLowCutHz = 400;
        voice.reverbHighCutHz = 4000;
        voice.reverbEarlyMix = 0.9f;
        voice.reverbWidth = 0.3f;
        voice.limiterLookaheadMs = 5;
        // Starts on for every target, so the monitor's denoiser is off at the end only if the
        // scene writes it.
        voice.denoise = true;
        voice.limiterTruePeak = true;
    }
    // These belong to the whole mix and not to one target. presets() reads three of them back, so
    // a changed value here needs the same change there.
    settings.micMuted = false;
    settings.emergency = false;
    settings.previewLive = true;
    settings.microphoneNoiseGateThresholdDb = -33;
    return settings;
}

// The fields every scene writes alike.
bool commonValuesHold(const MixTargetSettings &target)
{
    const VoiceChainSettings &v = target.voice;
    // Exact == is used where the expected number is a whole one that float holds exactly, and
    // near() for fractions such as -32.0412 or 0.65. The chain is one expression, so a failure
    // tells that some field is wrong but not which.
    return near(target.duckThresholdDb, -32.0412) && target.duckAttackMs == 15 && target.duckReleaseMs == 350
        && target.duckMusic && !target.duckSystem && target.duckHysteresisDb == 3 && target.duckSidechainHPHz == 0
        && target.duckDetector == 0 && v.enabled && v.gate && v.eq && v.compressor && v.deesser && v.limiter
        && bandsAre(v.eqHz, {80, 200, 500, 1500, 4000, 10000}) && bandsAre(v.eqQ, {0.707f, 0.707f, 0.707f, 0.707f, 0.707f, 0.707f})
        && v.kneeDb == 6 && v.makeupGain == 1 && v.deessHz == 5500 && near(v.reverbSeconds, 1.2) && v.denoiseStrength == 1
        && near(v.limiterCeilingDb, -0.4455) && v.limiterReleaseMs == 80 && v.gateRatio == 4 && v.gateKneeDb == 6
        && v.gateAttackMs == 5 && v.gateHoldMs == 120 && v.gateHysteresisDb == 6 && v.gateSidechainHPHz == 0
        && v.gateSidechainLPHz == 21600 && v.compressorDetector == 0 && v.compressorRmsMs == 10
        && v.compressorSidechainHPHz == 0 && v.compressorMix == 1 && allAre(v.eqType, 0) && allAre(v.eqSlope, 12)
        && allAre(v.eqBandEnabled, true) && allAre(v.eqDynamic, false) && allAre(v.eqThresholdDb, -24.0f)
        && allAre(v.eqRangeDb, -6.0f) && allAre(v.eqRatio, 2.0f) && allAre(v.eqAttackMs, 10.0f)
        && allAre(v.eqReleaseMs, 150.0f) && v.deessMode == 0 && v.deessBandwidthOct == 1 && v.deessThresholdDb == -32
        && v.deessRangeDb == 12 && v.deessRatio == 4 && v.deessAttackMs == 1 && v.deessReleaseMs == 80
        && near(v.reverbRoomSize, 0.5) && near(v.reverbDiffusion, 0.65) && v.reverbDampingHz == 6000
        && v.reverbLowCutHz == 120 && v.reverbHighCutHz == 12000 && near(v.reverbEarlyMix, 0.25) && v.reverbWidth == 1
        && v.limiterLookaheadMs == 2;
}

// Checks the fields that vary by scene, for either target. The column's liveDenoise is left out
// because its expectation differs between monitor and live; presets() checks it by itself.
bool sceneValuesHold(const MixTargetSettings &target, const SceneColumn &c)
{
    const VoiceChainSettings &v = target.voice;
    // The numeric duck value is reduced to on or off before the comparison, so 1 matches a column
    // that says true.
    return (target.duck != 0) == c.duck && target.duckAttenuationDb == c.duckAttenuationDb
        && target.duckHoldMs == c.duckHoldMs && v.reverb == c.reverb && near(v.reverbMix, c.reverbMix)
        && v.thresholdDb == c.thresholdDb && near(v.ratio, c.ratio) && v.attackMs == c.attackMs
        && v.releaseMs == c.releaseMs && near(v.deessAmount, c.deessAmount) && v.gateThresholdDb == c.gateThresholdDb
        && bandsAre(v.eqDb, c.eqDb) && v.preDelayMs == c.preDelayMs && v.gateRangeDb == c.gateRangeDb
        && v.gateReleaseMs == c.gateReleaseMs;
}

// Levels, mutes and the voice gain of a target are the user's.
bool levelsKept(const MixTargetSettings &target)
{
    // Exact comparison of floats is right here: scrambled() assigned these same literals, so an
    // untouched field is bit for bit equal, and even a rewrite with a slightly different value
    // shows.
    return target.mic == 0.3f && target.music == 0.2f && target.master == 0.4f && target.muted && target.micMuted
        && target.voice.gain == 1.7f;
}

} // namespace

} // namespace test_scene_preset_defaults

// The macro specializes a Qt template, so it has to stand outside the test's namespace, which is
// closed above and reopened below for it. It must also come before addColumn<SceneColumn> is used.
Q_DECLARE_METATYPE(test_scene_preset_defaults::SceneColumn)

namespace test_scene_preset_defaults {

// Qt Test pairs each slot with the one of the same name plus "_data" and runs it once per row, so
// renaming one of a pair means renaming the other.
class TestScenePresetDefaults : public QObject
{
    Q_OBJECT

private slots:
    void presets_data()
    {
        // The column names and types have to match the QFETCH calls in presets(), which look the
        // values up by variable name.
        QTest::addColumn<QString>("name");
        QTest::addColumn<SceneColumn>("column");
        // The values are positional and follow the field order of SceneColumn, so inserting a
        // field there shifts every row. Here duck is false, attenuation -8, hold 200, reverb true,
        // live denoise false and reverb mix 0.16. It is the one row with reverb on and with
        // ducking and live denoise off.
        QTest::newRow("singing") << "singing"
                                 << SceneColumn{false, -8, 200, true, false, 0.16f, -18, 2.2f, 18, 220, 0.18f, -62,
                                                {0, 0, 0, 0, 0, 0}, 24, 15, 300};
        // Read against the band frequencies, the gains cut 1.5 dB at 200 Hz and 1 dB at 500 Hz,
        // and lift 1 dB at 1500 Hz and 1.5 dB at 4000 Hz.
        QTest::newRow("chat") << "chat"
                              << SceneColumn{true, -8, 200, false, true, 0.15f, -22, 3.0f, 8, 160, 0.28f, -52,
                                             {0, -1.5f, -1, 1, 1.5f, 0}, 12, 18, 150};
        // The one row whose duck hold is 120 ms instead of 200, along with the deepest
        // attenuation, -10 dB.
        QTest::newRow("gaming") << "gaming"
                                << SceneColumn{true, -10, 120, false, true, 0.15f, -24, 3.5f, 5, 140, 0.25f, -48,
                                               {-1, -1, 0, 1.5f, 1.5f, 0}, 12, 24, 150};
        QTest::newRow("sales") << "sales"
                               << SceneColumn{true, -8, 200, false, true, 0.15f, -23, 2.8f, 12, 180, 0.32f, -54,
                                              {-2, -1, 0, 2, 2, 0}, 12, 18, 150};
        // The one row that touches the top band: -1 dB at 10000 Hz, matching the cut at 80 Hz.
        QTest::newRow("radio") << "radio"
                               << SceneColumn{true, -6, 200, false, true, 0.15f, -20, 2.5f, 15, 180, 0.25f, -57,
                                              {-1, 1, 0, 1, 1, -1}, 12, 15, 150};
    }

    // Applies one scene to scrambled settings, then checks what must have been written and what
    // must not.
    void presets()
    {
        QFETCH(QString, name);
        QFETCH(SceneColumn, column);
        // Kept unchanged as the reference for the byte comparisons below.
        const MixSettings before = scrambled();
        MixSettings settings = before;
        QVERIFY(scenePresetDefaults(name, settings));
        for (const MixTargetSettings *target : {&settings.monitor, &settings.live}) {
            QVERIFY(commonValuesHold(*target));
            QVERIFY(sceneValuesHold(*target, column));
            QVERIFY(levelsKept(*target));
        }
        // Only the live output gets the denoiser and a true-peak limiter.
        QVERIFY(!settings.monitor.voice.denoise);
        QVERIFY(!settings.monitor.voice.limiterTruePeak);
        // Follows the row: true for four scenes and false for singing, where the scene has to
        // clear the scrambled true.
        QCOMPARE(settings.live.voice.denoise, column.liveDenoise);
        QVERIFY(settings.live.voice.limiterTruePeak);
        // The other targets and the shared fields stay as they were.
        QVERIFY(std::memcmp(&settings.bus2Target, &before.bus2Target, sizeof(MixTargetSettings)) == 0);
        // Comparing bytes covers the bus's whole struct without listing its fields, so a field
        // added later is covered too.
        QVERIFY(std::memcmp(&settings.bus3Target, &before.bus3Target, sizeof(MixTargetSettings)) == 0);
        QCOMPARE(settings.previewLive, true);
        QCOMPARE(settings.micMuted, false);
        // The shared microphone gate threshold is apart from the gateThresholdDb of each target's
        // voice chain, which the scene does write; -33 is the scrambled value.
        QCOMPARE(settings.microphoneNoiseGateThresholdDb, -33.0f);
    }

    void unknownNamesWriteNothing_data()
    {
        QTest::addColumn<QString>("name");
        // Differs from a known name by its first letter alone, which pins the match as
        // case-sensitive.
        QTest::newRow("capital") << "Singing";
        QTest::newRow("workspace") << "workspace";
        QTest::newRow("custom") << "custom";
        QTest::newRow("empty") << "";
    }

    void unknownNamesWriteNothing()
    {
        QFETCH(QString, name);
        const MixSettings before = scrambled();
        MixSettings settings = before;
        QVERIFY(!scenePresetDefaults(name, settings));
        // The whole struct is compared, so a name refused after some fields were already written
        // would fail too.
        QVERIFY(std::memcmp(&settings, &before, sizeof(MixSettings)) == 0);
    }
};

} // namespace test_scene_preset_defaults

// Runs the slots under a QCoreApplication, with no display needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_scene_preset_defaults::TestScenePresetDefaults)
#include "test_scene_preset_defaults.moc"
