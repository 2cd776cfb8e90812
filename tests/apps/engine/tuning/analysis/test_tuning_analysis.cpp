/*
 * Runs the tuning analysis on synthesised speech and checks its reports and proposals against
 * measurements the tests make themselves. The captures are built once behind material() and shared
 * by the tests. A capture goes through analyse() into the whole analysis, and the proposed
 * document is then rendered again on a graph built here to see whether the promised gain reduction
 * appears. Other tests call single steps directly, such as the de-esser detection, the boost
 * budget or the placement of the automatic gain, with inputs small enough to work out by hand.
 */
#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/compressor_tuning.h"
#include "apps/engine/tuning/analysis/deesser_detection.h"
#include "apps/engine/tuning/analysis/loudness_calibration.h"
#include "apps/engine/tuning/analysis/tuning_analysis.h"
#include "apps/engine/tuning/analysis/tuning_proposals.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/eq_ownership.h"
#include "fixtures/reference_fft.h"
#include "spoken_capture.h"
#include "tuning_test_material.h"

#include <QTest>

#include <ebur128.h>

#include <algorithm>
#include <complex>
#include <cstdlib>

namespace test_tuning_analysis {

using namespace zolv::engine;
using namespace zolv::testing::tuning;
using zolv::SmartTuning::CaptureState;
using zolv::SmartTuning::kCaptureFrames;
using zolv::SmartTuning::kEnvironmentFrames;
using zolv::session::fnv1a64;

namespace {

const QString kSentence =
    QStringLiteral("The quick brown fox jumps over the lazy dog while seven singers sing softly near the sea shore.");
const QString kSibilantSentence = QStringLiteral("Sister Susie sits and sews shirts for soldiers, six sharp scissors hiss.");
const QString kVowelSentence = QStringLiteral("Ah oh oo, ah oh, oh ah oo, ah oo oh, a a o o.");

// Captures made once for the whole run.
struct Material {
    SpokenCapture plain;
    SpokenCapture bright;     // +6 dB shelf above 4.5 kHz
    SpokenCapture dark;       // low-passed at 2 kHz
    SpokenCapture loudRoom;   // room at about -35 LUFS
    SpokenCapture silentRoom; // digital silence before the voice
    SpokenCapture sibilant;
    SpokenCapture vowels;
};

Material &material()
{
    // The lambda runs on the first call only, so every test sees the same samples and the speech
    // tools are not started again. Callers get a mutable reference; a test that changed a capture
    // would change it for all later tests.
    static Material made = [] {
        Material m;
        m.plain = spokenCapture(kSentence);
        // The evaluation's high band starts near 2.7 kHz, where speech holds little: only a voice
        // without its lows, lifted above 4.5 kHz, has more energy there than in its mids.
        m.bright = spokenCapture(kSentence, {"highpass", "3000", "highpass", "3000", "treble", "6", "4500"}, 3e-4, -30.0);
        m.dark = spokenCapture(kSentence, {QStringLiteral("lowpass"), QStringLiteral("2000")});
        m.loudRoom = spokenCapture(kSentence, {}, 0.0087);
        m.silentRoom = spokenCapture(kSentence, {}, 0.0);
        m.sibilant = spokenCapture(kSibilantSentence);
        m.vowels = spokenCapture(kVowelSentence);
        return m;
    }();
    return made;
}

// The lock list is written only when it has entries, so an effect made without locks has no
// "lockedParameterIds" key at all, not an empty array.
QJsonObject effect(const QString &id, const QString &type, const QJsonObject &parameters = {},
                   const QJsonArray &locked = {})
{
    QJsonObject entry{{"id", id}, {"type", type}, {"enabled", true}, {"parameters", parameters}};
    if (!locked.isEmpty())
        entry.insert("lockedParameterIds", locked);
    return entry;
}

// An id that is not in the chain gives an empty object, so a following value() yields an undefined
// value and the comparison fails instead of crashing.
QJsonObject entryById(const QJsonArray &chain, const QString &id)
{
    for (const QJsonValue &value : chain) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

QStringList typesOf(const QJsonArray &chain)
{
    QStringList types;
    for (const QJsonValue &value : chain)
        types << value.toObject().value("type").toString();
    return types;
}

// The reduction of one effect of the document's channel-mic per 256-frame block, on a graph the test
// builds from the whole document: the 90th percentile from second 3 and the maximum from second 2.
struct MeasuredReduction {
    // Both fields stay at -1 when measureReduction gives up early. A check such as maximum <= 9
    // would accept that, so callers test the percentile too: |-1 - 3| = 4 is far outside their
    // tolerances.
    float percentile = -1.0f;
    float maximum = -1.0f;
};

MeasuredReduction measureReduction(const QJsonObject &document, const QString &effectId,
                                   const std::vector<float> &samples)
{
    zolv::session::GraphSpec spec;
    QString error;
    if (!zolv::session::checkSessionDocument(document, spec, error))
        return {};
    // The table of earlier modules is left empty, so there is nothing from a previous build to
    // hand over, and the modules measured come from the document alone.
    zolv::session::ModuleRecordTable previous;
    zolv::session::ModuleRecordTable made;
    if (!zolv::session::buildNativeEffectModules(document, spec, previous, made, error, {48000, 2, 256}))
        return {};
    auto graph = zolv::session::SessionGraph::create(spec, 48000, 256);
    if (!graph)
        return {};
    // The probe reports on one effect, chosen by the hash of its id. This has to be set before
    // rendering, because the loop gives up on the first block whose probe did not match.
    graph->setInspectedEffect(fnv1a64(effectId));
    std::vector<float> values;
    MeasuredReduction measured{0.0f, 0.0f};
    for (std::uint64_t f = 0; f < kCaptureFrames; f += 256) {
        // Samples are interleaved stereo, so frame f starts at index 2 * f.
        const zolv::session::SourceInput input{fnv1a64(kSource), samples.data() + 2 * f, 1};
        if (!graph->render(&input, 1, 256, 0) || !graph->analysisProbe().matched)
            return {};
        const float value = graph->analysisProbe().effectLevel;
        if (f >= 96000)
            measured.maximum = std::max(measured.maximum, value);
        // Blocks start at multiples of 256, and 144000 is not one (562.5 blocks), so the first
        // value kept is that of block 563, at frame 144128. The limit of 96000 above is exactly
        // block 375.
        if (f >= 144000)
            values.push_back(value);
    }
    std::sort(values.begin(), values.end());
    // The index is 0.9 * (n - 1) rounded down: with 11 values it is (99 - 9) / 10 = 9, the tenth
    // smallest. The list must be sorted and hold at least one value, since the unsigned
    // subtraction would wrap at zero.
    measured.percentile = values[(9 * values.size() - 9) / 10];
    return measured;
}

// Energy of the left channel's frames [from, to) between two frequencies, by the reference FFT of
// consecutive 4096-frame pieces.
double bandEnergy(const std::vector<float> &samples, std::uint64_t from, std::uint64_t to, double lowHz, double highHz)
{
    // Bins are 48000 / 4096 = 11.72 Hz apart. For 1000 to 2000 Hz the loop takes bins 86 (1007.8
    // Hz) to 170 (1992.2 Hz). A remainder shorter than 4096 frames is dropped, so a range below
    // that length gives 0. The sum is not scaled by length, so results are meant to be compared
    // over the same range.
    constexpr std::size_t kPoints = 4096;
    double energy = 0.0;
    for (std::uint64_t start = from; start + kPoints <= to; start += kPoints) {
        std::vector<std::complex<double>> points(kPoints);
        for (std::size_t i = 0; i < kPoints; ++i)
            points[i] = samples[2 * (start + i)];
        zolv::testing::fftInPlace(points);
        // Bin 0 is left out so that a constant offset does not count as energy, and the loop stops
        // before the mirrored upper half of the spectrum.
        for (std::size_t bin = 1; bin < kPoints / 2; ++bin) {
            const double hz = double(bin) * 48000.0 / double(kPoints);
            if (hz >= lowHz && hz < highHz)
                energy += std::norm(points[bin]);
        }
    }
    return energy;
}

// A malloc-backed allocator for voice memory that counts what comes back. The counters are static
// because the hooks are plain functions, so a test must reset them before it uses them.
struct ReleasedMemory {
    static inline std::size_t blocks = 0;
    static inline std::size_t nonZeroBytes = 0;
    static void *allocate(std::size_t bytes) { return std::malloc(bytes); }
    static void release(void *memory, std::size_t bytes)
    {
        ++blocks;
        const unsigned char *bytesOf = static_cast<const unsigned char *>(memory);
        // The bytes have to be read before free(), as the block may not be touched afterwards.
        for (std::size_t i = 0; i < bytes; ++i)
            nonZeroBytes += bytesOf[i] != 0;
        std::free(memory);
    }
};

// The capture state is a temporary that lives until the call returns. A test that needs the state
// for longer, or wants to hand in a different one, calls analyzeTuningCapture itself.
TuningProposalResult analyse(const QJsonObject &document, const SpokenCapture &capture,
                             const TuningCancelFlag &cancel = nullptr, const QString &reference = {})
{
    return analyzeTuningCapture(document, kChannel, kSource, 1, captureStateOf(capture.samples), cancel, reference);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first, and
// calls a slot ending in _data to supply the rows for the test of the same name. Helpers therefore
// belong under plain private, or they would run as tests.
class TestTuningAnalysis : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Taking the first address builds all the captures. If one could not be made, this check
        // fails and Qt Test does not run the remaining tests, so they may rely on every capture
        // being complete.
        for (const SpokenCapture *capture : {&material().plain, &material().bright, &material().dark,
                                             &material().loudRoom, &material().silentRoom, &material().sibilant,
                                             &material().vowels})
            QVERIFY2(capture->made, "espeak-ng and sox make the speech");
    }

    void guardsComeFirst()
    {
        const CaptureState state = captureStateOf(material().plain.samples);
        // The flag is already set and the rest of the input is valid, so the cancellation text can
        // come from nothing but the flag.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        QCOMPARE(analyzeTuningCapture(singingDocument(), kChannel, kSource, 1, state, cancel, {}).error,
                 QStringLiteral("分析已取消"));
        // Two floats are one stereo frame, so this capture is a single frame short, the smallest
        // possible gap.
        const std::vector<float> shorter(material().plain.samples.begin(), material().plain.samples.end() - 2);
        const TuningProposalResult incomplete =
            analyzeTuningCapture(singingDocument(), kChannel, kSource, 1, captureStateOf(shorter), nullptr, {});
        QCOMPARE(incomplete.error, QStringLiteral("没有完整有效的本地音频证据，保持原效果"));
        // A refused analysis hands back neither a proposal nor a partial report, so a caller has
        // nothing to apply by mistake.
        QVERIFY(!incomplete.ok && incomplete.proposal.isEmpty() && incomplete.report.isEmpty());
        const TuningProposalResult refused =
            analyzeTuningCapture(singingDocument(), kChannel, QStringLiteral("source-effects"), 1, state, nullptr, {});
        QCOMPARE(refused.error, QStringLiteral("仅支持真实麦克风输入"));
    }

