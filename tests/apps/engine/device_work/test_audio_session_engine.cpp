#include "running_session.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/engine_session_preparation.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "core/session/common/string_hash.h"
#include "platform/host/audio/codec/wav_reader.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/services.h"

#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_audio_session_engine {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace fixture;

namespace {

// Two 20 ms device buffers at 48 kHz.
constexpr std::uint64_t kLateStopFrames = 2 * 960;

// An application source whose destruction is checked against the engine's teardown.
class WatchedSource final : public ApplicationSource
{
public:
    WatchedSource(std::atomic<bool> &engineGone, std::atomic<int> &diedTooEarly, std::atomic<int> &diedOnControl,
                  bool attached)
        : m_engineGone(engineGone), m_diedTooEarly(diedTooEarly), m_diedOnControl(diedOnControl), m_attached(attached),
          m_controlThread(std::this_thread::get_id())
    {
    }
    ~WatchedSource() override
    {
        if (m_attached && !m_engineGone.load())
            m_diedTooEarly.fetch_add(1);
        if (std::this_thread::get_id() == m_controlThread)
            m_diedOnControl.fetch_add(1);
    }
    // A source that never started: the engine renders it as silence but still reads it every block.
    ExternalMusic *capture() const override { return &m_music; }

private:
    std::atomic<bool> &m_engineGone;
    std::atomic<int> &m_diedTooEarly;
    std::atomic<int> &m_diedOnControl;
    bool m_attached;
    std::thread::id m_controlThread;
    mutable ExternalMusic m_music;
};

// The running session with the checks of what the headphones play.
struct EngineControl : RunningSession {
    // Runs the device tick's emergency phase until no safety command is in flight.
    bool settleEmergency()
    {
        QDeadlineTimer deadline(10000);
        while (control->control->isAudioEngaged() && !deadline.hasExpired()) {
            control->control->completeUserEmergency();
            QTest::qWait(5);
        }
        return !control->control->isAudioEngaged();
    }
    Stretch recent(double seconds) const { return played.recent(seconds); }
    bool waitForTone() { return played.waitForTone(); }
    bool waitForSilence() { return played.waitForSilence(); }

    PlayedSound played{world};
};

} // namespace

class TestAudioSessionEngine : public QObject
{
    Q_OBJECT

private slots:
    void startPlaysTheSessionToneAndStopHoldsItSilent_data();
    void startPlaysTheSessionToneAndStopHoldsItSilent();
    void panicSilencesAndResumeCommitsAfterTheSettingWrite();
    void resumeRollsBackWhenTheSettingWriteFails_data();
    void resumeRollsBackWhenTheSettingWriteFails();
    void resumeConfirmationDeadline_data();
    void resumeConfirmationDeadline();
    void stopNeverFreesASourceTheEngineCanRead();
};

void TestAudioSessionEngine::startPlaysTheSessionToneAndStopHoldsItSilent_data()
{
    QTest::addColumn<int>("releaseDelayUs");
    QTest::newRow("prompt device") << 0;
    // The render thread spends most of each step in the release: a stop nearly always lands
    // inside a step that decided on sound before the mute byte was set.
    QTest::newRow("slow releases") << 1500;
}

