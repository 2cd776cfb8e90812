// The audio counters summary: only whitelisted members of the right form, sources by hash, bounded
// in size and count, and spaced by a rate limiter that each caller owns.

#include "apps/engine/state/telemetry/audio_counters_summary.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_audio_counters_summary {

using namespace zolv::engine;

namespace {

// Unsigned and 64 bits wide, so that a count of seconds times this stays exact: 130 s is
// 130,000,000,000 ns, far beyond 32 bits.
constexpr std::uint64_t kSecondNs = 1'000'000'000ULL;

// Text that is empty or does not parse gives an empty object, not an error. A refused summary
// would thus show up as missing members in the checks that follow.
QJsonObject summaryOf(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Uses a new limiter at each call, so no test that goes through here can be refused for coming too
// soon. The fixed values return in the result: 42 as the pid and 5 s as "5000000000".
QByteArray summarize(const QJsonObject &state)
{
    DiagnosticsRateLimiter fresh;
    return buildAudioIoDiagnostics(state, 42, 1000, 5 * kSecondNs, true, fresh);
}

QJsonObject stateWithAudio(const QJsonObject &audioIo)
{
    return QJsonObject{{QStringLiteral("audioIo"), audioIo}};
}

// An id is idLength equal letters and a number padded to three digits. The letters repeat after 26
// sources, so the number keeps the keys apart: k = 0 and k = 26 both start with a's but end in 000
// and 026. Equal keys would overwrite each other and leave fewer sources than asked for.
QJsonObject sourcesState(int count, int idLength = 8)
{
    QJsonObject sources;
    for (int k = 0; k < count; ++k)
        sources.insert(QString(idLength, QChar(u'a' + k % 26)) + QString::number(k).rightJustified(3, u'0'),
                       QJsonObject{{QStringLiteral("online"), true}});
    return QJsonObject{{QStringLiteral("sessionMeters"), QJsonObject{{QStringLiteral("sources"), sources}}}};
}

} // namespace

class TestAudioCountersSummary : public QObject
{
    Q_OBJECT

private slots:
    void limiterSpacesSummaries_data()
    {
        QTest::addColumn<QList<quint64>>("timesSeconds");
        QTest::addColumn<QList<bool>>("produced");
        // The mark is the time of the last summary produced. From 100, 114 is 14 s on and refused,
        // 115 passes and becomes the mark, 129 is again 14 s on and 130 passes. A refusal must not
        // move the mark, or 115 would come only 1 s after 114 and be refused.
        QTest::newRow("first always, then 15 s apart")
            << QList<quint64>{100, 114, 115, 129, 130} << QList<bool>{true, false, true, false, true};
        // The times 50 and 99 lie before the mark of 100. Plain unsigned subtraction would wrap
        // there to a huge distance and let them through. The mark must also stay at 100 and not
        // follow the clock back, or 99 would pass as 49 s after 50.
        QTest::newRow("a clock that steps back is silent until it passes the mark by 15 s")
            << QList<quint64>{100, 50, 99, 114, 115} << QList<bool>{true, false, false, false, true};
    }
    void limiterSpacesSummaries()
    {
        QFETCH(QList<quint64>, timesSeconds);
        QFETCH(QList<bool>, produced);
        // One limiter serves the whole row, since each answer depends on the summaries produced
        // before it.
        DiagnosticsRateLimiter limiter;
        for (qsizetype k = 0; k < timesSeconds.size(); ++k) {
            const QByteArray text = buildAudioIoDiagnostics({}, 1, 0, timesSeconds[k] * kSecondNs, true, limiter);
            // An empty result is the only sign of a refusal. Even an empty state yields text when
            // a summary is allowed, so the two cannot be confused.
            QCOMPARE(!text.isEmpty(), produced[k]);
        }
    }

