// A prepared session change refused while audio plays: the Runtime holds the engine of an audio
// session running on the simulated machine (a 1 kHz tone from the microphone to the headphones,
// which keep a WAV copy) and hosts its plug-ins through the fake of plug-in hosting. Whichever
// guard ends the change, the graph in force plays on through the setup, the wait and the refusal:
// the audio thread gets no command and keeps its graph, the copy shows no silent stretch beyond
// what it showed before, the tone goes on, and the document and revision stay as they were.

#include "../runtime/runtime_on_running_session.h"
#include "prepared_change_driver.h"

#include "fixtures/engine_program_world.h"
#include "fixtures/thread_run_delay_witness.h"
#include "fixtures/tone_measure.h"

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "platform/host/timing/clock.h"

#include <QJsonDocument>

#include <cmath>
#include <functional>

namespace test_prepared_change_playback {

using namespace zolv::engine;
using fixture::FakePluginHosting;

namespace {

constexpr std::size_t kRate = 48000;
constexpr int kPatienceMs = 30000;
// How far after an event a gap it caused would show: the engine's and the device's buffers.
constexpr std::size_t kEventReach = kRate / 5;
constexpr std::int64_t kEventReachNs = 200'000'000;
// A wait of the devices' pacer or an engine's audio thread for a processor this long or longer is
// the host's: the copy may fall silent for as long.
constexpr double kHeldMs = 5.0;
constexpr std::int64_t kHeldSampleUs = 2000;
constexpr double kToneWindowMs = 1000.0 * double(fixture::kToneWindow) / double(kRate);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers slow the engine's threads down many times over, and the copy then drops more
// periods than one run can tell from a gap: there the test looks for races and reads the engine's
// own state only.
constexpr bool kJudgeTheCopy = false;
#else
constexpr bool kJudgeTheCopy = true;
#endif

} // namespace

// The Runtime on a running audio session, driven as a client would drive it.
class PlayingBench : public fixture::PreparedChangeDriver
{
public:
    fixture::RuntimeOnRunningSession running;

    // The client goes first, then the Runtime before the session whose engine it holds.
    ~PlayingBench()
    {
        client.reset();
        running.stop();
    }

    bool start()
    {
        const auto hostPlugins = [](fixture::SeamFakes &fakes) { fakes.plugins->hosting.enabled = true; };
        if (!running.start(fixture::pluginDocument(), hostPlugins)) {
            qWarning("the audio session or its document did not start");
            return false;
        }
        attach(running.world);
        if (!connectClient()) {
            qWarning("no control connection");
            return false;
        }
        return true;
    }

    fixture::WavCopy headphones() const { return fixture::WavCopy(running.session->wavPath); }
};

using Disturb = std::function<void(PlayingBench &)>;

} // namespace test_prepared_change_playback

Q_DECLARE_METATYPE(test_prepared_change_playback::Disturb)