void TestAudioSessionEngine::startPlaysTheSessionToneAndStopHoldsItSilent()
{
    QFETCH(int, releaseDelayUs);
    EngineControl machine;
    QVERIFY(machine.startAndAdopt());
    QVERIFY(machine.waitForTone());
    machine.world.slowReleases(u"headphones", releaseDelayUs);
    // Let the tone run on a little, so that the copy holds clean stretches beyond the first one heard
    // (on a loaded machine the first may sit right after a dropped block).
    QTest::qWait(300);

    // Nothing audible reaches the headphones once the stop has returned, though the session is torn
    // down only later, on the retirement thread.
    const std::uint64_t lateStopsBefore = machine.control->control->stopsPastLateRenderStep;
    QVERIFY(machine.control->control->stopAudioDevices());
    const std::uint64_t heldFrom = machine.world.renderStats(u"headphones").writtenFrames;
    const bool renderWasLate = machine.control->control->stopsPastLateRenderStep != lateStopsBefore;
    QTest::qWait(100);
    QVERIFY(machine.control->finishStop());
    const std::uint64_t heldTo = machine.world.renderStats(u"headphones").writtenFrames;
    WavSamples copy;
    QString error;
    QVERIFY2(WavSamples::load(machine.wavPath, copy, &error), qPrintable(error));
    QCOMPARE(copy.channels, std::uint16_t(2));
    QCOMPARE(std::uint64_t(copy.frames()), heldTo);
    // A render thread kept off its processor past the stop's bound (the stop says so) may still
    // release the step it was in and then the one under the mute (its fade-out): at most two of
    // the device's 20 ms buffers. Silence from there on.
    const std::uint64_t excused = renderWasLate ? std::min<std::uint64_t>(heldTo - heldFrom, kLateStopFrames) : 0;
    const Stretch afterStop =
        measure(copy.samples, std::size_t(heldFrom + excused), std::size_t(heldTo - heldFrom - excused));
    QVERIFY2(afterStop.peak < 1e-6,
             qPrintable(QStringLiteral("%1 after the stop (render late: %2)").arg(afterStop.peak).arg(renderWasLate)));
    // The copy holds the tone (some clean 50 ms stretches; a loaded machine may drop blocks) and
    // nothing far louder than it at any point: the voice chain's dynamics may overshoot the steady
    // tone a little as it sets in, a burst of stale or summed audio would pass half again as much.
    double tonePeak = 0.0;
    for (std::size_t first = 0; first + 2400 <= heldFrom; first += 48) {
        const Stretch stretch = measure(copy.samples, first, 2400);
        if (stretch.rms > 0.01 && std::fabs(stretch.crossingHz - kToneHz) < 100.0)
            tonePeak = std::max(tonePeak, stretch.peak);
    }
    QVERIFY2(tonePeak > 0.0, qPrintable(QStringLiteral("no tone in %1 frames, peak %2").arg(heldFrom).arg(measure(copy.samples, 0, std::size_t(heldFrom)).peak)));
    const Stretch whole = measure(copy.samples, 0, std::size_t(heldFrom));
    QVERIFY2(whole.peak <= tonePeak * 1.5, qPrintable(QStringLiteral("burst %1 over %2").arg(whole.peak).arg(tonePeak)));
    QVERIFY(!machine.control->control->isAudioEngaged());
}

void TestAudioSessionEngine::panicSilencesAndResumeCommitsAfterTheSettingWrite()
{
    EngineControl machine;
    QVERIFY(machine.startAndAdopt());
    QVERIFY(machine.waitForTone());
    AudioDeviceControl &control = *machine.control->control;

    const QJsonObject panic = control.applyUserEmergency(true);
    QCOMPARE(panic.value(QStringLiteral("ok")), QJsonValue(true));
    QCOMPARE(panic.value(QStringLiteral("accepted")), QJsonValue(true));
    QCOMPARE(panic.value(QStringLiteral("pending")), QJsonValue(true));
    QCOMPARE(panic.value(QStringLiteral("generation")).toString(), QString::number(machine.control->claim.generation()));
    QCOMPARE(panic.value(QStringLiteral("gateToken")).toString(),
             QString::number(ownership::tokenOf(machine.control->claim.wordValue())));
    QCOMPARE(machine.control->settings->value(QStringLiteral("safety/userEmergency")), QVariant(true));
    QVERIFY(machine.control->mix.emergency);
    QVERIFY(control.isAudioEngaged());
    // Silent within the one acknowledged command.
    QVERIFY(machine.settleEmergency());
    QVERIFY(machine.waitForSilence());

    const QJsonObject resume = control.applyUserEmergency(false);
    QVERIFY2(resume.value(QStringLiteral("ok")).toBool(), qPrintable(resume.value(QStringLiteral("error")).toString()));
    QVERIFY(machine.settleEmergency());
    QVERIFY2(!control.emergencyEngaged, qPrintable(machine.control->errorText));
    QVERIFY(!machine.control->mix.emergency);
    QCOMPARE(machine.control->settings->value(QStringLiteral("safety/userEmergency")), QVariant(false));
    // The control claim is released and the word unlatched.
    QVERIFY(!machine.control->claim.currentStamp().isHeld());
    QCOMPARE(ownership::flagsOf(machine.control->claim.wordValue()) & (ownership::kLatched | ownership::kControlHold), 0);
    QVERIFY(machine.waitForTone());
}

void TestAudioSessionEngine::resumeRollsBackWhenTheSettingWriteFails_data()
{
    QTest::addColumn<bool>("rollbackFails");
    QTest::newRow("write fails") << false;
    QTest::newRow("write and rollback fail") << true;
}