    // A caller with no rate in mind (an export) passes a fresh limiter and gets a summary every time;
    // the engine's process-wide one still refuses a second summary within 15 s.
    void freshLimiterPerCallerAndOneForTheProcess()
    {
        // All three calls give time 0. A first summary therefore needs no time to have passed, and
        // a clock reading of zero is as good as any other.
        for (int k = 0; k < 3; ++k) {
            DiagnosticsRateLimiter fresh;
            QVERIFY(!buildAudioIoDiagnostics({}, 1, 0, 0, true, fresh).isEmpty());
        }
        // A reference to the one limiter that lives as long as the process. Its mark stays at 1000
        // s after this test, so another test using it in this program would have to allow for
        // that.
        DiagnosticsRateLimiter &process = processDiagnosticsRateLimiter();
        QVERIFY(!buildAudioIoDiagnostics({}, 1, 0, 1000 * kSecondNs, true, process).isEmpty());
        QVERIFY(buildAudioIoDiagnostics({}, 1, 0, 1001 * kSecondNs, true, process).isEmpty());
    }

    // Disabled: nothing, and the limiter keeps no time.
    void disabledLeavesTheLimiterUntouched()
    {
        DiagnosticsRateLimiter limiter;
        QVERIFY(buildAudioIoDiagnostics({}, 1, 0, 100 * kSecondNs, false, limiter).isEmpty());
        // Only 1 s after the disabled call. Had that call set the mark at 100 s, this one would
        // fall within the 15 s and come back empty.
        QVERIFY(!buildAudioIoDiagnostics({}, 1, 0, 101 * kSecondNs, true, limiter).isEmpty());
    }

    void skeletonOfAnEmptyState()
    {
        const QJsonObject summary = summaryOf(summarize({}));
        QCOMPARE(summary.value(QStringLiteral("schemaVersion")).toInt(), 1);
        QCOMPARE(summary.value(QStringLiteral("pid")).toInt(), 42);
        // A state without a generation still gets the member, with the text "unknown", so a reader
        // finds it in every case.
        QCOMPARE(summary.value(QStringLiteral("generation")), QJsonValue(QStringLiteral("unknown")));
        // The time is written as text because a JSON number is commonly read as a double, which
        // holds whole numbers exactly only up to 2^53.
        QCOMPARE(summary.value(QStringLiteral("monotonicNs")), QJsonValue(QStringLiteral("5000000000")));
        QCOMPARE(summary.value(QStringLiteral("monotonicClock")), QJsonValue(QStringLiteral("steady_clock")));
        // A missing running flag is left out, not reported as false: that would claim something
        // the state never said.
        QVERIFY(!summary.contains(QStringLiteral("running")));
        QCOMPARE(summary.value(QStringLiteral("truncated")), QJsonValue(false));
        const QJsonObject audio = summary.value(QStringLiteral("audioIo")).toObject();
        // Some nested objects are present even when there is nothing to put in them, while
        // monitorSafety and resamplerLatencyMs below are left out entirely. Both halves are part
        // of the expected form.
        QCOMPARE(audio.value(QStringLiteral("nativeSafety")), QJsonValue(QJsonObject()));
        QCOMPARE(audio.value(QStringLiteral("producerTiming")),
                 QJsonValue(QJsonObject{{QStringLiteral("realtime"), QJsonObject()}}));
        QCOMPARE(audio.value(QStringLiteral("worstProcessTrace")),
                 QJsonValue(QJsonObject{{QStringLiteral("stages"), QJsonArray()}}));
        QCOMPARE(audio.value(QStringLiteral("processBlockFrames")), QJsonValue(QJsonObject()));
        QVERIFY(!audio.contains(QStringLiteral("monitorSafety")));
        QVERIFY(!audio.contains(QStringLiteral("resamplerLatencyMs")));
    }