    // The room's loudness and level, against the test's own measurements of the capture.
    void roomMeasurementsMatchIndependentOnes()
    {
        const std::vector<float> &samples = material().plain.samples;
        ebur128_state *meter = ebur128_init(2, 48000, EBUR128_MODE_M);
        ebur128_add_frames_float(meter, samples.data(), kEnvironmentFrames);
        double momentary = 0.0;
        // Momentary loudness covers the last 400 ms fed to the meter. As only the room's frames
        // are added, this is the loudness of the end of the room part, before the voice starts.
        ebur128_loudness_momentary(meter, &momentary);
        ebur128_destroy(&meter);
        std::vector<double> blocks;
        // 200 blocks of 480 frames are 10 ms each, two seconds in all. Each entry is the mean
        // square of the left channel.
        for (std::uint64_t b = 0; b < 200; ++b) {
            double sum = 0.0;
            for (std::uint64_t i = 480 * b; i < 480 * (b + 1); ++i)
                sum += double(samples[2 * i]) * samples[2 * i];
            blocks.push_back(sum / 480.0);
        }
        std::sort(blocks.begin(), blocks.end());
        // Index 159 of 200 sorted values is the 160th smallest, the 80th percentile. The values
        // are powers, hence the factor 10: a mean square of 1e-6 is -60 dB.
        const double noiseDb = 10.0 * std::log10(blocks[159]);

        const TuningProposalResult result = analyse(withChain(singingDocument(), {}), material().plain);
        QVERIFY2(result.ok, qPrintable(result.error));
        const QJsonObject calibration = result.report.value("calibration").toObject();
        QVERIFY(std::abs(calibration.value("environmentLufs").toDouble() - momentary) < 0.05);
        QVERIFY(std::abs(result.report.value("noiseDb").toDouble() - noiseDb) < 0.01);
    }

