// The gain-reduction readouts of the effect editors in the real main window against the real engine
// on a private sound server: for each row of a table (effect, steady tone, settings) the effect is
// first set so that it leaves the tone alone, then to the row's settings; the drop of the speakers'
// monitor between the two, recorded with the server's own tools and measured here, is what the
// window's readouts must say, within 0.5 dB. The equalisers' plots are read from a picture of the
// window: the curve drawn is the response the engine reports, whose bump is what the tone gains.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include <QJsonDocument>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"

#include <cmath>
#include <csignal>
#include <memory>

namespace test_reduction_readouts_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;
using effect_hearing::call;
using effect_hearing::plain;

namespace {

// The build passes the path in as a macro; initTestCase checks that it names an executable before
// any server is started.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// The session's id for the microphone channel: the owner of the effects most tests add, and the
// key by which micEffects finds that channel.
const QString kMicrophone = QStringLiteral("channel-mic");
// These limits are in milliseconds and are upper bounds: each wait ends as soon as its condition
// holds, so a generous value costs time only when something fails.
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
constexpr int kChangeWaitMs = 15000;
constexpr int kStartAttempts = 3;
constexpr int kFeedSeconds = 40;
// How far a readout may be from the drop the recording shows.
constexpr double kAgreementDb = 0.5;

// Turns decibels into a linear factor. It serves for tone peaks and also for settings that are
// linear in the effect: -24 dB gives 0.0631, -30 dB gives 0.0316 and +12 dB gives 3.98.
double amplitudeOf(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The mean power of the left channel of the last half second of 700 ms of the speakers' monitor, in dBFS.
double hearPowerDb(PulseTestWorld &world)
{
    // The samples are interleaved left and right, so the number of frames is half the number of
    // values and the left channel sits at the even indexes.
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    // A recording shorter than half a second counts as silence. The check also protects the
    // subtraction below: both sizes are unsigned, so `frames - half` would wrap round to a huge
    // index.
    if (frames < half)
        return -200.0;
    // The mean square of a sine is half its peak squared, so a tone with a peak of -24 dBFS reads
    // about -27 dBFS here. The tests compare two such readings, and the 3 dB cancel out.
    double sum = 0;
    for (std::size_t i = frames - half; i < frames; ++i)
        sum += double(samples[2 * i]) * samples[2 * i];
    // The floor keeps the logarithm finite: digital silence reads -240 dBFS, not minus infinity.
    return 10 * std::log10(std::max(sum / double(half), 1e-24));
}

// The last number of a readout such as "实际衰减  11.8 dB", "实时处理 · 9.3 dB" or "14.9".
double readoutDb(const QString &text)
{
    // The dot becomes a space so that a number written right against it still stands as a word of
    // its own.
    QString spaced = text;
    spaced.replace(QStringLiteral("·"), QStringLiteral(" "));
    const QStringList words = spaced.simplified().split(u' ');
    // Searching from the end skips the unit and ignores any number earlier in the label: in "实时处理
    // 9.3 dB" the word "dB" does not parse, then "9.3" does and is returned.
    for (qsizetype i = words.size() - 1; i >= 0; --i) {
        bool ok = false;
        const double value = words.at(i).toDouble(&ok);
        if (ok)
            return value;
    }
    // A text without a number gives NaN. Every comparison with NaN is false, so an empty or
    // missing readout can never pass for one that agrees.
    return std::nan("");
}

} // namespace

// One server, backend and window serve all rows, because starting them is slow. A row that puts an
// effect on the microphone notes its id in m_added, and cleanup takes it out again before the next
// row measures.
class TestReductionReadoutsSoundServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Members are destroyed in reverse order, so the QML engine goes before the backend, and both
    // before the world and the home directory. cleanupTestCase keeps the same order explicitly.
    PulseTestWorld m_world;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Not owned here: the pointer comes from openServerWindow together with the engine and is used
    // only while m_engine is alive.
    QQuickWindow *m_window = nullptr;
    // Kept only to be handed to stopDesktopSoundServer at the end.
    qint64 m_enginePid = 0;
    QString m_feeding; // the tone the microphone plays, as "hz@db"
    QString m_added;   // the effect the running row added, and its editor
    // A QPointer turns null if the window is deleted, so cleanup can test it even when a row has
    // ended early.
    QPointer<QQuickWindow> m_editor;