    void generationDecimalRule_data()
    {
        QTest::addColumn<QJsonValue>("generation");
        QTest::addColumn<QString>("expected");
        // The generation is checked as a number but passed on as the text it was, so "0007" does
        // not turn into "7".
        QTest::newRow("leading zeros kept") << QJsonValue(QStringLiteral("0007")) << "0007";
        QTest::newRow("largest 64-bit value") << QJsonValue(QStringLiteral("18446744073709551615")) << "18446744073709551615";
        // Has 20 digits like the largest valid value, so a limit on the length cannot catch it;
        // the value itself has to be checked for overflow.
        QTest::newRow("one above 2^64 - 1") << QJsonValue(QStringLiteral("18446744073709551616")) << "unknown";
        // The value is just 1, yet the text is refused for its length: 21 digits are more than any
        // 64-bit number needs.
        QTest::newRow("21 digits") << QJsonValue(QStringLiteral("000000000000000000001")) << "unknown";
        QTest::newRow("empty") << QJsonValue(QString()) << "unknown";
        QTest::newRow("sign") << QJsonValue(QStringLiteral("-1")) << "unknown";
        QTest::newRow("a number, not text") << QJsonValue(12) << "unknown";
    }
    void generationDecimalRule()
    {
        QFETCH(QJsonValue, generation);
        QFETCH(QString, expected);
        // The running flag is put beside the generation to show that a refused generation costs
        // only itself: the flag still arrives in every row.
        const QJsonObject state{{QStringLiteral("audioSafety"), QJsonObject{{QStringLiteral("generation"), generation}}},
                                {QStringLiteral("running"), true}};
        const QJsonObject summary = summaryOf(summarize(state));
        QCOMPARE(summary.value(QStringLiteral("generation")).toString(), expected);
        QCOMPARE(summary.value(QStringLiteral("running")), QJsonValue(true));
    }

    // Counters of the wrong type or form never leave the engine; nor does anything not listed.
    void onlyWellFormedWhitelistedMembers()
    {
        // Good and bad members are mixed in the same objects on purpose. Each bad one must
        // disappear alone, without taking its neighbours or the object around it along.
        const QJsonObject audio{
            {QStringLiteral("processedFrames"), 480},
            {QStringLiteral("meterDrops"), QStringLiteral("3")},
            {QStringLiteral("mode"), QStringLiteral("Shared")},
            {QStringLiteral("running"), true},
            {QStringLiteral("sessionRoutingReady"), 1},
            {QStringLiteral("deviceName"), QStringLiteral("Headphones (secret)")},
            {QStringLiteral("monitorSafety"), QJsonObject{{QStringLiteral("policy"), QStringLiteral("protect")},
                                                          {QStringLiteral("reason"), QStringLiteral("text")}}},
            {QStringLiteral("worstProcessTrace"),
             QJsonObject{{QStringLiteral("stages"),
                          QJsonArray{QJsonObject{{QStringLiteral("stage"), QStringLiteral("device-routing")}, {QStringLiteral("wallUs"), 5}},
                                     QJsonObject{{QStringLiteral("stage"), QStringLiteral("made-up")}, {QStringLiteral("wallUs"), 6}}}}}},
            {QStringLiteral("inputs"),
             QJsonArray{QJsonObject{{QStringLiteral("source"), QStringLiteral("123")},
                                    {QStringLiteral("deviceId"), QStringLiteral("aGVhZHBob25lcw==")},
                                    {QStringLiteral("sampleRate"), 48000}}}},
            {QStringLiteral("outputs"), QJsonArray{QJsonObject{{QStringLiteral("mix"), QStringLiteral("x1")},
                                                               {QStringLiteral("nativeFailureReason"), QStringLiteral("lane-clock")}}}},
        };
        const QJsonObject summary = summaryOf(summarize(stateWithAudio(audio)));
        const QJsonObject copied = summary.value(QStringLiteral("audioIo")).toObject();
        QCOMPARE(copied.value(QStringLiteral("processedFrames")).toInt(), 480);
        // The counter was given as the text "3"; it is dropped and not converted to a number.
        QVERIFY(!copied.contains(QStringLiteral("meterDrops")));
        QVERIFY(!copied.contains(QStringLiteral("mode")));
        QCOMPARE(copied.value(QStringLiteral("running")), QJsonValue(true));
        // The number 1 does not pass for true: a flag must be a JSON boolean.
        QVERIFY(!copied.contains(QStringLiteral("sessionRoutingReady")));
        QVERIFY(!copied.contains(QStringLiteral("deviceName")));
        QCOMPARE(copied.value(QStringLiteral("monitorSafety")),
                 QJsonValue(QJsonObject{{QStringLiteral("policy"), QStringLiteral("protect")}}));
        // Two stages went in and one remains, the one named "made-up" having been dropped for its
        // name. Its wallUs was well formed, so the name alone decides.
        QCOMPARE(copied.value(QStringLiteral("worstProcessTrace")).toObject().value(QStringLiteral("stages")).toArray().size(), 1);
        const QJsonObject input = copied.value(QStringLiteral("inputs")).toArray().at(0).toObject();
        // The index is added by the summary, since the entry given had none. It tells which input
        // is meant now that the device id is left out.
        QCOMPARE(input.value(QStringLiteral("index")).toInt(), 0);
        QCOMPARE(input.value(QStringLiteral("source")), QJsonValue(QStringLiteral("123")));
        QVERIFY(!input.contains(QStringLiteral("deviceId")));
        QVERIFY(!input.contains(QStringLiteral("countersAdditive")));
        // The input given had no capturePackets, yet an object is expected, as with the nested
        // objects of an empty state.
        QVERIFY(input.value(QStringLiteral("capturePackets")).isObject());
        const QJsonObject output = copied.value(QStringLiteral("outputs")).toArray().at(0).toObject();
        // "x1" is not a decimal number, so the mix is dropped, while the input's source "123"
        // passed. The failure reason in the same entry is kept.
        QVERIFY(!output.contains(QStringLiteral("mix")));
        QCOMPARE(output.value(QStringLiteral("nativeFailureReason")), QJsonValue(QStringLiteral("lane-clock")));
        // The input has no such member, but the output carries it as false although the state did
        // not supply it.
        QCOMPARE(output.value(QStringLiteral("countersAdditive")), QJsonValue(false));
        QVERIFY(!summaryOf(summarize({})).contains(QStringLiteral("deviceName")));
    }