    // An empty chain: the open-source strategy adds the equaliser and the compressor (no automatic
    // gain without its module), tunes the compressor and proposes the normalised document; the test
    // measures the proposed compressor itself.
    void openSourceProposalOnAnEmptyChain()
    {
        const TuningProposalResult result = analyse(withChain(singingDocument(), {}), material().plain);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.report.value("status").toString(), QStringLiteral("ready"));
        // No reference file was given, so the matcher's part of the report is present as an empty
        // object or reads as one.
        QCOMPARE(result.report.value("matcher").toObject(), QJsonObject());
        const QJsonArray changes = result.report.value("parameterChanges").toArray();
        QStringList added;
        for (const QJsonValue &change : changes) {
            // An effect that did not exist before has no earlier state, so a change marked as
            // added must not carry "before" values that an undo or a comparison could take for
            // real ones.
            QVERIFY(change.toObject().value("added").toBool());
            QVERIFY(!change.toObject().contains("before") && !change.toObject().contains("beforeEnabled"));
            added << change.toObject().value("effectId").toString();
        }
        QCOMPARE(added, (QStringList{"tune-1-lsp-eq", "tune-1-compressor"}));
        const QJsonArray proposed = effectsOf(result.proposal);
        QCOMPARE(typesOf(proposed), (QStringList{"oss.equalizer", "oss.compressor"}));
        QVERIFY(zolv::session::eqOwnershipHolds(proposed.at(0).toObject()));
        QJsonObject renormalised;
        QString error;
        // Normalising the proposal a second time must change nothing, which shows that it was
        // already in its normal form when it was returned.
        QVERIFY(zolv::session::normalizeSessionDocument(renormalised, result.proposal, error));
        QCOMPARE(renormalised, result.proposal);