    // Reads the backend's state afresh on each call, which is what lets the waits below poll it.
    QVariant state(const char *key) const { return m_backend->stateValue(QString::fromLatin1(key)); }
    // Finds the microphone by its id among the session's channels. While there is no session, or
    // no such channel, the list is empty, and callers see a chain without effects.
    QVariantList micEffects() const
    {
        for (const QVariant &channel : state("session").toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap().value(QStringLiteral("effects")).toList();
        return {};
    }
    // An empty map can mean that the effect is not there or that it has no parameters; hasEffect
    // tells the two apart.
    QVariantMap parameters(const QString &id) const
    {
        for (const QVariant &entry : micEffects())
            if (entry.toMap().value(QStringLiteral("id")) == id)
                return entry.toMap().value(QStringLiteral("parameters")).toMap();
        return {};
    }
    bool hasEffect(const QString &id) const
    {
        for (const QVariant &entry : micEffects())
            if (entry.toMap().value(QStringLiteral("id")) == id)
                return true;
        return false;
    }
    // Completes the arguments of a session edit with the action and the microphone as owner. The
    // map is taken by value, so the caller's own stays as it was; these three keys replace any the
    // caller has set.
    QVariantMap edit(const QString &action, QVariantMap arguments) const
    {
        arguments.insert(QStringLiteral("action"), action);
        arguments.insert(QStringLiteral("ownerType"), QStringLiteral("channel"));
        arguments.insert(QStringLiteral("ownerId"), kMicrophone);
        return arguments;
    }
    // Waits until the state says that audio is running. Adding and updating effects go through
    // this first, so that no such edit is sent while it is stopped.
    bool audioRuns()
    {
        return QTest::qWaitFor([this] { return state("running").toBool(); }, kEngineWaitMs);
    }
    // Adds an effect of `type` with `values` at the end of the microphone's chain; its id once listed.
    QString addEffect(const QString &type, const QVariantMap &values)
    {
        if (!audioRuns())
            return {};
        // The ids must be collected before the command is sent: the new effect is recognised as
        // one of the right type whose id was not there before. An effect of the same type already
        // in the chain is thus not taken for the added one.
        QStringList before;
        for (const QVariant &entry : micEffects())
            before << entry.toMap().value(QStringLiteral("id")).toString();
        m_backend->command(QStringLiteral("sessionEdit"),
                           edit(QStringLiteral("effect.add"),
                                {{QStringLiteral("item"), QVariantMap{{QStringLiteral("type"), type}, {QStringLiteral("parameters"), values}}}}));
        // The result of the wait is dropped because the id carries it: it stays empty on a
        // timeout, and the callers check for that.
        QString added;
        (void)QTest::qWaitFor([&] {
            for (const QVariant &entry : micEffects()) {
                const QVariantMap map = entry.toMap();
                if (map.value(QStringLiteral("type")) == type && !before.contains(map.value(QStringLiteral("id")).toString()))
                    added = map.value(QStringLiteral("id")).toString();
            }
            return !added.isEmpty();
        }, kEngineWaitMs);
        return added;
    }
    // Sends a patch and waits until each key in it reads back with the value sent. Keys outside
    // the patch are not looked at, so a caller may pass only what changes. Success means that the
    // state has the settings; the sound may still be gliding towards them, which is why callers
    // listen with hearSteady afterwards.
    bool setParameters(const QString &id, const QVariantMap &values)
    {
        if (!audioRuns())
            return false;
        m_backend->command(QStringLiteral("sessionEdit"),
                           edit(QStringLiteral("effect.update"), {{QStringLiteral("id"), id},
                                                                  {QStringLiteral("patch"), QVariantMap{{QStringLiteral("parameters"), values}}}}));
        return QTest::qWaitFor([&] {
            // Both values are compared as JSON, each wrapped in a list because a document needs an
            // array or object at its top. Lists such as the equaliser's bands are compared by
            // content, and a key not yet there reads as null and so differs from the value wanted.
            const QVariantMap now = parameters(id);
            for (auto it = values.begin(); it != values.end(); ++it)
                if (QJsonDocument::fromVariant(QVariantList{now.value(it.key())}) != QJsonDocument::fromVariant(QVariantList{it.value()}))
                    return false;
            return true;
        }, kChangeWaitMs);
    }
    // Returns true once the id is no longer listed, which includes an id that was already gone.
    bool removeEffect(const QString &id)
    {
        m_backend->command(QStringLiteral("sessionEdit"), edit(QStringLiteral("effect.remove"), {{QStringLiteral("id"), id}}));
        return QTest::qWaitFor([&] { return !hasEffect(id); }, kChangeWaitMs);
    }
    // Asks the main window for the effect's editor and gives it time to become visible and
    // editable. Null means that no window came back; the wait's own result is not reported, so a
    // caller that depends on the controls has to look at them.
    QQuickWindow *open(const QString &id)
    {
        auto *editor = qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, id, false})).value<QObject *>());
        if (editor)
            (void)QTest::qWaitFor([&] { return editor->isVisible() && editor->property("editable").toBool(); }, kChangeWaitMs);
        return editor;
    }
    void closeEditor(QQuickWindow *window)
    {
        // Closing may delete the window, so it is watched through a QPointer: a deleted editor
        // counts as closed, and the check never reads a dead pointer.
        const QPointer<QQuickWindow> editor = window;
        QMetaObject::invokeMethod(editor, "close");
        QTRY_VERIFY(!editor || !editor->isVisible());
    }
    // Finds an item by name in the window and reads its text. A missing item gives an empty
    // string, which readoutDb turns into NaN, so a wrong name fails as a readout that disagrees.
    QString text(QQuickWindow *window, const QString &name) const
    {
        auto *found = qobject_cast<QQuickItem *>(windowItem(window, name));
        return found ? found->property("text").toString() : QString();
    }
    // The microphone plays a sine of `hz` at `peakDb` dBFS from now on; true once it is heard.
    bool feedTone(double hz, double peakDb)
    {
        // The key is built with default number formatting, so 1000.0 and -24.0 give "1000@-24". A
        // row that wants the tone already playing returns at once, without a gap in the sound.
        const QString wanted = QStringLiteral("%1@%2").arg(hz).arg(peakDb);
        if (m_feeding == wanted)
            return true;
        m_world.stopFeeding();
        // Cleared before the new tone starts: if starting or hearing it fails, the next row feeds
        // its tone again instead of relying on one that may not be playing.
        m_feeding.clear();
        if (!m_world.startFeeding(QStringLiteral("micfeed"),
                                  zolv::testing::stereoSine(hz, float(amplitudeOf(peakDb)), kFeedSeconds * PulseTestWorld::kRate)))
            return false;
        // The limit of -80 dBFS lies far from both cases: silence reads -240, a recording that is
        // too short reads -200, and the quietest tone used here, with its peak at -24 dBFS, about
        // -27.
        const double heard = effect_hearing::hearUntil<double>([this] { return hearPowerDb(m_world); }, [](double db) { return db > -80; },
                                                              kLevelWaitMs);
        // Checked again because the wait can also end by running out of time, and its last reading
        // may then still be silence.
        if (heard <= -80)
            return false;
        m_feeding = wanted;
        return true;
    }
    // Measures the monitor until the level holds still. The second function tells the helper which
    // number of a reading to compare; here a reading is already that number.
    double hearSteady()
    {
        return effect_hearing::hearSteady<double>([this] { return hearPowerDb(m_world); }, [](double db) { return db; }, kLevelWaitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        // Separates a machine that lacks the sound service, where the tests are skipped, from a
        // start that went wrong, where they fail with the message returned.
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), 1000.0, float(amplitudeOf(-24.0)), kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Has to be spelled as feedTone spells it, for the tone just started at 1000 Hz and -24
        // dBFS; otherwise the first row would stop the feed and start the same tone again.
        m_feeding = QStringLiteral("1000@-24");
        // The window's parts are moved into the members only once it is known to run, so a failed
        // start leaves them empty and cleanupTestCase has nothing but the server to stop.
        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts);
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
    }

    // In each row the two maps differ only in what causes the reduction. The loss expected is not
    // written down: it is measured, so a row does not depend on how the effect's detector reads a
    // sine.
    void readoutsSayWhatTheSinkLost_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("toneHz");
        QTest::addColumn<double>("peakDb");
        QTest::addColumn<QVariantMap>("untouched"); // settings that leave the tone as it is
        QTest::addColumn<QVariantMap>("reducing");
        QTest::addColumn<QString>("pageReadout"); // the page's own readout, empty for none

        // The threshold `th` is linear, so 1.0 is full scale, above both tones. `boost` stays off
        // in both maps, because a gain added after limiting would hide part of the loss.
        const QVariantMap limiterOpen{{QStringLiteral("th"), 1.0}, {QStringLiteral("boost"), false}};
        // Ideally the limiter takes the distance from peak to threshold: -20.7 to -30 is 9.3 dB,
        // and -12 to -24 is 12 dB. The two rows thus ask for different readouts, and a fixed
        // number could not satisfy both.
        for (const auto &[peak, threshold] : {std::pair{-20.7, -30.0}, std::pair{-12.0, -24.0}})
            QTest::addRow("limiter at %g dB, tone %g dBFS", threshold, peak)
                << QStringLiteral("oss.limiter") << 1000.0 << peak << limiterOpen
                << QVariantMap{{QStringLiteral("th"), amplitudeOf(threshold)}, {QStringLiteral("boost"), false}}
                << QStringLiteral("ossReductionReadout");

        // A ratio of 1 leaves every level alone whatever the threshold. The make-up gain is 1 here
        // and is inherited by the reducing map, so that it adds nothing back to the loss.
        const QVariantMap compressorOpen{{QStringLiteral("thresholdDb"), 0.0}, {QStringLiteral("ratio"), 1.0},
                                         {QStringLiteral("makeupGain"), 1.0}, {QStringLiteral("compressorDetector"), 0}};
        QVariantMap compressing = compressorOpen;
        // The tone's peak lies 16 dB above this threshold. A compressor that followed the peak
        // would take 16 * (1 - 1/4) = 12 dB; one that followed the power, 3 dB lower, would take
        // about 9.8 dB.
        compressing.insert(QStringLiteral("thresholdDb"), -40.0);
        compressing.insert(QStringLiteral("ratio"), 4.0);
        QTest::newRow("compressor at -40 dB, ratio 4, tone -24 dBFS")
            << QStringLiteral("compressor") << 1000.0 << -24.0 << compressorOpen << compressing << QStringLiteral("fxReductionReadout");

        // The de-esser cuts its band: on the band's centre and beside it, where less of the tone is in it.
        const QVariantMap deesserOpen{{QStringLiteral("deessThresholdDb"), 0.0}, {QStringLiteral("deessHz"), 6000.0},
                                      {QStringLiteral("deessAmount"), 1.0}, {QStringLiteral("deessMode"), 0},
                                      {QStringLiteral("deessRangeDb"), 12.0}};
        for (const double hz : {6000.0, 4500.0}) {
            // Only the threshold changes, from 0 dB, above the tone, to -60 dB, far below its peak
            // of -24. Frequency, amount, mode and range stay equal, so the drop is due to the
            // threshold alone.
            QVariantMap reducing = deesserOpen;
            reducing.insert(QStringLiteral("deessThresholdDb"), -60.0);
            QTest::addRow("de-esser, tone %g Hz", hz)
                << QStringLiteral("deesser") << hz << -24.0 << deesserOpen << reducing << QStringLiteral("fxReductionReadout");
        }

        // The gate works the other way round from the rows above: it is open while the tone is
        // above the threshold. At -80 dB a tone of -24 passes, at -10 dB it is shut out. The row
        // names no page readout, so only the status line is judged.
        const QVariantMap gateOpen{{QStringLiteral("gateThresholdDb"), -80.0}, {QStringLiteral("gateRangeDb"), 12.0}};
        QTest::newRow("gate closed on the tone, range 18 dB")
            << QStringLiteral("expander") << 1000.0 << -24.0 << gateOpen
            << QVariantMap{{QStringLiteral("gateThresholdDb"), -10.0}, {QStringLiteral("gateRangeDb"), 18.0}} << QString();
    }
    void readoutsSayWhatTheSinkLost()
    {
        QFETCH(QString, type);
        QFETCH(double, toneHz);
        QFETCH(double, peakDb);
        QFETCH(QVariantMap, untouched);
        QFETCH(QVariantMap, reducing);
        QFETCH(QString, pageReadout);
        // The tone must be heard before the effect goes in: feedTone judges by the speakers'
        // monitor, which a reducing effect would already have changed.
        QVERIFY(feedTone(toneHz, peakDb));
        const QString id = addEffect(type, untouched);
        QVERIFY(!id.isEmpty());
        // Noted as soon as the id is known, before any check that can leave the function, so that
        // cleanup removes the effect of a failed row too.
        m_added = id;
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        m_editor = editor;
        // Measured with the effect already in the chain at its neutral settings, so anything it
        // changes merely by being there is in both readings and cancels out of the drop.
        const double before = hearSteady();
        QVERIFY(setParameters(id, reducing));
        // The settings glide in; the level has settled once two readings in a row agree (the first
        // one may still hold the glide).
        const double after = hearSteady();
        const double drop = before - after;
        // The readouts of the same moments: the window shows the latest block's.
        const auto agrees = [&](const QString &name) { return std::abs(readoutDb(text(editor, name)) - drop) <= kAgreementDb; };
        // The checks are polled because the readouts follow the running audio. Their results are
        // kept and judged only after the log line, so a failing row still prints the levels and
        // texts.
        const bool statusAgrees = QTest::qWaitFor([&] { return agrees(QStringLiteral("fxLiveStatus")); }, 3000);
        // An empty name passes here and is left out of the log line, so a row without a page
        // readout rests on the status line alone.
        const bool pageAgrees = pageReadout.isEmpty() || QTest::qWaitFor([&] { return agrees(pageReadout); }, 3000);
        qInfo("%s: %.2f dBFS before, %.2f dBFS after: %.2f dB lost; status \"%s\"%s", qPrintable(type), before, after, drop,
              qPrintable(text(editor, QStringLiteral("fxLiveStatus"))),
              qPrintable(pageReadout.isEmpty() ? QString() : QStringLiteral(", page \"%1\"").arg(text(editor, pageReadout))));
        // Without this, an effect that did nothing would pass: a drop of 0 dB agrees perfectly
        // with a readout of "0.0 dB".
        QVERIFY2(drop > 1.0, qPrintable(QStringLiteral("the settings took only %1 dB").arg(drop)));
        QVERIFY2(statusAgrees, qPrintable(text(editor, QStringLiteral("fxLiveStatus")) + QStringLiteral(" against %1 dB").arg(drop)));
        QVERIFY2(pageAgrees, qPrintable(text(editor, pageReadout) + QStringLiteral(" against %1 dB").arg(drop)));
    }
    // The compatibility voice chain in the microphone's chain, one module on: its dialog's "GR"
    // readout for that module against the drop of the speakers' monitor.
    void voiceChainReadoutsSayWhatTheSinkLost_data()
    {
        // There is no column for the level: every row of this test plays its tone at -24 dBFS.
        QTest::addColumn<QString>("module");
        QTest::addColumn<double>("toneHz");
        QTest::addColumn<QVariantMap>("untouched");
        QTest::addColumn<QVariantMap>("reducing");
        const QVariantMap deesserOpen{{QStringLiteral("deessThresholdDb"), 0.0}, {QStringLiteral("deessHz"), 6000.0},
                                      {QStringLiteral("deessAmount"), 1.0}, {QStringLiteral("deessMode"), 0},
                                      {QStringLiteral("deessRangeDb"), 12.0}};
        QVariantMap deessing = deesserOpen;
        deessing.insert(QStringLiteral("deessThresholdDb"), -60.0);
        for (const double hz : {6000.0, 4500.0})
            QTest::addRow("de-esser, tone %g Hz", hz) << QStringLiteral("deesser") << hz << deesserOpen << deessing;
        // The reducing map holds the threshold alone, so the patch does not touch the range given
        // by the first map.
        QTest::newRow("gate closed on the tone")
            << QStringLiteral("gate") << 1000.0 << QVariantMap{{QStringLiteral("gateThresholdDb"), -80.0}, {QStringLiteral("gateRangeDb"), 12.0}}
            << QVariantMap{{QStringLiteral("gateThresholdDb"), -10.0}};
    }
    void voiceChainReadoutsSayWhatTheSinkLost()
    {
        QFETCH(QString, module);
        QFETCH(double, toneHz);
        QFETCH(QVariantMap, untouched);
        QFETCH(QVariantMap, reducing);
        QVERIFY(feedTone(toneHz, -24.0));
        // Every module is named and switched off first, then the one under test is switched on and
        // its neutral settings are added. Nothing depends on which modules a new voice effect has
        // on by default.
        QVariantMap only{{QStringLiteral("denoise"), false}, {QStringLiteral("gate"), false}, {QStringLiteral("eq"), false},
                         {QStringLiteral("compressor"), false}, {QStringLiteral("deesser"), false}, {QStringLiteral("reverb"), false}};
        only.insert(module, true);
        for (auto it = untouched.begin(); it != untouched.end(); ++it)
            only.insert(it.key(), it.value());
        const QString id = addEffect(QStringLiteral("voice"), only);
        QVERIFY(!id.isEmpty());
        m_added = id;
        // The same values are sent again right after the effect was added, for the sake of the
        // wait: setParameters returns only when the state shows each of them, so the first
        // measurement starts from known settings.
        QVERIFY(setParameters(id, only));
        auto *window = qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, id, false})).value<QObject *>());
        QVERIFY(window);
        m_editor = window;
        // This editor is a window around a dialog, so the wait below asks for both: the window
        // visible and the dialog opened. That is why open(), which looks at the window only, is
        // not used here.
        QObject *dialog = plain(window->property("dialog")).value<QObject *>();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible() && dialog->property("opened").toBool(), kChangeWaitMs);
        // Selects the module whose reduction the dialog shows. It has to be set before the readout
        // is read, or the text could belong to another module.
        dialog->setProperty("effectKey", module);
        // A function and not a string, so that each poll and each message reads the text as it is
        // at that moment.
        const auto readout = [&] { return text(window, QStringLiteral("legacyVoiceReduction")); };
        const double before = hearSteady();
        QVERIFY(setParameters(id, reducing));
        const double after = hearSteady();
        const double drop = before - after;
        const bool agrees = QTest::qWaitFor([&] { return std::abs(readoutDb(readout()) - drop) <= kAgreementDb; }, 3000);
        qInfo("voice chain %s: %.2f dBFS before, %.2f dBFS after: %.2f dB lost; readout \"%s\", \"%s\"", qPrintable(module), before, after,
              drop, qPrintable(readout()), qPrintable(text(window, QStringLiteral("legacyVoiceReadout"))));
        QVERIFY2(drop > 1.0, qPrintable(QStringLiteral("the settings took only %1 dB").arg(drop)));
        QVERIFY2(agrees, qPrintable(readout() + QStringLiteral(" against %1 dB").arg(drop)));
    }

    // An equaliser with one bell of +12 dB at 1 kHz: the 1 kHz tone rises by what the picture of the
    // editor's plot shows there, and the picture is flat far from the band. The curve is found in
    // the window's pixels by its colour, column by column.
    void equalizerPlotShowsTheBandThatIsHeard_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("flat");
        QTest::addColumn<QVariantMap>("boosted");
        QTest::addColumn<QString>("plotName");
        QVariantList types, hz, off, on;
        // Band 0 is the bell at 1000 Hz and the only one enabled. The others are parked at 60 *
        // (band + 1), which is 120 to 360 Hz, with no gain, so that the picture has one bump.
        for (int band = 0; band < 6; ++band) {
            types << 0;
            hz << (band == 0 ? 1000 : 60 * (band + 1));
            off << 0.0;
            on << (band == 0);
        }
        // A copy of the zero gains with 12 dB in the first band: the flat and the boosted settings
        // differ in that single number.
        QVariantList boost = off;
        boost[0] = 12.0;
        const QVariantMap builtinFlat{{QStringLiteral("eqType"), types}, {QStringLiteral("eqHz"), hz}, {QStringLiteral("eqDb"), off},
                                      {QStringLiteral("eqQ"), QVariantList{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
                                      {QStringLiteral("eqBandEnabled"), on}};
        QVariantMap builtinBoosted = builtinFlat;
        builtinBoosted.insert(QStringLiteral("eqDb"), boost);
        QTest::newRow("equalizer") << QStringLiteral("equalizer") << builtinFlat << builtinBoosted << QStringLiteral("fxEqualizerResponse");
        // The free eight-band equaliser: the same page over its own stage, band 0 the bell.
        QVariantList freeTypes, freeHz, freeOff, freeOn, freeQ, freeSlope;
        // The same layout with eight bands, the disabled ones at 120 to 480 Hz; this effect also
        // takes a slope for each band.
        for (int band = 0; band < 8; ++band) {
            freeTypes << 0;
            freeHz << (band == 0 ? 1000 : 60 * (band + 1));
            freeOff << 0.0;
            freeOn << (band == 0);
            freeQ << 1.0;
            freeSlope << 12;
        }
        QVariantList freeBoost = freeOff;
        freeBoost[0] = 12.0;
        const QVariantMap freeFlat{{QStringLiteral("eqType"), freeTypes}, {QStringLiteral("eqHz"), freeHz}, {QStringLiteral("eqDb"), freeOff},
                                   {QStringLiteral("eqQ"), freeQ}, {QStringLiteral("eqSlope"), freeSlope},
                                   {QStringLiteral("eqBandEnabled"), freeOn}};
        QVariantMap freeBoosted = freeFlat;
        freeBoosted.insert(QStringLiteral("eqDb"), freeBoost);
        QTest::newRow("free.equalizer8") << QStringLiteral("free.equalizer8") << freeFlat << freeBoosted << QStringLiteral("fxEqualizerResponse");
        // The module equaliser: its other default bands off, band 3 a bell at 1 kHz.
        const QVariantMap moduleFlat{{QStringLiteral("ft_0"), 0}, {QStringLiteral("ft_6"), 0}, {QStringLiteral("ft_3"), 1},
                                     {QStringLiteral("f_3"), 1000.0}, {QStringLiteral("q_3"), 1.0}, {QStringLiteral("g_3"), 1.0}};
        // This effect's gain is linear, so "flat" is 1.0 and +12 dB has to be given as 3.98, where
        // the two equalisers above take 12.0 directly.
        QVariantMap moduleBoosted = moduleFlat;
        moduleBoosted.insert(QStringLiteral("g_3"), amplitudeOf(12.0));
        QTest::newRow("oss.equalizer") << QStringLiteral("oss.equalizer") << moduleFlat << moduleBoosted << QStringLiteral("ossEqResponse");
    }
    void equalizerPlotShowsTheBandThatIsHeard()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, flat);
        QFETCH(QVariantMap, boosted);
        QFETCH(QString, plotName);
        QVERIFY(feedTone(1000.0, -24.0));
        const QString id = addEffect(type, flat);
        QVERIFY(!id.isEmpty());
        m_added = id;
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        m_editor = editor;
        const double before = hearSteady();
        QVERIFY(setParameters(id, boosted));
        // The tone's peak of -24 dBFS leaves room for the boost: 12 dB more brings it to -12, well
        // under full scale, so the rise is not cut short by clipping.
        const double rise = hearSteady() - before;
        auto *plot = qobject_cast<QQuickItem *>(windowItem(editor, plotName));
        QVERIFY(plot);
        // Calls one of the plot's own coordinate functions, whose argument and result are passed
        // as QVariant. Using the plot's mapping keeps this test free of a copy of its axes and
        // margins.
        const auto plotCall = [plot](const char *function, double value) {
            QVariant result;
            QMetaObject::invokeMethod(plot, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, value));
            return result.toDouble();
        };
        // The curve drawn from the new settings: the plot has painted since the engine reported it.
        QTRY_VERIFY_WITH_TIMEOUT(plot->property("hasCurve").toBool(), kChangeWaitMs);
        // Takes the reported point nearest to 1 kHz, by distance on a logarithmic axis. With no
        // response reported yet it gives NaN, which is not above 9, so the wait below goes on.
        const auto responseAt1k = [editor] {
            double best = 1e9, db = std::nan("");
            for (const QVariant &point : plain(editor->property("telemetry")).toMap().value(QStringLiteral("response")).toList()) {
                const double distance = std::abs(std::log(point.toMap().value(QStringLiteral("hz")).toDouble() / 1000.0));
                if (distance < best) {
                    best = distance;
                    db = point.toMap().value(QStringLiteral("db")).toDouble();
                }
            }
            return db;
        };
        // The flat response is 0 dB at 1 kHz and the boosted one about 12, so 9 dB tells them
        // apart even if the nearest point lies a little beside the peak. The exact value is judged
        // later.
        QTRY_VERIFY_WITH_TIMEOUT(responseAt1k() > 9.0, kChangeWaitMs);
        // The count must be read after the new response has arrived. A repaint counted from
        // earlier could still be one of the flat curve, and the picture would then show the old
        // settings.
        const int painted = plot->property("paintCount").toInt();
        QTRY_VERIFY_WITH_TIMEOUT(plot->property("paintCount").toInt() > painted, kChangeWaitMs);

        const QImage picture = editor->grabWindow();
        // The plot's colour is the window's accent, and on a light plot a darker shade of it. The
        // search below goes by colour alone, so this has to follow what the plot draws.
        QColor curve = plain(editor->property("accent")).value<QColor>();
        if (plot->property("light").toBool())
            curve = curve.darker(150);
        // The picture is in device pixels, the items in logical ones. At a ratio of 2, picture
        // column 300 is scene position 150, hence the multiplications and divisions by this number
        // below.
        const double scale = picture.devicePixelRatio();
        // These levels, 124 dB either way, lie far beyond the bump of 12 dB, so the scan between
        // them takes in the curve's whole height. drawnDb clips the range to the picture.
        const double top = plotCall("yOfDb", 24.0 + 100.0), bottom = plotCall("yOfDb", -24.0 - 100.0);
        // The dB the picture shows in the window's pixel column `x`: the middle of the curve's pixels
        // there; NaN where a band's node covers the curve.
        const int from = int(std::floor(plot->mapToScene(QPointF(0, top)).y() * scale));
        const int to = int(std::ceil(plot->mapToScene(QPointF(0, bottom)).y() * scale));
        const auto drawnDb = [&](int x) {
            std::vector<int> rows;
            // Clipped at both ends, because the levels asked for above may map to rows outside the
            // picture.
            for (int y = std::max(0, from); y < std::min(picture.height(), to); ++y) {
                const QColor pixel = picture.pixelColor(x, y);
                // The differences of the three colour channels are added up; allowing up to 60
                // accepts edge pixels slightly blended with the background.
                if (std::abs(pixel.red() - curve.red()) + std::abs(pixel.green() - curve.green()) + std::abs(pixel.blue() - curve.blue()) < 60)
                    rows.push_back(y);
            }
            if (rows.empty())
                return std::nan("");
            // The middle match stands for the line's centre: with rows 100 to 104 it is row 102.
            // That is taken back from device pixels to the scene, then into the plot, where dbAtY
            // turns it into dB.
            const QPointF at(x / scale, rows[rows.size() / 2] / scale);
            return plotCall("dbAtY", plot->mapFromScene(at).y());
        };
        // The drawn dB over the columns from `lowHz` to `highHz`: the highest and the one furthest from
        // 0, and how many columns showed the curve.
        // The response the engine reported, between its points on the logarithmic frequency axis.
        std::vector<std::pair<double, double>> reported;
        for (const QVariant &point : plain(editor->property("telemetry")).toMap().value(QStringLiteral("response")).toList())
            reported.emplace_back(point.toMap().value(QStringLiteral("hz")).toDouble(), point.toMap().value(QStringLiteral("db")).toDouble());
        // Interpolates along the logarithm of the frequency; the points must be in rising order.
        // Between points at 900 and 1100 Hz, 1000 Hz gives t = 0.525 and not 0.5. Below the first
        // point the first segment is extended; above the last the result is NaN.
        const auto reportedDb = [&](double hz) {
            for (std::size_t k = 1; k < reported.size(); ++k)
                if (reported[k].first >= hz) {
                    const double t = std::log(hz / reported[k - 1].first) / std::log(reported[k].first / reported[k - 1].first);
                    return reported[k - 1].second + t * (reported[k].second - reported[k - 1].second);
                }
            return std::nan("");
        };
        // What one stretch of the curve showed. `furthest` keeps its sign, so a dip is reported as
        // a dip, and `highest` starts so low that a stretch without columns cannot look like a
        // bump.
        struct Span {
            double highest = -1e9, furthest = 0.0, offReported = 0.0;
            int columns = 0;
        };
        const auto span = [&](double lowHz, double highHz) {
            Span found;
            // The edges go from Hz to the plot's x, to the scene and then to picture columns; both
            // end columns are included.
            const int first = int(std::lround(plot->mapToScene(QPointF(plotCall("xOfHz", lowHz), 0)).x() * scale));
            const int last = int(std::lround(plot->mapToScene(QPointF(plotCall("xOfHz", highHz), 0)).x() * scale));
            for (int x = first; x <= last; ++x) {
                const double db = drawnDb(x);
                // Columns without the curve's colour, as where a node covers it, are skipped and
                // not counted, so `columns` says how much the other numbers rest on.
                if (std::isnan(db))
                    continue;
                const double hz = plotCall("hzAtX", plot->mapFromScene(QPointF(x / scale, 0)).x());
                // Above the last reported point reportedDb is NaN. As the second argument of
                // std::max it is ignored, since the comparison is false, and the largest distance
                // found so far stays.
                found.offReported = std::max(found.offReported, std::abs(db - reportedDb(hz)));
                found.highest = std::max(found.highest, db);
                if (std::abs(db) > std::abs(found.furthest))
                    found.furthest = db;
                ++found.columns;
            }
            return found;
        };
        // The first stretch holds the bell; the other two lie more than three octaves below it and
        // three octaves above it, where a bell of this width has nearly died out.
        const Span band = span(200.0, 5000.0), low = span(20.0, 120.0), high = span(8000.0, 20000.0);
        const QString saved = m_home.filePath(type + QStringLiteral("-plot.png"));
        picture.save(saved);
        qInfo("%s: the tone rose %.2f dB, the engine's response %.2f dB at 1 kHz; the picture peaks at %.2f dB between 200 Hz and "
              "5 kHz (%d columns, at most %.2f dB off the response), strays %.2f dB below 120 Hz (%d) and %.2f dB above 8 kHz (%d)",
              qPrintable(type), rise, reportedDb(1000.0), band.highest, band.columns, band.offReported, low.furthest, low.columns,
              high.furthest, high.columns);
        // Judges the sound first: the tone must really have risen by about the 12 dB set,
        // otherwise a plot that agrees with the engine would prove little.
        QVERIFY2(std::abs(rise - 12.0) <= 1.0, qPrintable(QString::number(rise)));
        // Has to come before the flatness check: a stretch without a single column keeps
        // `furthest` at 0.0 and would otherwise count as perfectly flat.
        QVERIFY2(band.columns >= 5 && low.columns >= 5 && high.columns >= 5, "the curve is not in the picture");
        // What is heard is what the engine reports, and the picture draws that: the bump where the
        // node does not cover it, within a pixel or two of the reported curve.
        QVERIFY2(std::abs(reportedDb(1000.0) - rise) <= 0.5, qPrintable(QStringLiteral("%1 dB reported, %2 dB heard").arg(reportedDb(1000.0)).arg(rise)));
        QVERIFY2(band.highest >= 10.0 && band.offReported <= 0.75,
                 qPrintable(QStringLiteral("%1 dB drawn at most, %2 dB off the response (%3)").arg(band.highest).arg(band.offReported).arg(saved)));
        // The limit is 1 dB and not zero because a bell's skirts never quite reach 0, and the
        // curve is read in whole pixels.
        QVERIFY2(std::abs(low.furthest) <= 1.0 && std::abs(high.furthest) <= 1.0,
                 qPrintable(QStringLiteral("%1 dB drawn below 120 Hz, %2 dB above 8 kHz (%3)").arg(low.furthest).arg(high.furthest).arg(saved)));
    }

    // The module compressor's transfer box draws the curve of its settings once the editor opens:
    // the picture, read by the curve's colour, follows the curve the engine reports, which is the
    // line out = in below the threshold and rises by 1/ratio dB per dB above it.
    void compressorTransferCurveIsDrawn()
    {
        constexpr double kThresholdDb = -30.0, kRatio = 4.0;
        // No tone is needed: the curve follows from the settings. The threshold `al` is linear, so
        // -30 dB is sent as 0.0316, while the ratio is sent as it is.
        const QString id = addEffect(QStringLiteral("oss.compressor"), {{QStringLiteral("al"), amplitudeOf(kThresholdDb)},
                                                                        {QStringLiteral("cr"), kRatio},
                                                                        {QStringLiteral("kn"), 1.0},
                                                                        {QStringLiteral("mk"), 1.0}});
        QVERIFY(!id.isEmpty());
        m_added = id;
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        m_editor = editor;
        auto *box = qobject_cast<QQuickItem *>(windowItem(editor, QStringLiteral("ossTransferCurve")));
        auto *canvas = qobject_cast<QQuickItem *>(windowItem(editor, QStringLiteral("ossTransferCanvas")));
        auto *unavailable = qobject_cast<QQuickItem *>(windowItem(editor, QStringLiteral("ossTransferWaiting")));
        QVERIFY(box && canvas && unavailable);
        QVERIFY(box->isVisible());
        // Two points are the least that make a line, and reportedOut needs a pair to interpolate
        // between.
        QTRY_VERIFY_WITH_TIMEOUT(plain(box->property("points")).toList().size() >= 2, kChangeWaitMs);
        QVERIFY(!unavailable->isVisible());
        // The reported curve, by input level.
        std::vector<std::pair<double, double>> reported;
        for (const QVariant &point : plain(box->property("points")).toList())
            reported.emplace_back(point.toMap().value(QStringLiteral("inputDb")).toDouble(), point.toMap().value(QStringLiteral("outputDb")).toDouble());
        // Both axes are in dB, so plain linear interpolation fits here, unlike the equaliser's
        // frequency axis. An input above the last point gives NaN.
        const auto reportedOut = [&](double in) {
            for (std::size_t k = 1; k < reported.size(); ++k)
                if (reported[k].first >= in) {
                    const double t = (in - reported[k - 1].first) / (reported[k].first - reported[k - 1].first);
                    return reported[k - 1].second + t * (reported[k].second - reported[k - 1].second);
                }
            return std::nan("");
        };
        // Each slope is taken over 18 dB well away from the bend at -30. Ideally the output is -27
        // dB at -18 in and -22.5 dB at 0 in, so the upper slope is 4.5 / 18 = 0.25, which is
        // 1/ratio.
        const double belowSlope = (reportedOut(-42.0) - reportedOut(-60.0)) / 18.0;
        const double aboveSlope = (reportedOut(0.0) - reportedOut(-18.0)) / 18.0;
        // Let the canvas paint the points it was given before the picture is taken.
        QTest::qWait(200);
        const QImage picture = editor->grabWindow();
        const QColor accent = plain(editor->property("accent")).value<QColor>();
        const double scale = picture.devicePixelRatio();
        const QPointF origin = canvas->mapToScene(QPointF(0, 0));
        const double w = canvas->width(), h = canvas->height();
        // The box maps -72..+24 dB to its width and +24..-72 dB to its height.
        const auto inAtX = [&](double x) { return x / w * 96.0 - 72.0; };
        const auto outAtY = [&](double y) { return 24.0 - y / h * 96.0; };
        double furthest = 0.0;
        int columns = 0;
        // The two outermost pixels on each side are left out, so that whatever is drawn along the
        // edge is not read as part of the curve.
        for (int x = int(std::ceil(origin.x() * scale)) + 2; x < int((origin.x() + w) * scale) - 2; ++x) {
            std::vector<int> rows;
            for (int y = int(std::ceil(origin.y() * scale)) + 2; y < int((origin.y() + h) * scale) - 2; ++y) {
                const QColor pixel = picture.pixelColor(x, y);
                if (std::abs(pixel.red() - accent.red()) + std::abs(pixel.green() - accent.green()) + std::abs(pixel.blue() - accent.blue()) < 60)
                    rows.push_back(y);
            }
            if (rows.empty())
                continue;
            // The column goes from device pixels to the scene and is then made relative to the
            // canvas, because inAtX and outAtY count from the canvas's own corner.
            const double in = inAtX(x / scale - origin.x());
            const double drawn = outAtY(rows[rows.size() / 2] / scale - origin.y());
            const double expected = reportedOut(in);
            // Columns outside the reported inputs have nothing to be compared with and do not
            // count towards the width covered.
            if (std::isnan(expected))
                continue;
            furthest = std::max(furthest, std::abs(drawn - expected));
            ++columns;
        }
        const QString saved = m_home.filePath(QStringLiteral("compressor-transfer.png"));
        picture.save(saved);
        qInfo("compressor: %zu points reported, slope %.3f below and %.3f above the threshold, out %.2f dB at 0 dB in; "
              "%d columns drawn, at most %.2f dB off the reported curve", reported.size(), belowSlope, aboveSlope,
              reportedOut(0.0), columns, furthest);
        QVERIFY2(std::abs(belowSlope - 1.0) <= 0.05 && std::abs(aboveSlope - 1.0 / kRatio) <= 0.05,
                 qPrintable(QStringLiteral("slopes %1 and %2").arg(belowSlope).arg(aboveSlope)));
        // The library places the knee of a hard-kneed curve up to 3 dB above the threshold it is given.
        double knee = std::nan("");
        // Takes the first point whose output lies more than 0.5 dB under its input. At ratio 4
        // each dB above the bend loses 0.75 dB, so an ideal curve gets there 0.67 dB past it. A
        // curve that never bends leaves NaN, and the check below fails.
        for (const auto &[in, out] : reported)
            if (std::isnan(knee) && in - out > 0.5)
                knee = in;
        QVERIFY2(knee >= kThresholdDb && knee <= kThresholdDb + 5.0, qPrintable(QStringLiteral("the curve bends at %1 dB").arg(knee)));
        // Guards the distance check that follows: with few or no columns found, `furthest` could
        // stay small without the curve having been drawn.
        QVERIFY2(columns >= int(w * 0.5), qPrintable(QStringLiteral("the curve is in %1 columns (%2)").arg(columns).arg(saved)));
        QVERIFY2(furthest <= 2.0, qPrintable(QStringLiteral("%1 dB off the reported curve (%2)").arg(furthest).arg(saved)));
    }

    // The main window's own voice-chain dialog in bus mode while the session graph plays: the engine
    // says the bus's chain made no module readings, the dialog says so in place of a "GR 0.0 dB",
    // and what it says is what is heard: the monitor bus's voice gain does not move the speakers.
    void busModeDialogSaysItsChainIsNotPlayed()
    {
        QVERIFY(feedTone(1000.0, -24.0));
        // This dialog belongs to the main window and no effect is added, so m_added stays empty
        // and cleanup has nothing to remove.
        QObject *dialog = plain(call(m_window, "legacyVoiceEditor")).value<QObject *>();
        QVERIFY(dialog);
        dialog->setProperty("effectKey", QStringLiteral("compressor"));
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), kChangeWaitMs);
        auto *content = qobject_cast<QQuickItem *>(plain(dialog->property("contentItem")).value<QObject *>());
        QVERIFY(content);
        // A missing item gives a text of its own, because one check below expects an empty
        // readout, and an item that is not there must not satisfy it.
        const auto line = [content](const char *name) {
            QQuickItem *item = visualChildNamed(content, QString::fromLatin1(name));
            return item ? item->property("text").toString() : QStringLiteral("(missing)");
        };
        const auto monitorMeter = [this] { return state("busMeters").toMap().value(QStringLiteral("monitor")).toMap(); };
        // The default is true, so the wait ends only when the engine has explicitly said false; a
        // state without the entry does not count as an answer.
        QTRY_COMPARE_WITH_TIMEOUT(monitorMeter().value(QStringLiteral("modulesMetered"), true).toBool(), false, kChangeWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(line("legacyVoiceReadout"), QStringLiteral("会话路由运行中：此总线的处理未接入播放，无模块电平"), kChangeWaitMs);
        QCOMPARE(line("legacyVoiceReduction"), QString());

        const auto voiceGain = [this] {
            return state("monitor").toMap().value(QStringLiteral("voice")).toMap().value(QStringLiteral("gain")).toDouble();
        };
        const double gainBefore = voiceGain();
        const double before = hearSteady();
        // A gain of 0.25 is 12 dB down. If this bus's chain were in the path, the speakers would
        // fall by about that much, far beyond the 0.5 dB allowed below.
        m_backend->command(QStringLiteral("voicePatch"), {{QStringLiteral("bus"), QStringLiteral("monitor")},
                                                         {QStringLiteral("values"), QVariantMap{{QStringLiteral("gain"), 0.25}}}});
        QTRY_COMPARE_WITH_TIMEOUT(voiceGain(), 0.25, kChangeWaitMs);
        const double after = hearSteady();
        // The old gain is put back, and its return awaited, before the levels are judged, so a
        // failed comparison does not leave the quieter setting to later tests.
        m_backend->command(QStringLiteral("voicePatch"), {{QStringLiteral("bus"), QStringLiteral("monitor")},
                                                         {QStringLiteral("values"), QVariantMap{{QStringLiteral("gain"), gainBefore}}}});
        QTRY_COMPARE_WITH_TIMEOUT(voiceGain(), gainBefore, kChangeWaitMs);
        QMetaObject::invokeMethod(dialog, "close");
        qInfo("bus mode: the monitor bus's voice gain %.2f -> 0.25: the speakers %.2f -> %.2f dBFS; readout \"%s\"", gainBefore, before,
              after, qPrintable(line("legacyVoiceReadout")));
        QVERIFY2(std::abs(after - before) <= 0.5, qPrintable(QStringLiteral("the speakers moved %1 dB").arg(after - before)));
    }

    // The same bus-mode dialogs, now judged by their controls: while the session graph plays, the
    // monitor bus's voice settings are heard only through the voice effect "voice-monitor" on the
    // microphone's send to the monitor. Without it (the workspace has none) both dialogs keep their
    // controls off and say why; with it they are on, and the compressor's make-up knob set to 0.25
    // takes the speakers 12 dB down.
    void busModeControlsFollowWhatIsHeard()
    {
        QVERIFY(feedTone(1000.0, -24.0));
        // The reasons expected below speak of a running session graph, so the test first waits
        // until the engine reports that it has one.
        QTRY_VERIFY_WITH_TIMEOUT(state("sessionCapabilities").toMap().value(QStringLiteral("graph")).toBool(), kChangeWaitMs);
        const QString unheard = QStringLiteral("会话路由运行中：麦克风到此总线的发送上没有启用的人声链，这些设置不会被听到");
        const auto opened = [this](const char *maker) -> QObject * {
            QObject *dialog = plain(call(m_window, maker)).value<QObject *>();
            if (!dialog)
                return nullptr;
            // Only a dialog that has this property gets a module selected. Setting it on one
            // without it would merely attach a new dynamic property that its QML does not read.
            if (dialog->property("effectKey").isValid())
                dialog->setProperty("effectKey", QStringLiteral("compressor"));
            QMetaObject::invokeMethod(dialog, "open");
            return QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); }, kChangeWaitMs) ? dialog : nullptr;
        };
        // Searches one part of the dialog by name: the settings are under its content item, the
        // reset buttons under its footer. A missing part gives null, as a missing item does.
        const auto item = [](QObject *dialog, const char *part, const char *name) {
            auto *root = qobject_cast<QQuickItem *>(plain(dialog->property(part)).value<QObject *>());
            return root ? visualChildNamed(root, QString::fromLatin1(name)) : nullptr;
        };
        // Names what differs between the two dialogs, so that one function can check both: the
        // call that makes it, its reason line, one value control and its reset button.
        struct Controls {
            const char *maker, *reason, *value, *reset;
        };
        const Controls chain{"legacyVoiceEditor", "legacyVoiceUnheard", "legacyVoiceValue_makeupGain", "resetProcessor"};
        const Controls equaliser{"legacyEqualizerEditor", "legacyEqUnheard", "legacyEqValue_eqDb", "resetEqualizer"};
        // Each dialog in turn: its reason line and whether its value and reset controls take input.
        const auto controlsSay = [&](const Controls &controls, const QString &reason) -> QString {
            QObject *dialog = opened(controls.maker);
            if (!dialog)
                return QStringLiteral("%1: no dialog").arg(QLatin1String(controls.maker));
            QQuickItem *reasonLine = item(dialog, "contentItem", controls.reason);
            QQuickItem *value = item(dialog, "contentItem", controls.value);
            QQuickItem *reset = item(dialog, "footer", controls.reset);
            // An empty reason stands for the other case: the settings are heard, so there is
            // nothing to explain and the controls must be on.
            const bool on = reason.isEmpty();
            // Collects the first thing found wrong instead of returning there, so that the dialog
            // is closed in every case. An empty result means all is well, and comparing it with an
            // empty string prints the fault when there is one.
            QString wrong;
            if (!reasonLine || !value || !reset)
                wrong = QStringLiteral("missing controls");
            else if (!QTest::qWaitFor([&] { return reasonLine->property("text").toString() == reason; }, kChangeWaitMs))
                wrong = QStringLiteral("reason \"%1\"").arg(reasonLine->property("text").toString());
            else if (value->isEnabled() != on || reset->isEnabled() != on)
                wrong = QStringLiteral("controls %1").arg(value->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"));
            QMetaObject::invokeMethod(dialog, "close");
            return wrong.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(QLatin1String(controls.maker), wrong);
        };
        // Both dialogs are checked before the voice effect is added, as the controls must be off
        // without it and on with it.
        QCOMPARE(controlsSay(chain, unheard), QString());
        QCOMPARE(controlsSay(equaliser, unheard), QString());

        // The voice effect on the microphone's send, every module off but a compressor that leaves the tone alone.
        const QString send = QStringLiteral("send-mic-monitor");
        // Looks under the session's sends, not its channels, so micEffects and hasEffect cannot be
        // used for this effect.
        const auto sendEffects = [this, &send] {
            for (const QVariant &entry : state("session").toMap().value(QStringLiteral("sends")).toList())
                if (entry.toMap().value(QStringLiteral("id")) == send)
                    return entry.toMap().value(QStringLiteral("effects")).toList();
            return QVariantList();
        };
        const auto voiceOnSend = [&] {
            for (const QVariant &entry : sendEffects())
                if (entry.toMap().value(QStringLiteral("id")) == QStringLiteral("voice-monitor"))
                    return true;
            return false;
        };
        // Threshold 0 dB, ratio 1 and make-up 1 leave the level alone, so the later change of the
        // make-up gain is the only thing that moves the speakers.
        const QVariantMap parameters{{QStringLiteral("denoise"), false}, {QStringLiteral("gate"), false},
                                     {QStringLiteral("eq"), false},      {QStringLiteral("deesser"), false},
                                     {QStringLiteral("reverb"), false},  {QStringLiteral("compressor"), true},
                                     {QStringLiteral("thresholdDb"), 0.0}, {QStringLiteral("ratio"), 1.0},
                                     {QStringLiteral("makeupGain"), 1.0}};
        // Written out without edit() and addEffect(), which always name the microphone channel as
        // owner. The id is given too, because voiceOnSend looks for exactly this one.
        m_backend->command(QStringLiteral("sessionEdit"),
                           {{QStringLiteral("action"), QStringLiteral("effect.add")}, {QStringLiteral("ownerType"), QStringLiteral("send")},
                            {QStringLiteral("ownerId"), send},
                            {QStringLiteral("item"), QVariantMap{{QStringLiteral("id"), QStringLiteral("voice-monitor")},
                                                                 {QStringLiteral("type"), QStringLiteral("voice")},
                                                                 {QStringLiteral("parameters"), parameters}}}});
        QTRY_VERIFY_WITH_TIMEOUT(voiceOnSend(), kChangeWaitMs);
        // The usual cleanup takes effects only from the microphone's chain, so this one is removed
        // by a guard that runs on every way out of the function from here, a failed check
        // included.
        const auto removeVoice = qScopeGuard([&] {
            m_backend->command(QStringLiteral("sessionEdit"),
                               {{QStringLiteral("action"), QStringLiteral("effect.remove")}, {QStringLiteral("ownerType"), QStringLiteral("send")},
                                {QStringLiteral("ownerId"), send}, {QStringLiteral("id"), QStringLiteral("voice-monitor")}});
            QTRY_VERIFY_WITH_TIMEOUT(!voiceOnSend(), kChangeWaitMs);
        });
        QCOMPARE(controlsSay(equaliser, QString()), QString());

        // This dialog is opened by hand and not through controlsSay, which closes it again: the
        // knob has to be used while it is open.
        QObject *dialog = opened(chain.maker);
        QVERIFY(dialog);
        QQuickItem *makeup = item(dialog, "contentItem", chain.value);
        QVERIFY(makeup && makeup->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(item(dialog, "contentItem", "legacyVoiceReadout")->property("text").toString(),
                                  QStringLiteral("会话路由运行中：此总线的处理在麦克风发送的人声链中，无模块电平"), kChangeWaitMs);
        const auto makeupGain = [this] {
            return state("monitor").toMap().value(QStringLiteral("voice")).toMap().value(QStringLiteral("makeupGain")).toDouble();
        };
        // The monitor's setting must be 1 before the first level is taken, or the step down to
        // 0.25 would not be the 12 dB expected.
        QTRY_COMPARE_WITH_TIMEOUT(makeupGain(), 1.0, kChangeWaitMs);
        const double before = hearSteady();
        // Raises the control's own signal, as turning the knob would, so the value takes the
        // dialog's path to the backend. The wait that follows shows that it arrived in the
        // monitor's settings.
        QMetaObject::invokeMethod(makeup, "edited", Q_ARG(double, 0.25));
        QTRY_COMPARE_WITH_TIMEOUT(makeupGain(), 0.25, kChangeWaitMs);
        const double after = hearSteady();
        QMetaObject::invokeMethod(dialog, "close");
        // This is 12.04 dB: what a gain of 0.25 takes from a level that stood at a gain of 1.
        const double expected = -20 * std::log10(0.25);
        qInfo("bus mode with the send's voice effect: make-up 1 -> 0.25: the speakers %.2f -> %.2f dBFS (%.2f dB down, %.2f expected)",
              before, after, before - after, expected);
        QVERIFY2(std::abs(before - after - expected) <= kAgreementDb,
                 qPrintable(QStringLiteral("the speakers went %1 dB down").arg(before - after)));
    }

    // A row leaves the chain as it found it, also when it failed, so that the next row's level is its own.
    void cleanup()
    {
        // Nothing to undo: the test adds no effect to the microphone's chain, or it failed before
        // it had one.
        if (m_added.isEmpty())
            return;
        // The editor is closed while its effect still exists, so that it is not left showing one
        // that has been removed.
        if (m_editor && m_editor->isVisible())
            closeEditor(m_editor);
        QVERIFY(removeEffect(m_added));
        // Cleared only once the removal has been seen, and needed then: the next test may add
        // nothing, and its cleanup would go after this id again.
        m_added.clear();
    }

    void cleanupTestCase()
    {
        // The QML side goes first because its window uses the backend, then the backend, and the
        // server last. After this m_window no longer points to a live window. Resetting an empty
        // pointer does nothing, so this also holds when the start was skipped.
        m_engine.reset();
        m_backend.reset();
        stopDesktopSoundServer(m_world, m_enginePid);
    }
};

} // namespace test_reduction_readouts_sound_server

// Supplies main() and runs the private slots. The class with Q_OBJECT is defined in a .cpp file,
// so the generated .moc has to be included after it.
QTEST_MAIN(test_reduction_readouts_sound_server::TestReductionReadoutsSoundServer)
#include "test_reduction_readouts_sound_server.moc"
