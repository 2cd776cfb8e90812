/*
 * Runs short scripts of ownership operations against one claim and compares the packed word, the
 * state, the generation and the current stamp with values written out by hand. A data function
 * adds rows, and runRow passes a row's script to runScript, which sets the starting values,
 * applies the steps in order and returns the claim with the last reported result. Steps share one
 * kept stamp, so a row can present it again after the word has rotated, latched or been changed
 * from outside. Starting values must come before the first operation, because they are set as soon
 * as the claim has been built.
 */
#include "apps/engine/base/audio_ownership_claim.h"

#include <QStringList>
#include <QTest>

#include <memory>
#include <optional>

namespace zolv::engine {
// Stands in the stamp's own namespace so that QCOMPARE finds it by argument-dependent lookup and
// can print both stamps on a mismatch. QTest frees the returned text, so it has to be allocated by
// QTest::toString.
char *toString(const AudioOwnershipStamp &stamp)
{
    // Token, epoch and mask are printed in hexadecimal to line up with the words in the rows; the
    // sequence is decimal, so the last generation shows as 18446744073709551615.
    return QTest::toString(
        QStringLiteral("{seq %1 token %2 epoch %3 mask 0x%4 latched %5 control %6 reset %7 exhausted %8 origin %9}")
            .arg(stamp.sequence)
            .arg(stamp.ownerToken, 0, 16)
            .arg(stamp.epoch, 0, 16)
            .arg(stamp.mask, 0, 16)
            .arg(stamp.expectLatched)
            .arg(stamp.controlClaim)
            .arg(stamp.ownsResetMarker)
            .arg(stamp.mayBeExhausted)
            .arg(stamp.origin));
}
} // namespace zolv::engine

// Lets a stamp be a column of the test table. The macro has to stand at global scope, after the
// stamp type is complete and before the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(zolv::engine::AudioOwnershipStamp)

