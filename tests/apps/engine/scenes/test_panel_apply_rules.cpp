// What a new panel block must pass before it reaches the audio engine (the rules across fields of a
// target's voice chain), and which outputs a change flushes: by the mutes each output plays, the
// preview copy and the side-chain audition, and by the latency of its voice strip on a real
// control voice chain.

#include "apps/engine/scenes/panel_flushes.h"
#include "apps/engine/scenes/panel_settings_checks.h"
#include "core/audio/voice/voice_chain.h"

#include <QTest>

#include <functional>
#include <limits>

namespace test_panel_apply_rules {

using namespace zolv::engine;
using zolv::session::MixSettings;

using Change = std::function<void(MixSettings &)>;

} // namespace test_panel_apply_rules

// The macro has to stand outside any namespace and before the first use of the type as a test
// column, so the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(test_panel_apply_rules::Change)

namespace test_panel_apply_rules {

class TestPanelApplyRules : public QObject
{
    Q_OBJECT

private slots:
    void crossFieldChecks_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("error");
        const QString cuts = QStringLiteral("低切频率必须低于高切频率");
        const QString dynamic = QStringLiteral("动态 EQ 仅支持 Bell 与 Shelf 滤波器");
        QTest::newRow("defaults") << Change([](MixSettings &) {}) << "";
        // The low frequency must be strictly below the high one: 1000/1000 is refused, while
        // 999/1000 in the next row passes.
        QTest::newRow("monitor gate 1000/1000") << Change([](MixSettings &m) {
            m.monitor.voice.gateSidechainHPHz = 1000;
            m.monitor.voice.gateSidechainLPHz = 1000;
        }) << cuts;
        QTest::newRow("monitor gate 999/1000") << Change([](MixSettings &m) {
            m.monitor.voice.gateSidechainHPHz = 999;
            m.monitor.voice.gateSidechainLPHz = 1000;
        }) << "";
        QTest::newRow("live reverb 1000/1000") << Change([](MixSettings &m) {
            m.live.voice.reverbLowCutHz = 1000;
            m.live.voice.reverbHighCutHz = 1000;
        }) << cuts;
        QTest::newRow("live reverb 999/1000") << Change([](MixSettings &m) {
            m.live.voice.reverbLowCutHz = 999;
            m.live.voice.reverbHighCutHz = 1000;
        }) << "";
        // Every ordered comparison with NaN is false. The check must therefore refuse on low >=
        // high; writing it as not (low < high) would refuse this row.
        QTest::newRow("NaN passes") << Change([](MixSettings &m) {
            m.monitor.voice.gateSidechainHPHz = std::numeric_limits<float>::quiet_NaN();
        }) << "";
        QTest::newRow("dynamic band type 3") << Change([](MixSettings &m) {
            m.live.voice.eqDynamic[4] = true;
            m.live.voice.eqType[4] = 3;
        }) << dynamic;
        // Type 2 is the accepted neighbour of the refused type 3, which pins the limit from both
        // sides.
        QTest::newRow("dynamic band type 2") << Change([](MixSettings &m) {
            m.live.voice.eqDynamic[4] = true;
            m.live.voice.eqType[4] = 2;
        }) << "";
        // The band type matters only while that band's dynamics are on.
        QTest::newRow("type 3 without dynamics") << Change([](MixSettings &m) { m.monitor.voice.eqType[0] = 3; }) << "";
        // The monitor's frequency pair is reported before its bands, and before anything of live.
        QTest::newRow("monitor pair before bands") << Change([](MixSettings &m) {
            m.monitor.voice.eqDynamic[0] = true;
            m.monitor.voice.eqType[0] = 5;
            m.monitor.voice.reverbLowCutHz = 20000;
        }) << cuts;
        // Both targets break a rule here. Getting the band message shows that the monitor is
        // checked completely before live's frequency pair is looked at.
        QTest::newRow("monitor bands before live") << Change([](MixSettings &m) {
            m.monitor.voice.eqDynamic[0] = true;
            m.monitor.voice.eqType[0] = 5;
            m.live.voice.reverbLowCutHz = 20000;
        }) << dynamic;
    }