        const QJsonObject calibration = result.report.value("calibration").toObject();
        QCOMPARE(calibration.value("automaticGainAvailable"), QJsonValue(false));
        QCOMPARE(calibration.value("retainedAudio"), QJsonValue(false));
        QVERIFY(calibration.value("compressionTuned").toBool());
        // The threshold is the upper end of the ninth bisection: a whole multiple of 40/512 dB.
        const double steps = (calibration.value("thresholdDb").toDouble() + 40.0) * 512.0 / 40.0;
        // One step is 40 / 512 = 0.078125 dB. A threshold of -17.5 dB, for example, gives 22.5 *
        // 512 / 40 = 288, a whole number, while -17.52 would not.
        QCOMPARE(steps, std::round(steps));
        const MeasuredReduction measured = measureReduction(result.proposal, "tune-1-compressor", material().plain.samples);
        QVERIFY2(std::abs(measured.percentile - 3.0f) <= 0.35f, qPrintable(QString::number(measured.percentile)));
        QVERIFY(measured.maximum <= 9.0f);
        // The reported figures must also agree with this render, so the report cannot describe a
        // different compressor from the one proposed.
        QVERIFY(std::abs(measured.percentile - calibration.value("measuredReductionDb").toDouble()) <= 0.1);
        QVERIFY(std::abs(measured.maximum - calibration.value("maximumReductionDb").toDouble()) <= 0.1);
    }

