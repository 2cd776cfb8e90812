/*
 * Exercises the measurements behind automatic tuning: which effect chains may be analysed, how the
 * candidate prefix graph is cut from a session document, and how compressor gain reduction is
 * rendered, replayed and summarised. Most cases start from the "singing" document, change its
 * microphone chain and compare both the result and the exact refusal text. Control then runs from
 * document to graph, from graph to a rendered prefix, and from that prefix to a replay of the
 * compressor or a flush of the delayed tail. The graph must have rendered the capture before its
 * tail is measured. The memory case swaps a process-wide allocator, so it has to put the previous
 * one back before it asserts.
 */
#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/deesser_detection.h"
#include "apps/engine/tuning/analysis/measurement_windows.h"
#include "apps/engine/tuning/analysis/safety_tail.h"
#include "apps/engine/tuning/analysis/tuning_chain_inspection.h"
#include "core/session/common/string_hash.h"
#include "tuning_test_material.h"

#include <QTest>

#include <cmath>
#include <cstdlib>

namespace test_tuning_measurements {

using namespace zolv::engine;
using namespace zolv::testing::tuning;
using zolv::session::EffectKind;
using zolv::session::fnv1a64;
using zolv::session::graph::StageStatistics;

namespace {

// Third of the five effects on the singing scene's microphone channel, so a prefix cut here keeps
// the two effects ahead of it as well.
const QString kCompressorId = QStringLiteral("scene-singing-compressor");

// The result has "enabled" set to true and no ownership data; a case that needs a bypassed effect
// has to edit the object afterwards.
QJsonObject effect(const QString &id, const QString &type, const QJsonObject &parameters = {})
{
    return {{"id", id}, {"type", type}, {"enabled", true}, {"parameters", parameters}};
}

// A stand-in graph for the safety tail's plan: one channel, the listed stages with their timings.
struct PlannedStage {
    // Key by which the planner's statistics lookup finds the stage; two entries with the same
    // identity describe one stage listed twice.
    std::uint64_t identity;
    EffectKind kind;
    std::int32_t latency;
    std::int32_t tail;
    // Reported as the statistics' otherId; the cases here leave it at 0.
    std::uint64_t pair = 0;
};

// Builds the planner's input without a graph, so latencies and tails that no real effect would
// report, such as a tail of -1, can be tried. The declared latency is given separately from the
// stages, which lets a case make the two disagree.
SafetyTailEvidence evidenceOf(const std::vector<PlannedStage> &stages, std::int32_t declaredLatency)
{
    SafetyTailEvidence evidence;
    evidence.channelCount = 1;
    evidence.channelId = 7;
    // Keyed by the same 7 as channelId; the planner has to find the channel's latency under that
    // id.
    evidence.declaredLatencies = {{7, declaredLatency}};
    for (const PlannedStage &stage : stages)
        evidence.effects.push_back({stage.identity, stage.kind});
    // The stages are captured by copy because the returned evidence keeps this function after the
    // caller's temporary list is gone. An identity not in the list yields default statistics whose
    // id was not set.
    evidence.statistics = [stages](std::uint64_t identity) {
        StageStatistics statistics;
        for (const PlannedStage &stage : stages) {
            if (stage.identity == identity) {
                statistics.id = identity;
                statistics.otherId = stage.pair;
                statistics.latencyFrames = stage.latency;
                statistics.tailFrames = stage.tail;
            }
        }
        return statistics;
    };
    return evidence;
}

// Counts the voice memory given back and the bytes of it that were not zero.
struct ReleasedMemory {
    // Static because the allocator is installed as two plain functions that carry no object. The
    // counts run on between uses, so a case sets them to zero before it starts.
    static inline std::size_t blocks = 0;
    static inline std::size_t nonZeroBytes = 0;
    static void *allocate(std::size_t bytes) { return std::malloc(bytes); }
    // The bytes are inspected before the free, the last moment at which they may be read. A buffer
    // that its owner did not zero shows up as a non-zero count.
    static void release(void *memory, std::size_t bytes)
    {
        ++blocks;
        const unsigned char *bytesOf = static_cast<const unsigned char *>(memory);
        for (std::size_t i = 0; i < bytes; ++i)
            nonZeroBytes += bytesOf[i] != 0;
        std::free(memory);
    }
};

// The static gain reduction of a hard-knee compressor on a steady peak level above its knee.
double staticReductionDb(double levelDb, double thresholdDb, double ratio)
{
    // Above the threshold the output rises by 1/ratio dB for each input dB, and the rest is
    // reduction. At -6 dB with a threshold of -30 and a ratio of 4, that is 24 * 0.75 = 18 dB. The
    // formula holds only for levels at or above the threshold.
    return (levelDb - thresholdDb) * (1.0 - 1.0 / ratio);
}

} // namespace

// Qt Test runs the private slots as cases; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. The cases share no members, so each one builds its
// own document, graph and series.
class TestTuningMeasurements : public QObject {
    Q_OBJECT

private slots:
    void chainInspection_data()
    {
        QTest::addColumn<QJsonArray>("chain");
        QTest::addColumn<QString>("error");
        // The %1 takes the offending effect's type exactly as the document writes it.
        const QString unsupported = QStringLiteral("压缩器上游含暂不支持的效果 %1；保持原参数，不能假定其检测电平");
        QTest::newRow("empty chain") << QJsonArray() << QString();
        // With no compressor in the chain, the whole chain counts as upstream, so a lone limiter
        // is still refused.
        QTest::newRow("limiter without compressor")
            << QJsonArray{effect("a", "oss.limiter")} << unsupported.arg(QStringLiteral("oss.limiter"));
        // The scan ends at the compressor: neither the compressor's own sidechain nor the limiter
        // behind it causes a refusal, although a limiter ahead would.
        QTest::newRow("anything after the compressor")
            << QJsonArray{effect("a", "equalizer"), effect("b", "compressor", {{"sidechainChannelId", "x"}}),
                          effect("c", "deesser"), effect("d", "oss.limiter")}
            << QString();
        // "Compressor" is not taken for the compressor, so it becomes an unsupported effect ahead
        // of the real one.
        QTest::newRow("types compare case-sensitively")
            << QJsonArray{effect("a", "Compressor"), effect("b", "compressor")}
            << unsupported.arg(QStringLiteral("Compressor"));
        // Any external sidechain upstream is refused with its own text, since the level it feeds
        // in has no synchronous evidence.
        QTest::newRow("sidechain ahead of the compressor")
            << QJsonArray{effect("a", "expander", {{"sidechainChannelId", "channel-effects"}}),
                          effect("b", "compressor")}
            << QStringLiteral("外部侧链没有同步证据，保持原参数");
    }

