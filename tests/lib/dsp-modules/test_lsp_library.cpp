// The DSP-module library through its C interface, against LSP's installed LV2 modules.

#include "lib/dsp-modules/zolv_lsp.h"
#include "fixtures/lsp_plugins_path.h"
#include "lsp_test_support.h"

#include <QByteArray>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace test_lsp_library {

using namespace zolv::lsp::test;

namespace {

// Serves both as a bad input value and as the start value of floats that a get call should fill. A
// get that writes nothing leaves NaN, which equals no finite expectation and fails both < and >,
// so the test fails instead of passing on a leftover number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Four bytes of 0xA5, the value a 32-bit field of patternedRecord() holds before any call writes
// to it. The tests also preload plain counters with it, so that a refused call which still writes
// its output arguments is noticed.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5u;

// A descriptor record whose every byte holds a pattern, so that untouched bytes show.
zolv_lsp_descriptor patternedRecord()
{
    // The pattern fills the pointer members too, so id and name must not be read until a
    // descriptor call has returned 1 for this record.
    zolv_lsp_descriptor record;
    std::memset(&record, 0xA5, sizeof(record));
    return record;
}

// Compares id and name by their text, since equal descriptors may point at different strings; both
// records must have been filled, as strcmp takes no null. The numbers are compared exactly. The
// reserved field is left out: the library does not write it, as descriptorRecordAndItems() checks.
bool sameDescriptor(const zolv_lsp_descriptor &a, const zolv_lsp_descriptor &b)
{
    return std::strcmp(a.id, b.id) == 0 && std::strcmp(a.name, b.name) == 0 && a.unit == b.unit
           && a.flags == b.flags && a.minimum == b.minimum && a.maximum == b.maximum
           && a.default_value == b.default_value && a.step == b.step
           && a.item_count == b.item_count;
}

// Parameter index of a port id of a type, or -1.
int parameterIndex(const char *typeId, const char *portId)
{
    // An unknown type has a count of 0, so the loop is skipped and the result is -1, the same as
    // for a port that is not listed. Index 0 is a real parameter (the compressor's is "bypass"),
    // so 0 must not be taken for "not found".
    const std::uint32_t count = zolv_lsp_descriptor_count(typeId);
    for (std::uint32_t i = 0; i < count; ++i) {
        zolv_lsp_descriptor record{};
        // The order of the two conditions matters: record.id may be read only once the call has
        // reported success.
        if (zolv_lsp_descriptor_parameter(typeId, i, &record) == 1 && std::strcmp(record.id, portId) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

float valueOf(zolv_lsp_instance *handle, const char *portId)
{
    // The return code is dropped here; a failed get shows as NaN in the result. Callers that must
    // tell a refusal from a value call zolv_lsp_get themselves.
    float value = kNaN;
    zolv_lsp_get(handle, portId, &value);
    return value;
}

// A loud stretch of signal followed by the probe that both instances of a reset comparison see.
std::vector<float> historySignal()
{
    // 9600 frames are 20 whole blocks of 480. Every seventh sample is flipped and raised to as
    // much as 0.9 * 1.3 = 1.17, past full scale. Samples are interleaved and 7 is odd, so the hits
    // alternate between the channels: index 0 is left, 7 right, 14 left.
    std::vector<float> signal = stereoSine(9600, 0.9f, 220.0);
    for (std::size_t i = 0; i < signal.size(); i += 7)
        signal[i] *= -1.3f;
    return signal;
}

// A quiet tone with two single-sample spikes, one per channel, so that a leftover in a delay line,
// filter or detector has something sharp to show up against. Index 2 * 2400 + 1 is the right
// sample of frame 2400, the first frame of the sixth block of 480.
std::vector<float> probeSignal()
{
    std::vector<float> probe = stereoSine(4800, 0.3f, 1000.0);
    probe[0] = 1.0f;
    probe[2 * 2400 + 1] = -1.0f;
    return probe;
}

} // namespace

// Drives the library through its C calls alone and judges it by return codes, output arguments and
// rendered audio. Each slot makes the instances it needs, so no module state passes from one slot
// to the next; what they do share is the library's per-process setup. A slot with a matching
// _data() runs once for each row of that table.
class TestLspLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Has to stay the first test slot. Qt Test runs slots in the order they are declared, and a
    // test placed before this one would do the one-time setup on a single thread, leaving nothing
    // for the threads here to race for.
    void concurrentFirstUse();
    void typeTable();
    void creationChecksArguments_data();
    void creationChecksArguments();
    void nullHandleIsRefusedEverywhere();
    void descriptorsOfTypesAndInstancesAgree();
    void descriptorRecordAndItems();
    void unitNames_data();
    void unitNames();
    void equalizerExposesEightBands();
    void controlValuesAreLimitedByMetadata_data();
    void controlValuesAreLimitedByMetadata();
    void controlsStartAtTheirDefaults();
    void blockSizeLimits();
    void inPlaceProcessingMatchesSeparateBuffers();
    void nonFiniteInputReachesTheModuleLimited();
    void duckReadsItsSidechain();
    void twoInputModuleIgnoresSidechain();
    void latencyIsReported_data();
    void latencyIsReported();
    void resetMatchesFreshInstance_data();
    void resetMatchesFreshInstance();
    void resetClearsMeters();
    void compressorReducesByRatioAndThreshold_data();
    void compressorReducesByRatioAndThreshold();
    void pathMeshAndProfileCallsRefuse();
};

void TestLspLibrary::initTestCase()
{
    // Qt Test runs initTestCase() before the test slots, and runs none of them if it fails or
    // skips, so the requirement is stated once here rather than in each slot.
    ZOLV_REQUIRE_LSP_PLUGINS();
}

void TestLspLibrary::concurrentFirstUse()
{
    // The first calls of the process, from several threads at once: the LV2 world and every
    // type's description are made once, and instances are made and used side by side.
    constexpr int kThreads = 8;
    // Eight threads over four types put two threads on each type, so creations of the same type
    // overlap as well as creations of different ones.
    const char *types[] = {"oss.compressor", "oss.limiter", "oss.equalizer", "oss.duck"};
    std::vector<std::vector<std::uint32_t>> counts(kThreads);
    std::vector<int> processed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own elements of counts and processed, which are sized
        // beforehand, so no lock is needed. The checks wait until after the joins: QCOMPARE
        // returns from the function it stands in, which here would be just the lambda.
        threads.emplace_back([&, t] {
            for (const char *typeId : types)
                counts[t].push_back(zolv_lsp_descriptor_count(typeId));
            // If creation fails the handle is null; process and reset then return 0, and the total
            // checked below comes out short instead of the thread crashing.
            const Instance instance = createInstance(types[t % 4]);
            std::vector<float> block = stereoSine(512, 0.5f, 440.0);
            for (int round = 0; round < 4; ++round) {
                // One buffer serves as input, sidechain and output at once, so the call is also
                // tried with all three aliased.
                processed[t] += zolv_lsp_process(instance.get(), block.data(), block.data(),
                                                 block.data(), 512);
                processed[t] += zolv_lsp_reset(instance.get());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(counts[t], counts[0]);
        // Four rounds with one successful process and one successful reset each add up to 4 * 2 =
        // 8; a single refusal makes the sum smaller.
        QCOMPARE(processed[t], 8);
    }
    for (std::uint32_t count : counts[0])
        QVERIFY(count > 0);
}

void TestLspLibrary::typeTable()
{
    // The table is a fixed list in a fixed order, not a list of what can be created. It names
    // autogain, deesser and matcher, which the creation test expects to fail, and leaves out
    // "oss.duck", which can be created.
    QCOMPARE(zolv_lsp_api_version(), 1u);
    QCOMPARE(zolv_lsp_type_count(), 6u);
    const char *expected[] = {"oss.autogain", "oss.equalizer", "oss.compressor",
                              "oss.deesser",  "oss.limiter",   "oss.matcher"};
    for (std::uint32_t i = 0; i < 6; ++i)
        QCOMPARE(QByteArray(zolv_lsp_type_id(i)), QByteArray(expected[i]));
    // 6 is the first index past the end; 0xFFFFFFFF is what a caller's -1 turns into as an
    // unsigned index.
    QVERIFY(zolv_lsp_type_id(6) == nullptr);
    QVERIFY(zolv_lsp_type_id(0xFFFFFFFFu) == nullptr);
}

void TestLspLibrary::creationChecksArguments_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<uint>("maxBlock");
    QTest::addColumn<bool>("created");

    // A default-constructed QByteArray is null, not merely empty, and the test turns it into a
    // null type pointer.
    QTest::newRow("null type") << QByteArray() << 48000 << 512u << false;
    QTest::newRow("reverb is no library type") << QByteArray("oss.reverb") << 48000 << 512u << false;
    QTest::newRow("unknown type") << QByteArray("oss.unknown") << 48000 << 512u << false;
    QTest::newRow("case matters") << QByteArray("OSS.compressor") << 48000 << 512u << false;
    // The refused numbers sit next to accepted ones: 44099 is one below the 44100 used further
    // down, and block sizes 0 and 1025 lie just outside the accepted 1 and 1024. Each of these
    // rows has one bad argument, so the refusal can be laid to it.
    QTest::newRow("rate 44099") << QByteArray("oss.compressor") << 44099 << 512u << false;
    QTest::newRow("rate 192000") << QByteArray("oss.compressor") << 192000 << 512u << false;
    QTest::newRow("block 0") << QByteArray("oss.compressor") << 48000 << 0u << false;
    QTest::newRow("block 1025") << QByteArray("oss.compressor") << 48000 << 1025u << false;
    // Absent from the installed LSP release.
    QTest::newRow("autogain") << QByteArray("oss.autogain") << 48000 << 512u << false;
    QTest::newRow("deesser") << QByteArray("oss.deesser") << 48000 << 512u << false;
    QTest::newRow("matcher") << QByteArray("oss.matcher") << 48000 << 512u << false;

    QTest::newRow("compressor 44100, block 1") << QByteArray("oss.compressor") << 44100 << 1u << true;
    QTest::newRow("limiter 96000, block 1024") << QByteArray("oss.limiter") << 96000 << 1024u << true;
    QTest::newRow("equalizer 48000") << QByteArray("oss.equalizer") << 48000 << 256u << true;
    QTest::newRow("duck, not listed") << QByteArray("oss.duck") << 48000 << 512u << true;
}

void TestLspLibrary::creationChecksArguments()
{
    QFETCH(QByteArray, typeId);
    QFETCH(int, sampleRate);
    QFETCH(uint, maxBlock);
    QFETCH(bool, created);

    // constData() of a null QByteArray points at an empty string, so without the isNull() test the
    // "null type" row would pass "" and leave the null pointer untried.
    const Instance instance = createInstance(typeId.isNull() ? nullptr : typeId.constData(),
                                             sampleRate, maxBlock);
    QCOMPARE(instance != nullptr, created);
}

// Each call gets a null handle or null type and must answer with its failure value. Output
// arguments are preloaded with recognisable values (7.0, 0.25, the byte pattern) to show that a
// refused call leaves the caller's memory as it was.
void TestLspLibrary::nullHandleIsRefusedEverywhere()
{
    float samples[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    float value = 7.0f;
    zolv_lsp_descriptor record = patternedRecord();
    std::uint32_t buffers = kUntouched;
    std::uint32_t items = kUntouched;
    std::uint32_t header[8] = {};

    // Returns nothing to compare; the check is that the call comes back.
    zolv_lsp_destroy(nullptr);
    QCOMPARE(zolv_lsp_process(nullptr, samples, nullptr, samples, 2), 0);
    QCOMPARE(samples[0], 0.25f);
    QCOMPARE(zolv_lsp_latency(nullptr), 0u);
    QCOMPARE(zolv_lsp_tail(nullptr), std::int64_t(0));
    QCOMPARE(zolv_lsp_reset(nullptr), 0);
    QCOMPARE(zolv_lsp_parameter_count(nullptr), std::uint64_t(0));
    QCOMPARE(zolv_lsp_parameter(nullptr, 0, &record), 0);
    QCOMPARE(record.unit, kUntouched);
    QVERIFY(zolv_lsp_parameter_item(nullptr, 0, 0) == nullptr);
    QCOMPARE(zolv_lsp_set(nullptr, "bypass", 1.0f), 0);
    QCOMPARE(zolv_lsp_get(nullptr, "bypass", &value), 0);
    QCOMPARE(value, 7.0f);
    QCOMPARE(zolv_lsp_validate(nullptr, "bypass", 1.0f), 0);
    QCOMPARE(zolv_lsp_set_path(nullptr, "file", "/tmp/x.wav"), 0);
    QCOMPARE(zolv_lsp_mesh(nullptr, "mesh", nullptr, 0, &buffers, &items), 0u);
    QCOMPARE(buffers, kUntouched);
    QCOMPARE(zolv_lsp_profile_get(nullptr, 0, header, nullptr, 0), std::uint64_t(0));
    QCOMPARE(zolv_lsp_profile_set(nullptr, 0, header, samples, 4), 0);

    // These calls take a type id instead of a handle, so here the null is the type name.
    QCOMPARE(zolv_lsp_descriptor_count(nullptr), 0u);
    QCOMPARE(zolv_lsp_descriptor_parameter(nullptr, 0, &record), 0);
    QVERIFY(zolv_lsp_descriptor_item(nullptr, 0, 0) == nullptr);
    QCOMPARE(zolv_lsp_descriptor_kind(nullptr, 0), 0u);
}

// A parameter can be described by type before an instance exists, or through an instance. Both
// routes must give the same count, order and contents, because callers, like these tests, use an
// index found by type for either.
void TestLspLibrary::descriptorsOfTypesAndInstancesAgree()
{
    for (const char *typeId : {"oss.compressor", "oss.limiter", "oss.equalizer", "oss.duck"}) {
        const std::uint32_t count = zolv_lsp_descriptor_count(typeId);
        QVERIFY2(count > 0, typeId);
        const Instance instance = createInstance(typeId);
        QVERIFY(instance != nullptr);
        QCOMPARE(zolv_lsp_parameter_count(instance.get()), std::uint64_t(count));

        for (std::uint32_t i = 0; i < count; ++i) {
            zolv_lsp_descriptor ofType{};
            zolv_lsp_descriptor ofInstance{};
            QCOMPARE(zolv_lsp_descriptor_parameter(typeId, i, &ofType), 1);
            QCOMPARE(zolv_lsp_parameter(instance.get(), i, &ofInstance), 1);
            QVERIFY2(sameDescriptor(ofType, ofInstance), ofType.id);
            // The bound is <= on purpose: the last round asks one item past the end. There both
            // calls should give null, which becomes an empty QByteArray on either side. A
            // parameter without items gets this round alone, with item 0.
            for (std::uint32_t item = 0; item <= ofType.item_count; ++item)
                QCOMPARE(QByteArray(zolv_lsp_parameter_item(instance.get(), i, item)),
                         QByteArray(zolv_lsp_descriptor_item(typeId, i, item)));
        }
        // An index equal to the count is the first invalid one. Both calls share the record, so
        // one check of the pattern afterwards covers the two of them.
        zolv_lsp_descriptor record = patternedRecord();
        QCOMPARE(zolv_lsp_descriptor_parameter(typeId, count, &record), 0);
        QCOMPARE(zolv_lsp_parameter(instance.get(), count, &record), 0);
        QCOMPARE(record.unit, kUntouched);
        QCOMPARE(zolv_lsp_descriptor_parameter(typeId, 0, nullptr), 0);
        QCOMPARE(zolv_lsp_parameter(instance.get(), 0, nullptr), 0);
        QCOMPARE(zolv_lsp_descriptor_kind(typeId, count), 0u);
    }
    QCOMPARE(zolv_lsp_descriptor_count("oss.reverb"), 0u);
    QCOMPARE(zolv_lsp_descriptor_count("oss.denoise"), 0u);
}

// Follows single parameters of the compressor through record, kind and item calls. The one record
// is reused, so each group of checks describes the parameter most recently fetched.
void TestLspLibrary::descriptorRecordAndItems()
{
    const char *compressor = "oss.compressor";
    zolv_lsp_descriptor record = patternedRecord();

    // LSP's bypass switch leads the parameter list: a boolean bounded to 0..1, off by default.
    QCOMPARE(zolv_lsp_descriptor_parameter(compressor, 0, &record), 1);
    QCOMPARE(QByteArray(record.id), QByteArray("bypass"));
    QCOMPARE(record.unit, 1u);
    // Both bits of the mask must be set; the other bits of flags are not looked at.
    QCOMPARE(record.flags & 0x6u, 0x6u);
    QCOMPARE(record.minimum, 0.0f);
    QCOMPARE(record.maximum, 1.0f);
    QCOMPARE(record.default_value, 0.0f);
    QCOMPARE(record.item_count, 0u);
    // Even a successful call leaves this field alone. The check works because the record started
    // out patterned; with a zeroed record a write of 0 would go unnoticed.
    QCOMPARE(record.reserved, kUntouched);
    QCOMPARE(zolv_lsp_descriptor_kind(compressor, 0), 1u);

    const int threshold = parameterIndex(compressor, "al");
    // Greater than 0 rather than at least 0: index 0 is already known to be "bypass", and -1 means
    // the port was not found.
    QVERIFY(threshold > 0);
    QCOMPARE(zolv_lsp_descriptor_parameter(compressor, threshold, &record), 1);
    QCOMPARE(record.unit, 25u);
    QVERIFY((record.flags & 0x10u) != 0);
    QCOMPARE(zolv_lsp_descriptor_kind(compressor, threshold), 3u);
    QVERIFY(zolv_lsp_descriptor_item(compressor, threshold, 0) == nullptr);

    const int attack = parameterIndex(compressor, "at");
    QCOMPARE(zolv_lsp_descriptor_parameter(compressor, attack, &record), 1);
    QCOMPARE(QByteArray(zolv_lsp_unit_name(record.unit)), QByteArray("ms"));
    // Kind 0 belongs to a real parameter here, while the same call also returns 0 for a null type
    // or an index past the end. A caller has to check the index first, as 0 alone does not mean
    // failure.
    QCOMPARE(zolv_lsp_descriptor_kind(compressor, attack), 0u);

    // Enumeration items come in the order of their values.
    const int mode = parameterIndex(compressor, "scm");
    QCOMPARE(zolv_lsp_descriptor_parameter(compressor, mode, &record), 1);
    QCOMPARE(record.unit, 39u);
    QCOMPARE(record.item_count, 4u);
    QCOMPARE(zolv_lsp_descriptor_kind(compressor, mode), 2u);
    const char *items[] = {"Peak", "RMS", "LPF", "SMA"};
    for (std::uint32_t i = 0; i < 4; ++i)
        QCOMPARE(QByteArray(zolv_lsp_descriptor_item(compressor, mode, i)), QByteArray(items[i]));
    // Four items have the indices 0 to 3, so 4 is the first that must give null.
    QVERIFY(zolv_lsp_descriptor_item(compressor, mode, 4) == nullptr);

    // The latency report and the user-interface channel of the LV2 build are no parameters.
    QCOMPARE(parameterIndex(compressor, "out_latency"), -1);
    QCOMPARE(parameterIndex(compressor, "enabled"), -1);
    QCOMPARE(parameterIndex(compressor, "in_ui"), -1);
    // This one is a meter. It is not listed as a parameter, yet zolv_lsp_get reads it by its id,
    // as resetClearsMeters() does.
    QCOMPARE(parameterIndex(compressor, "rlm"), -1);
}

void TestLspLibrary::unitNames_data()
{
    QTest::addColumn<uint>("unit");
    QTest::addColumn<QByteArray>("name");

    // A null QByteArray in the name column stands for "no name": the call must return a null
    // pointer, not an empty string.
    QTest::newRow("0") << 0u << QByteArray();
    QTest::newRow("1 boolean") << 1u << QByteArray();
    QTest::newRow("2") << 2u << QByteArray();
    QTest::newRow("3") << 3u << QByteArray("%");
    QTest::newRow("7 inch") << 7u << QByteArray("\"");
    QTest::newRow("11") << 11u << QByteArray("samp");
    QTest::newRow("12") << 12u << QByteArray("Hz");
    QTest::newRow("17") << 17u << QByteArray("oct");
    QTest::newRow("23") << 23u << QByteArray("ms");
    QTest::newRow("24") << 24u << QByteArray("dB");
    // Units 25 and 26 share the text "G", so a name cannot be turned back into its unit number.
    QTest::newRow("25") << 25u << QByteArray("G");
    QTest::newRow("26") << 26u << QByteArray("G");
    QTest::newRow("28") << 28u << QByteArray("LUFS");
    // The degree sign as its two UTF-8 bytes. In the next row the literal is split because a hex
    // escape takes as many hex digits as follow, and the "C" would be read as part of \xB0.
    QTest::newRow("29") << 29u << QByteArray("\xC2\xB0");
    QTest::newRow("30") << 30u << QByteArray("\xC2\xB0" "C");
    QTest::newRow("33") << 33u << QByteArray("\xC2\xB0" "R");
    QTest::newRow("38") << 38u << QByteArray("TB");
    QTest::newRow("39 enumeration") << 39u << QByteArray();
    QTest::newRow("40") << 40u << QByteArray();
    QTest::newRow("huge") << 0xFFFFFFFFu << QByteArray();
}

void TestLspLibrary::unitNames()
{
    QFETCH(uint, unit);
    QFETCH(QByteArray, name);
    const char *text = zolv_lsp_unit_name(unit);
    // The pointer is tested by itself because QByteArray compares null and empty as equal, so an
    // empty string would otherwise pass for null. In the other branch a null text becomes an empty
    // array and simply fails the comparison.
    if (name.isNull())
        QVERIFY(text == nullptr);
    else
        QCOMPARE(QByteArray(text), name);
}

void TestLspLibrary::equalizerExposesEightBands()
{
    const char *equalizer = "oss.equalizer";
    const std::uint32_t count = zolv_lsp_descriptor_count(equalizer);
    for (std::uint32_t i = 0; i < count; ++i) {
        zolv_lsp_descriptor record{};
        QCOMPARE(zolv_lsp_descriptor_parameter(equalizer, i, &record), 1);
        // Takes what follows the last underscore as the band number when it starts with a digit:
        // "ft_7" gives 7 and passes, "ft_10" would give 10 and fail. An id such as "g_out" has no
        // digit there and is skipped.
        const char *separator = std::strrchr(record.id, '_');
        if (separator != nullptr && separator[1] >= '0' && separator[1] <= '9')
            QVERIFY2(std::atoi(separator + 1) < 8, record.id);
    }
    QVERIFY(parameterIndex(equalizer, "ft_7") > 0);
    QCOMPARE(parameterIndex(equalizer, "ft_8"), -1);

    const int selector = parameterIndex(equalizer, "fsel");
    QVERIFY(selector > 0);
    // The band selector must offer this one group and nothing after it, in step with the eight
    // bands that are listed.
    QCOMPARE(QByteArray(zolv_lsp_descriptor_item(equalizer, selector, 0)), QByteArray("Filters 0-7"));
    QVERIFY(zolv_lsp_descriptor_item(equalizer, selector, 1) == nullptr);

    const Instance instance = createInstance(equalizer);
    // Band limits hold for setting as well as listing: a port of band 7 is accepted, one of band 8
    // refused. The selector takes the 1.0 but stores 0, because with a single item 0 is its
    // highest value.
    QCOMPARE(zolv_lsp_set(instance.get(), "g_7", 2.0f), 1);
    QCOMPARE(zolv_lsp_set(instance.get(), "ft_8", 1.0f), 0);
    QCOMPARE(zolv_lsp_set(instance.get(), "fsel", 1.0f), 1);
    QCOMPARE(valueOf(instance.get(), "fsel"), 0.0f);

    // With its bands off the equaliser passes the signal through.
    const std::vector<float> input = stereoSine(2048, 0.5f, 440.0);
    const std::vector<float> output = processSignal(instance.get(), input, 512);
    // Comparing the vectors is exact, sample by sample. Band 7 has a gain of 2.0 by now, but its
    // "ft_7" was not touched, so the band is still off and the gain must not be heard.
    QCOMPARE(output, input);
}

// The columns follow three calls: "valid" is the answer of zolv_lsp_validate, "accepted" that of
// zolv_lsp_set, and "stored" what zolv_lsp_get reads afterwards. They differ on purpose: a finite
// value out of range is not valid, yet set accepts it and stores the nearest bound, so a ratio of
// 250 becomes 100.
void TestLspLibrary::controlValuesAreLimitedByMetadata_data()
{
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<float>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<float>("stored");
    QTest::addColumn<bool>("valid");

    // The compressor's ratio "cr" runs 1..100 with both bounds and defaults to 4.
    QTest::newRow("below the lower bound") << QByteArray("cr") << 0.5f << true << 1.0f << false;
    QTest::newRow("the minimum itself") << QByteArray("cr") << 1.0f << true << 1.0f << true;
    QTest::newRow("above the upper bound") << QByteArray("cr") << 250.0f << true << 100.0f << false;
    QTest::newRow("inside the range") << QByteArray("cr") << 8.0f << true << 8.0f << true;
    // Values that are not finite have no nearest bound to fall back on, infinities included: set
    // refuses them and the control keeps its default of 4.
    QTest::newRow("NaN") << QByteArray("cr") << kNaN << false << 4.0f << false;
    QTest::newRow("infinity") << QByteArray("cr") << kInfinity << false << 4.0f << false;
    QTest::newRow("minus infinity") << QByteArray("cr") << -kInfinity << false << 4.0f << false;
    QTest::newRow("bypass 5") << QByteArray("bypass") << 5.0f << true << 1.0f << false;
    QTest::newRow("bypass 1") << QByteArray("bypass") << 1.0f << true << 1.0f << true;
    // Four items have the values 0 to 3, so 7 is limited to 3.
    QTest::newRow("enumeration past its items") << QByteArray("scm") << 7.0f << true << 3.0f << false;
    // Meters and audio ports can be read but not set. The stored column holds what they read on an
    // instance that has processed nothing yet.
    QTest::newRow("meter") << QByteArray("rlm") << 0.5f << false << 1.0f << false;
    QTest::newRow("audio port") << QByteArray("in_l") << 0.5f << false << 0.0f << false;
}

void TestLspLibrary::controlValuesAreLimitedByMetadata()
{
    QFETCH(QByteArray, port);
    QFETCH(float, value);
    QFETCH(bool, accepted);
    QFETCH(float, stored);
    QFETCH(bool, valid);

    const Instance instance = createInstance("oss.compressor");
    QVERIFY(instance != nullptr);
    // Validation comes before the set and must not depend on it. The get must succeed in every
    // row, also where the set was refused, which shows that the refusal left a readable value
    // behind.
    QCOMPARE(zolv_lsp_validate(instance.get(), port.constData(), value), valid ? 1 : 0);
    QCOMPARE(zolv_lsp_set(instance.get(), port.constData(), value), accepted ? 1 : 0);
    float read = kNaN;
    QCOMPARE(zolv_lsp_get(instance.get(), port.constData(), &read), 1);
    QCOMPARE(read, stored);
}

void TestLspLibrary::controlsStartAtTheirDefaults()
{
    const Instance instance = createInstance("oss.limiter");
    const std::uint64_t count = zolv_lsp_parameter_count(instance.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        zolv_lsp_descriptor record{};
        QCOMPARE(zolv_lsp_parameter(instance.get(), i, &record), 1);
        // A get that fails yields NaN here and so cannot pass for the default.
        QCOMPARE(valueOf(instance.get(), record.id), record.default_value);
    }
    float value = 3.0f;
    // Unknown name, null name and null output pointer are refused one at a time; value is checked
    // after them and must still be 3.0.
    QCOMPARE(zolv_lsp_get(instance.get(), "no_such_port", &value), 0);
    QCOMPARE(zolv_lsp_get(instance.get(), nullptr, &value), 0);
    QCOMPARE(zolv_lsp_get(instance.get(), "th", nullptr), 0);
    QCOMPARE(value, 3.0f);
    QCOMPARE(zolv_lsp_set(instance.get(), nullptr, 1.0f), 0);
    QCOMPARE(zolv_lsp_validate(instance.get(), nullptr, 1.0f), 0);
}

void TestLspLibrary::blockSizeLimits()
{
    // The instance is made for 64 frames while the buffers hold 65, so the oversized call below is
    // refused for its length alone and would stay inside the buffers even if it were processed.
    const Instance instance = createInstance("oss.limiter", 48000, 64);
    std::vector<float> input = stereoSine(65, 0.5f, 440.0);
    std::vector<float> output(input.size(), 9.0f);

    QCOMPARE(zolv_lsp_process(instance.get(), input.data(), nullptr, output.data(), 64), 1);
    std::vector<float> untouched(output.size(), 9.0f);
    // The accepted block has overwritten the output, so it is filled again; otherwise the later
    // comparison could not show that the refused calls wrote nothing.
    output = untouched;
    QCOMPARE(zolv_lsp_process(instance.get(), input.data(), nullptr, output.data(), 65), 0);
    QCOMPARE(zolv_lsp_process(instance.get(), input.data(), nullptr, output.data(), 0), 0);
    QCOMPARE(zolv_lsp_process(instance.get(), nullptr, nullptr, output.data(), 16), 0);
    QCOMPARE(output, untouched);
    QCOMPARE(zolv_lsp_process(instance.get(), input.data(), nullptr, nullptr, 16), 0);
}

void TestLspLibrary::inPlaceProcessingMatchesSeparateBuffers()
{
    const Instance separate = createInstance("oss.compressor");
    const Instance inPlace = createInstance("oss.compressor");
    // 0.05 is about -26 dB, well under the loud history signal, so the compressor is at work and
    // its gain changes along the way. A module that passed its input through could not tell the
    // two ways of processing apart.
    for (zolv_lsp_instance *handle : {separate.get(), inPlace.get()})
        QCOMPARE(zolv_lsp_set(handle, "al", 0.05f), 1);

    const std::vector<float> signal = historySignal();
    const std::vector<float> expected = processSignal(separate.get(), signal, 480);
    QVERIFY(!expected.empty());
    QVERIFY(rmsDb(expected, 4800) < rmsDb(signal, 4800) - 3.0); // it does compress

    std::vector<float> buffer = signal;
    // start counts frames, hence size / 2 for the loop and 2 * start for the sample offset. 480
    // divides the 9600 frames evenly, so no call reaches past the end of the buffer.
    for (std::size_t start = 0; start < buffer.size() / 2; start += 480)
        QCOMPARE(zolv_lsp_process(inPlace.get(), buffer.data() + 2 * start, nullptr,
                                  buffer.data() + 2 * start, 480),
                 1);
    QCOMPARE(buffer, expected);
}

void TestLspLibrary::nonFiniteInputReachesTheModuleLimited()
{
    // The equaliser with its bands off passes its input through, so its output shows what the
    // module received.
    const Instance instance = createInstance("oss.equalizer", 48000, 8);
    // Eight interleaved stereo frames, the most this instance takes. Samples are limited to
    // -1.0e6..1.0e6: 2.0e6 comes out as 1.0e6 and the infinities as the bound of their sign, while
    // the bounds themselves and smaller values stay. NaN becomes the lower bound, -1.0e6, not
    // silence.
    const float input[16] = {kNaN, kInfinity, -kInfinity, 2.0e6f, -3.0e6f, 0.5f, 1.0e6f, -1.0e6f,
                             0.25f, kNaN, 0.0f, -kInfinity, 999999.0f, 1.0e7f, -0.125f, 0.75f};
    const float expected[16] = {-1.0e6f, 1.0e6f, -1.0e6f, 1.0e6f, -1.0e6f, 0.5f, 1.0e6f, -1.0e6f,
                                0.25f, -1.0e6f, 0.0f, -1.0e6f, 999999.0f, 1.0e6f, -0.125f, 0.75f};
    float output[16] = {};
    QCOMPARE(zolv_lsp_process(instance.get(), input, nullptr, output, 8), 1);
    for (int i = 0; i < 16; ++i)
        QCOMPARE(output[i], expected[i]);
}

void TestLspLibrary::duckReadsItsSidechain()
{
    const char *duck = "oss.duck";
    const Instance instance = createInstance(duck);
    QVERIFY(instance != nullptr);
    // Four audio inputs: the main pair and the sidechain pair.
    float value = 0.0f;
    // The return code is the point here, since it shows that the port exists; the value read is
    // not used.
    for (const char *port : {"in_l", "in_r", "sc_l", "sc_r"})
        QCOMPARE(zolv_lsp_get(instance.get(), port, &value), 1);

    // External sidechain, threshold -20 dB, ratio 10: a quiet voice under loud music.
    auto configure = [](zolv_lsp_instance *handle) {
        QVERIFY(zolv_lsp_set(handle, "sct", 2.0f) == 1);
        QVERIFY(zolv_lsp_set(handle, "al", 0.1f) == 1);
        QVERIFY(zolv_lsp_set(handle, "cr", 10.0f) == 1);
    };
    configure(instance.get());
    const Instance withoutSidechain = createInstance(duck);
    configure(withoutSidechain.get());

    // The voice peaks at about -26 dB, below the -20 dB threshold, so it cannot trigger the
    // ducking itself. The music peaks near -1 dB, some 19 dB above it; at a ratio of 10 that takes
    // off up to about 17 dB, far more than the 6 dB asked for.
    const std::vector<float> voice = stereoSine(24000, 0.05f, 300.0);
    const std::vector<float> music = stereoSine(24000, 0.9f, 1000.0);
    const std::vector<float> ducked = processSignal(instance.get(), voice, 480, &music);
    // Same settings, still switched to the external sidechain, but no sidechain buffer is given.
    // The voice must keep its level to within 0.5 dB.
    const std::vector<float> plain = processSignal(withoutSidechain.get(), voice, 480);
    QVERIFY(!ducked.empty() && !plain.empty());
    const double voiceDb = rmsDb(voice, 12000);
    QVERIFY2(rmsDb(ducked, 12000) < voiceDb - 6.0, "the sidechain lowers the main signal");
    QVERIFY2(std::abs(rmsDb(plain, 12000) - voiceDb) < 0.5, "without sidechain nothing is lowered");
}

void TestLspLibrary::twoInputModuleIgnoresSidechain()
{
    const Instance withNull = createInstance("oss.compressor");
    const Instance withGarbage = createInstance("oss.compressor");
    const std::vector<float> signal = historySignal();
    // NaN makes any use of the buffer visible: if it reached the detector or the audio, the output
    // would no longer equal that of the instance that got no sidechain. The comparison is exact,
    // and a NaN in the output would fail it too.
    const std::vector<float> garbage(signal.size(), kNaN);
    QCOMPARE(processSignal(withGarbage.get(), signal, 480, &garbage),
             processSignal(withNull.get(), signal, 480));
}

void TestLspLibrary::latencyIsReported_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<float>("lookaheadMs");
    QTest::addColumn<uint>("latency");

    // Latency is in frames, look-ahead time multiplied by rate: 0.005 s * 48000 = 240, the same 5
    // ms at 96 kHz 480, and 0.002 s * 48000 = 96. A look-ahead of -1 means that the row leaves the
    // control at its default.
    QTest::newRow("default 5 ms at 48 kHz") << 48000 << -1.0f << 240u;
    QTest::newRow("default 5 ms at 96 kHz") << 96000 << -1.0f << 480u;
    QTest::newRow("2 ms at 48 kHz") << 48000 << 2.0f << 96u;
}

void TestLspLibrary::latencyIsReported()
{
    QFETCH(int, sampleRate);
    QFETCH(float, lookaheadMs);
    QFETCH(uint, latency);

    const Instance limiter = createInstance("oss.limiter", sampleRate, 256);
    // With the default the latency is asked for right after creation, before any block. After a
    // change one block is processed first, so the row expects the new figure once a block has run
    // with the new setting.
    if (lookaheadMs > 0.0f) {
        QCOMPARE(zolv_lsp_set(limiter.get(), "lk", lookaheadMs), 1);
        std::vector<float> block(512, 0.0f);
        QCOMPARE(zolv_lsp_process(limiter.get(), block.data(), nullptr, block.data(), 256), 1);
    }
    QCOMPARE(zolv_lsp_latency(limiter.get()), latency);
    QCOMPARE(zolv_lsp_tail(limiter.get()), std::int64_t(0));
}

void TestLspLibrary::resetMatchesFreshInstance_data()
{
    // ports and values belong together by index and must be equally long. The values must also lie
    // inside their controls' ranges: one that set had to limit would not read back as written at
    // the end of the test.
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QByteArrayList>("ports");
    QTest::addColumn<QList<float>>("values");

    QTest::newRow("compressor") << QByteArray("oss.compressor") << QByteArrayList{"al", "cr", "rt"}
                                << QList<float>{0.05f, 8.0f, 400.0f};
    QTest::newRow("limiter") << QByteArray("oss.limiter") << QByteArrayList{"th", "lk"}
                             << QList<float>{0.2f, 3.0f};
    QTest::newRow("equalizer") << QByteArray("oss.equalizer")
                               << QByteArrayList{"ft_0", "f_0", "g_0", "q_0", "ft_3", "f_3"}
                               << QList<float>{1.0f, 1000.0f, 4.0f, 2.0f, 2.0f, 120.0f};
    QTest::newRow("duck") << QByteArray("oss.duck") << QByteArrayList{"al", "cr"}
                          << QList<float>{0.05f, 6.0f};
}

// Two instances get the same settings, but only one hears the loud history before it is reset. If
// the reset clears the audio state and keeps the controls, both then answer the probe with
// identical samples.
void TestLspLibrary::resetMatchesFreshInstance()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QByteArrayList, ports);
    QFETCH(QList<float>, values);

    const Instance used = createInstance(typeId.constData());
    const Instance fresh = createInstance(typeId.constData());
    QVERIFY(used != nullptr && fresh != nullptr);
    for (qsizetype i = 0; i < ports.size(); ++i) {
        QCOMPARE(zolv_lsp_set(used.get(), ports[i].constData(), values[i]), 1);
        QCOMPARE(zolv_lsp_set(fresh.get(), ports[i].constData(), values[i]), 1);
    }

    // An empty result would mean that processing failed and no history was built up, and the
    // comparison after the reset would prove nothing.
    QVERIFY(!processSignal(used.get(), historySignal(), 480).empty());
    QCOMPARE(zolv_lsp_reset(used.get()), 1);

    const std::vector<float> probe = probeSignal();
    const std::vector<float> afterReset = processSignal(used.get(), probe, 480);
    const std::vector<float> fromFresh = processSignal(fresh.get(), probe, 480);
    QVERIFY(!fromFresh.empty());
    QCOMPARE(afterReset, fromFresh);
    // Reset must clear the sound but not the settings, so the controls are read back as well as
    // heard.
    for (qsizetype i = 0; i < ports.size(); ++i)
        QCOMPARE(valueOf(used.get(), ports[i].constData()), values[i]);
    QCOMPARE(zolv_lsp_latency(used.get()), zolv_lsp_latency(fresh.get()));
}

void TestLspLibrary::resetClearsMeters()
{
    const Instance instance = createInstance("oss.compressor");
    QCOMPARE(zolv_lsp_reset(instance.get()), 1); // nothing processed yet: still succeeds
    QVERIFY(!processSignal(instance.get(), historySignal(), 480).empty());
    QVERIFY(valueOf(instance.get(), "ilm_l") > 0.5f); // a peak meter
    QVERIFY(valueOf(instance.get(), "rlm") < 1.0f);   // gain reduction happened
    QCOMPARE(zolv_lsp_reset(instance.get()), 1);
    QCOMPARE(valueOf(instance.get(), "ilm_l"), 0.0f);
    // Right after a reset this meter reads 0, unlike the 1.0 that a new instance gives in the
    // "meter" row of the control test. It returns to 1.0, meaning no reduction, once blocks have
    // been processed, as checked below.
    QCOMPARE(valueOf(instance.get(), "rlm"), 0.0f);

    // Silence after the reset leaves no reduction over from before it.
    const std::vector<float> silence(2 * 4800, 0.0f);
    // Exact comparison with zeros: a tail of the loud signal, however faint, would fail here.
    QCOMPARE(processSignal(instance.get(), silence, 480), silence);
    QCOMPARE(valueOf(instance.get(), "rlm"), 1.0f);
}

void TestLspLibrary::compressorReducesByRatioAndThreshold_data()
{
    QTest::addColumn<double>("thresholdDb");
    QTest::addColumn<double>("ratio");

    QTest::newRow("-12 dB, 4:1") << -12.0 << 4.0;
    QTest::newRow("-20 dB, 2:1") << -20.0 << 2.0;
    QTest::newRow("-24 dB, 8:1") << -24.0 << 8.0;
}

void TestLspLibrary::compressorReducesByRatioAndThreshold()
{
    QFETCH(double, thresholdDb);
    QFETCH(double, ratio);

    const Instance compressor = createInstance("oss.compressor");
    // The prediction uses the RMS level of the sine, so the detector has to use it too. A peak
    // reading would be about 3 dB higher and, at 4:1, add some 2.3 dB of reduction, more than the
    // 1 dB tolerance.
    QCOMPARE(zolv_lsp_set(compressor.get(), "scm", 1.0f), 1); // RMS detection
    // The formula below has a sharp corner at the threshold, which a soft knee would round off.
    QCOMPARE(zolv_lsp_set(compressor.get(), "kn", 1.0f), 1);  // hard knee
    // The control takes a linear factor, not decibels: -20 dB becomes 10^(-20/20) = 0.1.
    QCOMPARE(zolv_lsp_set(compressor.get(), "al", static_cast<float>(std::pow(10.0, thresholdDb / 20.0))), 1);
    QCOMPARE(zolv_lsp_set(compressor.get(), "cr", static_cast<float>(ratio)), 1);

    const std::vector<float> sine = stereoSine(48000, 1.0f, 1000.0);
    const std::vector<float> output = processSignal(compressor.get(), sine, 512);
    QVERIFY(!output.empty());

    const double inputDb = rmsDb(sine, 36000);
    // Above the threshold the output rises by 1/ratio dB per input dB, so the rest of the excess
    // is taken off. A full-scale sine has an RMS level of about -3 dB; with -12 dB and 4:1 the
    // excess is 9 dB and the reduction 9 * 0.75 = 6.75 dB.
    const double predicted = (inputDb - thresholdDb) * (1.0 - 1.0 / ratio);
    const double measured = inputDb - rmsDb(output, 36000);
    QVERIFY2(std::abs(measured - predicted) < 1.0,
             qPrintable(QStringLiteral("reduction %1 dB, predicted %2 dB").arg(measured).arg(predicted)));
}

// The null-handle test sees the same refusals for want of an instance. Here the instance is live
// and the header, path and data buffer are real, so the refusal comes from the call itself. The
// mesh call must again leave its two counts unwritten.
void TestLspLibrary::pathMeshAndProfileCallsRefuse()
{
    const Instance instance = createInstance("oss.compressor");
    std::uint32_t buffers = kUntouched;
    std::uint32_t items = kUntouched;
    std::uint32_t header[8] = {1, 1, 8, 2, 48000, 100, 0x3f800000u, 0};
    std::vector<float> data(129, 1.0f);

    QCOMPARE(zolv_lsp_set_path(instance.get(), "file", "/tmp/reference.wav"), 0);
    QCOMPARE(zolv_lsp_mesh(instance.get(), "mesh", data.data(), 129, &buffers, &items), 0u);
    QCOMPARE(buffers, kUntouched);
    QCOMPARE(zolv_lsp_profile_get(instance.get(), 0, header, nullptr, 0), std::uint64_t(0));
    QCOMPARE(zolv_lsp_profile_set(instance.get(), 0, header, data.data(), 129), 0);
}

} // namespace test_lsp_library

// The APPLESS form creates no application object; the slots call the library directly and need no
// event loop.
QTEST_APPLESS_MAIN(test_lsp_library::TestLspLibrary)
#include "test_lsp_library.moc"
