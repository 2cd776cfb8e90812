// The startup diagnostic from explicit times: the runtime history's transitions, samples and window,
// the audio safety record reduced to what may leave the machine, and the size limit.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/diagnostics/runtime_history.h"
#include "apps/desktop/backend/diagnostics/startup_diagnostic.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_startup_diagnostic {

using zolv::desktop::RuntimeHistory;
using zolv::desktop::RuntimePhase;
using zolv::desktop::StartupDiagnosticInputs;

namespace {

// A fixed wall-clock instant in UTC, so the expected text "2026-12-18T05:00:01.250Z" does not
// depend on the machine's time zone. Ages are not derived from it: they come from the millisecond
// `now` passed beside it, on the same scale as the times given to the record calls.
const QDateTime kCapturedAt = QDateTime(QDate(2026, 12, 18), QTime(5, 0, 1, 250), Qt::UTC);

// Text that is empty or not JSON gives an empty object here, not a failure. A check that a member
// is absent therefore needs a check of a present member beside it, or it would also pass on a
// refused document.
QJsonObject parsed(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Finishes the diagnostic around an empty base document, so only what the history itself adds is
// looked at. The history is taken as const, which lets a test ask the same one again at a later
// `now`.
QJsonObject historyOf(const RuntimeHistory &history, qint64 now)
{
    return parsed(history.finishStartupDiagnostic(QJsonObject(), now, kCapturedAt)).value(QStringLiteral("runtimeHistory")).toObject();
}

// Flattens the transitions into words in written order and drops their ages. An entry without
// "phase" is taken as a generation: {"generation": "5"} becomes "g5". A generation written as a
// number instead of text would come out as a bare "g" and fail the comparison.
QStringList transitionWords(const QJsonObject &history)
{
    QStringList words;
    for (const QJsonValue &entry : history.value(QStringLiteral("transitions")).toArray()) {
        const QJsonObject object = entry.toObject();
        words.append(object.contains(QStringLiteral("phase")) ? object.value(QStringLiteral("phase")).toString()
                                                              : QStringLiteral("g") + object.value(QStringLiteral("generation")).toString());
    }
    return words;
}

// Builds the smallest state the history reads transitions from. An undefined `running` and a null
// `generation` leave their member out altogether.
QJsonObject stateWith(const QJsonValue &running, const QString &generation = QString())
{
    QJsonObject document;
    if (!running.isUndefined())
        document.insert(QStringLiteral("running"), running);
    // Tests for null, not for empty: the malformed generation "" is an empty but non-null string
    // and must still reach the document, or that case would check nothing.
    if (!generation.isNull())
        document.insert(QStringLiteral("audioSafety"), QJsonObject{{QStringLiteral("generation"), generation}});
    return document;
}

// A mix meter entry with one peak per channel. `available` is a QJsonValue and `peak` a free
// array, so the rows can pass shapes that must be rejected, such as one channel or a peak given as
// text.
QJsonObject meters(const QJsonValue &available, const QJsonArray &peak)
{
    return QJsonObject{{QStringLiteral("available"), available}, {QStringLiteral("peak"), peak}};
}

} // namespace

// Each test builds its own RuntimeHistory and hands in the times itself, so nothing waits on a
// clock and no state passes from one test to the next. The checks run on the parsed JSON, the form
// in which the diagnostic is handed out, and go through either historyOf() for the history alone
// or buildStartupDiagnostic() for the whole document.
class TestStartupDiagnostic : public QObject
{
    Q_OBJECT

private slots:
    // The program's own document names this system and, before any engine, knows nothing more.
    void backendDocumentNamesThisPlatform()
    {
        // Never connected to an engine, so the document is built from the backend's starting
        // state.
        zolv::desktop::Backend backend;
        const QJsonObject document = parsed(backend.buildStartupDiagnostic());
        QCOMPARE(document.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
        // The default of true makes a missing or non-boolean member fail, where plain toBool()
        // would turn it into the expected false.
        QCOMPARE(document.value(QStringLiteral("connected")).toBool(true), false);
        QCOMPARE(document.value(QStringLiteral("running")).toString(), QStringLiteral("unknown"));
    }

    // Right after start, without an engine: one "disconnected" transition and nothing else known.
    void freshHistoryWithoutAnEngine()
    {
        RuntimeHistory history;
        // Recorded at 0 and written at 500, which gives the ageMs of 500 expected below.
        history.recordRuntimePhase(0, RuntimePhase::Disconnected);
        StartupDiagnosticInputs inputs;
        inputs.appVersion = QStringLiteral("1.0.12");
        inputs.platform = QStringLiteral("linux");
        const QJsonObject document = parsed(zolv::desktop::buildStartupDiagnostic(inputs, history, 500, kCapturedAt));
        // Comparing QJsonValues checks the type as well as the value: the text "1" would not equal
        // the number 1.
        QCOMPARE(document.value(QStringLiteral("schemaVersion")), QJsonValue(1));
        QCOMPARE(document.value(QStringLiteral("appVersion")), QJsonValue(QStringLiteral("1.0.12")));
        QCOMPARE(document.value(QStringLiteral("connected")), QJsonValue(false));
        QCOMPARE(document.value(QStringLiteral("protocol")).toObject(),
                 (QJsonObject{{QStringLiteral("source"), QStringLiteral("unknown")}, {QStringLiteral("version"), QStringLiteral("unknown")}}));
        // Values that nothing has reported yet are written as the word "unknown" instead of being
        // left out or given as 0 or false, so a reader can tell "not known" from "stopped".
        for (const char *unknown : {"audioIo", "audioIoTruncated", "running"})
            QCOMPARE(document.value(QLatin1String(unknown)), QJsonValue(QStringLiteral("unknown")));
        QCOMPARE(document.value(QStringLiteral("physicalLatencyMeasured")), QJsonValue(false));
        // The list of reasons is present even when there is no safety record; the other safety
        // members are left out.
        QCOMPARE(document.value(QStringLiteral("audioSafety")).toObject(), (QJsonObject{{QStringLiteral("reasons"), QJsonArray()}}));

        const QJsonObject runtime = document.value(QStringLiteral("runtimeHistory")).toObject();
        // The whole array is compared, so a second transition or an extra member in the first
        // would fail too.
        QCOMPARE(runtime.value(QStringLiteral("transitions")).toArray(),
                 (QJsonArray{QJsonObject{{QStringLiteral("phase"), QStringLiteral("disconnected")}, {QStringLiteral("ageMs"), 500}}}));
        QCOMPARE(runtime.value(QStringLiteral("observedSamples")), QJsonValue(0));
        QCOMPARE(runtime.value(QStringLiteral("samples")).toArray(), QJsonArray());
        QCOMPARE(runtime.value(QStringLiteral("sampleStride")), QJsonValue(1));
        QCOMPARE(runtime.value(QStringLiteral("transitionOverflow")), QJsonValue(false));
        QCOMPARE(runtime.value(QStringLiteral("windowMs")), QJsonValue(120000));
        QCOMPARE(runtime.value(QStringLiteral("capturedAtUtc")), QJsonValue(QStringLiteral("2026-12-18T05:00:01.250Z")));
        // Without a recorded state there is no age to give, and the member is absent, not 0.
        QVERIFY(!runtime.contains(QStringLiteral("lastStateAgeMs")));
    }

    // Phases from the state's "running", each change once; audio generations only as canonical
    // unsigned 64-bit decimals, each change once.
    void transitionsFollowPhaseAndGeneration()
    {
        RuntimeHistory history;
        history.recordRuntimePhase(0, RuntimePhase::Disconnected);
        history.recordRuntimePhase(10, RuntimePhase::AwaitingState);
        // A state that does not say whether it runs is still a state: the phase goes from
        // "awaiting-state" to "unknown".
        history.recordRuntimeSample(20, stateWith(QJsonValue::Undefined));
        // One sample can add two transitions, the phase first and then the generation: "stopped",
        // "g5". The same sample at 40 adds neither.
        history.recordRuntimeSample(30, stateWith(false, QStringLiteral("5")));
        history.recordRuntimeSample(40, stateWith(false, QStringLiteral("5")));
        // Leading zeros, too many digits, 2^64 (one above the largest value), empty text, a sign
        // and a fraction. None adds a transition, and since `running` stays false the phase adds
        // none either.
        for (const char *malformed : {"007", "123456789012345678901", "18446744073709551616", "", "-1", "1.5"})
            history.recordRuntimeSample(50, stateWith(false, QLatin1String(malformed)));
        // A `running` that is not a boolean counts as "unknown", not as true. The generation
        // beside it is 2^64 - 1, the largest one accepted, and is still recorded: one bad member
        // does not discard the other.
        history.recordRuntimeSample(60, stateWith(QStringLiteral("yes"), QStringLiteral("18446744073709551615")));
        history.recordRuntimeSample(70, stateWith(true, QStringLiteral("18446744073709551615")));
        const QJsonObject runtime = historyOf(history, 1000);
        QCOMPARE(transitionWords(runtime), (QStringList{QStringLiteral("disconnected"), QStringLiteral("awaiting-state"),
                                                        QStringLiteral("unknown"), QStringLiteral("stopped"), QStringLiteral("g5"),
                                                        QStringLiteral("unknown"), QStringLiteral("g18446744073709551615"),
                                                        QStringLiteral("running")}));
        // Measured from the newest state, recorded at 70: 1000 - 70 = 930.
        QCOMPARE(runtime.value(QStringLiteral("lastStateAgeMs")), QJsonValue(930));
        // A new connection reports its own generation, even the same text again.
        history.clearLastGeneration();
        // With the last generation forgotten, the same text counts as a change and makes the ninth
        // word. The phase is still "running" and adds nothing, so clearing the generation must not
        // clear the phase.
        history.recordRuntimeSample(80, stateWith(true, QStringLiteral("18446744073709551615")));
        QCOMPARE(transitionWords(historyOf(history, 1000)).size(), 9);
    }

    // 65 changes inside two minutes lose the oldest, and say so for the next two minutes.
    void transitionOverflowIsReportedForTheWindow()
    {
        RuntimeHistory history;
        // The bound is inclusive, which gives one change more than the history holds. The two
        // phases alternate because repeating a phase would not be a transition.
        for (int change = 0; change <= RuntimeHistory::kMaximumTransitions; ++change)
            history.recordRuntimePhase(change, change % 2 == 0 ? RuntimePhase::Disconnected : RuntimePhase::AwaitingState);
        const qint64 lastChange = RuntimeHistory::kMaximumTransitions;
        QJsonObject runtime = historyOf(history, lastChange);
        QCOMPARE(runtime.value(QStringLiteral("transitions")).toArray().size(), RuntimeHistory::kMaximumTransitions);
        // The change at time 0 was pushed out, so the oldest one left is from time 1. With 64
        // kept, the last change is at 64 and the first entry's age is 64 - 1 = 63.
        QCOMPARE(runtime.value(QStringLiteral("transitions")).toArray().first().toObject().value(QStringLiteral("ageMs")),
                 QJsonValue(double(lastChange - 1)));
        QCOMPARE(runtime.value(QStringLiteral("transitionOverflow")), QJsonValue(true));
        // The overflow is dated by the change that caused it, here the last one. The flag holds
        // while that is less than a window old and drops once it is exactly a window old, so the
        // two checks one millisecond apart pin the boundary.
        QCOMPARE(historyOf(history, lastChange + RuntimeHistory::kWindowMs - 1).value(QStringLiteral("transitionOverflow")),
                 QJsonValue(true));
        runtime = historyOf(history, lastChange + RuntimeHistory::kWindowMs);
        QCOMPARE(runtime.value(QStringLiteral("transitionOverflow")), QJsonValue(false));
        // Out of the window, nothing is written.
        QCOMPARE(runtime.value(QStringLiteral("transitions")).toArray(), QJsonArray());
    }

    // Pushes every 16 ms give one sample a second; samples older than two minutes are not written.
    void samplesAreSpacedAndWindowed()
    {
        RuntimeHistory history;
        constexpr qint64 kPushSpacingMs = 16;
        constexpr qint64 kRunMs = 130000;
        // Runs ten seconds longer than the window, so the earliest samples have to fall out. 1000
        // is not a multiple of 16: the first push at least a second after the one at 0 comes at
        // 1008.
        for (qint64 time = 0; time < kRunMs; time += kPushSpacingMs)
            history.recordRuntimeSample(time, stateWith(true));
        const QJsonObject runtime = historyOf(history, kRunMs);
        const QJsonArray samples = runtime.value(QStringLiteral("samples")).toArray();
        // The count covers the samples inside the window, not the 8125 pushes. It equals the
        // number written because nothing is thinned here.
        QCOMPARE(runtime.value(QStringLiteral("observedSamples")).toInt(), int(samples.size()));
        // Steps of 1008 ms give about 119 samples in 120000 ms; the lower bound leaves room for a
        // slightly different spacing.
        QVERIFY2(samples.size() >= 110 && samples.size() <= RuntimeHistory::kMaximumSamples, qPrintable(QString::number(samples.size())));
        QVERIFY(samples.first().toObject().value(QStringLiteral("ageMs")).toDouble() < double(RuntimeHistory::kWindowMs));
        // Samples are written oldest first, so ages fall as the index rises. The difference is
        // checked pair by pair because the right total could still hide two samples too close
        // together.
        for (qsizetype i = 1; i < samples.size(); ++i) {
            const double newer = samples.at(i).toObject().value(QStringLiteral("ageMs")).toDouble();
            const double older = samples.at(i - 1).toObject().value(QStringLiteral("ageMs")).toDouble();
            QVERIFY2(older - newer >= double(RuntimeHistory::kSampleSpacingMs), qPrintable(QStringLiteral("%1 then %2").arg(older).arg(newer)));
        }
        QCOMPARE(samples.last().toObject().value(QStringLiteral("running")), QJsonValue(true));
    }

    // What a sample keeps of a state: the mix signals and the outputs' submitted frames beside the
    // summary's counters; only selected capture sources, by hash.
    void sampleKeepsSignalsOutputsAndSelectedSources()
    {
        // Each part pairs something to keep with something to drop: a clear peak and a tiny one, a
        // selected source and an unselected one, a whole frame count and a fractional one.
        const QJsonObject document{
            {QStringLiteral("running"), true},
            {QStringLiteral("previewSelection"), QJsonObject{{QStringLiteral("mixId"), QStringLiteral("mix-b")}}},
            {QStringLiteral("sessionMeters"),
             QJsonObject{{QStringLiteral("mixes"),
                          QJsonObject{{QStringLiteral("mix-live"), meters(true, QJsonArray{0.0, 0.5})},
                                      {QStringLiteral("mix-b"), meters(true, QJsonArray{0.0, 0.00000001})}}},
                         {QStringLiteral("sources"),
                          QJsonObject{{QStringLiteral("source-mic"),
                                       QJsonObject{{QStringLiteral("online"), true},
                                                   {QStringLiteral("status"), QJsonObject{{QStringLiteral("selected"), true},
                                                                                          {QStringLiteral("receivedFrames"), 480}}}}},
                                      {QStringLiteral("source-other"),
                                       QJsonObject{{QStringLiteral("status"), QJsonObject{{QStringLiteral("selected"), false}}}}}}}}},
            {QStringLiteral("audioIo"),
             QJsonObject{{QStringLiteral("processedFrames"), 96000},
                         {QStringLiteral("outputs"), QJsonArray{QJsonObject{{QStringLiteral("connected"), true},
                                                                            {QStringLiteral("starvedFrames"), 3},
                                                                            {QStringLiteral("submittedFrames"), 4800}},
                                                                QJsonObject{{QStringLiteral("submittedFrames"), 1.5}}}}}},
        };
        RuntimeHistory history;
        history.recordRuntimeSample(0, document);
        const QJsonObject sample = historyOf(history, 10).value(QStringLiteral("samples")).toArray().first().toObject();
        // One channel above the threshold is enough: the live mix has peaks 0.0 and 0.5.
        QCOMPARE(sample.value(QStringLiteral("liveMixSignal")), QJsonValue(true));
        // The preview mix is found through previewSelection, here "mix-b". Its peak of 0.00000001
        // is above zero and still counts as silence, so the test is against a threshold and not
        // against 0.
        QCOMPARE(sample.value(QStringLiteral("previewMixSignal")), QJsonValue(false));
        QCOMPARE(sample.value(QStringLiteral("processedFrames")), QJsonValue(96000));
        QCOMPARE(sample.value(QStringLiteral("running")), QJsonValue(true));
        const QJsonArray outputs = sample.value(QStringLiteral("outputs")).toArray();
        QCOMPARE(outputs.size(), 2);
        // The index is added from the position in the array; the state itself does not carry one.
        QCOMPARE(outputs.at(0).toObject(),
                 (QJsonObject{{QStringLiteral("index"), 0}, {QStringLiteral("connected"), true}, {QStringLiteral("starvedFrames"), 3},
                              {QStringLiteral("submittedFrames"), 4800}}));
        // 1.5 is not a frame count, so the member is dropped while its output stays in the list.
        // Removing the output would shift the index of those after it.
        QVERIFY(!outputs.at(1).toObject().contains(QStringLiteral("submittedFrames")));
        const QJsonArray sources = sample.value(QStringLiteral("sources")).toArray();
        QCOMPARE(sources.size(), 1);
        QCOMPARE(sources.first().toObject().value(QStringLiteral("receivedFrames")), QJsonValue(480));
        // Searches the whole serialized sample, because the source's identifier must not appear
        // under any member, not just the one expected to hold its hash.
        QVERIFY(!QJsonDocument(sample).toJson().contains("source-mic"));
    }

    // Each row breaks one condition for a usable stereo meter. The first has loud peaks but says
    // it is unavailable, and those peaks must not be believed.
    void mixSignalIsNullWithoutAStereoMeter_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::newRow("unavailable") << meters(false, QJsonArray{0.5, 0.5});
        QTest::newRow("mono") << meters(true, QJsonArray{0.5});
        QTest::newRow("text peak") << meters(true, QJsonArray{QStringLiteral("0.5"), 0.5});
        QTest::newRow("missing") << QJsonObject();
    }

