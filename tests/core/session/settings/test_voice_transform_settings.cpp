/*
 * Checks the default values of two settings structs and the range check that judges them as a
 * pair. A table row holds a small function that changes a default-built pair, together with the
 * verdict expected from VoiceTransformSettings::isValid. The function gets both structs by
 * reference, so one table covers the fields of either. A refused row can be blamed on its own
 * change because the unchanged pair is valid, which defaults() asserts.
 */
#include "core/session/settings/voice_transform_settings.h"

#include <QTest>

#include <functional>
#include <limits>

namespace test_voice_transform_settings {

using namespace zolv::session;

using TransformChange = std::function<void(VoiceTransformSettings &, PitchCorrectionSettings &)>;

} // namespace test_voice_transform_settings

// Lets QTest keep the function in a table column, which stores its values by meta type. The macro
// specialises a template from the global namespace, so it must stand outside the test namespace,
// after the alias and before addColumn uses it.
Q_DECLARE_METATYPE(test_voice_transform_settings::TransformChange)

namespace test_voice_transform_settings {

class TestVoiceTransformSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void rangeCheck_data();
    void rangeCheck();
};

void TestVoiceTransformSettings::defaults()
{
    const VoiceTransformSettings transform;
    QVERIFY(!transform.enabled);
    QCOMPARE(transform.width, 1.0f);
    QCOMPARE(transform.strength, 1.0f);
    QCOMPARE(transform.wet, 1.0f);
    const PitchCorrectionSettings pitch;
    QVERIFY(!pitch.enabled);
    QVERIFY(pitch.preserveFormants);
    QCOMPARE(pitch.referenceHz, 440.0f);
    QCOMPARE(pitch.speedMs, 40.0f);
    QCOMPARE(pitch.hysteresisCents, 10.0f);
    QCOMPARE(pitch.toleranceCents, 5.0f);
    QCOMPARE(pitch.minConfidence, 0.8f);
    for (bool note : pitch.notes) {
        QVERIFY(note);
    }
    QVERIFY(VoiceTransformSettings::isValid(transform, pitch));
}

void TestVoiceTransformSettings::rangeCheck_data()
{
    QTest::addColumn<TransformChange>("change");
    QTest::addColumn<bool>("valid");

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using T = VoiceTransformSettings;
    using P = PitchCorrectionSettings;
    // The parameter type turns a lambda into a TransformChange before it is streamed. QTest
    // insists that a value has exactly the column's type, so a bare lambda would not fit.
    auto row = [](const char *name, TransformChange change, bool valid) {
        QTest::newRow(name) << change << valid;
    };
    row("semitones 12", [](T &t, P &) { t.semitones = 12; }, true);
    row("semitones -12.01", [](T &t, P &) { t.semitones = -12.01f; }, false);
    row("formant inf", [inf](T &t, P &) { t.formantSemitones = inf; }, false);
    row("color -1", [](T &t, P &) { t.color = -1; }, true);
    row("color 1.01", [](T &t, P &) { t.color = 1.01f; }, false);
    // Negative zero compares equal to 0, so a lower limit of 0 lets it pass, while -0.01 in the
    // next row falls below.
    row("grain -0", [](T &t, P &) { t.grain = -0.0f; }, true);
    row("grain -0.01", [](T &t, P &) { t.grain = -0.01f; }, false);
    row("width 2", [](T &t, P &) { t.width = 2; }, true);
    row("width 2.01", [](T &t, P &) { t.width = 2.01f; }, false);
    // Both < and > are false for NaN, so a check that merely looks for values beyond a limit would
    // accept it.
    row("strength NaN", [nan](T &t, P &) { t.strength = nan; }, false);
    row("wet 1.01", [](T &t, P &) { t.wet = 1.01f; }, false);
    row("output -24", [](T &t, P &) { t.outputDb = -24; }, true);
    row("output 12.5", [](T &t, P &) { t.outputDb = 12.5f; }, false);
    row("transform enabled not looked at", [](T &t, P &p) { t.enabled = true; p.enabled = true; }, true);
    row("key 11", [](T &, P &p) { p.key = 11; }, true);
    row("key 12", [](T &, P &p) { p.key = 12; }, false);
    row("key -1", [](T &, P &p) { p.key = -1; }, false);
    // Scale 3 needs at least one entry set in notes, and the last one, index 11, is enough. Scale
    // 1 is accepted with the same array empty.
    row("scale 3 with a note", [](T &, P &p) { p.scale = 3; p.notes.fill(false); p.notes[11] = true; }, true);
    row("scale 3 without notes", [](T &, P &p) { p.scale = 3; p.notes.fill(false); }, false);
    row("scale 1 without notes", [](T &, P &p) { p.scale = 1; p.notes.fill(false); }, true);
    row("scale 4", [](T &, P &p) { p.scale = 4; }, false);
    row("scale -1", [](T &, P &p) { p.scale = -1; }, false);
    row("reference 430", [](T &, P &p) { p.referenceHz = 430; }, true);
    row("reference 429.9", [](T &, P &p) { p.referenceHz = 429.9f; }, false);
    row("reference 450.1", [](T &, P &p) { p.referenceHz = 450.1f; }, false);
    row("speed 0", [](T &, P &p) { p.speedMs = 0; }, true);
    row("speed 500.5", [](T &, P &p) { p.speedMs = 500.5f; }, false);
    row("pitch strength -0.1", [](T &, P &p) { p.strength = -0.1f; }, false);
    row("hysteresis 100", [](T &, P &p) { p.hysteresisCents = 100; }, true);
    row("hysteresis 101", [](T &, P &p) { p.hysteresisCents = 101; }, false);
    row("tolerance inf", [inf](T &, P &p) { p.toleranceCents = inf; }, false);
    row("confidence 1.01", [](T &, P &p) { p.minConfidence = 1.01f; }, false);
    row("formants not looked at", [](T &, P &p) { p.preserveFormants = false; }, true);
}

void TestVoiceTransformSettings::rangeCheck()
{
    QFETCH(TransformChange, change);
    QFETCH(bool, valid);
    // Built anew for each row, so a change made by one row cannot reach the next.
    VoiceTransformSettings transform;
    PitchCorrectionSettings pitch;
    change(transform, pitch);
    QCOMPARE(VoiceTransformSettings::isValid(transform, pitch), valid);
}

} // namespace test_voice_transform_settings

QTEST_APPLESS_MAIN(test_voice_transform_settings::TestVoiceTransformSettings)
#include "test_voice_transform_settings.moc"