    void chainInspection()
    {
        QFETCH(QJsonArray, chain);
        QFETCH(QString, error);
        // Seeded with text so that a successful inspection must clear it; an untouched string
        // would fail the comparison below.
        QString reported = QStringLiteral("stale");
        QCOMPARE(inspectTuningChain(withChain(singingDocument(), chain), kChannel, kSource, reported), error.isNull());
        QCOMPARE(reported, error);
        // QString's == treats null and empty as equal, so the comparison above cannot tell them
        // apart. This line demands a null string on success.
        QCOMPARE(reported.isNull(), error.isNull());
    }

    void chainInspectionOfTheChannelAndSource()
    {
        const QJsonObject document = singingDocument();
        QString error;
        // The document is valid here, but the requested source is not a microphone, which is
        // refused before any chain question arises.
        QVERIFY(!inspectTuningChain(document, kChannel, QStringLiteral("source-effects"), error));
        QCOMPARE(error, QStringLiteral("仅支持真实麦克风输入"));
        QJsonObject twice = document;
        QJsonArray channels = twice.value("channels").toArray();
        QJsonObject mic = channels.at(0).toObject();
        // Listing the same source twice already counts as several sources. The JSON values are
        // copies, so each edit has to be written back through the channel array into the document.
        mic.insert("sourceIds", QJsonArray{kSource, kSource});
        channels.replace(0, mic);
        twice.insert("channels", channels);
        QVERIFY(!inspectTuningChain(twice, kChannel, kSource, error));
        QCOMPARE(error, QStringLiteral("当前仅支持单一麦克风通道；多音源求和不能由单源分析推断，请保持原参数"));
        // Back to a single source; otherwise the multi-source refusal would hide the mute refusal
        // that follows.
        mic.insert("sourceIds", QJsonArray{kSource});
        mic.insert("muted", true);
        channels.replace(0, mic);
        twice.insert("channels", channels);
        QVERIFY(!inspectTuningChain(twice, kChannel, kSource, error));
        QCOMPARE(error, QStringLiteral("通道已静音，无法验证调音"));
    }