    // The "singing" chain of built-in effects: the compressor's threshold is verified on a real render
    // with its safety tail, the proposal is the document as built, and the test's own render of it
    // meets the target.
    void builtInProposalMeetsTheTarget()
    {
        const QJsonObject document = singingDocument();
        const TuningProposalResult result = analyse(document, material().plain);
        QVERIFY2(result.ok, qPrintable(result.error));
        const QJsonObject calibration = result.report.value("calibration").toObject();
        QVERIFY(calibration.value("compressionTuned").toBool());
        const double threshold = calibration.value("thresholdDb").toDouble();
        // The midpoint of the twelfth bisection: an odd multiple of 40/8192 dB above -40.
        const double halfSteps = (threshold + 40.0) * 8192.0 / 40.0;
        QCOMPARE(halfSteps, std::round(halfSteps));
        // Twelve halvings of 40 dB end in an interval of 40 / 4096 dB, whose midpoint lies on an
        // odd step of half that size. The first midpoint, -20 dB, would give 4096, which is even,
        // so a search that stopped early fails here.
        QCOMPARE(std::fmod(halfSteps, 2.0), 1.0);
        const QJsonObject compressor = entryById(effectsOf(result.proposal), "scene-singing-compressor");
        QCOMPARE(compressor.value("parameters").toObject().value("thresholdDb").toDouble(), threshold);
        // Putting the proposed effects into the original document must give exactly the proposal.
        // Any difference outside the channel's effects, even one made by normalising, breaks the
        // equality.
        QCOMPARE(result.proposal, replaceChannelEffectsForTest(document, effectsOf(result.proposal)));

        const MeasuredReduction measured =
            measureReduction(result.proposal, "scene-singing-compressor", material().plain.samples);
        QVERIFY2(std::abs(measured.percentile - 3.0f) <= 0.25f, qPrintable(QString::number(measured.percentile)));
        QVERIFY(measured.maximum <= 9.0f);
        QVERIFY(std::abs(measured.percentile - calibration.value("measuredReductionDb").toDouble()) <= 0.1);
        QVERIFY(std::abs(measured.maximum - calibration.value("maximumReductionDb").toDouble()) <= 0.1);
        const QJsonObject safety = calibration.value("safetyVerification").toObject();
        // The tail after the capture has to be rendered in full, otherwise its maximum reduction
        // below would describe only part of it.
        QCOMPARE(safety.value("renderedFlushFrames"), safety.value("requestedFlushFrames"));
        QVERIFY(safety.value("flushMaximumReductionDb").toDouble() <= 9.0);

        // Only the retuned equaliser and compressor are listed, each with what it was.
        QStringList listed;
        for (const QJsonValue &value : result.report.value("parameterChanges").toArray()) {
            const QJsonObject change = value.toObject();
            listed << change.value("effectId").toString();
            QVERIFY(!change.value("added").toBool());
            // "before" must be the parameters of the effect in the original document, not those of
            // the proposal, so that the report shows what the change replaces.
            QCOMPARE(change.value("before"), entryById(effectsOf(document), listed.last()).value("parameters"));
        }
        QCOMPARE(listed, (QStringList{"scene-singing-free-equalizer8", "scene-singing-compressor"}));

        const QJsonObject evidence = result.report.value("sibilanceEvidence").toObject();
        QCOMPARE(evidence.value("status").toString(), QStringLiteral("measured_unclassified"));
        QCOMPARE(evidence.value("environmentFrames").toInt(), 96000);
        // Only the start of the message is fixed; further text may follow it.
        QVERIFY(result.report.value("message").toString().startsWith(
            QStringLiteral("已生成本地实测提案；手动EQ与锁定参数保留，应用后可撤销。 降噪、扩展器及去齿音缺少独立判别证据，保持原值；压缩检测模式、比率、时间和补偿保持原值。 ")));
    }

    void builtInChainWithoutCompressor()
    {
        QJsonArray chain = effectsOf(singingDocument());
        // Cutting from the end keeps the order of the first two effects and takes the compressor
        // away, so the analysis has nothing to calibrate and must still succeed with an equaliser
        // proposal.
        while (chain.size() > 2)
            chain.removeLast(); // denoise and the equaliser
        const TuningProposalResult result = analyse(withChain(singingDocument(), chain), material().plain);
        QVERIFY2(result.ok, qPrintable(result.error));
        QVERIFY(result.report.value("message").toString().contains(
            QStringLiteral("保持原值。 当前没有独立压缩器，仅生成可调整的EQ提案。 ")));
        QVERIFY(!result.report.value("calibration").toObject().value("compressionTuned").toBool());
    }

