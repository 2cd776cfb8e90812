// The fault latch's rules on their own: which cause a fault is logged with, how the word is
// latched (once, epoch + 1 up to the poisoned epoch), and the log line.

#include "apps/engine/lifecycle/audio_fault_latch.h"

#include <QTest>

namespace test_audio_fault_latch {

using namespace zolv::engine;
using namespace zolv::engine::ownership;

class TestAudioFaultLatch : public QObject
{
    Q_OBJECT

private slots:
    void causePrecedence_data()
    {
        QTest::addColumn<bool>("deviceChange");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<bool>("pathFailure");
        QTest::addColumn<QString>("cause");
        // Each row clears the flag that decided the row before it, so together the rows fix the
        // complete order of precedence.
        QTest::newRow("device change over everything") << true << true << true << "device-change";
        QTest::newRow("time-out over path failure") << false << true << true << "control-timeout";
        QTest::newRow("path failure") << false << false << true << "native-contract";
        QTest::newRow("nothing known") << false << false << false << "control-failure";
    }
    void causePrecedence()
    {
        QFETCH(bool, deviceChange);
        QFETCH(bool, timedOut);
        QFETCH(bool, pathFailure);
        QFETCH(QString, cause);
        QCOMPARE(audioFaultCauseName(classifyAudioFault(deviceChange, timedOut, pathFailure)), cause);
    }

    // The latch takes an unlatched word once; the epoch saturates at the poisoned value.
    void latchingTheWord_data()
    {
        QTest::addColumn<quint64>("before");
        QTest::addColumn<bool>("latched");
        QTest::addColumn<quint64>("after");
        // The word is made of flags, token and epoch. Latching adds its flag, keeps the hold and
        // the token 5, and raises the epoch from 7 to 8.
        QTest::newRow("fresh word") << quint64(composeWord(kStopHold, 5, 7)) << true
                                    << quint64(composeWord(kStopHold | kLatched, 5, 8));
        QTest::newRow("last epoch before poison") << quint64(composeWord(kDeviceHold, 9, 0xFFFFFFFE)) << true
                                                  << quint64(composeWord(kDeviceHold | kLatched, 9, 0xFFFFFFFF));
        // The latch still succeeds and sets its flag, but the epoch cannot rise. Wrapping round to
        // 0 would bring back epochs that were already used.
        QTest::newRow("poisoned epoch stays") << quint64(composeWord(0, 9, 0xFFFFFFFF)) << true
                                              << quint64(composeWord(kLatched, 9, 0xFFFFFFFF));
        // A second fault is refused and leaves the epoch at 4, so whatever was noted with the
        // first latch's epoch still matches the word.
        QTest::newRow("already latched") << quint64(composeWord(kLatched, 3, 4)) << false
                                         << quint64(composeWord(kLatched, 3, 4));
    }
    void latchingTheWord()
    {
        QFETCH(quint64, before);
        QFETCH(bool, latched);
        QFETCH(quint64, after);
        AudioOwnershipWord word(before);
        QCOMPARE(latchWordForFault(word), latched);
        // The whole word is compared, for a refused latch too, so a stray change to the holds or
        // the token fails as well.
        QCOMPARE(quint64(word.load()), after);
    }

    void theLogLineNamesTheWordAfterTheLatch()
    {
        // Token and epoch in the line are taken from this word, so a caller has to pass the word
        // as it is after latching. The token is printed in decimal: 0x123 becomes 291.
        const std::uint64_t word = composeWord(kLatched, 0x123, 42);
        QCOMPARE(audioFaultLine(AudioFaultCause::NativeContract, 7, 19, word, 1700000000123),
                 QStringLiteral("ZolvAudioFault cause=native-contract owner=7 generation=19 token=291 epoch=42 "
                                "observedAtMs=1700000000123"));
    }
};

} // namespace test_audio_fault_latch

QTEST_GUILESS_MAIN(test_audio_fault_latch::TestAudioFaultLatch)
#include "test_audio_fault_latch.moc"
