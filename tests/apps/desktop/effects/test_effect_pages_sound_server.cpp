// The effect pages in their editor windows in the real main window against the real engine on a
// private sound server: each effect goes into the microphone's chain, its editor opens from the
// main window, one control is moved by a real gesture (typed number, drag), and the speakers'
// monitor, recorded with the server's own tools, is measured against a level the test computes
// from the level heard before the change.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include <QElapsedTimer>
#include <QJSValue>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"
#include "fixtures/test_shard.h"

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <random>

namespace test_effect_pages_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kMicrophone = QStringLiteral("channel-mic");
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
constexpr int kChangeWaitMs = 15000;
constexpr double kToneHz = 1000.0;
// 1 kHz at −24 dBFS.
const float kToneAmplitude = float(std::pow(10.0, -24.0 / 20.0));
constexpr int kFeedSeconds = 600;
// A feed switched to for one case: long enough for it, short enough to write quickly.
constexpr int kSwitchedFeedSeconds = 90;
constexpr int kStartAttempts = 3;
// The engine's own recovery after a fault: up to three starts on the same devices, each after a
// wait of up to two seconds, and the devices it waits for.
constexpr int kRecoveryWaitMs = 30000;
// The recovery states in which the engine restarts audio by itself.
const QStringList kRecoveryUnderWay{QStringLiteral("armed"), QStringLiteral("waiting-device"), QStringLiteral("retrying"),
                                    QStringLiteral("preparing"), QStringLiteral("waiting-permission")};

// Half a second of the speakers' monitor at `hz`, the median of five 100 ms readings.
double hear(PulseTestWorld &world, double hz = kToneHz)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    if (frames < half)
        return -200.0;
    return fixture::toneLevelDb(samples, frames - half, frames, hz);
}

// Half a second of the speakers' monitor at 1 kHz on the left and on the right channel.
std::pair<double, double> hearChannels(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    if (frames < half)
        return {-200.0, -200.0};
    // The measurement reads the first channel of each frame: one sample later, that is the right one.
    std::vector<float> shifted(samples.begin() + 1, samples.end());
    shifted.push_back(0.0f);
    return {fixture::toneLevelDb(samples, frames - half, frames, kToneHz), fixture::toneLevelDb(shifted, frames - half, frames, kToneHz)};
}

// The mean power of the left channel of half a second of `source` (the monitor by default), in dBFS.
double hearPowerDb(PulseTestWorld &world, const QString &source = QStringLiteral("speakers.monitor"))
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, source, 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    if (frames < half)
        return -200.0;
    double sum = 0;
    for (std::size_t i = frames - half; i < frames; ++i)
        sum += double(samples[2 * i]) * samples[2 * i];
    return 10 * std::log10(std::max(sum / double(half), 1e-24));
}

// The last half second of the left channel of 700 ms of the monitor; empty when too little came.
std::vector<float> lastHalfSecondLeft(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    std::vector<float> left;
    if (frames < half)
        return left;
    for (std::size_t i = frames - half; i < frames; ++i)
        left.push_back(samples[2 * i]);
    return left;
}

// The largest magnitude of half a second of the monitor's left channel, in dBFS.
double hearPeakDb(PulseTestWorld &world)
{
    const std::vector<float> left = lastHalfSecondLeft(world);
    if (left.empty())
        return -200.0;
    float peak = 0.0f;
    for (const float sample : left)
        peak = std::max(peak, std::abs(sample));
    return 20 * std::log10(std::max(double(peak), 1e-12));
}

// Reproducible white noise on both channels, uniform within ±`peak`.
std::vector<float> whiteNoise(float peak, int seconds)
{
    std::mt19937 random(105);
    std::uniform_real_distribution<float> uniform(-peak, peak);
    std::vector<float> samples(std::size_t(seconds) * PulseTestWorld::kRate * 2);
    for (std::size_t i = 0; i < samples.size(); i += 2)
        samples[i] = samples[i + 1] = uniform(random);
    return samples;
}

constexpr int kBurstPeriodMs = 2000;
constexpr int kBurstMs = 250;

// Bursts of the tone: 250 ms of it every two seconds, silence between.
std::vector<float> toneBursts(int seconds)
{
    std::vector<float> samples = zolv::testing::stereoSine(kToneHz, 0.25f, seconds * PulseTestWorld::kRate);
    const std::size_t period = std::size_t(PulseTestWorld::kRate) * kBurstPeriodMs / 1000;
    const std::size_t burst = std::size_t(PulseTestWorld::kRate) * kBurstMs / 1000;
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame)
        if (frame % period >= burst)
            samples[2 * frame] = samples[2 * frame + 1] = 0.0f;
    return samples;
}

// The level 300 … 350 ms after a burst of the monitor ends, in dBFS: the burst found by its onset,
// the strongest rise between 10 ms blocks.
double levelAfterBurstDb(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 2800);
    const std::size_t block = std::size_t(PulseTestWorld::kRate) / 100;
    const std::size_t blocks = samples.size() / 2 / block;
    std::vector<double> levels(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double sum = 0;
        for (std::size_t i = b * block; i < (b + 1) * block; ++i)
            sum += double(samples[2 * i]) * samples[2 * i];
        levels[b] = 10 * std::log10(std::max(sum / double(block), 1e-24));
    }
    const std::size_t latest = std::size_t(kBurstPeriodMs / 10);
    if (blocks < latest + 70)
        return -200.0;
    std::size_t onset = 3;
    for (std::size_t b = 3; b < latest; ++b)
        if (levels[b] - levels[b - 3] > levels[onset] - levels[onset - 3])
            onset = b;
    const std::size_t from = onset + std::size_t((kBurstMs + 300) / 10);
    double sum = 0;
    for (std::size_t b = from; b < from + 5; ++b)
        sum += std::pow(10.0, levels[b] / 10);
    return 10 * std::log10(std::max(sum / 5, 1e-24));
}