namespace test_audio_ownership_claim {

using namespace zolv::engine;
using namespace zolv::engine::ownership;

namespace {

// All 64 bits set. Only advance hands out this value: tryClaim stops at one less, which leaves a
// generation with which a stop can still be issued.
constexpr quint64 kLastGeneration = ~quint64(0);

// The flags fill the low 8 bits, the token the next 24 and the epoch the high 32. So wordOf(0x0E,
// 3, 7) is 0x70000030E, and the literal 0x144 in a row reads as token 1 with flags 0x44.
quint64 wordOf(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
{
    return quint64(composeWord(flags, token, epoch));
}

// Expected stamps, written out field by field.
AudioOwnershipStamp controlStamp(quint64 sequence, std::uint32_t token, std::uint32_t epoch)
{
    // A control claim covers the single hold bit 0x40. On the fresh word 0x04 it gives 0x144: the
    // token goes from 0 to 1, and 0x04 stays set beside the new hold.
    AudioOwnershipStamp stamp;
    stamp.sequence = sequence;
    stamp.ownerToken = token;
    stamp.epoch = epoch;
    stamp.mask = 0x40;
    stamp.controlClaim = true;
    stamp.origin = 2;
    return stamp;
}

AudioOwnershipStamp advanceStamp(quint64 sequence, std::uint32_t token, std::uint32_t epoch)
{
    // A stop stamp covers 0x14, the bits that advance sets in the word. It is the one kind built
    // here with mayBeExhausted, because advance still returns a stamp when the token has reached
    // its limit.
    AudioOwnershipStamp stamp;
    stamp.sequence = sequence;
    stamp.ownerToken = token;
    stamp.epoch = epoch;
    stamp.mask = 0x14;
    stamp.mayBeExhausted = true;
    stamp.origin = 3;
    return stamp;
}

AudioOwnershipStamp startStamp(quint64 sequence, std::uint32_t token, std::uint32_t epoch, std::uint8_t origin = 0,
                               bool expectLatched = false, bool ownsResetMarker = false)
{
    // A start stamp covers 0x48, and claiming it clears 0x04: the fresh word 0x04 becomes 0x148.
    // The last two flags record what the start took over, and they decide which further bits the
    // release clears.
    AudioOwnershipStamp stamp;
    stamp.sequence = sequence;
    stamp.ownerToken = token;
    stamp.epoch = epoch;
    stamp.mask = 0x48;
    stamp.expectLatched = expectLatched;
    stamp.ownsResetMarker = ownsResetMarker;
    stamp.origin = origin;
    return stamp;
}

// The default stamp, with sequence 0, stands for "no stamp": it is what a refused operation
// returns and what the claim holds when nothing is current.
const AudioOwnershipStamp kNone;

// Runs a script of steps on one claim, as the Runtime and the other parties of the word would.
// Steps that need a stamp use the one the last claiming step (tryClaim, start…, advance) handed
// out, as the Runtime keeps its control, start and stop stamps.
//   word=0x… gen=N (the word's or the generation's starting value; first steps only)
//   unused (a claim without a word; first step only)
//   tryClaim advance stamp start start@E start+reset start@E+reset
//   withdraw release drop finish refresh
//   guard guard-dismissed guard-unarmed (a pending-claim guard armed with the kept stamp, destroyed)
//   latch (latchAudioOwnership with the kept stamp) steplatch (engine step latch on the word's token)
//   reset (control-client reset mark) enginepath (an engine path's transition) or=0x… and=0x…
//   stale (the kept stamp's sequence moves on, as a stale copy would)
struct ScriptRun {
    // Owned through a pointer so that the claim outlives the script and runRow can read its word,
    // state and generation afterwards.
    std::unique_ptr<AudioOwnershipClaim> claim;
    // Replaced by each claiming step, even a refused one, which leaves an empty stamp here. A row
    // that needs the earlier stamp must not put a failing claim in between.
    AudioOwnershipStamp kept;
    AudioOwnershipStamp lastStamp;
    // Stays false when no step of the script reports a result.
    bool lastOk = false;
};

ScriptRun runScript(const QString &script)
{
    ScriptRun run;
    // Optional, so that an explicit word=0 is told apart from a script that keeps the claim's own
    // starting word, 0x04.
    std::optional<quint64> initialWord;
    std::optional<quint64> initialGeneration;
    bool unused = false;
    QStringList steps = script.split(u' ', Qt::SkipEmptyParts);
    // Consumes the leading setup steps and stops at the first operation. A setup step placed later
    // falls through the operations below and ends in qFatal.
    while (!steps.isEmpty()) {
        const QString &step = steps.first();
        if (step.startsWith(u"word="))
            initialWord = step.mid(5).toULongLong(nullptr, 0);
        else if (step.startsWith(u"gen="))
            initialGeneration = step.mid(4).toULongLong(nullptr, 0);
        else if (step == u"unused")
            unused = true;
        else
            break;
        steps.removeFirst();
    }
    // A null word gives the claim that the "unused" rows test: it refuses claims and reports word
    // 0 and state 0. Such a script cannot be combined with word=, or with steps that change the
    // word directly, since they dereference it.
    run.claim = unused ? std::make_unique<AudioOwnershipClaim>(nullptr) : std::make_unique<AudioOwnershipClaim>();
    AudioOwnershipClaim &claim = *run.claim;
    if (initialWord)
        claim.word()->store(*initialWord);
    // Starting just below the limit reaches generation exhaustion in one or two steps, which could
    // not be done by counting up.
    if (initialGeneration)
        claim.startGenerationAt(*initialGeneration);

    // A returned stamp counts as success when its sequence is not 0. The stamp step passes keep as
    // false, so a later step still presents the older copy, whose token may by then be behind the
    // word's.
    const auto stampStep = [&run](AudioOwnershipStamp stamp, bool keep) {
        run.lastStamp = stamp;
        run.lastOk = stamp.sequence != 0;
        if (keep)
            run.kept = stamp;
    };
    // Clears the last stamp, so rows that end in a yes-or-no operation expect kNone. Steps that
    // use neither helper, such as guard or refresh, leave the earlier result standing: "tryClaim
    // guard" still reports the control stamp.
    const auto boolStep = [&run](bool ok) {
        run.lastStamp = AudioOwnershipStamp{};
        run.lastOk = ok;
    };
    for (const QString &step : steps) {
        AudioOwnershipWord *word = claim.word().get();
        if (step == u"tryClaim") {
            stampStep(claim.tryClaim(), true);
        } else if (step == u"advance") {
            stampStep(claim.advance(), true);
        } else if (step == u"stamp") {
            stampStep(claim.stamp(), false);
        } else if (step.startsWith(u"start")) {
            const QString rest = step.mid(5);
            // For "start@7+reset" the rest is "@7+reset": the takeover is allowed, the suffix is
            // removed, and "@7" gives the expected epoch 7. Without an @ the epoch stays unset,
            // which is not the same as expecting epoch 0.
            const bool allowReset = rest.endsWith(u"+reset");
            const QString epochText = QString(rest).remove(QStringLiteral("+reset"));
            std::optional<std::uint32_t> expectedEpoch;
            if (epochText.startsWith(u'@'))
                expectedEpoch = epochText.mid(1).toUInt(nullptr, 0);
            stampStep(claim.claimForStart(expectedEpoch, allowReset), true);
        } else if (step == u"withdraw") {
            boolStep(claim.withdraw(run.kept));
        } else if (step == u"release") {
            boolStep(claim.releaseStamp(run.kept));
        } else if (step == u"drop") {
            boolStep(claim.dropControlStamp(run.kept));
        } else if (step == u"finish") {
            boolStep(claim.finishStop(run.kept));
        } else if (step == u"refresh") {
            claim.refreshStoppingStamp();
        } else if (step.startsWith(u"guard")) {
            // The guard lives only to the end of this branch, so its destructor has acted before
            // the next step runs.
            PendingClaimGuard guard(claim);
            if (step != u"guard-unarmed")
                guard.arm(run.kept);
            if (step == u"guard-dismissed")
                guard.dismiss();
        } else if (step == u"latch") {
            // Latches with the kept token and epoch, as a holder of that stamp would. After
            // tryClaim the word goes from 0x144 to flags 0x46, token 1 and epoch 1.
            boolStep(latchAudioOwnership(*word, run.kept.ownerToken, run.kept.epoch));
        } else if (step == u"steplatch") {
            // Takes the token from the word at this moment, so it matches even when the kept stamp
            // has fallen behind.
            boolStep(stepLatchAudioOwnership(*word, tokenOf(word->load())));
        } else if (step == u"reset") {
            transitionAudioOwnership(*word, kClientResetMark, false, std::nullopt, false);
        } else if (step == u"enginepath") {
            // Changes the word without telling the claim. After tryClaim, 0x144 becomes 0x208: the
            // token is now 2, so the claim's stamp of token 1 no longer matches.
            transitionAudioOwnership(*word, kDeviceHold, true, std::nullopt, false);
        } else if (step.startsWith(u"or=")) {
            word->fetch_or(step.mid(3).toULongLong(nullptr, 0));
        } else if (step.startsWith(u"and=")) {
            word->fetch_and(step.mid(4).toULongLong(nullptr, 0));
        } else if (step == u"stale") {
            // Only the copy changes. The claim keeps its own sequence, so an operation that is
            // given this copy has to refuse it.
            ++run.kept.sequence;
        } else {
            // A misspelt step ends the program at once; skipping it could let a row pass without
            // testing what it names.
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    return run;
}

} // namespace

// Each row: a script, what its last step returned (a stamp for the stamp operations, else only the
// boolean), and the word, state, generation and current stamp sequence afterwards.
class TestAudioOwnershipClaim : public QObject
{
    Q_OBJECT

private:
    // Kept out of the private slots, because QTest would otherwise run the helpers as tests.
    static void addColumns()
    {
        // Rows must stream their values in this order and in exactly these types, since QTest
        // checks the type of each value. That is why the rows write quint64(...) around words and
        // 1u for states.
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<AudioOwnershipStamp>("stamp");
        QTest::addColumn<quint64>("word");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<quint64>("generation");
        QTest::addColumn<quint64>("currentSequence");
    }

    // A failed QCOMPARE returns only from this helper. The test slots therefore call it as their
    // only statement, so nothing runs on after a failure.
    static void runRow()
    {
        QFETCH(QString, script);
        QFETCH(bool, ok);
        QFETCH(AudioOwnershipStamp, stamp);
        QFETCH(quint64, word);
        QFETCH(quint32, state);
        QFETCH(quint64, generation);
        QFETCH(quint64, currentSequence);
        const ScriptRun run = runScript(script);
        QCOMPARE(run.lastOk, ok);
        QCOMPARE(run.lastStamp, stamp);
        QCOMPARE(run.claim->wordValue(), word);
        QCOMPARE(run.claim->state(), state);
        QCOMPARE(run.claim->generation(), generation);
        QCOMPARE(run.claim->currentStamp().sequence, currentSequence);
        // Ties isStopping to state 4 in every row, so no column is needed for it.
        QCOMPARE(run.claim->isStopping(), state == 4);
    }

private slots:
    // A new claim does not start from zero: 0x04 is already set in the word, with token 0 and
    // epoch 0, and the state is 1.
    void freshClaim()
    {
        AudioOwnershipClaim claim;
        QCOMPARE(claim.wordValue(), quint64(0x04));
        QCOMPARE(claim.state(), 1u);
        QCOMPARE(claim.generation(), quint64(0));
        QCOMPARE(claim.currentStamp(), kNone);
        QVERIFY(!claim.isStopping());
    }

    // A successful claim adds 0x40 and moves the token and the generation up by one. The refusals
    // leave the word alone, except where the token or the generation runs out during the attempt.
    void tryClaim_data()
    {
        addColumns();
        QTest::newRow("control claim on the fresh word")
            << "tryClaim" << true << controlStamp(1, 1, 0) << quint64(0x144) << 1u << quint64(1) << quint64(1);
        // 0x51C is token 5 with flags 0x1C. The claim adds only 0x40, giving token 6 with flags
        // 0x5C.
        QTest::newRow("keeps the transient bits") << "word=0x51C tryClaim" << true << controlStamp(1, 6, 0)
                                                  << wordOf(0x5C, 6, 0) << 1u << quint64(1) << quint64(1);
        QTest::newRow("latched word") << "word=0x70000030E tryClaim" << false << kNone << wordOf(0x0E, 3, 7) << 1u
                                      << quint64(0) << quint64(0);
        QTest::newRow("latched word (flag only)") << "word=0x302 tryClaim" << false << kNone << wordOf(0x02, 3, 0)
                                                  << 1u << quint64(0) << quint64(0);
        QTest::newRow("reserved bit") << "word=0x380 tryClaim" << false << kNone << wordOf(0x80, 3, 0) << 1u
                                      << quint64(0) << quint64(0);
        QTest::newRow("a pending claim is held") << "tryClaim tryClaim" << false << kNone << quint64(0x144) << 1u
                                                 << quint64(1) << quint64(1);
        QTest::newRow("a start claim is held") << "start tryClaim" << false << kNone << quint64(0x148) << 2u
                                               << quint64(1) << quint64(1);
        QTest::newRow("stopping") << "advance tryClaim" << false << kNone << quint64(0x114) << 4u << quint64(1)
                                  << quint64(1);
        // The token moves from 0xFFFFFE to the exhausted value 0xFFFFFF. The word is then latched
        // and its epoch goes from 3 to 4, but no stamp is handed out and the generation stays 0.
        QTest::newRow("the claim's token has run out")
            << "word=0x3FFFFFE04 tryClaim" << false << kNone << wordOf(0x46, kExhaustedToken, 4) << 1u
            << quint64(0) << quint64(0);
        QTest::newRow("an exhausted token, unlatched, is left alone")
            << "word=0xFFFFFF04 tryClaim" << false << kNone << wordOf(0x04, kExhaustedToken, 0) << 1u << quint64(0)
            << quint64(0);
        QTest::newRow("the next to last generation still claims")
            << "gen=0xFFFFFFFFFFFFFFFD tryClaim" << true << controlStamp(kLastGeneration - 1, 1, 0) << quint64(0x144)
            << 1u << kLastGeneration - 1 << kLastGeneration - 1;
        // The word has already changed when the generation turns out to be used up: token 1 and
        // the hold are written, then the latch and the poisoned epoch. The generation itself does
        // not move.
        QTest::newRow("generation exhaustion poisons the word")
            << "gen=0xFFFFFFFFFFFFFFFE tryClaim" << false << kNone << wordOf(0x46, 1, kPoisonedEpoch) << 1u
            << kLastGeneration - 1 << quint64(0);
        QTest::newRow("no word") << "unused tryClaim" << false << kNone << quint64(0) << 0u << quint64(0)
                                 << quint64(0);
    }
    void tryClaim() { runRow(); }

    // A stop wins over a pending claim or a held start and takes a new generation, while repeating
    // it returns the stop already under way. Exhaustion latches the word but does not hold back
    // the stamp, so a stop can still be carried out at the limits.
    void advance_data()
    {
        addColumns();
        QTest::newRow("stop from the fresh word")
            << "advance" << true << advanceStamp(1, 1, 0) << quint64(0x114) << 4u << quint64(1) << quint64(1);
        // Flags 0xE4 become 0xB4: the hold 0x40 goes, 0xA0 stays and 0x14 is set. The token goes
        // from 3 to 4, and the epoch stays 1.
        QTest::newRow("narrows to the state bits")
            << "word=0x1000003E4 advance" << true << advanceStamp(1, 4, 1) << wordOf(0xB4, 4, 1) << 4u << quint64(1)
            << quint64(1);
        // The rotation in between moves the token to 2. The second advance returns sequence 1 with
        // that new token and uses no further generation.
        QTest::newRow("a second advance returns the same stamp")
            << "advance stamp advance" << true << advanceStamp(1, 2, 0) << wordOf(0x15, 2, 0) << 4u << quint64(1)
            << quint64(1);
        QTest::newRow("over a held start")
            << "start advance" << true << advanceStamp(2, 2, 0) << wordOf(0x14, 2, 0) << 4u << quint64(2)
            << quint64(2);
        QTest::newRow("over a pending claim")
            << "tryClaim advance" << true << advanceStamp(2, 2, 0) << wordOf(0x14, 2, 0) << 4u << quint64(2)
            << quint64(2);
        QTest::newRow("exhausted token still reported")
            << "word=0x2FFFFFFA5 advance" << true << advanceStamp(1, kExhaustedToken, 2)
            << wordOf(0xB7, kExhaustedToken, 2) << 4u << quint64(1) << quint64(1);
        QTest::newRow("the last token exhausts and is reported")
            << "word=0x4FFFFFE00 advance" << true << advanceStamp(1, kExhaustedToken, 5)
            << wordOf(0x16, kExhaustedToken, 5) << 4u << quint64(1) << quint64(1);
        // The stamp carries epoch 0, as it was before the word was poisoned, so the stop still
        // gets a usable sequence.
        QTest::newRow("the last generation is issued and poisons")
            << "gen=0xFFFFFFFFFFFFFFFE advance" << true << advanceStamp(kLastGeneration, 1, 0)
            << wordOf(0x16, 1, kPoisonedEpoch) << 4u << kLastGeneration << kLastGeneration;
        // With no generation left, even advance refuses, and it leaves the word as it was.
        QTest::newRow("an exhausted generation") << "gen=0xFFFFFFFFFFFFFFFF advance" << false << kNone
                                                 << quint64(0x04) << 1u << kLastGeneration << quint64(0);
        QTest::newRow("no word") << "unused advance" << false << kNone << quint64(0) << 0u << quint64(0)
                                 << quint64(0);
    }
    void advance() { runRow(); }

    // Rotation moves the token on and sets 0x01 in any state, but a stamp is returned only while
    // stopping. The row's ok value is therefore false even where the rotation itself took place.
    void stamp_data()
    {
        addColumns();
        QTest::newRow("idle: rotation only")
            << "stamp" << false << kNone << wordOf(0x05, 1, 0) << 1u << quint64(0) << quint64(0);
        QTest::newRow("stopping: the stop stamp with the rotated token")
            << "advance stamp" << true << advanceStamp(1, 2, 0) << wordOf(0x15, 2, 0) << 4u << quint64(1)
            << quint64(1);
        QTest::newRow("stopping: the word's epoch is taken too")
            << "advance steplatch stamp" << true << advanceStamp(1, 2, 1) << wordOf(0x17, 2, 1) << 4u << quint64(1)
            << quint64(1);
        // The pending claim is given up: 0x40 is cleared, the current sequence becomes 0 and the
        // generation goes from 1 to 2, so the old stamp cannot match again.
        QTest::newRow("drops a pending claim and its hold")
            << "tryClaim stamp" << false << kNone << wordOf(0x05, 2, 0) << 1u << quint64(2) << quint64(0);
        QTest::newRow("a held start is kept but goes stale")
            << "start stamp" << false << kNone << wordOf(0x49, 2, 0) << 2u << quint64(1) << quint64(1);
        // The start stamp still names token 1 while the word is at token 2, so the release is
        // refused and the start stays held in state 2.
        QTest::newRow("a stale start cannot be released")
            << "start stamp release" << false << kNone << wordOf(0x49, 2, 0) << 2u << quint64(1) << quint64(1);
        QTest::newRow("saturated word: flags still written")
            << "word=0xFFFFFFFF00000304 stamp" << false << kNone << wordOf(0x07, 3, kPoisonedEpoch) << 1u
            << quint64(0) << quint64(0);
        QTest::newRow("last token: exhausted and latched")
            << "word=0x2FFFFFE04 stamp" << false << kNone << wordOf(0x07, kExhaustedToken, 3) << 1u << quint64(0)
            << quint64(0);
        QTest::newRow("dropping at the last generation poisons")
            << "gen=0xFFFFFFFFFFFFFFFD tryClaim stamp" << false << kNone << wordOf(0x07, 2, kPoisonedEpoch) << 1u
            << kLastGeneration - 1 << quint64(0);
    }
    void stamp() { runRow(); }

    // Withdrawal needs both the claim's current stamp and a word that still matches it. Success
    // clears 0x40 and 0x01 but does not take back the token: 0x144 becomes 0x104.
    void withdraw_data()
    {
        addColumns();
        QTest::newRow("clears the hold") << "tryClaim withdraw" << true << kNone << quint64(0x104) << 1u
                                         << quint64(1) << quint64(0);
        QTest::newRow("and the rotation mark") << "tryClaim or=0x1 withdraw" << true << kNone << quint64(0x104)
                                               << 1u << quint64(1) << quint64(0);
        QTest::newRow("keeps the other bits") << "word=0x20 tryClaim withdraw" << true << kNone << quint64(0x120)
                                              << 1u << quint64(1) << quint64(0);
        QTest::newRow("a second withdrawal") << "tryClaim withdraw withdraw" << false << kNone << quint64(0x104)
                                             << 1u << quint64(1) << quint64(0);
        // Clearing 0x40 from outside makes the withdrawal fail, and the stamp stays current with
        // sequence 1.
        QTest::newRow("the hold is gone from the word")
            << "tryClaim and=0xFFFFFFFFFFFFFFBF withdraw" << false << kNone << quint64(0x104) << 1u << quint64(1)
            << quint64(1);
        QTest::newRow("the word was latched") << "tryClaim latch withdraw" << false << kNone << wordOf(0x46, 1, 1)
                                              << 1u << quint64(1) << quint64(1);
        QTest::newRow("the word moved on") << "tryClaim enginepath withdraw" << false << kNone
                                           << wordOf(0x08, 2, 0) << 1u << quint64(1) << quint64(1);
        QTest::newRow("a stale copy") << "tryClaim stale withdraw" << false << kNone << quint64(0x144) << 1u
                                      << quint64(1) << quint64(1);
        QTest::newRow("a start stamp") << "start withdraw" << false << kNone << quint64(0x148) << 2u << quint64(1)
                                       << quint64(1);
        QTest::newRow("no stamp") << "withdraw" << false << kNone << quint64(0x04) << 1u << quint64(0)
                                  << quint64(0);
    }
    void withdraw() { runRow(); }

    // A start accepts a latched word only when the caller names its exact epoch, and naming an
    // epoch for an unlatched word is refused as well. A reset mark, 0x20, needs the takeover to be
    // allowed.
    void claimForStart_data()
    {
        addColumns();
        QTest::newRow("fresh word") << "start" << true << startStamp(1, 1, 0) << quint64(0x148) << 2u << quint64(1)
                                    << quint64(1);
        // Flags 0x0E become 0x4A: the hold is added and 0x04 is cleared, while the latch 0x02
        // stays until the release. The epoch stays 7.
        QTest::newRow("over a latch at the expected epoch")
            << "word=0x70000050E start@7" << true << startStamp(1, 6, 7, 0, true) << wordOf(0x4A, 6, 7) << 2u
            << quint64(1) << quint64(1);
        QTest::newRow("latched, no epoch expected") << "word=0x700000506 start" << false << kNone
                                                    << wordOf(0x06, 5, 7) << 1u << quint64(0) << quint64(0);
        QTest::newRow("latched at another epoch") << "word=0x800000506 start@7" << false << kNone
                                                  << wordOf(0x06, 5, 8) << 1u << quint64(0) << quint64(0);
        QTest::newRow("an epoch expected, not latched") << "word=0x700000504 start@7" << false << kNone
                                                        << wordOf(0x04, 5, 7) << 1u << quint64(0) << quint64(0);
        QTest::newRow("reset mark without takeover") << "word=0x24 start" << false << kNone << quint64(0x24) << 1u
                                                     << quint64(0) << quint64(0);
        // The mark 0x20 stays in the word, giving flags 0x68, and the stamp records that it now
        // belongs to this start.
        QTest::newRow("reset mark taken over") << "word=0x24 start+reset" << true << startStamp(1, 1, 0, 0, false, true)
                                               << quint64(0x168) << 2u << quint64(1) << quint64(1);
        QTest::newRow("takeover allowed, no mark") << "start+reset" << true << startStamp(1, 1, 0) << quint64(0x148)
                                                   << 2u << quint64(1) << quint64(1);
        QTest::newRow("saturated") << "word=0xFFFFFF04 start" << false << kNone << wordOf(0x04, kExhaustedToken, 0)
                                   << 1u << quint64(0) << quint64(0);
        // Naming the matching epoch does not help here: a poisoned epoch is refused even when it
        // is the one expected.
        QTest::newRow("poisoned") << "word=0xFFFFFFFF00000106 start@0xFFFFFFFF" << false << kNone
                                  << wordOf(0x06, 1, kPoisonedEpoch) << 1u << quint64(0) << quint64(0);
        QTest::newRow("the last token") << "word=0xFFFFFE04 start" << false << kNone
                                        << wordOf(0x4E, kExhaustedToken, 1) << 1u << quint64(0) << quint64(0);
        QTest::newRow("a start is held") << "start start" << false << kNone << quint64(0x148) << 2u << quint64(1)
                                         << quint64(1);
        QTest::newRow("a pending claim is held") << "tryClaim start" << false << kNone << quint64(0x144) << 1u
                                                 << quint64(1) << quint64(1);
        QTest::newRow("stopping") << "advance start" << false << kNone << quint64(0x114) << 4u << quint64(1)
                                  << quint64(1);
        // Origin is 1 because the claim comes from state 3, which a released start leaves behind.
        // A finished stop returns to state 1, so the start in the next row has origin 0 again.
        QTest::newRow("after a released start") << "start release start" << true << startStamp(2, 2, 0, 1)
                                                << quint64(0x248) << 2u << quint64(2) << quint64(2);
        QTest::newRow("after a finished stop")
            << "start release advance finish start" << true << startStamp(3, 3, 0) << quint64(0x348) << 2u
            << quint64(3) << quint64(3);
        QTest::newRow("generation exhaustion poisons the word")
            << "gen=0xFFFFFFFFFFFFFFFE start" << false << kNone << wordOf(0x4A, 1, kPoisonedEpoch) << 1u
            << kLastGeneration - 1 << quint64(0);
        QTest::newRow("no word") << "unused start" << false << kNone << quint64(0) << 0u << quint64(0) << quint64(0);
    }
    void claimForStart() { runRow(); }

    // The release kind follows ownsResetMarker and expectLatched.
    void releaseStamp_data()
    {
        addColumns();
        QTest::newRow("plain (kind 0)") << "start release" << true << kNone << quint64(0x100) << 3u << quint64(1)
                                        << quint64(0);
        QTest::newRow("plain keeps the rotation mark")
            << "start or=0x1 release" << true << kNone << quint64(0x101) << 3u << quint64(1) << quint64(0);
        QTest::newRow("expected latch unlatches (kind 2)")
            << "word=0x70000050E start@7 release" << true << kNone << wordOf(0x00, 6, 7) << 3u << quint64(1)
            << quint64(0);
        QTest::newRow("owned reset mark is cleared (kind 3)")
            << "word=0x24 start+reset release" << true << kNone << quint64(0x100) << 3u << quint64(1) << quint64(0);
        // Flags 0x26 become 0x6A at the start and 0x00 at the release, which clears the hold, the
        // latch and the reset mark together. Token 6 and epoch 7 stay.
        QTest::newRow("both (kind 4)") << "word=0x700000526 start@7+reset release" << true << kNone
                                       << wordOf(0x00, 6, 7) << 3u << quint64(1) << quint64(0);
        // This start did not expect a latch, so the release may not remove one that came later.
        // The start stays held, with its stamp still current.
        QTest::newRow("plain start latched meanwhile")
            << "start latch release" << false << kNone << wordOf(0x4A, 1, 1) << 2u << quint64(1) << quint64(1);
        QTest::newRow("the word moved on") << "start enginepath release" << false << kNone << wordOf(0x08, 2, 0)
                                           << 2u << quint64(1) << quint64(1);
        QTest::newRow("a stale copy") << "start stale release" << false << kNone << quint64(0x148) << 2u
                                      << quint64(1) << quint64(1);
        QTest::newRow("released twice") << "start release release" << false << kNone << quint64(0x100) << 3u
                                        << quint64(1) << quint64(0);
        QTest::newRow("a control claim") << "tryClaim release" << false << kNone << quint64(0x144) << 1u
                                         << quint64(1) << quint64(1);
        QTest::newRow("outside the start-held state: a stop stamp")
            << "advance release" << false << kNone << quint64(0x114) << 4u << quint64(1) << quint64(1);
    }
    void releaseStamp() { runRow(); }

    // The pending-claim guard and dropControlStamp: only a claimed stamp goes, and the word stays.
    void pendingClaimGuard_data()
    {
        addColumns();
        QTest::newRow("drop") << "tryClaim drop" << true << kNone << quint64(0x144) << 1u << quint64(1)
                              << quint64(0);
        QTest::newRow("drop a start stamp") << "start drop" << false << kNone << quint64(0x148) << 2u << quint64(1)
                                            << quint64(1);
        QTest::newRow("drop a stale copy") << "tryClaim stale drop" << false << kNone << quint64(0x144) << 1u
                                           << quint64(1) << quint64(1);
        QTest::newRow("guard clears a pending claim")
            << "tryClaim guard" << true << controlStamp(1, 1, 0) << quint64(0x144) << 1u << quint64(1) << quint64(0);
        // The word still shows 0x40 after the guard has dropped the stamp, yet a new claim
        // succeeds. What blocks a second claim is the claim's own current stamp, not that bit.
        QTest::newRow("a new claim may follow") << "tryClaim guard tryClaim" << true << controlStamp(2, 2, 0)
                                                << quint64(0x244) << 1u << quint64(2) << quint64(2);
        QTest::newRow("dismissed guard") << "tryClaim guard-dismissed" << true << controlStamp(1, 1, 0)
                                         << quint64(0x144) << 1u << quint64(1) << quint64(1);
        QTest::newRow("unarmed guard") << "tryClaim guard-unarmed" << true << controlStamp(1, 1, 0)
                                       << quint64(0x144) << 1u << quint64(1) << quint64(1);
        QTest::newRow("guard over a start stamp") << "start guard" << true << startStamp(1, 1, 0) << quint64(0x148)
                                                  << 2u << quint64(1) << quint64(1);
        QTest::newRow("guard over a stop stamp") << "advance guard" << true << advanceStamp(1, 1, 0)
                                                 << quint64(0x114) << 4u << quint64(1) << quint64(1);
        QTest::newRow("guard after a withdrawal")
            << "tryClaim withdraw guard" << true << kNone << quint64(0x104) << 1u << quint64(1) << quint64(0);
    }
    void pendingClaimGuard() { runRow(); }

    // Finishing matches the stamp by its sequence and returns the claim to state 1. It writes the
    // word only where that still belongs to this stop; otherwise the claim finishes and the word
    // is left alone.
    void finishStop_data()
    {
        addColumns();
        QTest::newRow("back to the stop hold") << "advance finish" << true << kNone << quint64(0x104) << 1u
                                               << quint64(1) << quint64(0);
        QTest::newRow("holds left by others go") << "advance or=0x48 finish" << true << kNone << quint64(0x104)
                                                 << 1u << quint64(1) << quint64(0);
        // 0xA0 becomes 0xB4 on the stop and 0xB5 after the or step. Finishing takes away 0x10
        // only, leaving 0xA5 with token 1.
        QTest::newRow("state bits stay") << "word=0xA0 advance or=0x1 finish" << true << kNone << quint64(0x1A5)
                                         << 1u << quint64(1) << quint64(0);
        QTest::newRow("a latch during the stop stays")
            << "advance steplatch finish" << true << kNone << wordOf(0x06, 1, 1) << 1u << quint64(1) << quint64(0);
        // The kept stamp still names token 1 while the word is at 2. Finishing succeeds all the
        // same, because the claim updated its own stamp when it rotated.
        QTest::newRow("rotated during the stop") << "advance stamp finish" << true << kNone << wordOf(0x05, 2, 0)
                                                 << 1u << quint64(1) << quint64(0);
        // The refresh lets the claim follow the token that the reset moved to 2, and the second
        // advance returns the same stop, so the generation stays 1. The reset mark 0x20 is still
        // set after finishing.
        QTest::newRow("a control reset, refreshed")
            << "advance reset refresh advance finish" << true << kNone << wordOf(0x24, 2, 0) << 1u << quint64(1)
            << quint64(0);
        // Without a refresh the word belongs to the other path, so its 0x208 is not touched, but
        // the claim still leaves the stopping state.
        QTest::newRow("the word moved on without the claim")
            << "advance enginepath finish" << true << kNone << wordOf(0x08, 2, 0) << 1u << quint64(1) << quint64(0);
        QTest::newRow("after a held start") << "start advance finish" << true << kNone << quint64(0x204) << 1u
                                            << quint64(2) << quint64(0);
        QTest::newRow("not stopping") << "start finish" << false << kNone << quint64(0x148) << 2u << quint64(1)
                                      << quint64(1);
        QTest::newRow("a stale stop stamp") << "advance stale finish" << false << kNone << quint64(0x114) << 4u
                                            << quint64(1) << quint64(1);
        QTest::newRow("finished twice") << "advance finish finish" << false << kNone << quint64(0x104) << 1u
                                        << quint64(1) << quint64(0);
        QTest::newRow("then a control claim") << "advance finish tryClaim" << true << controlStamp(2, 2, 0)
                                              << quint64(0x244) << 1u << quint64(2) << quint64(2);
    }
    void finishStop() { runRow(); }
};

} // namespace test_audio_ownership_claim

// The test class is defined in this .cpp, so the moc output has to be included here for its
// meta-object to be compiled.
QTEST_GUILESS_MAIN(test_audio_ownership_claim::TestAudioOwnershipClaim)
#include "test_audio_ownership_claim.moc"