    // Null means the signal could not be determined, as opposed to false for a silent mix. A
    // missing member reads as undefined, which does not equal null, so the comparison also
    // requires the member to be written.
    void mixSignalIsNullWithoutAStereoMeter()
    {
        QFETCH(QJsonObject, entry);
        RuntimeHistory history;
        history.recordRuntimeSample(
            0, QJsonObject{{QStringLiteral("sessionMeters"), QJsonObject{{QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-live"), entry}}}}}});
        const QJsonObject sample = historyOf(history, 10).value(QStringLiteral("samples")).toArray().first().toObject();
        QCOMPARE(sample.value(QStringLiteral("liveMixSignal")), QJsonValue(QJsonValue::Null));
    }

    // The safety record leaves only its flags, the known reasons in their order, canonical tokens
    // and a binding diagnostic whose every member has its form.
    void audioSafetyKeepsOnlyCheckedMembers_data()
    {
        // The well-formed record that the rows alter. The channels sit on the two limits of a
        // signed 32-bit integer, and endpointId is a member the diagnostic must leave out even
        // when the rest is kept.
        const QVariantMap binding{{QStringLiteral("branch"), QStringLiteral("id-empty")},
                                  {QStringLiteral("bindingIndex"), 1},
                                  {QStringLiteral("left"), -2147483648.0},
                                  {QStringLiteral("right"), 2147483647.0},
                                  {QStringLiteral("mixPresent"), false},
                                  {QStringLiteral("generation"), QStringLiteral("3")},
                                  {QStringLiteral("sequence"), QStringLiteral("0")},
                                  {QStringLiteral("endpointId"), QStringLiteral("secret")}};
        // Changes one member in a copy, so the rows stay independent and each failing row has a
        // single cause.
        const auto with = [&binding](const char *key, const QVariant &value) {
            QVariantMap changed = binding;
            changed.insert(QLatin1String(key), value);
            return changed;
        };
        QTest::addColumn<QVariantMap>("binding");
        QTest::addColumn<bool>("kept");
        // The record is kept or dropped as a whole: one malformed member is enough to remove it,
        // and no partial record is written.
        QTest::newRow("well formed") << binding << true;
        QTest::newRow("index 33") << with("bindingIndex", 33) << false;
        QTest::newRow("index 0") << with("bindingIndex", 0) << false;
        QTest::newRow("branch case") << with("branch", QStringLiteral("ID-empty")) << false;
        // 2147483648 is one above the largest signed 32-bit value, which the well-formed row uses
        // for its right channel.
        QTest::newRow("channel beyond 32 bits") << with("left", 2147483648.0) << false;
        QTest::newRow("fractional channel") << with("right", 1.5) << false;
        QTest::newRow("mixPresent text") << with("mixPresent", QStringLiteral("true")) << false;
        QTest::newRow("generation with zero") << with("generation", QStringLiteral("03")) << false;
        // The sequence has to be decimal text, like the generation; even a valid whole number is
        // refused when it comes as a JSON number.
        QTest::newRow("sequence number") << with("sequence", 4) << false;
    }

    void audioSafetyKeepsOnlyCheckedMembers()
    {
        QFETCH(QVariantMap, binding);
        QFETCH(bool, kept);
        StartupDiagnosticInputs inputs;
        // Good and bad members are mixed on purpose. userPanic is text and not a boolean,
        // "mystery" is not a known reason and 7 is not text; each is dropped without affecting its
        // neighbours.
        inputs.audioSafety = QVariantMap{
            {QStringLiteral("effectiveSilent"), true},
            {QStringLiteral("userPanic"), QStringLiteral("no")},
            {QStringLiteral("faultLatched"), false},
            {QStringLiteral("reasons"), QVariantList{QStringLiteral("stopped"), QStringLiteral("mystery"), QStringLiteral("user_panic"), 7}},
            {QStringLiteral("generation"), QStringLiteral("18446744073709551615")},
            {QStringLiteral("faultEpoch"), 4294967295.0},
            {QStringLiteral("engineInstance"), QStringLiteral("0123456789abcdef0123456789abcdef")},
            {QStringLiteral("initialOutputBindingDiagnostic"), binding},
        };
        RuntimeHistory history;
        const QJsonObject safety = parsed(zolv::desktop::buildStartupDiagnostic(inputs, history, 0, kCapturedAt))
                                       .value(QStringLiteral("audioSafety"))
                                       .toObject();
        // The whole object is compared, so a member that slips through fails the test. The
        // engineInstance passed in is missing here because it must not be written, and the reasons
        // come out in the fixed order, user_panic before stopped, though they went in the other
        // way round.
        QJsonObject expected{{QStringLiteral("effectiveSilent"), true},
                             {QStringLiteral("faultLatched"), false},
                             {QStringLiteral("reasons"), QJsonArray{QStringLiteral("user_panic"), QStringLiteral("stopped")}},
                             {QStringLiteral("generation"), QStringLiteral("18446744073709551615")},
                             {QStringLiteral("faultEpoch"), 4294967295.0}};
        // A refused binding leaves no member behind, not even null. A kept one equals the input
        // without endpointId.
        if (kept) {
            QJsonObject copy = QJsonObject::fromVariantMap(binding);
            copy.remove(QStringLiteral("endpointId"));
            expected.insert(QStringLiteral("initialOutputBindingDiagnostic"), copy);
        }
        QCOMPARE(safety, expected);
    }

    // Both tokens are one past their largest accepted value: 2^64 for the generation and 2^32 for
    // the fault epoch. The values just below, 2^64 - 1 and 2^32 - 1, are accepted in the test
    // above.
    void outOfRangeTokensAreLeftOut()
    {
        StartupDiagnosticInputs inputs;
        inputs.audioSafety = QVariantMap{{QStringLiteral("generation"), QStringLiteral("18446744073709551616")},
                                         {QStringLiteral("faultEpoch"), 4294967296.0}};
        RuntimeHistory history;
        QCOMPARE(parsed(zolv::desktop::buildStartupDiagnostic(inputs, history, 0, kCapturedAt)).value(QStringLiteral("audioSafety")).toObject(),
                 (QJsonObject{{QStringLiteral("reasons"), QJsonArray()}}));
    }

    // A ready state: the protocol is received, and the counters summary stands for the audio.
    void readyStateCarriesProtocolAndSummary()
    {
        // Sets both flags along with the state, unlike the fresh case, where these members read
        // "unknown".
        StartupDiagnosticInputs inputs;
        inputs.connected = true;
        inputs.stateReady = true;
        inputs.lastState = QJsonObject{{QStringLiteral("protocolVersion"), 2},
                                       {QStringLiteral("running"), false},
                                       {QStringLiteral("audioIo"), QJsonObject{{QStringLiteral("processedFrames"), 480}}}};
        RuntimeHistory history;
        const QJsonObject document = parsed(zolv::desktop::buildStartupDiagnostic(inputs, history, 0, kCapturedAt));
        QCOMPARE(document.value(QStringLiteral("protocol")).toObject(),
                 (QJsonObject{{QStringLiteral("source"), QStringLiteral("received")}, {QStringLiteral("version"), 2}}));
        QCOMPARE(document.value(QStringLiteral("running")), QJsonValue(false));
        QCOMPARE(document.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("processedFrames")), QJsonValue(480));
        // Once a summary exists this becomes a real boolean, false for one written in full.
        QCOMPARE(document.value(QStringLiteral("audioIoTruncated")), QJsonValue(false));
        // A ready state that lists no sources gives an empty array, not "unknown".
        QCOMPARE(document.value(QStringLiteral("captureSources")), QJsonValue(QJsonArray()));

        // Protocol 3 was never accepted: unknown.
        inputs.lastState.insert(QStringLiteral("protocolVersion"), 3);
        QCOMPARE(parsed(zolv::desktop::buildStartupDiagnostic(inputs, history, 0, kCapturedAt))
                     .value(QStringLiteral("protocol"))
                     .toObject()
                     .value(QStringLiteral("source")),
                 QJsonValue(QStringLiteral("unknown")));
    }

    // Too many samples are thinned by doubling the stride, keeping the newest; a document that no
    // stride brings under the limit is refused.
    void oversizedHistoryIsThinnedOrRefused()
    {
        // Thirty-two selected sources with ten-digit counters make each sample large enough that
        // the full history cannot fit under the size limit.
        QJsonObject sources;
        for (int source = 0; source < 32; ++source) {
            sources.insert(QStringLiteral("source-%1").arg(source),
                           QJsonObject{{QStringLiteral("online"), true},
                                       {QStringLiteral("status"), QJsonObject{{QStringLiteral("selected"), true},
                                                                              {QStringLiteral("receivedFrames"), 4800000000.0},
                                                                              {QStringLiteral("nonZeroFrames"), 4800000000.0},
                                                                              {QStringLiteral("droppedFrames"), 4800000000.0},
                                                                              {QStringLiteral("underruns"), 4800000000.0},
                                                                              {QStringLiteral("captureState"), QStringLiteral("capturing")},
                                                                              {QStringLiteral("admissionState"), QStringLiteral("admitted")}}}});
        }
        const QJsonObject document{{QStringLiteral("sessionMeters"), QJsonObject{{QStringLiteral("sources"), sources}}}};
        RuntimeHistory history;
        // The times lie exactly one spacing apart, the closest at which a sample is still taken,
        // so none is skipped and the history is filled to its maximum.
        for (qint64 time = 0; time < RuntimeHistory::kMaximumSamples * RuntimeHistory::kSampleSpacingMs; time += RuntimeHistory::kSampleSpacingMs)
            history.recordRuntimeSample(time, document);
        // The oldest sample just inside the window.
        const qint64 now = (RuntimeHistory::kMaximumSamples - 1) * RuntimeHistory::kSampleSpacingMs + 1;
        const QByteArray text = history.finishStartupDiagnostic(QJsonObject(), now, kCapturedAt);
        QVERIFY(!text.isEmpty());
        QVERIFY(text.size() <= RuntimeHistory::kMaximumDocumentBytes);
        const QJsonObject runtime = parsed(text).value(QStringLiteral("runtimeHistory")).toObject();
        const int stride = runtime.value(QStringLiteral("sampleStride")).toInt();
        QVERIFY2(stride > 1, qPrintable(QString::number(stride)));
        // Reports how many samples there were before thinning, so a reader can see from it and the
        // stride how much was left out.
        QCOMPARE(runtime.value(QStringLiteral("observedSamples")).toInt(), int(RuntimeHistory::kMaximumSamples));
        const QJsonArray samples = runtime.value(QStringLiteral("samples")).toArray();
        // The oldest sample was recorded at 0, so its age is `now`; the newest was recorded one
        // millisecond before `now`. Thinning must keep both ends.
        QCOMPARE(samples.first().toObject().value(QStringLiteral("ageMs")), QJsonValue(double(now)));
        QCOMPARE(samples.last().toObject().value(QStringLiteral("ageMs")), QJsonValue(1));
        // Every stride-th sample from the oldest, and the newest.
        QCOMPARE(samples.size(), (RuntimeHistory::kMaximumSamples - 1) / stride + 1 + ((RuntimeHistory::kMaximumSamples - 1) % stride != 0));

        // The padding alone is as long as the limit, and its member name and quotes take the
        // document past it. Thinning only shortens the samples, so no stride can help and the
        // result is empty instead of a cut-off text.
        const QJsonObject huge{{QStringLiteral("padding"), QString(int(RuntimeHistory::kMaximumDocumentBytes), QLatin1Char('x'))}};
        QVERIFY(history.finishStartupDiagnostic(huge, now, kCapturedAt).isEmpty());
    }
};

} // namespace test_startup_diagnostic

// Runs the tests with a QCoreApplication and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(test_startup_diagnostic::TestStartupDiagnostic)
#include "test_startup_diagnostic.moc"