    void countLimits_data()
    {
        QTest::addColumn<int>("inputs");
        QTest::addColumn<int>("stages");
        QTest::addColumn<int>("sources");
        QTest::addColumn<int>("sourceIdLength");
        QTest::addColumn<int>("keptInputs");
        QTest::addColumn<int>("keptStages");
        QTest::addColumn<int>("keptSources");
        QTest::addColumn<bool>("truncated");
        // All three counts lie exactly on their limits: 16 inputs, 5 stages and 32 sources.
        // Reaching a limit is not truncation, so the flag stays false. The next rows go over one
        // limit at a time.
        QTest::newRow("within every limit") << 16 << 5 << 32 << 8 << 16 << 5 << 32 << false;
        QTest::newRow("17 inputs") << 17 << 0 << 0 << 8 << 16 << 0 << 0 << true;
        QTest::newRow("6 stages") << 0 << 6 << 0 << 8 << 0 << 5 << 0 << true;
        QTest::newRow("40 sources") << 0 << 0 << 40 << 8 << 0 << 0 << 32 << true;
        // sourcesState adds three digits to the 126 letters, which makes 129 characters. The
        // source is left out whole and not shortened, and the summary is marked as truncated.
        QTest::newRow("a source id of 129 characters") << 0 << 0 << 1 << 126 << 0 << 0 << 0 << true;
    }
    void countLimits()
    {
        QFETCH(int, inputs);
        QFETCH(int, stages);
        QFETCH(int, sources);
        QFETCH(int, sourceIdLength);
        QFETCH(int, keptInputs);
        QFETCH(int, keptStages);
        QFETCH(int, keptSources);
        QFETCH(bool, truncated);
        QJsonArray inputArray;
        for (int k = 0; k < inputs; ++k)
            inputArray.append(QJsonObject{{QStringLiteral("sampleRate"), 48000}});
        // Every stage has the same accepted name. A missing one can then only be due to the count,
        // not to the name or to a repeat.
        QJsonArray stageArray;
        for (int k = 0; k < stages; ++k)
            stageArray.append(QJsonObject{{QStringLiteral("stage"), QStringLiteral("physical-input")}});
        QJsonObject state = sourcesState(sources, sourceIdLength);
        state.insert(QStringLiteral("audioIo"),
                     QJsonObject{{QStringLiteral("inputs"), inputArray},
                                 {QStringLiteral("worstProcessTrace"), QJsonObject{{QStringLiteral("stages"), stageArray}}}});
        const QJsonObject summary = summaryOf(summarize(state));
        const QJsonObject audio = summary.value(QStringLiteral("audioIo")).toObject();
        QCOMPARE(audio.value(QStringLiteral("inputs")).toArray().size(), keptInputs);
        QCOMPARE(audio.value(QStringLiteral("worstProcessTrace")).toObject().value(QStringLiteral("stages")).toArray().size(), keptStages);
        QCOMPARE(summary.value(QStringLiteral("sources")).toArray().size(), keptSources);
        QCOMPARE(summary.value(QStringLiteral("truncated")).toBool(), truncated);
    }

