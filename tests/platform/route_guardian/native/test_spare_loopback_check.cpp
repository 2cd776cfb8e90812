/*
 * Checks the loopback calibration of a muted spare on a simulated machine, first the calibration
 * alone and then the wrapper that also looks at the engine and the input. Each row changes one
 * condition of the simulated endpoint or of the liveness callbacks and states the expected
 * verdict. Both tests build their machine through spareMachine and read the mute back afterwards,
 * since the check has to leave it as it was. Each registers the test thread with the virtual
 * services before the check starts.
 */
#include "native_machine.h"
#include "platform/route_guardian/native/spare_loopback_check.h"

#include <QTest>

namespace test_spare_loopback_check {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;
using namespace zolv::testing;

namespace {

// The muted USB headphones as the spare, with what its loopback hears changed by `adjust`.
std::unique_ptr<NativeMachine> spareMachine(const std::function<void(SimEndpoint &)> &adjust = {})
{
    return std::make_unique<NativeMachine>(
        [&](std::vector<SimEndpoint> &endpoints) {
            SimEndpoint &spare = endpointNamed(endpoints, u"usb-phones");
            spare.muted = true;
            // Runs after the mute is set, so a row can override it; the "not muted" row depends on
            // this order.
            if (adjust)
                adjust(spare);
        },
        VirtualServices::Stepping::Automatic);
}

// False also when the read fails, so a true result means that the read worked and the spare is
// muted.
bool muted(NativeMachine &machine)
{
    bool isMuted = false;
    return succeeded(machine.audio->endpointMute(renderId(u"usb-phones"), isMuted)) && isMuted;
}

} // namespace

// The calibration on a simulated spare: the world's loopback hears the spare's own render clients
// before its mute, at the level the endpoint's loopback gain gives, from the moment its deafness
// ends; the clock is virtual, so the 900 ms budget passes without waiting.
class TestSpareLoopbackCheck : public QObject
{
    Q_OBJECT

private slots:
    void calibration_data()
    {
        QTest::addColumn<float>("gain");
        QTest::addColumn<quint32>("deafMs");
        QTest::addColumn<bool>("spareMuted");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<int>("unmuteAtRead"); // 0: never
        QTest::addColumn<bool>("reproduced");
        QTest::newRow("muted spare") << 1.0f << 0u << true << 48000u << 0 << true;
        QTest::newRow("44100 Hz") << 1.0f << 0u << true << 44100u << 0 << true;
        // The low tone fills the first 200 ms. Deaf for 60 ms, the loopback still hears 140 ms of
        // it, enough for the two low windows; deaf for 250 ms, as in the "1600 Hz alone" row, it
        // misses the low tone altogether.
        QTest::newRow("a late loopback within the low tone") << 1.0f << 60u << true << 48000u << 0 << true;
        // The level has to match as well as the tones: ten times too loud and ten times too quiet
        // both fail, although the signal has the right shape.
        QTest::newRow("ten times the level") << 10.0f << 0u << true << 48000u << 0 << false;
        QTest::newRow("below the band") << 0.1f << 0u << true << 48000u << 0 << false;
        QTest::newRow("1600 Hz alone") << 1.0f << 250u << true << 48000u << 0 << false;
        QTest::newRow("not muted") << 1.0f << 0u << false << 48000u << 0 << false;
        // The mix rate has limits on both sides: 8000 and 384000 are refused, while 44100 and
        // 48000 work.
        QTest::newRow("8000 Hz") << 1.0f << 0u << true << 8000u << 0 << false;
        QTest::newRow("384000 Hz") << 1.0f << 0u << true << 384000u << 0 << false;
        QTest::newRow("unmuted mid-run") << 1.0f << 0u << true << 48000u << 20 << false;
    }
    void calibration()
    {
        QFETCH(float, gain);
        QFETCH(quint32, deafMs);
        QFETCH(bool, spareMuted);
        QFETCH(quint32, rate);
        QFETCH(int, unmuteAtRead);
        QFETCH(bool, reproduced);
        auto machine = spareMachine([&](SimEndpoint &spare) {
            spare.loopbackGain = gain;
            spare.loopbackDeafMs = deafMs;
            spare.muted = spareMuted;
            spare.mixFormat.rate = rate;
        });
        int reads = 0;
        // The hook runs after a mute read, so with 20 the 20th read still reports muted, the
        // unmute follows, and the 21st read sees it. With 0 the unmute never happens, because the
        // count is already 1 at the first comparison.
        machine->hooked->afterMuteRead = [&] {
            if (++reads == unmuteAtRead)
                machine->audio->setEndpointMute(renderId(u"usb-phones"), false, {});
        };
        // Time moves only while the check waits.
        const VirtualServices::Participant participant(machine->services);
        const quint64 start = machine->services.clock().tickCount64();
        QCOMPARE(loopbackReproducesCalibration(machine->endpoints(), renderId(u"usb-phones")), reproduced);
        // A success ends as soon as the last window is in, at 200 + 40 = 240 ms or later. A wrong
        // level keeps the check trying until its budget runs out. The remaining failing rows are
        // not timed.
        const quint64 elapsedMs = machine->services.clock().tickCount64() - start;
        // The two low windows need the first 40 ms of the tone, the high ones 40 ms past 200 ms.
        if (reproduced)
            QVERIFY2(elapsedMs >= 240 && elapsedMs < 900, qPrintable(QString::number(elapsedMs)));
        else if (spareMuted && gain != 1.0f)
            QVERIFY2(elapsedMs >= 900 && elapsedMs < 950, qPrintable(QString::number(elapsedMs)));
        if (unmuteAtRead == 0)
            QCOMPARE(muted(*machine), spareMuted); // the check changes no mute
        if (unmuteAtRead)
            QCOMPARE(reads, unmuteAtRead + 1); // the next pass saw it and stopped
    }

