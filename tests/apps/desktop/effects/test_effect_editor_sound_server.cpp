// The effect editor windows in the real main window against the real engine program on a private
// sound server: the microphone is a null sink's monitor fed with a 1 kHz tone, the speakers a null
// sink whose monitor the test records with the server's own tools, so what it hears never passes
// through the code under test. Levels are read with the Goertzel helper.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include <QJSValue>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QPointer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"

#include <csignal>
#include <functional>
#include <memory>

namespace test_effect_editor_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// Used both to find the channel in the session state and as the owner named in the edit commands,
// so the two must stay the same id.
const QString kMicrophone = QStringLiteral("channel-mic");
// Longest waits, not fixed delays: a wait ends as soon as its condition holds. This one covers the
// engine's start and the arrival of an added effect.
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
// How long an edit may take to show in the state; a failing wait then ends the test function in time.
constexpr int kChangeWaitMs = 15000;
// The octave reading is taken at twice this, 2 kHz, which is where a shift of 12 semitones puts
// the tone.
constexpr double kToneHz = 1000.0;
// A quarter of full scale is about 12 dB below it, far above the -40 dBFS that initTestCase() asks
// for.
constexpr float kToneAmplitude = 0.25f;
constexpr int kFeedSeconds = 600;
constexpr int kStartAttempts = 3;


struct Heard
{
    // The defaults stand for "nothing usable recorded". At -200 they fail the -40 dBFS check and
    // the -90 dBFS floor of the steady reading, and with both equal neither can lead the other by
    // 10 dB.
    double toneDb = -200.0;
    double octaveDb = -200.0;
};

// Half a second of the speakers' monitor: the tone and its octave, each the median of five 100 ms
// readings, so that a period a loaded machine dropped does not lower the level.
Heard hear(PulseTestWorld &world)
{
    // 700 ms are asked for and the last 500 ms are read, so the beginning of the recording does
    // not count.
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    // The samples are interleaved stereo, two per frame. At a rate of 48000, 700 ms would be 33600
    // frames, and the readings would cover frames 9600 to 33600.
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    // Keeps frames - half from wrapping below zero, as both are unsigned. A recording that is too
    // short gives the -200 dB defaults.
    if (frames < half)
        return {};
    return {fixture::toneLevelDb(samples, frames - half, frames, kToneHz),
            fixture::toneLevelDb(samples, frames - half, frames, 2 * kToneHz)};
}

// On a timeout this returns the last reading although it does not satisfy `wanted`, so a test that
// depends on the level has to check it again. The time is looked at between recordings, so the
// wait can run over by about one of them.
Heard hearUntil(PulseTestWorld &world, const std::function<bool(const Heard &)> &wanted)
{
    return effect_hearing::hearUntil<Heard>([&world] { return hear(world); }, wanted, kLevelWaitMs);
}

// A level to compare later ones with: two recordings in a row within 0.3 dB of each other.
Heard hearSteady(PulseTestWorld &world)
{
    // If the level does not settle in time, the last reading comes back all the same; nothing in
    // the result tells the two cases apart.
    return effect_hearing::hearSteady<Heard>([&world] { return hear(world); }, [](const Heard &h) { return h.toneDb; }, kLevelWaitMs);
}

using effect_hearing::call;
using effect_hearing::plain;

} // namespace

