/*
 * Exercises a 64-bit word that packs flags into its low byte, an owner token above them, and an
 * epoch. A transition adds flags and issues the next token, a release hands flags back only to a
 * caller naming the current token and epoch, and latching raises the epoch so that earlier stamps
 * stop matching. The table-driven cases build a word, apply one operation and compare both the
 * word and what the call returned. The others run short sequences on a word, up to threads racing
 * for tokens.
 */
#include "core/audio/engine/ownership/ownership_word.h"

#include <QTest>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace test_ownership_word {

using namespace zolv::engine;
using namespace zolv::engine::ownership;

} // namespace test_ownership_word

// QTest columns and QFETCH need a metatype for the optional. The macro specialises a global
// template, so it has to stand outside the test namespace, which is closed before it and reopened
// after it.
Q_DECLARE_METATYPE(std::optional<std::uint32_t>)

namespace test_ownership_word {

namespace {

// Returns quint64 because QTest checks the type of each streamed value against its column. For the
// same reason the rows write 1u, not 1, for quint32 columns.
quint64 wordOf(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
{
    return quint64(composeWord(flags, token, epoch));
}

} // namespace

class TestOwnershipWord : public QObject
{
    Q_OBJECT

private slots:
    void transitions_data()
    {
        QTest::addColumn<quint64>("before");
        QTest::addColumn<int>("setFlags");
        QTest::addColumn<bool>("narrow");
        QTest::addColumn<std::optional<std::uint32_t>>("expectedEpoch");
        QTest::addColumn<bool>("reportSaturated");
        QTest::addColumn<quint64>("after");
        QTest::addColumn<quint32>("token");
        QTest::addColumn<quint32>("epoch");
        QTest::addColumn<int>("mask");
        // An empty optional means that the transition does not compare epochs.
        const std::optional<std::uint32_t> any;

        // The initial word already carries flag 0x04 and token 0. Adding 0x40 and taking the next
        // token gives flags 0x44 under token 1, which packs to 0x144.
        QTest::newRow("control claim on a fresh word") << quint64(kInitialWord) << 0x40 << false << any << false
                                                       << quint64(0x144) << 1u << 0u << 0x40;
        // Narrowing strips 0x40, 0x10 and 0x04 from 0xFF, and with 0x08 set the flags end as 0xAB.
        // The token steps from 9 to 10 while the epoch stays.
        QTest::newRow("narrowing keeps only the state bits") << wordOf(0xFF, 9, 3) << 0x08 << true << any << false
                                                             << wordOf(0xAB, 10, 3) << 10u << 3u << 0x08;
        // Epoch 7 is the expected one, so the claim succeeds even though latch bit 0x02 is set.
        // Narrowing turns 0x06 into 0x02, and adding 0x48 gives 0x4A: a claim does not unlatch.
        QTest::newRow("start claim over a latched word") << wordOf(0x06, 5, 7) << 0x48 << true
                                                         << std::optional<std::uint32_t>(7) << false
                                                         << wordOf(0x4A, 6, 7) << 6u << 7u << 0x48;
        // The word holds epoch 8 and the caller expects 7, so nothing is written and the result is
        // all zeros.
        QTest::newRow("start claim with a stale epoch") << wordOf(0x06, 5, 8) << 0x48 << true
                                                        << std::optional<std::uint32_t>(7) << false
                                                        << wordOf(0x06, 5, 8) << 0u << 0u << 0;
        QTest::newRow("advance narrows and holds") << wordOf(0xE4, 3, 1) << 0x14 << true << any << true
                                                   << wordOf(0xB4, 4, 1) << 4u << 1u << 0x14;
        // An exhausted token cannot step, so token and epoch stay, yet the flags still change:
        // 0xA5 narrows to 0xA1, 0x14 makes it 0xB5 and the latch 0x02 makes it 0xB7.
        QTest::newRow("advance on an exhausted word") << wordOf(0xA5, kExhaustedToken, 2) << 0x14 << true << any
                                                      << true << wordOf(0xB7, kExhaustedToken, 2)
                                                      << kExhaustedToken << 2u << 0x14;
        // Stepping past the last valid token saturates the word: the latch 0x02 joins the
        // requested 0x40 and the epoch moves from 4 to 5, which invalidates older stamps.
        QTest::newRow("last token, reported") << wordOf(0x00, kLastValidToken, 4) << 0x40 << false << any << true
                                              << wordOf(0x42, kExhaustedToken, 5) << kExhaustedToken << 5u << 0x40;
        // The word changes exactly as in the row above. Only the result differs: without
        // reportSaturated the caller gets zeros.
        QTest::newRow("last token, unreported") << wordOf(0x00, kLastValidToken, 4) << 0x40 << false << any
                                                << false << wordOf(0x42, kExhaustedToken, 5) << 0u << 0u << 0;
        QTest::newRow("non-forcing on a poisoned word") << wordOf(0x02, 7, kPoisonedEpoch) << 0x40 << false << any
                                                        << false << wordOf(0x02, 7, kPoisonedEpoch) << 0u << 0u
                                                        << 0;
        QTest::newRow("forcing on a poisoned word only ORs flags in")
            << wordOf(0x02, 7, kPoisonedEpoch) << 0x01 << false << any << false
            << wordOf(0x03, 7, kPoisonedEpoch) << 0u << 0u << 0;
        // Flag 0x01 is stored in the word but left out of the returned mask, which is therefore
        // zero although a token was issued.
        QTest::newRow("rotation mark") << wordOf(0x44, 1, 0) << 0x01 << false << any << false
                                       << wordOf(0x45, 2, 0) << 2u << 0u << 0x00;
    }