    // The chain is cut after the candidate (or kept whole), at unity gain and unmuted, alone.
    void candidateGraphIsTheChannelPrefix_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<int>("stages");
        // Denoise, equaliser and compressor remain, the candidate included.
        QTest::newRow("the compressor") << kCompressorId << 3;
        QTest::newRow("the first effect") << QStringLiteral("scene-singing-denoise") << 1;
        // An unknown id is no error: nothing is cut, and all five effects stay.
        QTest::newRow("an id not in the chain") << QStringLiteral("nothing") << 5;
    }

    void candidateGraphIsTheChannelPrefix()
    {
        QFETCH(QString, candidate);
        QFETCH(int, stages);
        QJsonObject document = singingDocument();
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject mic = channels.at(0).toObject();
        // Mute and -20 dB are put into the document so that the unity gain and unmuted state
        // checked below must come from the builder, not from the scene's own values.
        mic.insert("muted", true);
        mic.insert("gainDb", -20);
        channels.replace(0, mic);
        document.insert("channels", channels);
        zolv::session::EffectNodeSpec record;
        QString error;
        const auto graph = buildCandidatePrefixGraph(document, kChannel, kSource, candidate, record, error);
        QVERIFY2(graph, qPrintable(error));
        const zolv::session::GraphSpec &spec = graph->spec();
        QCOMPARE(spec.channels.size(), std::size_t(1));
        QCOMPARE(spec.channels.front().effects.size(), std::size_t(stages));
        QCOMPARE(spec.channels.front().gain, 1.0f);
        QVERIFY(!spec.channels.front().muted);
        QCOMPARE(spec.sources.size(), std::size_t(1));
        // Graph identities are the fnv1a64 hash of the document's string ids, so anything looked
        // up in the graph by channel or source needs the hash.
        QCOMPARE(spec.sources.front().id, fnv1a64(kSource));
        QVERIFY(spec.sends.empty() && spec.mixes.empty() && spec.outputs.empty());
        // The record describes the last effect that was kept. For an id not in the chain this is
        // the last effect of the whole chain, so a caller cannot take it for the requested
        // candidate without checking its kind.
        QCOMPARE(record.idHash, spec.channels.front().effects.back().idHash);
    }

    void candidateGraphRefusals()
    {
        zolv::session::EffectNodeSpec record;
        // Earlier text must be replaced by the refusal, not left standing or added to.
        QString error = QStringLiteral("earlier text");
        QVERIFY(!buildCandidatePrefixGraph(singingDocument(), QStringLiteral("channel-none"), kSource, kCompressorId,
                                           record, error));
        QCOMPARE(error, QStringLiteral("压缩检测前缀不存在"));
        // An empty chain leaves no effect to end the prefix with, and it shares its refusal text
        // with an unknown channel.
        QVERIFY(!buildCandidatePrefixGraph(withChain(singingDocument(), {}), kChannel, kSource, kCompressorId, record,
                                           error));
        QCOMPARE(error, QStringLiteral("压缩检测前缀不存在"));
        // Another channel's effect that could not be built is emptied before anything is checked.
        QJsonObject document = singingDocument();
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject other = channels.at(1).toObject();
        other.insert("effects", QJsonArray{effect("broken", "no.such.type")});
        channels.replace(1, other);
        document.insert("channels", channels);
        QVERIFY2(buildCandidatePrefixGraph(document, kChannel, kSource, kCompressorId, record, error), qPrintable(error));
    }