    // The proposed equaliser answers the capture's brightness; through it the bright voice's highs
    // fall against its mids by at least half the proposed cut.
    void equaliserFollowsTheVoice()
    {
        const CaptureState brightState = captureStateOf(material().bright.samples);
        const CaptureState darkState = captureStateOf(material().dark.samples);
        const float brightHigh = brightState.evaluate().highGainDb;
        const float darkHigh = darkState.evaluate().highGainDb;
        // The two voices pull in opposite directions: too much high end must give a cut, too
        // little a boost, and that boost may not pass 2 dB.
        QVERIFY2(brightHigh < 0.0f, qPrintable(QString::number(brightHigh)));
        QVERIFY2(darkHigh > 0.0f && darkHigh <= 2.0f, qPrintable(QString::number(darkHigh)));

        const QJsonObject equaliser = entryById(buildTuningProposals({}, brightState.evaluate(), 1), "tune-1-lsp-eq");
        QVERIFY(!equaliser.isEmpty());
        // The equaliser is put alone in the chain so that the change in the spectrum comes from it
        // and not from a neighbouring effect.
        const QJsonObject alone = withChain(singingDocument(), QJsonArray{equaliser});
        zolv::session::EffectNodeSpec record;
        QString error;
        auto graph = zolv::engine::buildCandidatePrefixGraph(alone, kChannel, kSource, "tune-1-lsp-eq", record, error);
        QVERIFY2(graph, qPrintable(error));
        const std::vector<float> &input = material().bright.samples;
        std::vector<float> output(input.size());
        zolv::session::graph::AnalysisTap tap;
        for (std::uint64_t f = 0; f < kCaptureFrames; f += 256) {
            const zolv::session::SourceInput source{fnv1a64(kSource), input.data() + 2 * f, 1};
            QVERIFY(graph->render(&source, 1, 256, 0, &tap));
            // 512 floats are the 256 stereo frames of this block, written to the place their input
            // came from. Input and output can then be compared over the same frames.
            std::copy(tap.output.begin(), tap.output.begin() + 512, output.begin() + std::ptrdiff_t(2 * f));
        }
        // The highs are measured relative to the mids in dB, so an overall change of level through
        // the graph cancels out. The range starts at frame 100000, a little over two seconds in.
        auto tilt = [](const std::vector<float> &signal) {
            return 10.0 * std::log10(bandEnergy(signal, 100000, kCaptureFrames, 4000.0, 20000.0)
                                     / bandEnergy(signal, 100000, kCaptureFrames, 1000.0, 2000.0));
        };
        const double fall = tilt(input) - tilt(output);
        // With a proposed cut of 2 dB, for example, the highs must fall by at least 1 dB against
        // the mids.
        QVERIFY2(fall >= 0.5 * std::abs(brightHigh), qPrintable(QString::number(fall)));
    }

