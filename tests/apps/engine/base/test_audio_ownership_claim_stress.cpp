#include "apps/engine/base/audio_ownership_claim.h"

#include <QTest>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace test_audio_ownership_claim_stress {

using namespace zolv::engine;
using namespace zolv::engine::ownership;

namespace {

constexpr int kLatchThreads = 3;
// The control thread runs at least this many cycles, and more (up to the cap) until the engine
// threads have latched often enough for the cycles to have met them.
constexpr int kMinimumCycles = 5000;
constexpr int kCycleCap = 200000;
constexpr std::uint64_t kWantedLatches = 3000;

// An engine path: it latches each owner token it is given once, as a path does when it meets a fault
// under that owner. Thread i takes the tokens with token % 8 in {i, i + 1}, so that some tokens are
// latched by two threads at once and some by nobody.
void latchTokens(AudioOwnershipWord &word, int index, const std::atomic<bool> &done, std::atomic<int> &ready,
                 std::atomic<std::uint64_t> &latches)
{
    ready.fetch_add(1);
    std::uint32_t lastLatched = 0;
    while (!done.load()) {
        const std::uint32_t token = tokenOf(word.load());
        const std::uint32_t slot = token % 8;
        if (token != 0 && token != lastLatched && (slot == std::uint32_t(index) || slot == std::uint32_t(index + 1))) {
            if (stepLatchAudioOwnership(word, token)) {
                latches.fetch_add(1);
                lastLatched = token;
            }
        }
        std::this_thread::yield();
    }
}

} // namespace

// The control thread claims and releases while engine threads latch the word. Only the control
// thread issues tokens and sets holds; the engine threads only move the epoch and the latch. So each
// control operation issues at most one token, a successful release leaves none of its holds, a
// finished stop leaves exactly the stop hold, and no epoch step of an engine thread is ever lost.
class TestAudioOwnershipClaimStress : public QObject
{
    Q_OBJECT

private slots:
    void latchesRaceClaimsAndReleases()
    {
        AudioOwnershipClaim claim;
        AudioOwnershipWord &word = *claim.word();
        std::atomic<bool> done{false};
        std::atomic<int> ready{0};
        std::atomic<std::uint64_t> latches{0};
        std::vector<std::thread> threads;
        for (int index = 0; index < kLatchThreads; ++index)
            threads.emplace_back(latchTokens, std::ref(word), index, std::cref(done), std::ref(ready),
                                 std::ref(latches));
        while (ready.load() < kLatchThreads)
            std::this_thread::yield();

        std::uint32_t token = tokenOf(word.load());
        // One control operation: it may issue one token, never more (nobody else issues any).
        const auto issuedAtMostOne = [&word, &token] {
            const std::uint32_t now = tokenOf(word.load());
            const bool ok = now == token || now == token + 1;
            token = now;
            return ok;
        };
        const auto holds = [&word] { return flagsOf(word.load()) & kHoldBits; };
        int releases = 0;
        int withdrawals = 0;
        int stops = 0;
        int cycle = 0;
        for (; cycle < kCycleCap && (cycle < kMinimumCycles || latches.load() < kWantedLatches); ++cycle) {
            // Start: over a latch only at the epoch just seen, as a recovery start does.
            const std::uint64_t seen = word.load();
            const std::optional<std::uint32_t> expectedEpoch
                = (flagsOf(seen) & kLatched) ? std::optional<std::uint32_t>(epochOf(seen)) : std::nullopt;
            const AudioOwnershipStamp start = claim.claimForStart(expectedEpoch, false);
            QVERIFY(issuedAtMostOne());
            if (start.isHeld()) {
                if (claim.releaseStamp(start)) {
                    ++releases;
                    QCOMPARE(holds() & start.mask, 0);
                } else {
                    // A latch moved the epoch under the start: stop instead.
                    const AudioOwnershipStamp stop = claim.advance();
                    QVERIFY(issuedAtMostOne());
                    QVERIFY(claim.finishStop(stop));
                    QCOMPARE(holds(), int(kStopHold));
                    ++stops;
                }
            }
            // Control claim, withdrawn, dropped by a rotation or left to its guard.
            {
                PendingClaimGuard guard(claim);
                const AudioOwnershipStamp control = claim.tryClaim();
                QVERIFY(issuedAtMostOne());
                guard.arm(control);
                if (control.isHeld() && cycle % 3 == 0) {
                    if (claim.withdraw(control)) {
                        ++withdrawals;
                        QCOMPARE(flagsOf(word.load()) & (kControlHold | kRotationMark), 0);
                    }
                } else if (control.isHeld() && cycle % 3 == 1) {
                    QCOMPARE(claim.stamp(), AudioOwnershipStamp{});
                    QVERIFY(issuedAtMostOne());
                    QCOMPARE(flagsOf(word.load()) & kControlHold, 0);
                }
            }
            QVERIFY(!claim.hasPendingClaim());
            // Stop with a rotation in between.
            if (cycle % 4 == 0) {
                const AudioOwnershipStamp stop = claim.advance();
                QVERIFY(issuedAtMostOne());
                QVERIFY(stop.isHeld());
                QVERIFY(claim.stamp().isHeld());
                QVERIFY(issuedAtMostOne());
                QVERIFY(claim.finishStop(stop));
                QCOMPARE(holds(), int(kStopHold));
                ++stops;
            }
            std::this_thread::yield();
        }
        done.store(true);
        for (std::thread &thread : threads)
            thread.join();

        // Every epoch step of the engine threads is in the word: no compare-and-swap wrote back a
        // stale epoch.
        QCOMPARE(quint64(epochOf(word.load())), quint64(latches.load()));
        QVERIFY(latches.load() > 0);
        qInfo("cycles %d, latches %llu, releases %d, withdrawals %d, stops %d", cycle,
              static_cast<unsigned long long>(latches.load()), releases, withdrawals, stops);
    }
};

} // namespace test_audio_ownership_claim_stress

QTEST_GUILESS_MAIN(test_audio_ownership_claim_stress::TestAudioOwnershipClaimStress)
#include "test_audio_ownership_claim_stress.moc"