    void replaceChannelEffectsTouchesOneChannel()
    {
        const QJsonObject document = singingDocument();
        // An unknown channel changes nothing and reports nothing: the document comes back equal to
        // the input.
        QCOMPARE(replaceChannelEffects(document, QStringLiteral("channel-none"), {}), document);
        const QJsonObject replaced = replaceChannelEffects(document, kChannel, QJsonArray{effect("x", "gain")});
        QCOMPARE(effectsOf(replaced).size(), qsizetype(1));
        // The second channel's effects and the sends must survive, because only the named
        // channel's chain may be exchanged.
        QCOMPARE(effectsOf(replaced, QStringLiteral("channel-effects")),
                 effectsOf(document, QStringLiteral("channel-effects")));
        QCOMPARE(replaced.value("sends"), document.value("sends"));
    }

    // The starts are multiples of the 256-frame block. Block 374 (95744) ends just as the 2 s room
    // phase does and is ignored; block 375 (96000) is the first to count towards the maximum.
    // Block 562 (143872) contains frame 144000 but starts before it and is not appended; block 563
    // (144128) is. The series thus has two windows, a longer one for the maximum and a shorter one
    // for the values.
    void seriesWindows_data()
    {
        QTest::addColumn<qulonglong>("blockStart");
        QTest::addColumn<bool>("appended");
        QTest::addColumn<bool>("counted");
        QTest::newRow("95744") << qulonglong(95744) << false << false;
        QTest::newRow("96000") << qulonglong(96000) << false << true;
        QTest::newRow("143872") << qulonglong(143872) << false << true;
        QTest::newRow("144128") << qulonglong(144128) << true << true;
    }

    void seriesWindows()
    {
        QFETCH(qulonglong, blockStart);
        QFETCH(bool, appended);
        QFETCH(bool, counted);
        ProbeSeries series;
        series.take(blockStart, 5.0f);
        QCOMPARE(series.values.size(), std::size_t(appended ? 1 : 0));
        // The maximum starts at 0, so an ignored block leaves it there and reads the same as no
        // reduction.
        QCOMPARE(series.maximum, counted ? 5.0f : 0.0f);
    }

    void ninetiethPercentilePosition()
    {
        // An empty series yields 0 instead of reading past its end, so a result of 0 does not
        // prove that anything was measured.
        std::vector<float> none;
        QCOMPARE(ninetiethPercentile(none), 0.0f);
        std::vector<float> one{4.0f};
        QCOMPARE(ninetiethPercentile(one), 4.0f);
        // n = 20: position floor(171 / 10) = 17 of the ascending order.
        std::vector<float> twenty;
        // 7 and 20 share no factor, so the values are 0 to 19 once each, out of order. Each value
        // then equals its own rank, and the expected 17 is the position itself.
        for (int i = 0; i < 20; ++i)
            twenty.push_back(float((i * 7) % 20));
        QCOMPARE(ninetiethPercentile(twenty), 17.0f);
    }

    // A steady peak level: the replay's reduction equals a hard-knee compressor's static curve; all
    // 1500 blocks run, the last one included.
    void simulatedCompressorFollowsTheStaticCurve()
    {
        zolv::session::EffectNodeSpec record;
        QString error;
        QVERIFY(buildCandidatePrefixGraph(singingDocument(), kChannel, kSource, kCompressorId, record, error));
        // Confirms that the record is the compressor, because the builder also succeeds for an
        // unknown id and then describes another effect.
        QCOMPARE(record.kind, EffectKind::Compressor);
        // Interleaved stereo, two floats per frame, hence the doubled length and the 2 * n
        // indexing.
        std::vector<float> prefix(2 * zolv::SmartTuning::kCaptureFrames, 0.0f);
        for (std::uint64_t n = 0; n < zolv::SmartTuning::kCaptureFrames; ++n) {
            // Silence, then a steady 0.5 (-6.02 dBFS) over the last 4 s.
            if (n >= 192000)
                prefix[2 * n] = prefix[2 * n + 1] = 0.5f;
        }
        ProbeSeries series;
        // The threshold is an argument, so the replay can try -30 dB while ratio and timing come
        // from the record. A null last argument means the run cannot be cancelled.
        QVERIFY(simulateVoiceCompressor(prefix.data(), record, -30.0f, series, nullptr));
        // The capture holds 384000 / 256 = 1500 blocks, and values are kept from block 563 on,
        // which leaves 937. A replay that dropped its last block would give 936.
        QCOMPARE(series.values.size(), std::size_t(1500 - 563));
        // 0.5 is -6.02 dB, so the level stands 23.98 dB above the threshold before the ratio is
        // applied.
        const double expected = staticReductionDb(20.0 * std::log10(0.5), -30.0, record.voiceChain.ratio);
        // The last value is used because the compressor has had 4 s of steady level to settle by
        // then; earlier blocks still contain silence or the attack.
        QVERIFY2(std::abs(series.values.back() - expected) < 0.3, qPrintable(QString::number(series.values.back())));
        QVERIFY(std::abs(series.maximum - expected) < 0.5);
        // A token that is already true must make the replay return false instead of passing off a
        // partial series as complete.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        ProbeSeries cancelled;
        QVERIFY(!simulateVoiceCompressor(prefix.data(), record, -30.0f, cancelled, cancel));
    }