namespace test_prepared_change_playback {

class TestPreparedChangePlayback : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeDirectory;
    std::unique_ptr<PlayingBench> m_bench;

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path())); }
    void cleanup() { m_bench.reset(); }

    // One row per way a guard ends the change; each disturbance leaves the audio path alone.
    void refusedChangePlaysOn_data()
    {
        QTest::addColumn<Disturb>("disturb");
        QTest::addColumn<QString>("message");

        QTest::newRow("deadline reached") << Disturb([](PlayingBench &b) { b.now += 60'000'000'000; })
                                          << fixture::kDeadlineReached;
        QTest::newRow("plug-in generation") << Disturb([](PlayingBench &b) { ++b.hosting().generation; })
                                            << fixture::kChangedMeanwhile;
        // Another edit reaches the running graph meanwhile: the capture mix, which nobody hears here.
        QTest::newRow("session revision") << Disturb([](PlayingBench &b) {
            QJsonObject document = b.runtime().sessionDocument();
            fixture::setMixGain(document, "mix-capture", -3);
            QString error;
            QVERIFY2(b.runtime().applySessionGraph(document, error), qPrintable(error));
        }) << fixture::kChangedMeanwhile;
        QTest::newRow("audio stop count") << Disturb([](PlayingBench &b) { ++b.runtime().runningAudio().stopCount; })
                                          << fixture::kChangedMeanwhile;
        QTest::newRow("sound-effect slot") << Disturb([](PlayingBench &b) { b.fakes().soundEffects->routes[3].sourceId = 7; })
                                           << QStringLiteral("音效播放路径在转移准备期间改变，请重新转移；当前播放保持不变");
        QTest::newRow("plug-in parameters") << Disturb([](PlayingBench &b) { ++b.plugin("plug-live").parameterRevision; })
                                            << fixture::kLivePluginMoved;
        QTest::newRow("plug-in crashed") << Disturb([](PlayingBench &b) { b.plugin("plug-live").state = 4; })
                                         << fixture::kLivePluginMoved;
        QTest::newRow("plug-in fault reason") << Disturb([](PlayingBench &b) { b.plugin("plug-live").faultReason = 12; })
                                              << fixture::kLivePluginMoved;
        QTest::newRow("plug-in held") << Disturb([](PlayingBench &b) {
            auto guard = std::make_shared<PluginRunSafety>();
            guard->markFaulted();
            b.instances().at("plug-live").runSafety = guard;
        }) << fixture::kLivePluginMoved;
    }

    void refusedChangePlaysOn()
    {
        QFETCH(Disturb, disturb);
        QFETCH(QString, message);
        m_bench = std::make_unique<PlayingBench>();
        PlayingBench &b = *m_bench;
        QVERIFY(b.start());
        // The kernel's account of this process's real-time threads (the simulated devices' pacer and
        // the engine's audio threads) kept from a processor: a silence of the copy's that such a wait
        // covers is the host's, not the change's.
        zolv::testing::ThreadRunDelayWitness heldThreads;
        heldThreads.start(kHeldSampleUs, kHeldMs);
        const fixture::WavCopy copy = b.headphones();
        // The copy keeps every frame the engine hands the headphones, counted from the same start:
        // the count says where in the copy an event lands, as soon as it happens.
        const fixture::PlayedSound headphones{b.running.session->world};
        const auto handedOver = [&] { return std::size_t(headphones.writtenFrames()); };
        const auto playedUpTo = [&](std::size_t frame) {
            return ControlTestClient::spinUntil([&] { return handedOver() >= frame; }, kPatienceMs);
        };

        // Two seconds and a half of the tone, the voice chain settled after the first half: what the
        // copy's judgement below compares with, so only where the copy is judged.
        const std::size_t startedAt = handedOver();
        QVERIFY(copy.toneAfter(startedAt));
        if (kJudgeTheCopy)
            QVERIFY(playedUpTo(startedAt + 5 * kRate / 2));
        const std::size_t steadyFrom = startedAt + kRate / 2;

        const std::size_t requestedAt = handedOver();
        const std::int64_t requestedNs = zolv::platform::host::monotonicNanoseconds();
        const std::uint64_t graphInForce = b.running.engine->monitorBindingKey();
        const std::uint64_t commandsBefore = b.running.appliedCommands();
        const QJsonObject reply = b.removeSystemChannel();
        const std::size_t preparedAt = handedOver();
        const std::int64_t preparedNs = zolv::platform::host::monotonicNanoseconds();
        QVERIFY2(reply.contains("pendingPluginCapture"), QJsonDocument(reply).toJson().constData());
        // The setup sends the audio thread nothing: the graph in force keeps playing as it was.
        QCOMPARE(b.running.engine->monitorBindingKey(), graphInForce);
        QCOMPARE(b.running.appliedCommands(), commandsBefore);
        // The change waits for its capture while the poll timer runs and audio plays.
        QVERIFY(playedUpTo(requestedAt + kRate / 2));
        QVERIFY(b.prepared().capture);

        // The disturbance first (a disturbing edit may take a while to reach the audio thread),
        // then the capture: the next poll refuses the change.
        disturb(b);
        const quint64 revision = b.runtime().sessionRevision(); // a disturbing edit moved it on
        const QJsonObject document = b.runtime().sessionDocument();
        const std::uint64_t graphDisturbed = b.running.engine->monitorBindingKey();
        const std::uint64_t commandsDisturbed = b.running.appliedCommands();
        const std::size_t disturbedAt = handedOver();
        const std::int64_t disturbedNs = zolv::platform::host::monotonicNanoseconds();
        FakePluginHosting::completeCapture(*b.job("plug-live"), fixture::kCapturedValues, fixture::kCapturedState);
        QVERIFY(ControlTestClient::spinUntil([&] { return !b.prepared().capture; }, kPatienceMs));
        const std::size_t refusedAt = handedOver();
        const std::int64_t refusedNs = zolv::platform::host::monotonicNanoseconds();
        b.verifyRefused(document, revision, message);
        // Nor does the refusal: no command, no new graph, no held output.
        QCOMPARE(b.running.engine->monitorBindingKey(), graphDisturbed);
        QCOMPARE(b.running.appliedCommands(), commandsDisturbed);
        QCOMPARE(b.running.engine->data().outputHeld.load(), std::uint8_t(0));
        QCOMPARE(b.running.world.fakes->deviceWork->audioStops, 0);
        if (!kJudgeTheCopy)
            return;
        const std::size_t through = refusedAt + kRate / 2;
        QVERIFY(playedUpTo(through));
        QVERIFY(ControlTestClient::spinUntil([&] { return copy.playedFrames() >= through; }, kPatienceMs));

        const std::vector<float> samples = copy.samples();
        heldThreads.stop();
        QVERIFY2(fixture::soundingRms(samples, steadyFrom, requestedAt) > 0.01, "no tone before the request");
        // The simulated devices drop periods now and then on a loaded machine: silent windows in a
        // row count as a gap only beyond the longest run the output showed before the event, or
        // beyond what the longest wait of a real-time thread for a processor from the event on
        // covers. A gap the setup or the refusal caused would begin as the engine's buffers run out
        // after it.
        const auto verifyNoGap = [&](const char *event, std::size_t from, std::size_t to, std::int64_t fromNs,
                                     std::int64_t toNs) {
            const std::size_t before = fixture::longestSilence(samples, steadyFrom, from);
            const std::size_t at = fixture::longestSilence(samples, from, to + kEventReach);
            zolv::testing::ThreadRunDelayWitness::Hold longest;
            for (const auto &hold : heldThreads.realtimeHolds()) {
                const auto heldFromNs = hold.endNs - std::int64_t(hold.heldMs * 1e6);
                if (hold.endNs >= fromNs - kEventReachNs && heldFromNs <= toNs + kEventReachNs && hold.heldMs > longest.heldMs)
                    longest = hold;
            }
            // A wait covers the windows it spans, and the one it began in; one that ended shortly
            // before the event still shows in the copy after it, through the device's buffer.
            const auto heldWindows = longest.heldMs > 0.0 ? std::size_t(std::ceil(longest.heldMs / kToneWindowMs)) + 1 : 0;
            QVERIFY2(at <= std::max(fixture::toleratedSilence(before), heldWindows),
                     qPrintable(QStringLiteral("%1 silent windows in a row at the %2 (frames %3 to %4), %5 before; "
                                               "a real-time thread's longest wait for a processor there %6 ms (%7; "
                                               "the kernel's account %8)")
                                    .arg(at)
                                    .arg(QLatin1String(event))
                                    .arg(from)
                                    .arg(to)
                                    .arg(before)
                                    .arg(longest.heldMs, 0, 'f', 1)
                                    .arg(QString::fromStdString(longest.name))
                                    .arg(heldThreads.available() ? "kept" : "not kept")));
        };
        verifyNoGap("setup", requestedAt, preparedAt, requestedNs, preparedNs);
        verifyNoGap("refusal", disturbedAt, refusedAt, disturbedNs, refusedNs);
        QVERIFY(copy.toneAfter(refusedAt));
    }
};

} // namespace test_prepared_change_playback

QTEST_GUILESS_MAIN(test_prepared_change_playback::TestPreparedChangePlayback)
#include "test_prepared_change_playback.moc"