// The test functions build on one another and must keep their order. The gain effect made by the
// first is used again by later ones, the voice changer made in voiceChangerAudition() is used by
// inspectionMoves() and then removed, and engineKilled() comes last because nothing restarts the
// engine. An edit goes from an editor window through the Backend to the engine; the tests then
// look for it both in the Backend's state and in the recorded sound.
class TestEffectEditorSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseTestWorld m_world;
    // Declared before m_engine, so that destruction in reverse order takes down the QML side
    // first, as cleanupTestCase() does.
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    // Zero until the engine runs. kill() with pid 0 would signal the test's own process group,
    // hence the checks for a value above zero.
    qint64 m_enginePid = 0;
    // The name of each finished command, in order and with repeats, whether it succeeded or not;
    // answered() counts them.
    QStringList m_finishedOps;
    // Filled by noteScope() while a test has it connected to an editor.
    QStringList m_scopeTexts;
    QString m_gainId;
    QString m_voiceId;

    QObject *item(QObject *scope, const char *name) const
    {
        // A window is searched by windowItem(), other objects among their QObject children by
        // object name.
        if (auto *window = qobject_cast<QQuickWindow *>(scope))
            return windowItem(window, QString::fromLatin1(name));
        return scope->findChild<QObject *>(QString::fromLatin1(name));
    }
    // The item must exist, because its property is read without a null check.
    QString text(QObject *scope, const char *name) const { return item(scope, name)->property("text").toString(); }
    // Reads the Backend anew on every call, so a QTRY macro around it sees the state move on.
    QVariant state(const char *key) const { return m_backend->stateValue(QString::fromLatin1(key)); }

    // Searches the channels of the current session state. Without a match the map is empty, and
    // the lookups chained onto it yield empty values instead of failing.
    QVariantMap micChannel() const
    {
        for (const QVariant &channel : state("session").toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap();
        return {};
    }
    // For an unknown id the map is empty: `enabled` then reads false and a parameter reads 0, the
    // same as a bypassed effect at its neutral setting. The tests therefore check that addEffect()
    // gave an id before relying on such values.
    QVariantMap effect(const QString &id) const
    {
        for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList())
            if (entry.toMap().value(QStringLiteral("id")) == id)
                return entry.toMap();
        return {};
    }
    // Adds an effect of `type` to the microphone's chain; its id once the state lists it.
    QString addEffect(const QString &type)
    {
        // The chain may already hold an effect of this type, so the new one is recognised by an id
        // that was not there before the command.
        QStringList before;
        for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList())
            before << entry.toMap().value(QStringLiteral("id")).toString();
        const quint64 id = m_backend->command(QStringLiteral("sessionEdit"),
                                              {{QStringLiteral("action"), QStringLiteral("effect.add")},
                                               {QStringLiteral("ownerType"), QStringLiteral("channel")},
                                               {QStringLiteral("ownerId"), kMicrophone},
                                               {QStringLiteral("item"), QVariantMap{{QStringLiteral("type"), type}}}});
        // Zero means that no request was made, so there is nothing to wait for.
        if (id == 0)
            return {};
        QString added;
        // The wait runs the event loop, which lets state updates arrive between checks. Its result
        // is dropped because a timeout shows as an empty id, which the callers test.
        QTest::qWaitFor([&] {
            for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList()) {
                const QVariantMap map = entry.toMap();
                if (map.value(QStringLiteral("type")) == type && !before.contains(map.value(QStringLiteral("id")).toString()))
                    added = map.value(QStringLiteral("id")).toString();
            }
            return !added.isEmpty();
        }, kEngineWaitMs);
        return added;
    }
    // Goes through the main window's own function, as the program would. For an effect whose
    // editor is already open it returns that same window, which the first test checks; null means
    // no window came back.
    QQuickWindow *open(const QString &effectId)
    {
        return qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, effectId, false}))
                                                .value<QObject *>());
    }
    // A real click in the middle of a window's item.
    void click(QQuickWindow *window, const char *name)
    {
        auto *target = qobject_cast<QQuickItem *>(item(window, name));
        // On a missing item QVERIFY2 records the failure and leaves this helper alone; the calling
        // test function carries on with its next line.
        QVERIFY2(target, name);
        // The event is sent to the window at a scene position, not to the item: one of 80 by 30 at
        // (100, 50) is clicked at (140, 65). Whatever lies on top there gets it, which is also how
        // engineKilled() taps a disabled button.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }
    qsizetype answered(const QString &op) const { return m_finishedOps.count(op); }
    QString editorStatus(QQuickWindow *editor) const { return text(editor, "fxLiveStatus"); }

public slots:
    // sender() is set only while a signal is being delivered, so this works as a slot and not as a
    // plain call.
    void noteScope() { m_scopeTexts << sender()->property("scopeText").toString(); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        // Must come before openServerWindow(): it sets the environment variables that the engine
        // inherits when the Backend starts it.
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, kToneAmplitude, kFeedSeconds, skipped);
        // Asked before `failure`, since a server that cannot start fills in both, and that case is
        // a skip and not a failed test.
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts);
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        // Ownership moves from the local `run` to the members; otherwise the Backend and the QML
        // engine would end with this function.
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        // Connected once the engine is running, so commands finished during the start are not in
        // the list.
        connect(m_backend.get(), &Backend::commandFinished, this,
                [this](quint64, const QString &op, bool, const QString &, const QVariantMap &) { m_finishedOps << op; });
        // Proves the whole path from microphone to speakers before any effect is added; without
        // it, later level checks would fail for an unrelated reason.
        const Heard plain = hearUntil(m_world, [](const Heard &h) { return h.toneDb > -40; });
        qInfo("tone through the microphone: %.2f dBFS", plain.toneDb);
        QVERIFY(plain.toneDb > -40);
    }

    // Opening again raises the one window; the gain effect edited through it changes what plays.
    void gainEditorOpensOnceAndBypasses()
    {
        m_gainId = addEffect(QStringLiteral("free.input"));
        QVERIFY(!m_gainId.isEmpty());
        QQuickWindow *editor = open(m_gainId);
        QVERIFY(editor);
        QTRY_VERIFY(editor->isVisible());
        // Comparing the pointers shows that the second call made no new window, and the list below
        // that none is kept on the side.
        QCOMPARE(open(m_gainId), editor);
        QCOMPARE(plain(item(m_window, "effectEditorWindows")->property("editors")).toList().size(), 1);
        qInfo("free.input parameters: %s", QJsonDocument::fromVariant(effect(m_gainId)).toJson(QJsonDocument::Compact).constData());

        // The reference for the levels that follow. They are compared with it and not with a fixed
        // figure, so the path's own gain does not matter.
        const Heard unity = hearSteady(m_world);
        QVERIFY(call(editor, "commit", {QStringLiteral("gainDb"), -20.0, -1}).toDouble() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(effect(m_gainId).value(QStringLiteral("parameters")).toMap().value(QStringLiteral("gainDb")).toDouble(), -20.0,
                                  kChangeWaitMs);
        // The state can show the new gain before the editor has dealt with the reply, so both are
        // waited for.
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("pendingRequest").isNull(), kChangeWaitMs);
        // With unity at -12 dBFS, for example, a reading between -33 and -31 is accepted.
        const Heard quiet = hearUntil(m_world, [&](const Heard &h) { return std::abs(unity.toneDb - 20 - h.toneDb) < 1; });
        qInfo("unity %.2f dBFS, at -20 dB %.2f dBFS", unity.toneDb, quiet.toneDb);
        QVERIFY2(std::abs(unity.toneDb - 20 - quiet.toneDb) < 1, qPrintable(QString::number(quiet.toneDb)));
        // Only the first four characters are compared, as the status may go on after them.
        QTRY_COMPARE_WITH_TIMEOUT(editorStatus(editor).left(4), QStringLiteral("实时处理"), kChangeWaitMs);

        // Shown while audio runs: one reduction reading per new count of processed frames.
        QObject *host = editor;
        // An effect whose telemetry has no reductionDb passes by the second half; one that reports
        // it must have gathered at least three readings.
        QTRY_VERIFY_WITH_TIMEOUT(plain(host->property("reductionHistory")).toList().size() >= 3 || !plain(host->property("telemetry")).toMap().contains(QStringLiteral("reductionDb")),
                                 kChangeWaitMs);

        click(editor, "fxEnabled");
        QTRY_COMPARE_WITH_TIMEOUT(effect(m_gainId).value(QStringLiteral("enabled")).toBool(), false, kChangeWaitMs);
        // Bypassing takes away the 20 dB cut, so the tone should return to about its unity level.
        const Heard bypassed = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - (quiet.toneDb + 20)) < 1; });
        qInfo("bypassed %.2f dBFS", bypassed.toneDb);
        QVERIFY2(std::abs(bypassed.toneDb - (quiet.toneDb + 20)) < 1, qPrintable(QString::number(bypassed.toneDb)));
        QTRY_COMPARE(editorStatus(editor), QStringLiteral("已旁路"));
        // Switched on again because the next test expects the effect active at -20 dB.
        click(editor, "fxEnabled");
        QTRY_COMPARE_WITH_TIMEOUT(effect(m_gainId).value(QStringLiteral("enabled")).toBool(), true, kChangeWaitMs);
    }

    // Snapshot B takes 0 dB while A keeps -20 dB; the slot shown comes from the telemetry.
    void snapshotsUndoAndDefaults()
    {
        QQuickWindow *editor = open(m_gainId);
        QVERIFY(editor);
        // The level of snapshot A as the previous test left it, with the gain at -20 dB; the
        // checks below are relative to it.
        const Heard quiet = hearSteady(m_world);
        QTRY_VERIFY_WITH_TIMEOUT(item(editor, "fxCompare_B")->property("enabled").toBool(), kChangeWaitMs);
        click(editor, "fxCompare_B");
        // The edit must wait until B is shown as the current slot, or it could land in A.
        QTRY_VERIFY_WITH_TIMEOUT(item(editor, "fxCompare_B")->property("checked").toBool(), kChangeWaitMs);
        QVERIFY(call(editor, "commit", {QStringLiteral("gainDb"), 0.0, -1}).toDouble() > 0);
        const Heard b = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - (quiet.toneDb + 20)) < 1; });
        click(editor, "fxCompare_A");
        QTRY_VERIFY_WITH_TIMEOUT(item(editor, "fxCompare_A")->property("checked").toBool(), kChangeWaitMs);
        const Heard a = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - quiet.toneDb) < 1; });
        // Going back to B shows that the visit to A did not overwrite its 0 dB.
        click(editor, "fxCompare_B");
        const Heard bAgain = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - (quiet.toneDb + 20)) < 1; });
        qInfo("A %.2f, B %.2f, B again %.2f dBFS", a.toneDb, b.toneDb, bAgain.toneDb);
        // Checked after all three recordings, so that the line above reports every level even when
        // one is wrong.
        QVERIFY(std::abs(b.toneDb - (quiet.toneDb + 20)) < 1);
        QVERIFY(std::abs(a.toneDb - quiet.toneDb) < 1);
        QVERIFY(std::abs(bAgain.toneDb - (quiet.toneDb + 20)) < 1);

        // Undo takes the level back; the defaults put the gain at 0 dB.
        QVERIFY(call(editor, "commit", {QStringLiteral("gainDb"), -20.0, -1}).toDouble() > 0);
        // Still in snapshot B, now at -20 dB, so it should match the level of A. The undo then has
        // the step from 0 to -20 dB to take back.
        const Heard low = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - quiet.toneDb) < 1; });
        QTRY_VERIFY_WITH_TIMEOUT(item(editor, "fxUndo")->property("enabled").toBool(), kChangeWaitMs);
        click(editor, "fxUndo");
        const Heard undone = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - (low.toneDb + 20)) < 1; });
        QVERIFY2(std::abs(undone.toneDb - (low.toneDb + 20)) < 1, qPrintable(QString::number(undone.toneDb)));
        // Lowered once more because the undo left the gain at 0 dB already; from there the
        // defaults would change nothing that can be heard.
        QVERIFY(call(editor, "commit", {QStringLiteral("gainDb"), -20.0, -1}).toDouble() > 0);
        // Called just to wait until the cut is audible; the reading itself is not needed.
        hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - low.toneDb) < 1; });
        click(editor, "fxDefaults");
        const Heard restored = hearUntil(m_world, [&](const Heard &h) { return std::abs(h.toneDb - (low.toneDb + 20)) < 1; });
        qInfo("undone %.2f, defaults %.2f dBFS", undone.toneDb, restored.toneDb);
        QVERIFY(std::abs(restored.toneDb - (low.toneDb + 20)) < 1);
        // The window may be destroyed once closed. The guarded pointer turns null then, and either
        // outcome counts as closed.
        const QPointer<QQuickWindow> closing = editor;
        click(editor, "fxClose");
        QTRY_VERIFY(!closing || !closing->isVisible());
    }

    // The voice changer an octave up: "原声" plays 1 kHz, "效果" 2 kHz, again stops; bypassed, the
    // processed audition is refused with its advice and nothing is sent.
    void voiceChangerAudition()
    {
        m_voiceId = addEffect(QStringLiteral("voicechanger"));
        QVERIFY(!m_voiceId.isEmpty());
        // A new voice changer starts bypassed, and the refusal tested next depends on that.
        QCOMPARE(effect(m_voiceId).value(QStringLiteral("enabled")).toBool(), false);
        QQuickWindow *editor = open(m_voiceId);
        QVERIFY(editor);
        QTRY_VERIFY(editor->isVisible());
        QTRY_COMPARE(editorStatus(editor), QStringLiteral("请先启用变声，再试听效果"));
        // Counted beforehand, so that the comparison below shows whether the refused audition
        // reached the engine.
        const qsizetype auditions = answered(QStringLiteral("effectAudition"));
        // Mode 5 is the processed audition and mode 4 the original one, as the state shows further
        // down. A null result means that no request was made.
        QVERIFY(call(editor, "audition", {5}).isNull());
        // Gives a command sent by mistake time to be answered; without the pause the count would
        // be unchanged in either case.
        QTest::qWait(500);
        QCOMPARE(answered(QStringLiteral("effectAudition")), auditions);
        QTRY_VERIFY(item(editor, "fxOperationAdvice")->property("visible").toBool());
        QVERIFY(text(editor, "fxOperationAdviceText").startsWith(QStringLiteral("请先启用变声，再试听效果")));
        QMetaObject::invokeMethod(item(editor, "fxOperationAdvice"), "close");

        // Twelve semitones double the frequency: 1000 Hz times 2 to the power 12/12 is 2000 Hz.
        QVERIFY(call(editor, "commit", {QStringLiteral("semitones"), 12.0, -1}).toDouble() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("pendingRequest").isNull(), kChangeWaitMs);
        click(editor, "fxEnabled");
        QTRY_COMPARE_WITH_TIMEOUT(effect(m_voiceId).value(QStringLiteral("enabled")).toBool(), true, kChangeWaitMs);
        // Waits until the octave leads in the normal output. The original audition then has to
        // bring the 1 kHz tone back, which it could not show if the shift had not been heard yet.
        hearUntil(m_world, [](const Heard &h) { return h.octaveDb > h.toneDb + 10; });

        click(editor, "fxCompare");
        QTRY_VERIFY(item(editor, "fxComparisonPopup")->property("opened").toBool());
        click(editor, "fxCompareOriginalAudition");
        QTRY_COMPARE_WITH_TIMEOUT(state("effectAudition").toMap().value(QStringLiteral("mode")).toInt(), 4, kChangeWaitMs);
        const Heard original = hearUntil(m_world, [](const Heard &h) { return h.toneDb > h.octaveDb + 10; });
        QTRY_COMPARE(editorStatus(editor), QStringLiteral("原声试听 · 仅耳机"));
        // Pressed while the original audition still runs, so this covers the direct change from
        // mode 4 to mode 5.
        click(editor, "fxCompareProcessedAudition");
        QTRY_COMPARE_WITH_TIMEOUT(state("effectAudition").toMap().value(QStringLiteral("mode")).toInt(), 5, kChangeWaitMs);
        const Heard processed = hearUntil(m_world, [](const Heard &h) { return h.octaveDb > h.toneDb + 10; });
        qInfo("original: %.2f at 1 kHz, %.2f at 2 kHz; processed: %.2f at 1 kHz, %.2f at 2 kHz", original.toneDb, original.octaveDb,
              processed.toneDb, processed.octaveDb);
        // Both levels come from the same recording, so the 10 dB margin holds whatever the overall
        // volume of the audition is.
        QVERIFY(original.toneDb > original.octaveDb + 10);
        QVERIFY(processed.octaveDb > processed.toneDb + 10);
        // Pressing the button of the running audition ends it, and the state goes back to mode 0.
        click(editor, "fxCompareProcessedAudition");
        QTRY_COMPARE_WITH_TIMEOUT(state("effectAudition").toMap().value(QStringLiteral("mode")).toInt(), 0, kChangeWaitMs);

        // Defaults of a voice changer also bypass it.
        QMetaObject::invokeMethod(item(editor, "fxComparisonPopup"), "close");
        click(editor, "fxDefaults");
        QTRY_COMPARE_WITH_TIMEOUT(effect(m_voiceId).value(QStringLiteral("enabled")).toBool(), false, kChangeWaitMs);
        // Read at once, without a wait: it relies on the semitones being reset no later than the
        // enabled flag awaited above.
        QCOMPARE(effect(m_voiceId).value(QStringLiteral("parameters")).toMap().value(QStringLiteral("semitones")).toDouble(), 0.0);
    }

    // Of two shown editors, closing the inspected one hands the inspection to the other; closing
    // that one too asks for no inspection at all.
    void inspectionMoves()
    {
        // The order matters: the editor opened last is the one inspected, so the voice changer
        // must be opened second.
        QQuickWindow *gain = open(m_gainId);
        QQuickWindow *voice = open(m_voiceId);
        QVERIFY(gain && voice);
        QObject *windows = item(m_window, "effectEditorWindows");
        QTRY_COMPARE(windows->property("inspectedId").toString(), m_voiceId);
        click(voice, "fxClose");
        QTRY_COMPARE(windows->property("inspectedId").toString(), m_gainId);
        click(gain, "fxClose");
        QTRY_COMPARE(windows->property("inspectedId").toString(), QString());
        // Closed editors must also leave the window set, not just be hidden.
        QTRY_COMPARE(plain(windows->property("editors")).toList().size(), 0);
    }

    // A removed effect: the scope reads "目标已移除" and the editor closes on the next turn.
    void removedEffectClosesItsEditor()
    {
        // The window set may destroy the closed window, so it is watched through a guarded pointer.
        const QPointer<QQuickWindow> editor = open(m_voiceId);
        QVERIFY(editor);
        QTRY_VERIFY(editor->isVisible());
        // Drops anything noted earlier, so that the text found below belongs to this removal.
        m_scopeTexts.clear();
        // The signal belongs to a property declared in QML and has no C++ member to point to, so
        // it is connected by name. Recording each change is needed because the text may be gone
        // with the window before a polling check could read it.
        const QMetaObject::Connection seen = connect(editor, SIGNAL(scopeTextChanged()), this, SLOT(noteScope()));
        QVERIFY(m_backend->command(QStringLiteral("sessionEdit"), {{QStringLiteral("action"), QStringLiteral("effect.remove")},
                                                                  {QStringLiteral("ownerType"), QStringLiteral("channel")},
                                                                  {QStringLiteral("ownerId"), kMicrophone},
                                                                  {QStringLiteral("id"), m_voiceId}}) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!editor || !editor->isVisible(), kChangeWaitMs);
        // If the window was destroyed, its connection went with it, and this call does nothing.
        disconnect(seen);
        // Checked after the window has closed, when every text it showed has been noted; on
        // failure the list is printed.
        QVERIFY2(m_scopeTexts.contains(QStringLiteral("目标已移除")), qPrintable(m_scopeTexts.join(u'|')));
    }

    // The engine gone: every control off, the status says so, and a tap on a control explains it.
    void engineKilled()
    {
        QQuickWindow *editor = open(m_gainId);
        QVERIFY(editor);
        QTRY_VERIFY(editor->isVisible());
        // The controls have to be usable first, or finding them disabled later would prove nothing
        // about the lost engine.
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("editable").toBool(), kChangeWaitMs);
        ::kill(pid_t(m_enginePid), SIGKILL);
        // The loss is noticed through the event loop, so the Backend's flag is awaited before the
        // editor is looked at.
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend->connected(), kChangeWaitMs);
        QTRY_COMPARE(editorStatus(editor), QStringLiteral("音频引擎未连接"));
        // Read without waiting, so the controls must be off by the time the status text has
        // changed.
        for (const char *name : {"fxEnabled", "fxUndo", "fxRedo", "fxCompare_A", "fxCompare_B", "fxDefaults", "fxOriginalAudition", "fxProcessedAudition"})
            QVERIFY2(!item(editor, name)->property("enabled").toBool(), name);
        // The button is disabled, yet the tap on its place must still bring up the advice.
        click(editor, "fxDefaults");
        QTRY_VERIFY(item(editor, "fxOperationAdvice")->property("visible").toBool());
        QVERIFY2(text(editor, "fxOperationAdviceText").startsWith(QStringLiteral("音频引擎未连接，效果器操作暂不可用。")),
                 qPrintable(text(editor, "fxOperationAdviceText")));
    }

    void cleanupTestCase()
    {
        // Also runs when initTestCase() failed or skipped; the pointers are then null, which
        // reset() accepts, and the pid may still be 0.
        m_world.stopFeeding();
        // The QML engine goes before the Backend, so no window is left that could still use it.
        m_engine.reset();
        m_backend.reset();
        // Signal 0 sends nothing and only asks whether the process exists. The engine can outlive
        // the Backend, so it is ended here if engineKilled() has not done so.
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }
};

} // namespace test_effect_editor_sound_server

QTEST_MAIN(test_effect_editor_sound_server::TestEffectEditorSoundServer)
#include "test_effect_editor_sound_server.moc"