    // The real render: the series of the graph's compressor and the prefix that enters it; the replay
    // of that prefix gives the same reductions.
    void renderedPrefixAndReplayAgree()
    {
        const auto capture = captureFrom([](std::uint64_t n) { return syntheticVoice(n); });
        zolv::session::EffectNodeSpec record;
        QString error;
        auto graph = buildCandidatePrefixGraph(singingDocument(), kChannel, kSource, kCompressorId, record, error);
        QVERIFY(graph);
        zolv::SmartTuning::VoiceBuffer prefix(2 * zolv::SmartTuning::kCaptureFrames);
        ProbeSeries rendered;
        // The prefix buffer receives the audio as it enters the compressor, while the series
        // records what the graph's compressor did with that same audio. One render therefore
        // supplies both sides of the comparison.
        QVERIFY2(renderProcessedPrefix(*graph, kSource, *capture, &prefix, rendered, nullptr, error), qPrintable(error));
        QCOMPARE(rendered.values.size(), std::size_t(937));
        ProbeSeries replayed;
        // Takes the record's own threshold this time, since only the scene's setting can match
        // what the graph rendered.
        QVERIFY(simulateVoiceCompressor(prefix.data(), record, record.voiceChain.thresholdDb, replayed, nullptr));
        // Without a real reduction of more than 1 dB, two series of zeros would agree and the next
        // checks would prove nothing.
        QVERIFY(ninetiethPercentile(rendered.values) > 1.0f);
        // Rendered and replayed series are compared by percentile and maximum, within a quarter of
        // a dB, not block by block.
        QVERIFY(std::abs(ninetiethPercentile(rendered.values) - ninetiethPercentile(replayed.values)) < 0.25f);
        QVERIFY(std::abs(rendered.maximum - replayed.maximum) < 0.25f);

        auto cancel = std::make_shared<std::atomic<bool>>(true);
        ProbeSeries none;
        // A null prefix pointer asks for the series alone. The raised token ends the render with
        // false and the text for a cancelled analysis.
        QVERIFY(!renderProcessedPrefix(*graph, kSource, *capture, nullptr, none, cancel, error));
        QCOMPARE(error, QStringLiteral("分析已取消"));
    }