    // Sources leave only as the hash of their id.
    void sourcesByHash()
    {
        const QString id = QStringLiteral("source-app:browser.exe");
        // These members lie in a status object inside the source, and that object holds a status
        // text of its own. The summary takes the wanted members up to the source's own level and
        // passes on neither the object nor the text.
        QJsonObject status{{QStringLiteral("captureState"), QStringLiteral("capturing")},
                           {QStringLiteral("status"), QStringLiteral("PLAYING")},
                           {QStringLiteral("receivedFrames"), 480},
                           {QStringLiteral("systemSelectionRevision"), QStringLiteral("12")}};
        const QJsonObject state{{QStringLiteral("sessionMeters"),
                                 QJsonObject{{QStringLiteral("sources"),
                                              QJsonObject{{id, QJsonObject{{QStringLiteral("online"), true},
                                                                           {QStringLiteral("status"), status}}}}}}}};
        const QByteArray text = summarize(state);
        // Searches the raw text instead of one member, so the id would be found wherever in the
        // summary it turned up.
        QVERIFY(!text.contains("browser"));
        const QJsonObject source = summaryOf(text).value(QStringLiteral("sources")).toArray().at(0).toObject();
        // The hash is written as decimal text, since a 64-bit value may not survive as a JSON
        // number.
        QCOMPARE(source.value(QStringLiteral("source")).toString(), QString::number(zolv::session::fnv1a64(id)));
        QCOMPARE(source.value(QStringLiteral("captureState")), QJsonValue(QStringLiteral("capturing")));
        QVERIFY(!source.contains(QStringLiteral("status")));
        QCOMPARE(source.value(QStringLiteral("systemSelectionRevision")), QJsonValue(QStringLiteral("12")));
    }