    // Sibilant speech gives candidate events whose frames carry most of their energy in the
    // de-esser's band; speech of vowels gives none.
    void sibilanceEvidence()
    {
        const QJsonObject document = singingDocument();
        for (const bool sibilant : {true, false}) {
            const SpokenCapture &spoken = sibilant ? material().sibilant : material().vowels;
            const CaptureState state = captureStateOf(spoken.samples);
            QJsonObject report;
            QString error;
            analyzeDeesserDetection(report, document, kChannel, kSource, *state.capture, nullptr, error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            const QJsonArray events = report.value("candidateAnalysis").toObject().value("events").toArray();
            if (!sibilant) {
                QCOMPARE(events.size(), qsizetype(0));
                continue;
            }
            QVERIFY(!events.isEmpty());
            // The band is one octave around 5500 Hz, from about 3889 to 7778 Hz.
            const double low = 5500.0 / std::sqrt(2.0);
            const double high = 5500.0 * std::sqrt(2.0);
            int inBand = 0;
            for (const QJsonValue &value : events) {
                const QJsonObject event = value.toObject();
                // Event times count from the start of the voice, so the room's frames are added to
                // reach a position in the capture.
                const std::uint64_t from = kEnvironmentFrames + std::uint64_t(event.value("voiceStartSeconds").toDouble() * 48000.0);
                // The length is rounded down to whole FFT pieces, with a minimum of one: 0.2 s is
                // 9600 frames and gives two pieces, 8192 frames. An event of 0.05 s, 2400 frames,
                // would give none and bandEnergy would return 0, so it is measured over 4096
                // frames that reach past its end.
                const std::uint64_t to = from + 4096 * std::max<std::uint64_t>(1, std::uint64_t((event.value("voiceEndSeconds").toDouble() - event.value("voiceStartSeconds").toDouble()) * 48000.0) / 4096);
                const double band = bandEnergy(spoken.samples, from, to, low, high);
                const double all = bandEnergy(spoken.samples, from, to, 20.0, 24000.0);
                inBand += band > 0.5 * all;
            }
            // A strict majority is needed: 3 events of 5 pass, 2 of 4 do not.
            QVERIFY2(2 * inBand > events.size(), qPrintable(QStringLiteral("%1 of %2").arg(inBand).arg(events.size())));
        }
    }

    void deesserWindowNeedsTheWholeCapture()
    {
        std::vector<float> shorter(material().plain.samples.begin(), material().plain.samples.end() - 2);
        // The capture is filled by hand and given to the detection directly, so its own length
        // check is tested without the guards of the whole analysis in front of it. The report must
        // stay untouched on failure.
        auto capture = zolv::SmartTuning::Capture::create();
        std::copy(shorter.begin(), shorter.end(), capture->samples());
        capture->frames = kCaptureFrames - 1;
        QJsonObject report;
        QString error;
        analyzeDeesserDetection(report, singingDocument(), kChannel, kSource, *capture, nullptr, error);
        QCOMPARE(error, QStringLiteral("检测频带证据窗口不完整"));
        QCOMPARE(report, QJsonObject());
    }

    void roomLimitsTheBoost_data()
    {
        QTest::addColumn<double>("roomLufs");
        QTest::addColumn<double>("peakDb");
        QTest::addColumn<double>("equaliserBoostDb");
        QTest::addColumn<double>("budget");
        // A room at -40 LUFS leaves no boost at all. In the two quieter rows the room is the same,
        // and a peak 6 dB higher together with 1 dB of equaliser boost takes the budget from 6 dB
        // down to 2 dB.
        QTest::newRow("room at -40 LUFS") << -40.0 << -30.0 << 0.0 << 0.0;
        QTest::newRow("-50 LUFS, peak -12 dBFS") << -50.0 << -12.0 << 0.0 << 6.0;
        QTest::newRow("-50 LUFS, peak -6 dBFS, 1 dB boost") << -50.0 << -6.0 << 1.0 << 2.0;
    }

    void roomLimitsTheBoost()
    {
        QFETCH(double, roomLufs);
        QFETCH(double, peakDb);
        QFETCH(double, equaliserBoostDb);
        QFETCH(double, budget);
        QCOMPARE(boostBudget(roomLufs, peakDb, equaliserBoostDb), budget);
    }

    // The boost counted is that of the smart-tuning equalisers still owned: 1 dB on one band.
    void ownedEqualiserBoost()
    {
        // Gains are linear factors: 10^(1/20) is +1 dB, 0.5 is about -6 dB and 1.0 is 0 dB. The
        // expected result is 1 dB, so the cut on the second band does not offset the boost on the
        // first.
        QJsonObject parameters{{"g_0", std::pow(10.0, 1.0 / 20.0)}, {"g_1", 0.5}, {"g_2", 1.0}};
        const QJsonObject owned = zolv::session::makeEqOwnership(effect("eq", "oss.equalizer", parameters), "smartTuning", false);
        const QJsonObject factory = zolv::session::makeEqOwnership(effect("f", "oss.equalizer", parameters), "factory", false);
        // The parameters change after the ownership mark was made, so the mark no longer fits
        // them. If this entry still counted, its factor of 2.0 would bring in about 6 dB.
        QJsonObject edited = owned;
        edited.insert("parameters", QJsonObject{{"g_0", 2.0}});
        QVERIFY(std::abs(ownedEqualiserBoostDb({owned, factory, edited}) - 1.0) < 1e-9);
    }

    void silentRoomHasNoLoudness()
    {
        double lufs = 0.0;
        auto silent = captureFrom([](std::uint64_t) { return 0.0f; });
        QVERIFY(measureEnvironmentLoudness(*silent, lufs).ok);
        // Digital silence is a valid room: the measurement succeeds with minus infinity instead of
        // reporting an error.
        QVERIFY(std::isinf(lufs) && lufs < 0);
        // The three values show the limits: a room at -60 gives a threshold 6 dB above it, -54,
        // while silence stops at -84 and a loud room at -36.
        QCOMPARE(silenceThreshold(lufs), -84.0f);
        QCOMPARE(silenceThreshold(-20.0), -36.0f);
        QCOMPARE(silenceThreshold(-60.0), -54.0f);
        const TuningProposalResult result = analyse(withChain(singingDocument(), {}), material().silentRoom);
        QVERIFY2(result.ok, qPrintable(result.error));
        // JSON has no infinity, so the report carries null. isNull() is false for a missing key,
        // so the key itself must be there.
        QVERIFY(result.report.value("calibration").toObject().value("environmentLufs").isNull());
        const TuningProposalResult loud = analyse(withChain(singingDocument(), {}), material().loudRoom);
        QVERIFY2(loud.ok, qPrintable(loud.error));
        const double roomLufs = loud.report.value("calibration").toObject().value("environmentLufs").toDouble();
        QVERIFY2(std::abs(roomLufs + 35.0) < 2.0, qPrintable(QString::number(roomLufs)));
        QCOMPARE(loud.report.value("calibration").toObject().value("maximumAutomaticBoostDb").toDouble(), 0.0);
    }

    void automaticGainPlacement_data()
    {
        QTest::addColumn<QJsonArray>("chain");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<double>("maxAmp");
        // This gain starts with a limit of 4 and is offered 6 by the test below. Rows that use it
        // expect 4, while the first row has no gain in its chain and expects a new one with the
        // full 6.
        const QJsonObject gain = effect("g", "oss.autogain", {{"max_amp", 4.0}, {"silence", -70.0}});
        QTest::newRow("after the leading denoisers")
            << QJsonArray{effect("d1", "oss.denoise"), effect("d2", "oss.denoise"), effect("e", "oss.equalizer")}
            << QStringList{"oss.denoise", "oss.denoise", "oss.autogain", "oss.equalizer"} << 6.0;
        QTest::newRow("max_amp never rises")
            << QJsonArray{gain} << QStringList{"oss.autogain"} << 4.0;
        QTest::newRow("moved to just before the compressor")
            << QJsonArray{effect("e", "oss.equalizer"), effect("c", "oss.compressor"), effect("l", "oss.limiter"), gain}
            << QStringList{"oss.equalizer", "oss.autogain", "oss.compressor", "oss.limiter"} << 4.0;
        // The lock covers "max_amp" alone: its 9 survives the lower offer of 6, while "silence" in
        // the same effect still moves from -70 to -60.
        QTest::newRow("a locked key stays")
            << QJsonArray{effect("g", "oss.autogain", {{"max_amp", 9.0}, {"silence", -70.0}}, {"max_amp"})}
            << QStringList{"oss.autogain"} << 9.0;
    }

    void automaticGainPlacement()
    {
        QFETCH(QJsonArray, chain);
        QFETCH(QStringList, types);
        QFETCH(double, maxAmp);
        placeAutomaticGain(chain, -60.0f, 6.0, 3);
        QCOMPARE(typesOf(chain), types);
        // The position is looked up in the expected types. That is valid only because the chain
        // was compared with them just before.
        const QJsonObject gain = chain.at(types.indexOf("oss.autogain")).toObject();
        const QJsonObject parameters = gain.value("parameters").toObject();
        QCOMPARE(parameters.value("max_amp").toDouble(), maxAmp);
        QCOMPARE(parameters.value("silence").toDouble(), -60.0);
        QCOMPARE(parameters.value("max_on"), QJsonValue(true));
    }

    void referenceWithoutMatcherModule()
    {
        QTemporaryDir folder;
        // The file lives in a temporary folder that is deleted when the test ends, after the
        // analysis has returned.
        const QString reference = folder.filePath("reference.wav");
        QCOMPARE(QProcess::execute("espeak-ng", {"-w", reference, "A reference voice."}), 0);
        const TuningProposalResult result = analyse(withChain(singingDocument(), {}), material().plain, nullptr, reference);
        QVERIFY(!result.ok);
        // The prefix is 8 characters long, so a longer text proves that a reason follows it.
        QVERIFY2(result.error.startsWith(QStringLiteral("参考匹配未完成：")) && result.error.size() > 8,
                 qPrintable(result.error));
    }

    // Every block of voice memory a whole analysis used is zero when it goes back.
    void analysisReleasesOnlyZeroedVoiceMemory()
    {
        // The state is made before the counting allocator goes in and destroyed after the old one
        // is back, so its own set-up and release fall outside the counted stretch.
        const CaptureState state = captureStateOf(material().plain.samples);
        const auto previous = zolv::SmartTuning::setVoiceMemoryAllocator({ReleasedMemory::allocate, ReleasedMemory::release});
        ReleasedMemory::blocks = ReleasedMemory::nonZeroBytes = 0;
        const TuningProposalResult result =
            analyzeTuningCapture(singingDocument(), kChannel, kSource, 1, state, nullptr, {});
        // The old allocator is restored before any check, because a failing QVERIFY returns at
        // once and would leave the counting one installed for later tests.
        zolv::SmartTuning::setVoiceMemoryAllocator(previous);
        QVERIFY2(result.ok, qPrintable(result.error));
        // Without a minimum number of released blocks, the zero count below would also hold if no
        // memory had passed through the hooks.
        QVERIFY(ReleasedMemory::blocks >= 4);
        QCOMPARE(ReleasedMemory::nonZeroBytes, std::size_t(0));
    }

private:
    static QJsonObject replaceChannelEffectsForTest(const QJsonObject &document, const QJsonArray &effects)
    {
        return withChain(document, effects);
    }
};

} // namespace test_tuning_analysis

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(test_tuning_analysis::TestTuningAnalysis)
#include "test_tuning_analysis.moc"