    void safetyTailPlan_data()
    {
        // A latency of -1 is this table's sign for "no stage ahead of the compressor"; it never
        // reaches the planner.
        QTest::addColumn<int>("latency");
        QTest::addColumn<int>("tail");
        QTest::addColumn<int>("candidateLatency");
        QTest::addColumn<bool>("listedTwice");
        QTest::addColumn<int>("declared");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qulonglong>("window");
        // Even with nothing delayed upstream, the plan flushes one block of 256 frames.
        QTest::newRow("no stage ahead") << -1 << 0 << 0 << false << 0 << QString() << qulonglong(256);
        // The window follows the larger of latency and tail, not their sum: 1000 and 192000 give
        // 192000. That is exactly 4 s at 48 kHz, the largest window allowed; one frame more is
        // refused.
        QTest::newRow("window 192000") << 1000 << 192000 << 0 << false << 1000 << QString() << qulonglong(192000);
        QTest::newRow("window 192001") << 1000 << 192001 << 0 << false << 1000
                                       << QStringLiteral("前缀安全尾窗超过四秒分析预算，保留原效果") << qulonglong(0);
        // Latency is summed per identity, so two entries of 480 frames give 480 and not 960.
        // Counted twice, they would also contradict the declared 480.
        QTest::newRow("a twice-listed stage counts once") << 480 << 100 << 0 << true << 480 << QString()
                                                          << qulonglong(480);
        // The compressor itself must report no latency; 64 frames would shift its reduction
        // against the planned window.
        QTest::newRow("compressor with latency") << 480 << 100 << 64 << false << 480
                                                 << QStringLiteral("安全尾窗无法确认压缩器时序，保留原效果")
                                                 << qulonglong(0);
        // The stage reports 480 frames but the channel declares 0. The two must be equal,
        // otherwise the window could end before the delayed audio has come out.
        QTest::newRow("undeclared latency") << 480 << 100 << 0 << false << 0
                                            << QStringLiteral("实际串联延迟与安全尾窗不一致，保留原效果")
                                            << qulonglong(0);
        QTest::newRow("negative tail") << 0 << -1 << 0 << false << 0
                                       << QStringLiteral("前缀时序或尾长不可验证，保留原效果") << qulonglong(0);
    }

    void safetyTailPlan()
    {
        QFETCH(int, latency);
        QFETCH(int, tail);
        QFETCH(int, candidateLatency);
        QFETCH(bool, listedTwice);
        QFETCH(int, declared);
        QFETCH(QString, error);
        QFETCH(qulonglong, window);
        std::vector<PlannedStage> stages;
        if (latency >= 0)
            stages.push_back({11, EffectKind::Denoise, latency, tail});
        if (listedTwice)
            stages.push_back({11, EffectKind::Denoise, latency, tail});
        // The candidate goes last, as in a real prefix, and carries identity 12, which the planner
        // is asked for.
        stages.push_back({12, EffectKind::Compressor, candidateLatency, 0});
        SafetyTailWindow planned;
        QString reported;
        QCOMPARE(planSafetyTail(evidenceOf(stages, declared), 12, planned, nullptr, reported), error.isEmpty());
        QCOMPARE(reported, error);
        // The window is compared on success only; a refused row's 0 is just a filler.
        if (error.isEmpty())
            QCOMPARE(planned.windowFrames, std::uint64_t(window));
    }

    void safetyTailNeedsTheCompressorLast()
    {
        SafetyTailWindow planned;
        QString error;
        // The last effect has the requested identity but is a de-esser. Matching the identity is
        // not enough: the kind must be the compressor.
        QVERIFY(!planSafetyTail(evidenceOf({{12, EffectKind::Deesser, 0, 0}}, 0), 12, planned, nullptr, error));
        QCOMPARE(error, QStringLiteral("安全尾窗无法确认实际处理链，保留原效果"));
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        // This plan would succeed without the token, so the refusal can only come from the
        // cancellation.
        QVERIFY(!planSafetyTail(evidenceOf({{12, EffectKind::Compressor, 0, 0}}, 0), 12, planned, cancel, error));
        QCOMPARE(error, QStringLiteral("分析已取消"));
    }

    void flushLimit_data()
    {
        QTest::addColumn<float>("reduction");
        QTest::addColumn<QString>("error");
        QTest::newRow("9.0 dB") << 9.0f << QString();
        // nextafter gives the smallest float above 9, which pins the limit as inclusive: 9 dB
        // passes and the very next value does not.
        QTest::newRow("above 9 dB") << std::nextafter(9.0f, 10.0f)
                                    << QStringLiteral("已采集音频的延迟尾窗压缩超过9dB，保留原效果");
        // Negative zero compares equal to zero, so a check for values below zero lets it pass. A
        // check on the sign bit would wrongly refuse it.
        QTest::newRow("negative zero") << -0.0f << QString();
        QTest::newRow("negative") << -0.01f << QStringLiteral("安全尾窗压缩测量无效，保留原效果");
        // NaN is neither below 0 nor above 9, so plain range comparisons would not catch it. It
        // must be reported as an invalid measurement.
        QTest::newRow("NaN") << std::nanf("") << QStringLiteral("安全尾窗压缩测量无效，保留原效果");
    }