    // Apart from the first row, each row spoils one condition. The partial line in "quiet" shows
    // that input without a newline does not count as a waiting request, while the complete line
    // "{}\n" does and ends the verification.
    void verifyAfterTheCalibration_data()
    {
        QTest::addColumn<bool>("calibrates");
        QTest::addColumn<bool>("engineRunning");
        QTest::addColumn<bool>("pollSucceeds");
        QTest::addColumn<QByteArray>("arrives");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<bool>("verified");
        QTest::newRow("quiet") << true << true << true << QByteArray("{\"partial") << false << true;
        QTest::newRow("request line") << true << true << true << QByteArray("{}\n") << false << false;
        QTest::newRow("input ended") << true << true << true << QByteArray() << true << false;
        QTest::newRow("poll failed") << true << true << false << QByteArray() << false << false;
        QTest::newRow("engine ended") << true << false << true << QByteArray() << false << false;
        QTest::newRow("no calibration") << false << true << true << QByteArray() << false << false;
    }
    void verifyAfterTheCalibration()
    {
        QFETCH(bool, calibrates);
        QFETCH(bool, engineRunning);
        QFETCH(bool, pollSucceeds);
        QFETCH(QByteArray, arrives);
        QFETCH(bool, ends);
        QFETCH(bool, verified);
        // A gain of 0 makes the loopback silent, which fails the calibration without touching the
        // other conditions.
        auto machine = spareMachine([&](SimEndpoint &spare) { spare.loopbackGain = calibrates ? 1.0f : 0.0f; });
        NativeRouteSession session(machine->endpoints());
        QVERIFY(session.open(renderIdUtf8(u"usb-phones"), true, true));
        // Taken after the open, whose own operations are already in the list, so that only what
        // the check adds is compared.
        const qsizetype recorded = session.operations().size();
        GuardianLiveness liveness;
        int polls = 0;
        liveness.engineRunning = [&] { return engineRunning; };
        // Imitates a poll that appends to what is already pending, and counts its calls so the
        // order of the checks becomes visible.
        liveness.pollInput = [&](QByteArray &pending, bool &ended) {
            ++polls;
            pending += arrives;
            ended = ends;
            return pollSucceeds;
        };
        QByteArray pending;
        bool ended = false;
        const VirtualServices::Participant participant(machine->services);
        QCOMPARE(verifySpareLoopback(session, renderIdUtf8(u"usb-phones"), liveness, pending, ended), verified);
        if (calibrates) {
            QCOMPARE(session.operations().size(), recorded); // nothing recorded
            // The engine is asked before the input: when it has ended, the input is not polled at
            // all.
            QCOMPARE(polls, engineRunning ? 1 : 0);
        } else {
            // Only a failed calibration is recorded as a step of the session. It also ends the
            // check before any input is polled, so no request is consumed.
            QCOMPARE(session.lastStep(), QStringLiteral("spare.loopback"));
            QCOMPARE(session.nativeError(), QStringLiteral("Muted loopback did not reproduce the calibration signal"));
            QCOMPARE(polls, 0);
        }
        QVERIFY(muted(*machine));
        // An endpoint that does not exist fails under the same step name, also in the rows where
        // the first call recorded nothing.
        QVERIFY(!verifySpareLoopback(session, QByteArrayLiteral("{0.0.0.00000000}.{gone}"), liveness, pending, ended));
        QCOMPARE(session.lastStep(), QStringLiteral("spare.loopback"));
    }
};

} // namespace test_spare_loopback_check

QTEST_GUILESS_MAIN(test_spare_loopback_check::TestSpareLoopbackCheck)
#include "test_spare_loopback_check.moc"