    void transitions()
    {
        QFETCH(quint64, before);
        QFETCH(int, setFlags);
        QFETCH(bool, narrow);
        QFETCH(std::optional<std::uint32_t>, expectedEpoch);
        QFETCH(bool, reportSaturated);
        QFETCH(quint64, after);
        QFETCH(quint32, token);
        QFETCH(quint32, epoch);
        QFETCH(int, mask);
        AudioOwnershipWord word(before);
        const AudioOwnershipResult result
            = transitionAudioOwnership(word, std::uint8_t(setFlags), narrow, expectedEpoch, reportSaturated);
        // Compared as hexadecimal text so that a failure shows the flag byte and the token
        // directly.
        QCOMPARE(QString::number(word.load(), 16), QString::number(after, 16));
        QCOMPARE(result.ownerToken, token);
        QCOMPARE(result.epoch, epoch);
        QCOMPARE(int(result.mask), mask);
    }

    void releases_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("mask");
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<bool>("released");
        QTest::addColumn<int>("flagsAfter");
        // Releasing 0x48 from 0x4D leaves 0x05. Kind 1 also removes 0x01, giving 0x04, while kind
        // 0 leaves that bit alone.
        QTest::newRow("kind 1 clears the rotation mark") << 0x4D << 0x48 << 1u << true << 0x04;
        QTest::newRow("kind 0 keeps it") << 0x4D << 0x48 << 0u << true << 0x05;
        QTest::newRow("kind 7 behaves as kind 0") << 0x4D << 0x48 << 7u << true << 0x05;
        // Kind 2 demands the latch 0x02 and clears it along with the mask; the next row shows the
        // refusal when the latch is absent. Kinds 0, 1 and 3 are the opposite and refuse a latched
        // word.
        QTest::newRow("kind 2 unlatches") << 0x4A << 0x48 << 2u << true << 0x00;
        QTest::newRow("kind 2 on an unlatched word") << 0x48 << 0x48 << 2u << false << 0x48;
        QTest::newRow("kind 0 on a latched word") << 0x4A << 0x48 << 0u << false << 0x4A;
        QTest::newRow("kind 1 on a latched word") << 0x4B << 0x48 << 1u << false << 0x4B;
        QTest::newRow("kind 3 on a latched word") << 0x6A << 0x48 << 3u << false << 0x6A;
        QTest::newRow("kind 3 clears the reset mark") << 0x68 << 0x48 << 3u << true << 0x00;
        QTest::newRow("kind 3 needs the reset mark") << 0x48 << 0x48 << 3u << false << 0x48;
        // Kind 4 takes a latched word that has the reset mark: 0x6A loses 0x40 from the mask, then
        // 0x20 and 0x02, which leaves 0x08.
        QTest::newRow("kind 4 clears both") << 0x6A << 0x40 << 4u << true << 0x08;
        // Every mask bit must be set. Here 0x08 is missing, so 0x40 is not released either: a
        // release is all or nothing.
        QTest::newRow("a mask bit that is not set") << 0x40 << 0x48 << 0u << false << 0x40;
    }

    void releases()
    {
        QFETCH(int, flags);
        QFETCH(int, mask);
        QFETCH(quint32, kind);
        QFETCH(bool, released);
        QFETCH(int, flagsAfter);
        // Token 6 and epoch 7 are passed back unchanged below, so only flags and kind decide the
        // outcome. A release must leave both numbers as they were.
        AudioOwnershipWord word(composeWord(std::uint8_t(flags), 6, 7));
        QCOMPARE(advanceAudioOwnership(word, 6, 7, std::uint8_t(mask), kind), released);
        QCOMPARE(int(flagsOf(word.load())), flagsAfter);
        QCOMPARE(tokenOf(word.load()), 6u);
        QCOMPARE(epochOf(word.load()), 7u);
    }