    void flushLimit()
    {
        QFETCH(float, reduction);
        QFETCH(QString, error);
        SafetyTailWindow window;
        // 300 frames need two blocks, so the single 256-frame block taken below does not yet
        // complete the window.
        window.windowFrames = 300;
        QString reported;
        QCOMPARE(takeFlushBlock(window, reduction, 256, reported), error.isEmpty());
        QCOMPARE(reported, error);
    }

    // The singing chain's compressor behind its denoiser: the plan sums the denoiser's latency, which
    // is the channel's, and the flush renders the window in blocks.
    void safetyTailOnTheRealPrefix()
    {
        const auto capture = captureFrom([](std::uint64_t n) { return syntheticVoice(n); });
        zolv::session::EffectNodeSpec record;
        QString error;
        auto graph = buildCandidatePrefixGraph(singingDocument(), kChannel, kSource, kCompressorId, record, error);
        QVERIFY(graph);
        // Starts at -1 so that the check for a positive latency also shows that the call wrote its
        // result.
        std::int32_t declared = -1;
        QVERIFY(channelDeclaredLatency(*graph, fnv1a64(kChannel), declared));
        QVERIFY(declared > 0);
        SafetyTailWindow window;
        QVERIFY2(planSafetyTail(*graph, record.idHash, window, nullptr, error), qPrintable(error));
        // The sum over the stages must equal the channel's declared latency, the same agreement
        // that the planner itself insists on.
        QCOMPARE(window.latencyFrames, std::uint64_t(declared));
        QVERIFY(window.windowFrames >= window.latencyFrames && window.windowFrames <= kMaximumFlushFrames);
        ProbeSeries series;
        // The capture has to run through this graph first: the flush pushes out what the capture
        // left in the graph's delays, and a fresh graph would hold nothing to measure.
        QVERIFY(renderProcessedPrefix(*graph, kSource, *capture, nullptr, series, nullptr, error));
        QVERIFY2(measureSafetyTail(*graph, kSource, window, nullptr, error), qPrintable(error));
        QCOMPARE(window.flushedFrames, window.windowFrames);
        // Rounds up to whole blocks: 300 frames give 555 / 256 = 2 blocks, the last one holding
        // 300 - 256 = 44 frames. For an exact multiple such as 512 the last block is a full 256,
        // never 0.
        QCOMPARE(window.flushBlocks, (window.windowFrames + 255) / 256);
        QCOMPARE(window.lastBlockFrames, window.windowFrames - 256 * (window.flushBlocks - 1));
    }

    // The de-esser evidence says why it cannot measure, before any render.
    void deesserUnavailable_data()
    {
        QTest::addColumn<QJsonArray>("chain");
        QTest::addColumn<QString>("reason");
        QJsonObject bypassed = effect("d", "deesser");
        // Removes the key instead of setting it to false: an effect without "enabled" counts as
        // bypassed.
        bypassed.remove("enabled");
        QTest::newRow("no de-esser") << QJsonArray{effect("c", "compressor")}
                                     << QStringLiteral("当前链没有独立去齿音模块，未新增检测或处理链。");
        QTest::newRow("a module ahead") << QJsonArray{effect("e", "oss.equalizer"), effect("d", "deesser")}
                                        << QStringLiteral("去齿音上游含第三方、未知处理或外部侧链，没有同步检测证据。");
        // A compressor may stand ahead of the de-esser, as the bypass row shows; here it is the
        // external sidechain that rules it out.
        QTest::newRow("a sidechain ahead")
            << QJsonArray{effect("c", "compressor", {{"sidechainChannelId", "channel-effects"}}), effect("d", "deesser")}
            << QStringLiteral("去齿音上游含第三方、未知处理或外部侧链，没有同步检测证据。");
        QTest::newRow("without enabled") << QJsonArray{effect("c", "compressor"), bypassed}
                                         << QStringLiteral("去齿音模块已旁路，参数保持原值。");
    }