    // Large elements that no longer fit are left out whole; a later small one still fits, and the
    // text stays within the budget.
    void byteBudgetLeavesOutWholeElements()
    {
        // Gives every named member the same number of 17 digits and a three-digit exponent. It is
        // a valid number that takes much room as text, so the elements grow large without breaking
        // the rules for their members.
        const auto filled = [](std::initializer_list<const char *> names) {
            QJsonObject element;
            for (const char *name : names)
                element.insert(QLatin1String(name), 1.2345678901234567e300);
            return element;
        };
        const QJsonObject largeInput = filled(
            {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
             "softwareBufferedFrames", "softwareTargetFrames", "softwareBufferedMs", "softwareTargetMs", "correctionPpm",
             "underrunFrames", "overflowCount", "rebufferCount", "discontinuities", "primingFrames", "backlogTrimCount",
             "backlogDroppedFrames", "inputPhaseAllowanceFrames", "inputPhaseAllowanceMs", "flushRequested",
             "flushCompleted", "driverLatencyMs", "driverLatencyHresult", "bufferFrames", "bufferMs",
             "endpointBufferCapacityMs"});
        const QJsonObject largeOutput = filled(
            {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
             "overflowCount", "outputUnderrunFrames", "outputUnderrunCallbacks", "outputPrimingSilentFrames",
             "outputQueuedFramesBeforeCallback", "outputTargetFrames", "softwareBufferedFrames", "softwareTargetFrames",
             "softwareBufferedMs", "softwareTargetMs", "correctionPpm", "rebufferCount", "backlogTrimCount",
             "backlogDroppedFrames", "primingSilentFrames", "unattachedSilentFrames", "starvedFrames",
             "driverLatencyMs", "driverLatencyHresult", "bufferFrames", "bufferMs", "endpointBufferCapacityMs",
             "endpointQueuedAfterFrames", "endpointQueuedAfterMs", "dspLatencyFrames", "dspLatencyMs"});
        QJsonArray inputs;
        QJsonArray outputs;
        // 16 inputs are as many as the count limit lets through, so a cut in this test comes from
        // the size and not from the number of inputs.
        for (int k = 0; k < 16; ++k)
            inputs.append(largeInput);
        for (int k = 0; k < 15; ++k)
            outputs.append(largeOutput);
        // The small element stands last, behind the large ones that use up the room. It is kept
        // only if the builder goes on after an element that did not fit.
        outputs.append(QJsonObject{{QStringLiteral("sampleRate"), 8000}});
        const QByteArray text = summarize(stateWithAudio(
            QJsonObject{{QStringLiteral("inputs"), inputs}, {QStringLiteral("outputs"), outputs}}));
        QVERIFY2(text.size() <= kCountersByteBudget, QByteArray::number(text.size()).constData());
        const QJsonObject summary = summaryOf(text);
        QCOMPARE(summary.value(QStringLiteral("truncated")), QJsonValue(true));
        // All inputs are kept and the outputs bear the loss, so the budget is spent on the inputs
        // first.
        QCOMPARE(summary.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("inputs")).toArray().size(), 16);
        const QJsonArray kept = summary.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("outputs")).toArray();
        QVERIFY(kept.size() < 16);
        // The index is the place in the list given, not in the list kept. With outputs missing
        // before it, the last one still says 15, and a gap in the numbers shows what was left out.
        QCOMPARE(kept.last().toObject().value(QStringLiteral("index")).toInt(), 15);
        QCOMPARE(kept.last().toObject().value(QStringLiteral("sampleRate")).toInt(), 8000);
    }

    void appendWithinBudgetSkipsOnlyWhatDoesNotFit()
    {
        QJsonArray array;
        bool truncated = false;
        const QJsonObject large{{QStringLiteral("text"), QString(100, u'x')}};
        const QJsonObject small{{QStringLiteral("n"), 1}};
        const qsizetype smallLength = QJsonDocument(small).toJson(QJsonDocument::Compact).size();
        // The small object is {"n":1}, 7 bytes, and with one byte for the separator the budget is
        // 8. The large one takes 111 bytes and cannot fit.
        qsizetype budget = smallLength + 1;
        appendWithinBudget(array, large, budget, truncated);
        QVERIFY(truncated);
        // The refused element must not have touched the budget either, or the small one below
        // would no longer fit.
        QCOMPARE(array.size(), 0);
        appendWithinBudget(array, small, budget, truncated);
        QCOMPARE(array.size(), 1);
        // 8 bytes less 7 for the element and 1 for its separator leave nothing.
        QCOMPARE(budget, qsizetype(0));
        // Exactly the remaining budget no longer fits: the separator needs room too.
        qsizetype exact = smallLength;
        // A new flag is needed, because the first one is already true from the large element and
        // could not show whether this call sets it. With 7 bytes left and 8 needed, it must.
        bool cut = false;
        appendWithinBudget(array, small, exact, cut);
        QVERIFY(cut);
    }
};

} // namespace test_audio_counters_summary

// Runs the tests under a QCoreApplication, so no display or window system is needed.
QTEST_GUILESS_MAIN(test_audio_counters_summary::TestAudioCountersSummary)
#include "test_audio_counters_summary.moc"