    void releasesNeedTheStampsIdentity()
    {
        // The mask matches the flags throughout, so each refusal comes from the token or the epoch
        // alone.
        AudioOwnershipWord word(composeWord(0x48, 6, 7));
        QVERIFY(!advanceAudioOwnership(word, 5, 7, 0x48, 0));
        QVERIFY(!advanceAudioOwnership(word, 6, 8, 0x48, 0));
        QVERIFY(!advanceAudioOwnership(word, 0, 7, 0x48, 0));
        QVERIFY(!advanceAudioOwnership(word, kExhaustedToken, 7, 0x48, 0));
        QCOMPARE(word.load(), composeWord(0x48, 6, 7));
    }

    void latching()
    {
        AudioOwnershipWord word(composeWord(0x40, 3, 9));
        QVERIFY(!latchAudioOwnership(word, 2, 9)); // stale token
        QVERIFY(!latchAudioOwnership(word, 3, 8)); // stale epoch
        QCOMPARE(word.load(), composeWord(0x40, 3, 9));
        // Both stamps match, so the latch bit is added and the epoch goes from 9 to 10. The holder
        // of the old stamp can no longer release with epoch 9.
        QVERIFY(latchAudioOwnership(word, 3, 9));
        QCOMPARE(word.load(), composeWord(0x42, 3, 10));
        QVERIFY(!latchAudioOwnership(word, 3, 10)); // already latched

        // One step below the poisoned value, an ordinary latch raises the epoch into it, and the
        // word then counts as saturated.
        AudioOwnershipWord nearPoison(composeWord(0x00, 3, 0xFFFFFFFE));
        QVERIFY(latchAudioOwnership(nearPoison, 3, 0xFFFFFFFE));
        QCOMPARE(epochOf(nearPoison.load()), kPoisonedEpoch);
        QVERIFY(isSaturated(nearPoison.load()));
    }

    void stepLatchesAdvanceTheEpochEachTime()
    {
        // The step latch compares the token only and succeeds on a word that is already latched,
        // so two calls take the epoch from 9 to 11.
        AudioOwnershipWord word(composeWord(0x40, 3, 9));
        QVERIFY(stepLatchAudioOwnership(word, 3));
        QVERIFY(stepLatchAudioOwnership(word, 3));
        QCOMPARE(word.load(), composeWord(0x42, 3, 11));
        QVERIFY(!stepLatchAudioOwnership(word, 4));
        QVERIFY(!stepLatchAudioOwnership(word, 0));
        // On a poisoned word the call still reports success, but the epoch must not wrap round to
        // zero, where old stamps could match again.
        AudioOwnershipWord poisoned(composeWord(0x02, 3, kPoisonedEpoch));
        QVERIFY(stepLatchAudioOwnership(poisoned, 3));
        QCOMPARE(epochOf(poisoned.load()), kPoisonedEpoch);
    }

    void poisoningIsTerminal()
    {
        // Poisoning keeps the token and the other flags, adds the latch and jumps to the last
        // epoch.
        AudioOwnershipWord word(composeWord(0x48, 6, 7));
        poisonAudioOwnership(word);
        QCOMPARE(word.load(), composeWord(0x4A, 6, kPoisonedEpoch));
        QVERIFY(!latchAudioOwnership(word, 6, kPoisonedEpoch));
        // Token, epoch and mask bit all match here, and kind 2 would accept a latched word, so the
        // poisoned epoch itself must cause a refusal.
        for (std::uint32_t kind = 0; kind <= 4; ++kind)
            QVERIFY(!advanceAudioOwnership(word, 6, kPoisonedEpoch, 0x08, kind));
        QVERIFY(!transitionAudioOwnership(word, 0x40, false, std::nullopt, false).succeeded());
        QCOMPARE(word.load(), composeWord(0x4A, 6, kPoisonedEpoch));
    }

    void concurrentTransitionsIssueDistinctTokens()
    {
        AudioOwnershipWord word(kInitialWord);
        constexpr int kThreads = 4;
        constexpr int kPerThread = 2000;
        // Sized before the threads start, so the outer vector never reallocates and each thread
        // appends to its own list without a lock.
        std::vector<std::vector<std::uint32_t>> issued(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&word, &issued, t] {
                for (int i = 0; i < kPerThread; ++i)
                    issued[t].push_back(transitionAudioOwnership(word, kRotationMark, false, std::nullopt, false).ownerToken);
            });
        }
        for (auto &thread : threads)
            thread.join();
        std::set<std::uint32_t> tokens;
        for (const auto &list : issued)
            tokens.insert(list.begin(), list.end());
        // If two threads could take the same token, the set would hold fewer than 4 x 2000 = 8000
        // values. The final token is also 8000, because counting starts from 0 and no step is
        // lost.
        QCOMPARE(tokens.size(), std::size_t(kThreads * kPerThread));
        QCOMPARE(tokenOf(word.load()), std::uint32_t(kThreads * kPerThread));
    }
};

} // namespace test_ownership_word

QTEST_GUILESS_MAIN(test_ownership_word::TestOwnershipWord)
#include "test_ownership_word.moc"