    void crossFieldChecks()
    {
        QFETCH(Change, change);
        QFETCH(QString, error);
        MixSettings settings;
        change(settings);
        QString refusal;
        QCOMPARE(checkPanelCrossFields(settings, refusal), error.isEmpty());
        // Also holds for the accepted rows: the refusal text must then stay empty.
        QCOMPARE(refusal, error);
    }

    void flushes_data()
    {
        QTest::addColumn<Change>("start");
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<bool>("live");
        const Change none = [](MixSettings &) {};
        const Change previewOn = [](MixSettings &m) { m.previewLive = true; };
        // A gain change alters neither mutes nor latency, so no output is flushed.
        QTest::newRow("monitor voice gain") << none << Change([](MixSettings &m) { m.monitor.voice.gain = 2; }) << false << false;
        QTest::newRow("live voice gain") << none << Change([](MixSettings &m) { m.live.voice.gain = 2; }) << false << false;
        // The denoiser changes the latency of its own voice strip, so only the output that plays
        // this strip is flushed.
        QTest::newRow("monitor denoiser") << none << Change([](MixSettings &m) { m.monitor.voice.denoise = true; }) << true << false;
        QTest::newRow("live denoiser") << none << Change([](MixSettings &m) { m.live.voice.denoise = true; }) << false << true;
        QTest::newRow("monitor music mute") << none << Change([](MixSettings &m) { m.monitor.musicMuted = true; }) << true << false;
        QTest::newRow("live mic mute") << none << Change([](MixSettings &m) { m.live.micMuted = true; }) << false << true;
        // With the preview on, the monitor plays a copy of live. The same mute that flushed one
        // output in the row above now flushes both.
        QTest::newRow("live mic mute, preview on") << previewOn << Change([](MixSettings &m) { m.live.micMuted = true; }) << true << true;
        QTest::newRow("preview switched") << none << previewOn << true << false;
        QTest::newRow("side-chain audition") << none << Change([](MixSettings &m) { m.sidechainAudition = 3; }) << true << false;
    }

    void flushes()
    {
        QFETCH(Change, start);
        QFETCH(Change, change);
        QFETCH(bool, monitor);
        QFETCH(bool, live);
        MixSettings current;
        start(current);
        zolv::audio::VoiceChain chain(48000);
        // The chain first takes the starting settings, so the latency compared later differs only
        // by the change under test.
        chain.applySettings(current);
        MixSettings next = current;
        change(next);
        // Both flags start as the opposite of what is expected. A call that leaves one of them
        // unwritten therefore fails instead of passing by luck.
        bool flushMonitor = !monitor;
        bool flushLive = !live;
        // panelFlushes() judges the two settings blocks alone; the voice chain adds the latency
        // difference when it takes the new block.
        takeIntoVoiceChain(chain, next, panelFlushes(current, next), flushMonitor, flushLive);
        QCOMPARE(flushMonitor, monitor);
        QCOMPARE(flushLive, live);
        // Besides reporting the flushes, the call must have left the new settings in the chain.
        QCOMPARE(chain.settings().monitor.voice.gain, next.monitor.voice.gain);
    }

    void outputMuteEngagingOnlyWhenSwitchedOn()
    {
        MixSettings off;
        MixSettings on;
        on.outputMuted = true;
        // Only the step from off to on counts as engaging. Staying muted and unmuting both give
        // false.
        QVERIFY(panelFlushes(off, on).outputMuteEngaging);
        QVERIFY(!panelFlushes(on, on).outputMuteEngaging);
        QVERIFY(!panelFlushes(on, off).outputMuteEngaging);
    }
};

} // namespace test_panel_apply_rules

QTEST_GUILESS_MAIN(test_panel_apply_rules::TestPanelApplyRules)
#include "test_panel_apply_rules.moc"