double hearUntil(PulseTestWorld &world, const std::function<bool(double)> &wanted)
{
    return effect_hearing::hearUntil<double>([&world] { return hear(world); }, wanted, kLevelWaitMs);
}

double hearSteady(PulseTestWorld &world)
{
    return effect_hearing::hearSteady<double>([&world] { return hear(world); }, [](double db) { return db; }, kLevelWaitMs);
}

using effect_hearing::call;
using effect_hearing::plain;

// A dB reading at the end of a readout such as "出 -24.1 dBFS" or "实际衰减  11.8 dB".
double readoutDb(const QString &text)
{
    const QStringList words = text.simplified().split(u' ');
    for (qsizetype i = words.size() - 1; i >= 0; --i) {
        bool ok = false;
        const double value = words.at(i).toDouble(&ok);
        if (ok)
            return value;
    }
    return std::nan("");
}

} // namespace

class TestEffectPagesSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseTestWorld m_world;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    qint64 m_enginePid = 0;

    QQuickItem *item(QQuickWindow *window, const QString &name) const { return qobject_cast<QQuickItem *>(windowItem(window, name)); }
    QVariant state(const char *key) const { return m_backend->stateValue(QString::fromLatin1(key)); }
    QVariantMap micChannel() const
    {
        for (const QVariant &channel : state("session").toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap();
        return {};
    }
    QVariantMap effect(const QString &id) const
    {
        for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList())
            if (entry.toMap().value(QStringLiteral("id")) == id)
                return entry.toMap();
        return {};
    }
    QVariantMap parameters(const QString &id) const { return effect(id).value(QStringLiteral("parameters")).toMap(); }
    QVariantMap sessionEdit(const QString &action, const QVariantMap &arguments) const
    {
        QVariantMap all = arguments;
        all.insert(QStringLiteral("action"), action);
        all.insert(QStringLiteral("ownerType"), QStringLiteral("channel"));
        all.insert(QStringLiteral("ownerId"), kMicrophone);
        return all;
    }
    // Adds an effect of `type` at the end of the microphone's chain; its id once the state lists it.
    QString recoveryStatus() const { return state("autoRecovery").toMap().value(QStringLiteral("status")).toString(); }
    // What the engine says of its audio: running or not, its error, its recovery.
    QByteArray audioReport() const
    {
        const auto compact = [this](const char *key) { return QJsonDocument::fromVariant(state(key)).toJson(QJsonDocument::Compact); };
        return "running " + QByteArray::number(state("running").toBool()) + ", error \"" + state("error").toString().toUtf8()
            + "\", recovery " + compact("autoRecovery") + ", audio safety " + compact("audioSafety");
    }
    // A device thread late past its limit on a loaded machine is a fault: the engine stops audio
    // and starts it again by itself. A request sent meanwhile is a user's and cancels that start
    // (audio then stays off), so the test's requests wait until audio runs without it.
    bool audioRunsOnItsOwn()
    {
        if (QTest::qWaitFor([this] { return state("running").toBool() && !kRecoveryUnderWay.contains(recoveryStatus()); },
                            kRecoveryWaitMs))
            return true;
        qWarning("no audio to act on: %s", audioReport().constData());
        return false;
    }
    QString addEffect(const QString &type)
    {
        if (!audioRunsOnItsOwn())
            return {};
        QStringList before;
        for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList())
            before << entry.toMap().value(QStringLiteral("id")).toString();
        QString refusal;
        const QMetaObject::Connection answered = connect(m_backend.get(), &Backend::commandFinished, this,
                                                         [&](quint64, const QString &op, bool ok, const QString &error, const QVariantMap &) {
                                                             if (op == QStringLiteral("sessionEdit") && !ok)
                                                                 refusal = error;
                                                         });
        const quint64 request = m_backend->command(QStringLiteral("sessionEdit"),
                                                   sessionEdit(QStringLiteral("effect.add"), {{QStringLiteral("item"), QVariantMap{{QStringLiteral("type"), type}}}}));
        if (request == 0) {
            disconnect(answered);
            return {};
        }
        QString added;
        (void)QTest::qWaitFor([&] {
            for (const QVariant &entry : micChannel().value(QStringLiteral("effects")).toList()) {
                const QVariantMap map = entry.toMap();
                if (map.value(QStringLiteral("type")) == type && !before.contains(map.value(QStringLiteral("id")).toString()))
                    added = map.value(QStringLiteral("id")).toString();
            }
            return !added.isEmpty() || !refusal.isEmpty();
        }, kEngineWaitMs);
        disconnect(answered);
        if (!refusal.isEmpty())
            qWarning("adding %s was refused: %s", qPrintable(type), qPrintable(refusal));
        return added;
    }
    bool removeEffect(const QString &id)
    {
        if (!audioRunsOnItsOwn())
            return false;
        m_backend->command(QStringLiteral("sessionEdit"), sessionEdit(QStringLiteral("effect.remove"), {{QStringLiteral("id"), id}}));
        return QTest::qWaitFor([&] { return effect(id).isEmpty(); }, kChangeWaitMs);
    }
    // Sets parameters directly (the scene a gesture starts from, not the gesture itself).
    bool setParameters(const QString &id, const QVariantMap &values)
    {
        if (!audioRunsOnItsOwn())
            return false;
        m_backend->command(QStringLiteral("sessionEdit"),
                           sessionEdit(QStringLiteral("effect.update"), {{QStringLiteral("id"), id},
                                                                          {QStringLiteral("patch"), QVariantMap{{QStringLiteral("parameters"), values}}}}));
        return QTest::qWaitFor([&] {
            const QVariantMap now = parameters(id);
            for (auto it = values.begin(); it != values.end(); ++it)
                if (QJsonDocument::fromVariant(QVariantList{now.value(it.key())}) != QJsonDocument::fromVariant(QVariantList{it.value()}))
                    return false;
            return true;
        }, kChangeWaitMs);
    }
    // The editor of `id` opened as its chain row opens it.
    QQuickWindow *open(const QString &id)
    {
        auto *editor = qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, id, false})).value<QObject *>());
        if (editor)
            (void)QTest::qWaitFor([&] { return editor->isVisible() && editor->property("editable").toBool(); }, kChangeWaitMs);
        return editor;
    }
    QPoint centreOf(QQuickItem *target) const { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint(); }
    // Clicks a value field, replaces its text with `typed` and presses Return, as a user types a number.
    void type(QQuickWindow *editor, const QString &field, const QString &typed)
    {
        QQuickItem *target = item(editor, field);
        QVERIFY2(target, qPrintable(field));
        QVERIFY(audioRunsOnItsOwn());
        QTest::mouseClick(editor, Qt::LeftButton, {}, centreOf(target));
        QTRY_VERIFY(target->hasActiveFocus());
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        for (const QChar ch : typed)
            QTest::keyClick(editor, ch.toLatin1());
        QTest::keyClick(editor, Qt::Key_Return);
    }
    // A real drag from `from` to `to` in steps, with a pause between moves for the edit gate.
    void drag(QQuickWindow *window, QPoint from, QPoint to)
    {
        QVERIFY(audioRunsOnItsOwn());
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 8; ++i) {
            QTest::mouseMove(window, from + (to - from) * i / 8);
            QTest::qWait(30);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    }
    QString text(QQuickWindow *window, const char *name) const
    {
        QQuickItem *found = item(window, QString::fromLatin1(name));
        return found ? found->property("text").toString() : QString();
    }
    // The microphone plays `samples` from now on; true once something comes through again.
    bool switchFeed(const std::vector<float> &samples)
    {
        m_world.stopFeeding();
        if (!m_world.startFeeding(QStringLiteral("micfeed"), samples))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLevelWaitMs)
            if (hearPowerDb(m_world) > -80)
                return true;
        // Nothing heard: say whether the server itself is gone, which no engine brings back.
        if (const QString ending = m_world.server().ending(); !ending.isEmpty())
            qWarning("the private sound server %s", qPrintable(ending));
        qWarning("the engine: %s", audioReport().constData());
        return false;
    }
    void closeEditor(QQuickWindow *window)
    {
        // The window set may destroy a closed window.
        const QPointer<QQuickWindow> editor = window;
        QMetaObject::invokeMethod(editor, "close");
        QTRY_VERIFY(!editor || !editor->isVisible());
    }

    // A reverb of `type` added with `key` at `from`, then `typed` into its field: the stored value
    // becomes `to`, and the tail 300 ms after a burst rises at least 20 dB above the dry run's.
    void tailRisesWhenTyped(const QString &effectType, const QString &key, double from, const QString &typed, double to, const char *shownFrom = nullptr)
    {
        QVERIFY(switchFeed(toneBursts(kSwitchedFeedSeconds)));
        const QString id = addEffect(effectType);
        QVERIFY(!id.isEmpty());
        qInfo("%s parameters: %s", qPrintable(effectType), QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        QVERIFY(setParameters(id, {{key, from}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        if (shownFrom)
            QCOMPARE(text(editor, qPrintable(QStringLiteral("fxValue_") + key)), QString::fromLatin1(shownFrom));
        QTest::qWait(500);
        const double dry = std::max(levelAfterBurstDb(m_world), levelAfterBurstDb(m_world));
        type(editor, QStringLiteral("fxValue_") + key, typed);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(parameters(id).value(key).toDouble() - to) < 1e-6, kChangeWaitMs);
        double wet = levelAfterBurstDb(m_world);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLevelWaitMs && wet < dry + 20)
            wet = levelAfterBurstDb(m_world);
        qInfo("300 ms after a burst: %.2f dBFS dry, %.2f dBFS with %s typed as %s", dry, wet, qPrintable(key), qPrintable(typed));
        QVERIFY2(wet >= dry + 20, qPrintable(QString::number(wet - dry)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
        QVERIFY(switchFeed(zolv::testing::stereoSine(kToneHz, kToneAmplitude, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, kToneAmplitude, kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        ServerWindow run;
        // The headset is the live output: the denoiser is heard there (the monitor's low-latency
        // path leaves denoising out).
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts, {}, QStringLiteral("headset"));
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        const double plainTone = hearUntil(m_world, [](double db) { return db > -50; });
        qInfo("tone through the microphone: %.2f dBFS", plainTone);
        QVERIFY(plainTone > -50);
    }

    void init() { ZOLV_SKIP_OUTSIDE_SHARD(); }

    // Threshold −40 dB and ratio 4 typed in: a peak-detecting compressor takes the −24 dBFS tone
    // down by (−24 − −40) × (1 − 1/4) = 12 dB; the reduction readout says what was recorded, and
    // the output peak too, once the gain between the chain and the speakers is taken off.
    void compressorTypedThresholdAndRatio()
    {
        const QString id = addEffect(QStringLiteral("compressor"));
        QVERIFY(!id.isEmpty());
        qInfo("compressor parameters: %s", QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        QVERIFY(setParameters(id, {{QStringLiteral("thresholdDb"), 0.0}, {QStringLiteral("ratio"), 1.0}, {QStringLiteral("makeupGain"), 1.0},
                                   {QStringLiteral("compressorDetector"), 0}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double unity = hearSteady(m_world);

        type(editor, QStringLiteral("fxValue_thresholdDb"), QStringLiteral("-40"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("thresholdDb")).toDouble(), -40.0, kChangeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("pendingRequest").isNull(), kChangeWaitMs);
        type(editor, QStringLiteral("fxValue_ratio"), QStringLiteral("4"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("ratio")).toDouble(), 4.0, kChangeWaitMs);

        const double feedDb = 20 * std::log10(double(kToneAmplitude));
        const double expectedReduction = (feedDb - -40.0) * (1.0 - 1.0 / 4.0);
        const double afterChainDb = unity - feedDb;
        const double compressed = hearUntil(m_world, [&](double db) { return std::abs(unity - expectedReduction - db) < 2; });
        const double reduction = unity - compressed;
        const QString readout = text(editor, "fxReductionReadout");
        const QString output = text(editor, "fxOutputPeak");
        qInfo("unity %.2f dBFS, compressed %.2f dBFS: %.2f dB less against %.2f expected; readout \"%s\", output \"%s\"",
              unity, compressed, reduction, expectedReduction, qPrintable(readout), qPrintable(output));
        QVERIFY2(std::abs(reduction - expectedReduction) < 2, qPrintable(QString::number(reduction)));
        QVERIFY2(readout.startsWith(QStringLiteral("实际衰减  ")), qPrintable(readout));
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(readoutDb(text(editor, "fxReductionReadout")) - reduction) <= 1.5, qPrintable(text(editor, "fxReductionReadout")), kChangeWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(readoutDb(text(editor, "fxOutputPeak")) - (compressed - afterChainDb)) <= 1,
                                  qPrintable(text(editor, "fxOutputPeak") + QStringLiteral(" against ") + QString::number(compressed - afterChainDb)),
                                  kChangeWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(readoutDb(text(editor, "fxInputPeak")) - feedDb) <= 1, qPrintable(text(editor, "fxInputPeak")), kChangeWaitMs);
        // The history plot fills while audio runs.
        QTRY_VERIFY_WITH_TIMEOUT(plain(editor->property("reductionHistory")).toList().size() >= 3, kChangeWaitMs);
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // The expander's threshold dragged up past the tone: at least 10 dB down, at most its range + 1.
    void expanderThresholdAboveTheTone()
    {
        const QString id = addEffect(QStringLiteral("expander"));
        QVERIFY(!id.isEmpty());
        qInfo("expander parameters: %s", QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        QVERIFY(setParameters(id, {{QStringLiteral("gateThresholdDb"), -70.0}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double open = hearSteady(m_world);
        QQuickItem *dial = item(editor, QStringLiteral("fxKnob_gateThresholdDb"));
        QVERIFY(dial);
        const QPoint from = centreOf(dial);
        drag(editor, from, from - QPoint(0, 400));
        QTRY_VERIFY_WITH_TIMEOUT(parameters(id).value(QStringLiteral("gateThresholdDb")).toDouble() > open + 6, kChangeWaitMs);
        const double threshold = parameters(id).value(QStringLiteral("gateThresholdDb")).toDouble();
        const double range = parameters(id).value(QStringLiteral("gateRangeDb")).toDouble();
        const double gated = hearUntil(m_world, [&](double db) { return open - db >= 10; });
        qInfo("open %.2f dBFS, threshold %.1f dB, range %.1f dB: gated %.2f dBFS (%.2f dB down)", open, threshold, range, gated, open - gated);
        QVERIFY2(open - gated >= 10, qPrintable(QString::number(open - gated)));
        QVERIFY2(open - gated <= range + 1, qPrintable(QString::number(open - gated)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // A 1 kHz bell's node dragged up to +12 dB: the tone rises by 12 dB and only gains were sent.
    void equalizerNodeDraggedUp()
    {
        const QString id = addEffect(QStringLiteral("equalizer"));
        QVERIFY(!id.isEmpty());
        QVariantMap start = parameters(id);
        qInfo("equalizer parameters: %s", QJsonDocument::fromVariant(start).toJson(QJsonDocument::Compact).constData());
        const int bands = int(start.value(QStringLiteral("eqHz")).toList().size());
        QCOMPARE(bands, 6);
        QVariantList types, hz, db, on;
        for (int i = 0; i < bands; ++i) {
            types << 0;
            hz << (i == 0 ? 1000 : 60 * (i + 1));
            db << 0.0;
            on << true;
        }
        QVERIFY(setParameters(id, {{QStringLiteral("eqType"), types}, {QStringLiteral("eqHz"), hz}, {QStringLiteral("eqDb"), db},
                                   {QStringLiteral("eqBandEnabled"), on}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double flat = hearSteady(m_world);
        QSignalSpy edits(editor, SIGNAL(parametersEditRequested(QVariant)));
        QQuickItem *node = item(editor, QStringLiteral("fxEqNode_0"));
        QQuickItem *plot = item(editor, QStringLiteral("fxEqualizerResponse"));
        QVERIFY(node && plot);
        QVariant top;
        QMetaObject::invokeMethod(plot, "yOfDb", Q_RETURN_ARG(QVariant, top), Q_ARG(QVariant, 12.0));
        const QPoint from = centreOf(node);
        const QPoint to(from.x(), plot->mapToScene(QPointF(0, top.toDouble())).toPoint().y());
        drag(editor, from, to);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(parameters(id).value(QStringLiteral("eqDb")).toList().value(0).toDouble() - 12) < 0.3, kChangeWaitMs);
        QVERIFY(edits.size() > 0);
        for (const QList<QVariant> &edit : edits)
            QCOMPARE(plain(edit.value(0)).toMap().keys(), QStringList{QStringLiteral("eqDb")});
        const double set = parameters(id).value(QStringLiteral("eqDb")).toList().value(0).toDouble();
        const double boosted = hearUntil(m_world, [&](double heard) { return std::abs(heard - flat - set) < 1.5; });
        qInfo("flat %.2f dBFS, band at %+.1f dB: %.2f dBFS (%+.2f dB)", flat, set, boosted, boosted - flat);
        QVERIFY2(std::abs(boosted - flat - set) < 1.5, qPrintable(QString::number(boosted - flat)));
        // Live, the plot says so, and the response the engine reports at the node is the set gain.
        QTRY_VERIFY_WITH_TIMEOUT(plot->property("statusText").toString() == QStringLiteral("EQ 频响 · 实时频谱"), kChangeWaitMs);
        const QVariantList response = plain(editor->property("telemetry")).toMap().value(QStringLiteral("response")).toList();
        double nearest = 1e9, atNode = std::nan("");
        for (const QVariant &point : response) {
            const double hz = point.toMap().value(QStringLiteral("hz")).toDouble();
            if (std::abs(std::log(hz / 1000)) < nearest) {
                nearest = std::abs(std::log(hz / 1000));
                atNode = point.toMap().value(QStringLiteral("db")).toDouble();
            }
        }
        qInfo("reported response at the node: %.2f dB", atNode);
        QVERIFY2(std::abs(atNode - set) <= 0.5, qPrintable(QString::number(atNode)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // An eight-band equaliser's band that is off, dragged to 1 kHz and +6 dB: on in the same request,
    // and the tone 6 dB louder.
    void eightBandOffBandDragged()
    {
        const QString id = addEffect(QStringLiteral("free.equalizer8"));
        QVERIFY(!id.isEmpty());
        qInfo("free.equalizer8 parameters: %s", QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        QVariantList types, hz, db, on;
        for (int i = 0; i < 8; ++i) {
            types << 0;
            hz << (i == 3 ? 4000 : 40 * (i + 1));
            db << 0.0;
            on << (i != 3);
        }
        QVERIFY(setParameters(id, {{QStringLiteral("eqType"), types}, {QStringLiteral("eqHz"), hz}, {QStringLiteral("eqDb"), db},
                                   {QStringLiteral("eqBandEnabled"), on}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double flat = hearSteady(m_world);
        QQuickItem *node = item(editor, QStringLiteral("freeEqNode_3"));
        QQuickItem *plot = item(editor, QStringLiteral("fxEqualizerResponse"));
        QVERIFY(node && plot);
        QVariant x, y;
        QMetaObject::invokeMethod(plot, "xOfHz", Q_RETURN_ARG(QVariant, x), Q_ARG(QVariant, 1000.0));
        QMetaObject::invokeMethod(plot, "yOfDb", Q_RETURN_ARG(QVariant, y), Q_ARG(QVariant, 6.0));
        QSignalSpy edits(editor, SIGNAL(parametersEditRequested(QVariant)));
        drag(editor, centreOf(node), plot->mapToScene(QPointF(x.toDouble(), y.toDouble())).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("pendingRequest").isNull(), kChangeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(parameters(id).value(QStringLiteral("eqHz")).toList().value(3).toDouble() - 1000) <= 20, kChangeWaitMs);
        QVERIFY(parameters(id).value(QStringLiteral("eqBandEnabled")).toList().value(3).toBool());
        const double hz3 = parameters(id).value(QStringLiteral("eqHz")).toList().value(3).toDouble();
        const double db3 = parameters(id).value(QStringLiteral("eqDb")).toList().value(3).toDouble();
        QVERIFY2(std::abs(hz3 - 1000) <= 20, qPrintable(QString::number(hz3)));
        QVERIFY2(std::abs(db3 - 6) <= 0.3, qPrintable(QString::number(db3)));
        const double boosted = hearUntil(m_world, [&](double heard) { return std::abs(heard - flat - db3) < 1.5; });
        qInfo("flat %.2f dBFS, band 4 at %.0f Hz %+.1f dB: %.2f dBFS (%+.2f dB)", flat, hz3, db3, boosted, boosted - flat);
        QVERIFY2(std::abs(boosted - flat - db3) < 1.5, qPrintable(QString::number(boosted - flat)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // The voice changer's pitch typed to 12 semitones: the tone moves an octave up.
    void voiceChangerOctaveUp()
    {
        const QString id = addEffect(QStringLiteral("voicechanger"));
        QVERIFY(!id.isEmpty());
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        QVERIFY(audioRunsOnItsOwn());
        QTest::mouseClick(editor, Qt::LeftButton, {}, centreOf(item(editor, QStringLiteral("fxEnabled"))));
        QTRY_VERIFY_WITH_TIMEOUT(effect(id).value(QStringLiteral("enabled")).toBool(), kChangeWaitMs);
        type(editor, QStringLiteral("fxValue_semitones"), QStringLiteral("12"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("semitones")).toDouble(), 12.0, kChangeWaitMs);
        double tone = -200, octave = -200;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLevelWaitMs && !(octave >= tone + 20)) {
            octave = hear(m_world, 2 * kToneHz);
            tone = hear(m_world, kToneHz);
        }
        qInfo("an octave up: %.2f dBFS at 2 kHz, %.2f dBFS at 1 kHz", octave, tone);
        QVERIFY2(octave >= tone + 20, qPrintable(QString::number(octave - tone)));
        // Live, the page reads its peaks and latency.
        QTRY_VERIFY_WITH_TIMEOUT(text(editor, "voiceOutputPeak").endsWith(QStringLiteral(" dBFS")), kChangeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(text(editor, "voiceLatency").endsWith(QStringLiteral(" ms")), kChangeWaitMs);
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // "−12" typed into the input gain: the tone 12 dB down.
    void inputGainTyped()
    {
        const QString id = addEffect(QStringLiteral("free.input"));
        QVERIFY(!id.isEmpty());
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double unity = hearSteady(m_world);
        type(editor, QStringLiteral("fxValue_gainDb"), QStringLiteral("-12"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("gainDb")).toDouble(), -12.0, kChangeWaitMs);
        const double quiet = hearUntil(m_world, [&](double db) { return std::abs(unity - 12 - db) < 1; });
        qInfo("unity %.2f dBFS, at -12 dB %.2f dBFS", unity, quiet);
        QVERIFY2(std::abs(unity - 12 - quiet) < 1, qPrintable(QString::number(unity - quiet)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // The position slider's Home key puts the tone hard left: the right channel 30 dB under it.
    void stereoPositionHome()
    {
        const QString id = addEffect(QStringLiteral("free.stereo_position"));
        QVERIFY(!id.isEmpty());
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        QQuickItem *slider = item(editor, QStringLiteral("fxSlider_position"));
        QVERIFY(slider);
        // Tab from the pan law select to the slider, as the keyboard reaches it.
        QQuickItem *panLaw = item(editor, QStringLiteral("freePanMode"));
        QVERIFY(panLaw);
        panLaw->forceActiveFocus(Qt::TabFocusReason);
        for (int i = 0; i < 6 && !slider->hasActiveFocus(); ++i)
            QTest::keyClick(editor, Qt::Key_Tab);
        QVERIFY(slider->hasActiveFocus());
        const std::pair<double, double> centred = hearChannels(m_world);
        QVERIFY2(std::abs(centred.first - centred.second) < 1, "both channels alike in the centre");
        QVERIFY(audioRunsOnItsOwn());
        QTest::keyClick(editor, Qt::Key_Home);
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("position")).toDouble(), -1.0, kChangeWaitMs);
        QCOMPARE(text(editor, "fxSliderValue_position"), QStringLiteral("-100"));
        std::pair<double, double> heard;
        QElapsedTimer clock;
        clock.start();
        do
            heard = hearChannels(m_world);
        while (clock.elapsed() < kLevelWaitMs && heard.second > heard.first - 30);
        qInfo("hard left: %.2f dBFS left, %.2f dBFS right", heard.first, heard.second);
        QVERIFY2(heard.second <= heard.first - 30, qPrintable(QString::number(heard.first - heard.second)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // The de-esser's threshold lowered on a 6 kHz tone: at least 3 dB less, and the detector bar moves.
    void deesserThresholdLowered()
    {
        QVERIFY(switchFeed(zolv::testing::stereoSine(6000.0, kToneAmplitude, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
        const QString id = addEffect(QStringLiteral("deesser"));
        QVERIFY(!id.isEmpty());
        qInfo("deesser parameters: %s", QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        QVERIFY(setParameters(id, {{QStringLiteral("deessThresholdDb"), 0.0}, {QStringLiteral("deessHz"), 6000.0}, {QStringLiteral("deessAmount"), 1.0}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const auto sibilance = [this] { return hear(m_world, 6000.0); };
        double before = sibilance();
        for (int i = 0; i < 3; ++i)
            before = std::max(before, sibilance());
        QQuickItem *bar = item(editor, QStringLiteral("fxDeesserDetectorBar"));
        QVERIFY(bar);
        type(editor, QStringLiteral("fxValue_deessThresholdDb"), QStringLiteral("-60"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("deessThresholdDb")).toDouble(), -60.0, kChangeWaitMs);
        double after = sibilance();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLevelWaitMs && after > before - 3)
            after = sibilance();
        qInfo("6 kHz: %.2f dBFS before, %.2f dBFS with the threshold lowered; detector \"%s\"", before, after,
              qPrintable(text(editor, "fxDeesserDetector")));
        QVERIFY2(after <= before - 3, qPrintable(QString::number(before - after)));
        QTRY_VERIFY_WITH_TIMEOUT(bar->property("fraction").toDouble() > 0, kChangeWaitMs);
        closeEditor(editor);
        QVERIFY(removeEffect(id));
        QVERIFY(switchFeed(zolv::testing::stereoSine(kToneHz, kToneAmplitude, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
    }

    // The reverb's mix typed to 100 %: 300 ms after a burst ends the tail is at least 20 dB above
    // what the dry run leaves there.
    void reverbMixToFull() { tailRisesWhenTyped(QStringLiteral("reverb"), QStringLiteral("reverbMix"), 0.0, QStringLiteral("100"), 1.0); }

    // The module reverb's wet gain typed from off (its minimum, shown as −80 dB) to 0 dB: the same.
    void moduleReverbWetToFull() { tailRisesWhenTyped(QStringLiteral("oss.reverb"), QStringLiteral("wet"), 0.0, QStringLiteral("0"), 1.0, "-80.0"); }

    // The module equaliser's band 4, switched off at 4 kHz, dragged by its handle to 1 kHz and
    // +6 dB: it comes on in the request that moves it, and the tone rises by the gain it was set to.
    void moduleEqualizerOffBandDragged()
    {
        const QString id = addEffect(QStringLiteral("oss.equalizer"));
        QVERIFY(!id.isEmpty());
        QVariantMap scene;
        for (int b = 0; b < 8; ++b) {
            scene.insert(QStringLiteral("ft_%1").arg(b), 0);
            scene.insert(QStringLiteral("f_%1").arg(b), b == 3 ? 4000.0 : 40.0 * (b + 1));
            scene.insert(QStringLiteral("g_%1").arg(b), 1.0);
        }
        QVERIFY(setParameters(id, scene));
        qInfo("oss.equalizer band 4: %s", QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("fm_3"), parameters(id).value(QStringLiteral("fm_3"))},
                                                                               {QStringLiteral("q_3"), parameters(id).value(QStringLiteral("q_3"))}})
                                              .toJson(QJsonDocument::Compact).constData());
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        QQuickItem *handle = item(editor, QStringLiteral("ossEqHandle_3"));
        QQuickItem *plot = item(editor, QStringLiteral("ossEqResponse"));
        QVERIFY(handle && plot);
        QCOMPARE(handle->opacity(), 0.5);
        const double flat = hearSteady(m_world);
        const double feedDb = 20 * std::log10(double(kToneAmplitude));
        QVariant x, y;
        QMetaObject::invokeMethod(plot, "xOfHz", Q_RETURN_ARG(QVariant, x), Q_ARG(QVariant, 1000.0));
        QMetaObject::invokeMethod(plot, "yOfDb", Q_RETURN_ARG(QVariant, y), Q_ARG(QVariant, 6.0));
        QSignalSpy edits(editor, SIGNAL(parametersEditRequested(QVariant)));
        drag(editor, centreOf(handle), plot->mapToScene(QPointF(x.toDouble(), y.toDouble())).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(editor->property("pendingRequest").isNull(), kChangeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(parameters(id).value(QStringLiteral("f_3")).toDouble() - 1000) <= 20, kChangeWaitMs);
        QCOMPARE(parameters(id).value(QStringLiteral("ft_3")).toInt(), 1);
        QVERIFY(edits.size() > 0);
        const QVariantMap first = plain(edits.first().value(0)).toMap();
        QCOMPARE(first.keys(), (QStringList{QStringLiteral("f_3"), QStringLiteral("ft_3"), QStringLiteral("g_3")}));
        for (const QList<QVariant> &edit : edits)
            for (const QString &key : plain(edit.value(0)).toMap().keys())
                QVERIFY2(key == QStringLiteral("f_3") || key == QStringLiteral("g_3") || key == QStringLiteral("ft_3"), qPrintable(key));
        const double hz = parameters(id).value(QStringLiteral("f_3")).toDouble();
        const double gainDb = 20 * std::log10(parameters(id).value(QStringLiteral("g_3")).toDouble());
        QVERIFY2(std::abs(gainDb - 6) <= 0.3, qPrintable(QString::number(gainDb)));
        const double boosted = hearUntil(m_world, [&](double heard) { return std::abs(heard - flat - gainDb) < 1.5; });
        qInfo("flat %.2f dBFS, band 4 at %.0f Hz %+.2f dB: %.2f dBFS (%+.2f dB)", flat, hz, gainDb, boosted, boosted - flat);
        QVERIFY2(std::abs(boosted - flat - gainDb) < 1.5, qPrintable(QString::number(boosted - flat)));
        // Live, the meters read the chain's own levels: the feed in, the boosted tone out.
        const double afterChainDb = flat - feedDb;
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(item(editor, QStringLiteral("ossInputMeter"))->property("readoutText").toString().toDouble() - feedDb) <= 1,
                                  qPrintable(item(editor, QStringLiteral("ossInputMeter"))->property("readoutText").toString()), kChangeWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(item(editor, QStringLiteral("ossOutputMeter"))->property("readoutText").toString().toDouble()
                                           - (boosted - afterChainDb)) <= 1,
                                  qPrintable(item(editor, QStringLiteral("ossOutputMeter"))->property("readoutText").toString()
                                             + QStringLiteral(" against ") + QString::number(boosted - afterChainDb)),
                                  kChangeWaitMs);
        qInfo("response plot: \"%s\"", qPrintable(plot->property("statusText").toString()));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
    }

    // The module limiter's threshold typed down to −30 dB under a tone at −12 dBFS: the peaks that
    // leave the chain stay within 0.5 dB of the threshold, and the tone is limited, not muted.
    void moduleLimiterThresholdLowered()
    {
        const float loud = float(std::pow(10.0, -12.0 / 20.0));
        QVERIFY(switchFeed(zolv::testing::stereoSine(kToneHz, loud, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
        const QString id = addEffect(QStringLiteral("oss.limiter"));
        QVERIFY(!id.isEmpty());
        const QVariantMap start = parameters(id);
        qInfo("oss.limiter th %s, boost %s, alr %s", qPrintable(start.value(QStringLiteral("th")).toString()),
              qPrintable(start.value(QStringLiteral("boost")).toString()), qPrintable(start.value(QStringLiteral("alr")).toString()));
        // Threshold at 0 dB and no gain boost, so the threshold is the output's ceiling.
        QVERIFY(setParameters(id, {{QStringLiteral("th"), 1.0}, {QStringLiteral("boost"), false}}));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const double unityPeak = effect_hearing::hearSteady<double>([this] { return hearPeakDb(m_world); }, [](double db) { return db; }, kLevelWaitMs);
        const double afterChainDb = unityPeak - -12.0;
        type(editor, QStringLiteral("fxValue_th"), QStringLiteral("-30"));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(20 * std::log10(parameters(id).value(QStringLiteral("th")).toDouble()) - -30) < 0.05, kChangeWaitMs);
        const double limited = effect_hearing::hearUntil<double>([this] { return hearPeakDb(m_world); },
                                                                 [&](double db) { return db - afterChainDb <= -29.5; }, kLevelWaitMs);
        qInfo("peak %.2f dBFS at unity, %.2f dBFS limited: %.2f dBFS out of the chain; reduction \"%s\"", unityPeak, limited,
              limited - afterChainDb, qPrintable(text(editor, "ossReductionReadout")));
        QVERIFY2(limited - afterChainDb <= -29.5, qPrintable(QString::number(limited - afterChainDb)));
        QVERIFY2(limited - afterChainDb >= -48, qPrintable(QString::number(limited - afterChainDb)));
        QTRY_VERIFY_WITH_TIMEOUT(text(editor, "ossReductionReadout") != QStringLiteral("—"), kChangeWaitMs);
        closeEditor(editor);
        QVERIFY(removeEffect(id));
        QVERIFY(switchFeed(zolv::testing::stereoSine(kToneHz, kToneAmplitude, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
    }

    // The compatibility voice chain with only its compressor on: the threshold typed into the
    // module dialog's fader as −40 dBFS at ratio 4 takes the −24 dBFS tone down by 12 dB, as the
    // compressor alone does.
    void voiceChainCompressorFader()
    {
        const QString id = addEffect(QStringLiteral("voice"));
        QVERIFY(!id.isEmpty());
        QVERIFY(setParameters(id, {{QStringLiteral("denoise"), false}, {QStringLiteral("gate"), false}, {QStringLiteral("deesser"), false},
                                   {QStringLiteral("reverb"), false}, {QStringLiteral("eq"), false}, {QStringLiteral("compressor"), true},
                                   {QStringLiteral("thresholdDb"), 0.0}, {QStringLiteral("ratio"), 4.0}, {QStringLiteral("makeupGain"), 1.0},
                                   {QStringLiteral("compressorDetector"), 0}, {QStringLiteral("compressorMix"), 1.0}}));
        qInfo("voice parameters: %s", QJsonDocument::fromVariant(parameters(id)).toJson(QJsonDocument::Compact).constData());
        auto *window = qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, id, false})).value<QObject *>());
        QVERIFY(window);
        QObject *dialog = plain(window->property("dialog")).value<QObject *>();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible() && dialog->property("opened").toBool() && dialog->property("bodyEnabled").toBool(), kChangeWaitMs);
        QCOMPARE(dialog->property("effectKey").toString(), QStringLiteral("gate"));
        dialog->setProperty("effectKey", QStringLiteral("compressor"));
        const double unity = hearSteady(m_world);
        QTRY_VERIFY_WITH_TIMEOUT(item(window, QStringLiteral("legacyVoiceValue_thresholdDbNumber")) != nullptr, kChangeWaitMs);
        type(window, QStringLiteral("legacyVoiceValue_thresholdDbNumber"), QStringLiteral("-40"));
        QTRY_COMPARE_WITH_TIMEOUT(parameters(id).value(QStringLiteral("thresholdDb")).toDouble(), -40.0, kChangeWaitMs);
        const double feedDb = 20 * std::log10(double(kToneAmplitude));
        const double expectedReduction = (feedDb - -40.0) * (1.0 - 1.0 / 4.0);
        const double compressed = hearUntil(m_world, [&](double db) { return std::abs(unity - expectedReduction - db) < 2; });
        qInfo("voice chain: unity %.2f dBFS, compressed %.2f dBFS: %.2f dB less against %.2f expected; readout \"%s\"", unity, compressed,
              unity - compressed, expectedReduction, qPrintable(text(window, "legacyVoiceReadout")));
        QVERIFY2(std::abs(unity - compressed - expectedReduction) < 2, qPrintable(QString::number(unity - compressed)));
        QTRY_VERIFY_WITH_TIMEOUT(text(window, "legacyVoiceReadout").startsWith(QStringLiteral("整条兼容链输入 ")), kChangeWaitMs);
        QMetaObject::invokeMethod(window, "close");
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(removeEffect(id));
    }

    // A denoiser's strength typed from 0 to 100 % on a steady white-noise feed: the noise at least
    // 10 dB lower on the live output. The built-in one starts from speech mode without the kept
    // upper band (its defaults give the band above the voice back, and white noise lives there).
    void denoiseStrengthTyped_data()
    {
        QTest::addColumn<QString>("effectType");
        QTest::addColumn<QVariantMap>("scene");
        QTest::newRow("denoise") << QStringLiteral("denoise")
                                 << QVariantMap{{QStringLiteral("strength"), 0.0}, {QStringLiteral("mode"), 0},
                                                {QStringLiteral("preserveNatural"), false}, {QStringLiteral("preserveHigh"), false}};
        QTest::newRow("oss.denoise") << QStringLiteral("oss.denoise") << QVariantMap{{QStringLiteral("strength"), 0.0}};
    }
    void denoiseStrengthTyped()
    {
        QFETCH(QString, effectType);
        QFETCH(QVariantMap, scene);
        QVERIFY(switchFeed(whiteNoise(float(std::pow(10.0, -24.0 / 20.0)), kSwitchedFeedSeconds)));
        const QString id = addEffect(effectType);
        QVERIFY(!id.isEmpty());
        QVERIFY(setParameters(id, scene));
        QQuickWindow *editor = open(id);
        QVERIFY(editor);
        const auto hearLive = [this] { return hearPowerDb(m_world, QStringLiteral("headset.monitor")); };
        const double noisy = effect_hearing::hearSteady<double>(hearLive, [](double db) { return db; }, kLevelWaitMs);
        QVERIFY2(noisy > -60, qPrintable(QString::number(noisy)));
        type(editor, QStringLiteral("fxValue_strength"), QStringLiteral("100"));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(parameters(id).value(QStringLiteral("strength")).toDouble() - 1.0) < 1e-6, kChangeWaitMs);
        const double cleaned = effect_hearing::hearUntil<double>(hearLive, [&](double db) { return db <= noisy - 10; }, kLevelWaitMs);
        qInfo("white noise on the live output: %.2f dBFS at strength 0, %.2f dBFS at 100 %%", noisy, cleaned);
        QVERIFY2(cleaned <= noisy - 10, qPrintable(QString::number(noisy - cleaned)));
        closeEditor(editor);
        QVERIFY(removeEffect(id));
        QVERIFY(switchFeed(zolv::testing::stereoSine(kToneHz, kToneAmplitude, kSwitchedFeedSeconds * PulseTestWorld::kRate)));
    }

    // The server drops the engine's connections, as it does with a client it ends: the engine stops
    // audio and starts it again by itself. An effect added straight after waits for that start
    // instead of cancelling it, and its gain of -12 dB is heard on the monitor.
    void effectAddedWhileTheEngineRecovers()
    {
        const double before = hearSteady(m_world);
        QVERIFY2(before > -50, qPrintable(QString::number(before)));
        const QStringList clients = m_world.server().clientsOf(m_enginePid);
        QVERIFY(!clients.isEmpty());
        QVERIFY(m_world.server().dropClients(clients));
        QTRY_VERIFY2_WITH_TIMEOUT(!state("running").toBool(), audioReport().constData(), kChangeWaitMs);
        const QString id = addEffect(QStringLiteral("free.input"));
        QVERIFY(!id.isEmpty());
        QVERIFY(setParameters(id, {{QStringLiteral("gainDb"), -12.0}}));
        const double quiet = hearUntil(m_world, [&](double db) { return std::abs(before - 12 - db) < 1; });
        qInfo("before the drop %.2f dBFS, after it at -12 dB %.2f dBFS; %s", before, quiet, audioReport().constData());
        QVERIFY2(std::abs(before - 12 - quiet) < 1, qPrintable(QString::number(before - quiet)));
        QVERIFY(removeEffect(id));
    }

    void cleanupTestCase()
    {
        m_world.stopFeeding();
        m_engine.reset();
        m_backend.reset();
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }
};

} // namespace test_effect_pages_sound_server

QTEST_MAIN(test_effect_pages_sound_server::TestEffectPagesSoundServer)
#include "test_effect_pages_sound_server.moc"