void TestAudioSessionEngine::resumeRollsBackWhenTheSettingWriteFails()
{
    QFETCH(bool, rollbackFails);
    EngineControl machine;
    QVERIFY(machine.startAndAdopt());
    AudioDeviceControl &control = *machine.control->control;
    QVERIFY(control.applyUserEmergency(true).value(QStringLiteral("ok")).toBool());
    QVERIFY(machine.settleEmergency());
    const int syncsBefore = machine.control->settings->syncs;
    // The resume's write is the next sync, its rollback the one after.
    machine.control->settings->failingSyncs = {syncsBefore + 1};
    if (rollbackFails)
        machine.control->settings->failingSyncs.insert(syncsBefore + 2);
    QVERIFY(control.applyUserEmergency(false).value(QStringLiteral("ok")).toBool());
    QVERIFY(machine.settleEmergency());
    QCOMPARE(machine.control->settings->syncs, syncsBefore + 2);
    QVERIFY(control.emergencyEngaged);
    QVERIFY(machine.control->mix.emergency);
    QCOMPARE(machine.control->errorText, QStringLiteral("音频恢复未确认，原有静音状态保持生效，请检查当前故障提示"));
    QCOMPARE(machine.control->settings->value(QStringLiteral("safety/userEmergency")), QVariant(true));
    const std::uint64_t word = machine.control->claim.wordValue();
    QVERIFY(ownership::flagsOf(word) & ownership::kLatched);
    QCOMPARE(ownership::epochOf(word) == ownership::kPoisonedEpoch, rollbackFails);
    QVERIFY(machine.waitForSilence());
}

void TestAudioSessionEngine::resumeConfirmationDeadline_data()
{
    QTest::addColumn<qint64>("delay100ns");
    QTest::addColumn<bool>("committed");
    QTest::newRow("2 s") << qint64(20000000) << true;
    QTest::newRow("2 s and 100 ns") << qint64(20000001) << false;
}

void TestAudioSessionEngine::resumeConfirmationDeadline()
{
    QFETCH(qint64, delay100ns);
    QFETCH(bool, committed);
    EngineControl machine;
    QVERIFY(machine.startAndAdopt());
    AudioDeviceControl &control = *machine.control->control;
    QVERIFY(control.applyUserEmergency(true).value(QStringLiteral("ok")).toBool());
    QVERIFY(machine.settleEmergency());
    QVERIFY(control.applyUserEmergency(false).value(QStringLiteral("ok")).toBool());
    // The acknowledgement is seen this long after the submission (interrupt time).
    machine.control->clock.advance(std::chrono::nanoseconds(delay100ns * 100));
    QVERIFY(machine.settleEmergency());
    QCOMPARE(control.emergencyEngaged, !committed);
    QCOMPARE(machine.control->settings->value(QStringLiteral("safety/userEmergency")), QVariant(!committed));
    QCOMPARE(ownership::epochOf(machine.control->claim.wordValue()) == ownership::kPoisonedEpoch, !committed);
    QVERIFY(!machine.control->claim.currentStamp().isHeld());
    if (!committed)
        QCOMPARE(machine.control->errorText, QStringLiteral("音频恢复未确认，原有静音状态保持生效，请检查当前故障提示"));
}

void TestAudioSessionEngine::stopNeverFreesASourceTheEngineCanRead()
{
    // Declared before the session: its teardown still reports to them.
    std::atomic<bool> engineGone{false};
    std::atomic<int> diedTooEarly{0};
    std::atomic<int> diedOnControl{0};
    EngineControl machine;
    setLeaseTeardownObserver([&](std::string_view step) {
        if (step == "engine")
            engineGone = true;
    });
    QVERIFY(machine.startAndAdopt());
    AudioDeviceControl &control = *machine.control->control;
    WasapiAudio &engine = *control.runningEngine();
    // 70 sources: eight the engine never saw first in map order, then 60 in the engine's
    // application slots and two in its capture slots, so that the attached ones run past the 64
    // retirement slots of the session in map order.
    for (int k = 0; k < 70; ++k) {
        const QString id = QStringLiteral("app-%1").arg(k, 2, 10, QLatin1Char('0'));
        auto source = std::make_unique<WatchedSource>(engineGone, diedTooEarly, diedOnControl, k >= 8);
        QString error;
        if (k >= 8 && k < 68)
            QVERIFY2(engine.attachAppSource(zolv::session::fnv1a64(id), source->capture(), error), qPrintable(error));
        else if (k >= 68)
            QVERIFY2(engine.setExternalCapture(std::uint32_t(k - 68), source->capture(), error), qPrintable(error));
        control.applicationSources.emplace(id, std::move(source));
    }
    QVERIFY(machine.waitForTone());
    // Rendering goes on while the stop hands everything over.
    QVERIFY(control.stopAudioDevices());
    QVERIFY(control.applicationSources.empty());
    QCOMPARE(diedTooEarly.load(), 0);
    QVERIFY(machine.control->finishStop());
    QVERIFY(engineGone.load());
    QCOMPARE(diedTooEarly.load(), 0);
    QCOMPARE(diedOnControl.load(), 0);
}

} // namespace test_audio_session_engine

QTEST_GUILESS_MAIN(test_audio_session_engine::TestAudioSessionEngine)
#include "test_audio_session_engine.moc"