    void deesserUnavailable()
    {
        QFETCH(QJsonArray, chain);
        QFETCH(QString, reason);
        // Silence is enough, since these reasons are found from the chain alone.
        const auto capture = captureFrom([](std::uint64_t) { return 0.0f; });
        QJsonObject report;
        QString error;
        analyzeDeesserDetection(report, withChain(singingDocument(), chain), kChannel, kSource, *capture, nullptr, error);
        // Being unavailable is a normal outcome. It is written to the report, while the error
        // string stays empty for callers that treat text there as a failure.
        QVERIFY(error.isEmpty());
        QCOMPARE(report.value("status").toString(), QStringLiteral("unavailable"));
        QCOMPARE(report.value("reason").toString(), reason);
        // An absent key would give an undefined value, which differs from false, so this also
        // requires that the key was written.
        QCOMPARE(report.value("automaticDeessAmountEnabled"), QJsonValue(false));
    }

    // Built-in effects written without a sidechain key keep the de-esser measurable; a silent voice
    // leaves nothing to measure.
    void deesserBehindBuiltInEffects()
    {
        const auto silent = captureFrom([](std::uint64_t) { return 0.0f; });
        QJsonObject report;
        QString error;
        analyzeDeesserDetection(report, singingDocument(), kChannel, kSource, *silent, nullptr, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // This reason comes from the measurement itself, so reaching it shows that the effects
        // ahead of the de-esser passed the chain check.
        QCOMPARE(report.value("reason").toString(), QStringLiteral("现有前缀没有足够声段能量，未形成检测频带统计。"));
    }

    // Every block of voice memory a measurement used is zero when it goes back.
    void voiceMemoryIsZeroWhenReleased()
    {
        // Capture and graph are made before the allocator is exchanged, so their memory is not
        // counted and is not handed to the counting release.
        const auto capture = captureFrom([](std::uint64_t n) { return syntheticVoice(n); });
        zolv::session::EffectNodeSpec record;
        QString error;
        auto graph = buildCandidatePrefixGraph(singingDocument(), kChannel, kSource, kCompressorId, record, error);
        QVERIFY(graph);
        // The allocator is shared by the whole process. From here until it is restored no QVERIFY
        // may run, because a failing one returns at once and would leave the counting allocator in
        // place; results are gathered in a flag instead.
        const zolv::SmartTuning::VoiceMemoryAllocator previous =
            zolv::SmartTuning::setVoiceMemoryAllocator({ReleasedMemory::allocate, ReleasedMemory::release});
        ReleasedMemory::blocks = ReleasedMemory::nonZeroBytes = 0;
        bool rendered = false;
        {
            zolv::SmartTuning::VoiceBuffer prefix(2 * zolv::SmartTuning::kCaptureFrames);
            ProbeSeries series;
            rendered = renderProcessedPrefix(*graph, kSource, *capture, &prefix, series, nullptr, error);
            // Frame 200000 lies in the voice phase. Its non-zero sample shows that the buffer
            // really held audio, without which a count of zero bytes would say nothing about
            // wiping.
            rendered = rendered && prefix.data()[2 * 200000] != 0.0f;
            wipeFloatVector(prefix);
            // After the wipe the vector owns no storage, so its block has already gone through the
            // release function.
            rendered = rendered && prefix.data() == nullptr;
        }
        // Restored after the inner scope closes, so that buffers from the counting allocator are
        // also given back to it.
        zolv::SmartTuning::setVoiceMemoryAllocator(previous);
        QVERIFY(rendered);
        QCOMPARE(ReleasedMemory::blocks, std::size_t(2)); // the prefix and the render block
        QCOMPARE(ReleasedMemory::nonZeroBytes, std::size_t(0));
    }
};

} // namespace test_tuning_measurements

// Needs no GUI application. The generated .moc is included below because a Q_OBJECT class declared
// in a .cpp file has its meta-object code compiled with that file.
QTEST_GUILESS_MAIN(test_tuning_measurements::TestTuningMeasurements)
#include "test_tuning_measurements.moc"
