// The LSP module over a stand-in library that has every feature (meshes, paths, matcher profiles)
// and fails on demand: preparation, the saved state and its refusals, sample-accurate events,
// channel adaptation, timing, replacement instances and reset.

#include "core/audio/modules/lsp_module.h"
#include "fake_lsp_library.h"
#include "lsp_module_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

namespace test_lsp_module {

using namespace zolv::opensource;
using namespace zolv::opensource::test;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::modules::ModuleTiming;
using zolv::session::ParameterEvent;

} // namespace test_lsp_module

// These macros have to stand at global scope, so they reach the types through the names that
// test_lsp_module brings in. That is why the namespace is opened once before them for its using
// lines and again after them.
Q_DECLARE_METATYPE(test_lsp_module::ModuleFormat)
Q_DECLARE_METATYPE(std::vector<test_lsp_module::LspParameterValue>)
Q_DECLARE_METATYPE(std::vector<test_lsp_module::ParameterEvent>)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace test_lsp_module {

namespace {

// The block size of 64 explains the numbers in the expected logs: a priming block shows up as
// "process 64", and the segments of a split block add up to 64.
constexpr ModuleFormat kFormat{48000, 2, 64};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The one message for a blob that cannot be read or does not fit the type. A readable blob with a
// value outside its range gives another text, see restoreRefusesValuesOutsideTheirRange().
const QByteArray kInvalidState = "Invalid LSP state/type/parameter";

// Gives a module that is not prepared yet, for tests that look at prepare() itself or at the
// behaviour before it.
std::unique_ptr<LspModule> fakeModule(const std::string &typeId, std::vector<LspParameterValue> parameters = {},
                                      QByteArray state = {})
{
    return std::make_unique<LspModule>(typeId, std::move(parameters), std::move(state), FakeLspLibrary::library());
}

// A module prepared with kFormat, or null.
std::unique_ptr<LspModule> preparedModule(const std::string &typeId, std::vector<LspParameterValue> parameters = {},
                                          QByteArray state = {})
{
    std::unique_ptr<LspModule> module = fakeModule(typeId, std::move(parameters), std::move(state));
    QByteArray error;
    // The error text is dropped here. Tests that check a message call fakeModule() and prepare()
    // themselves, and callers of this helper must check for null first.
    return module->prepare(kFormat, error) ? std::move(module) : nullptr;
}

// Every parameter of a fake type with its default value, in parameter order.
std::vector<LspParameterValue> defaultValues(const std::string &typeId)
{
    const LspLibrary &library = FakeLspLibrary::library();
    // The descriptors can be read only from an instance, so one is created for the length of this
    // call. It leaves a "create" line in the fake's log and counts as a creation, so a test has to
    // call this helper, or parameterIndex(), before it clears the log or sets failCreateAt by
    // number.
    LspInstance instance(library, library.create(typeId.c_str(), 48000, 64));
    std::vector<LspParameterValue> values;
    for (std::uint32_t i = 0; i < library.parameterCount(instance.get()); ++i) {
        zolv_lsp_descriptor record{};
        library.parameter(instance.get(), i, &record);
        values.push_back({record.id, record.default_value});
    }
    return values;
}

// The index follows the library's own order, in which "bypass" comes first. Events address
// parameters by this number. The list from currentParameters() has no "bypass", so positions there
// are one lower.
std::uint32_t parameterIndex(const std::string &typeId, const std::string &id)
{
    const std::vector<LspParameterValue> values = defaultValues(typeId);
    for (std::uint32_t i = 0; i < values.size(); ++i) {
        if (values[i].id == id)
            return i;
    }
    return 9999;
}

// The count is taken from the values, so the record is consistent. Tests that want a faulty one
// change count or values afterwards.
BlobProfile fakeProfile(float start)
{
    const std::vector<float> values = FakeLspLibrary::profileValues(start);
    return {static_cast<std::uint32_t>(values.size()), FakeLspLibrary::profileHeader(), values};
}

// A complete, valid blob: it holds every parameter of the type, and "cr" is moved from its default
// of 4 to 8, so that a restored value can be told from one that was there already.
BlobParts compressorBlob()
{
    BlobParts parts;
    parts.typeId = "oss.compressor";
    parts.parameters = defaultValues("oss.compressor");
    parts.parameters[parameterIndex("oss.compressor", "cr")].value = 8.0f;
    return parts;
}

BlobParts matcherBlob()
{
    BlobParts parts;
    parts.typeId = "oss.matcher";
    parts.parameters = defaultValues("oss.matcher");
    parts.parameters[parameterIndex("oss.matcher", "blend")].value = 40.0f;
    // Three different ramps, so that profiles stored in the wrong slot or order change the saved
    // bytes.
    parts.profiles = {fakeProfile(0.5f), fakeProfile(1.0f), fakeProfile(2.0f)};
    return parts;
}

std::vector<std::string> logWithout(const std::string &prefix)
{
    std::vector<std::string> lines;
    for (const std::string &line : FakeLspLibrary::log()) {
        // rfind() with position 0 looks only at the start of the line, so this is a prefix test.
        // With the prefix "set ", the line "set cr 8" goes, while "reset" and "profile_set 0"
        // stay.
        if (line.rfind(prefix, 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

} // namespace

class TestLspModule : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void prepareRefusals_data();
    void prepareRefusals();
    void prepareRestoresStateBeforeTheList();
    void secondPrepareStartsFromTheInitialLists();
    void timingFollowsTheInstance();

    void restoreRefusals_data();
    void restoreRefusals();
    void restoreTakesValuesAndProfiles();
    void restoreRefusesValuesOutsideTheirRange();
    void saveStateRoundTrip_data();
    void saveStateRoundTrip();
    void saveStateFailures();

    void eventsSplitTheBlock_data();
    void eventsSplitTheBlock();
    void refusedEventsLeaveEverythingAsItWas_data();
    void refusedEventsLeaveEverythingAsItWas();
    void libraryFailuresAreStatusFive();
    void monoFeedsBothChannelsAndAveragesThem();
    void sidechainReachesTheLibrary();
    void reductionFromMeters_data();
    void reductionFromMeters();

    void applyParametersCarriesValuesOver();
    void applyParametersRefusals_data();
    void applyParametersRefusals();
    void applyParametersCopiesMatcherProfiles();
    void matcherProfileTransferFailures();

    void resetClearsRunningState();
    void currentParametersAndMeshes();
};

void TestLspModule::init()
{
    // Runs before each data row and after the matching _data function. It therefore also wipes the
    // log lines and creation counts that parameterIndex() and defaultValues() cause while the rows
    // are being built.
    FakeLspLibrary::restart();
}

void TestLspModule::cleanup()
{
    // Every module in these tests is owned by a local unique_ptr that is gone by now. What is
    // still alive here was lost in a failed preparation or in a replacement.
    QCOMPARE(FakeLspLibrary::liveInstances(), 0);
}

// An empty "error" means that preparation succeeds. The "script" column names the library failure
// to switch on, and is empty where the arguments alone decide.
void TestLspModule::prepareRefusals_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<std::vector<LspParameterValue>>("parameters");
    QTest::addColumn<ModuleFormat>("format");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("error");

    const std::vector<LspParameterValue> none;
    const QByteArray compressor = "oss.compressor";
    // The format limits are tried from outside in these rows and from inside in the last two:
    // 44100 Hz, mono, block 1 and 96000 Hz, stereo, block 1024 are accepted.
    QTest::newRow("rate 44099") << compressor << none << ModuleFormat{44099, 2, 64} << QByteArray()
                                << QByteArray("Unsupported LSP format");
    QTest::newRow("rate 192000") << compressor << none << ModuleFormat{192000, 2, 64} << QByteArray()
                                 << QByteArray("Unsupported LSP format");
    QTest::newRow("no channels") << compressor << none << ModuleFormat{48000, 0, 64} << QByteArray()
                                 << QByteArray("Unsupported LSP format");
    QTest::newRow("three channels") << compressor << none << ModuleFormat{48000, 3, 64} << QByteArray()
                                    << QByteArray("Unsupported LSP format");
    QTest::newRow("block 0") << compressor << none << ModuleFormat{48000, 2, 0} << QByteArray()
                             << QByteArray("Unsupported LSP format");
    QTest::newRow("block 1025") << compressor << none << ModuleFormat{48000, 2, 1025} << QByteArray()
                                << QByteArray("Unsupported LSP format");
    QTest::newRow("creation refused") << compressor << none << kFormat << QByteArray("failCreate")
                                      << QByteArray("LSP processor could not be prepared: oss.compressor");
    QTest::newRow("unknown type") << QByteArray("oss.nothing") << none << kFormat << QByteArray()
                                  << QByteArray("LSP processor could not be prepared: oss.nothing");
    // "al" is valid and comes first, so the row also checks that the message names the entry that
    // failed and not the first one in the list.
    QTest::newRow("unknown parameter") << compressor << std::vector<LspParameterValue>{{"al", 0.25f}, {"nope", 1.0f}}
                                       << kFormat << QByteArray() << QByteArray("Invalid initial LSP parameter: nope");
    // Both values are within range. The repetition alone is refused, so the later entry does not
    // quietly win.
    QTest::newRow("repeated parameter") << compressor << std::vector<LspParameterValue>{{"cr", 2.0f}, {"cr", 3.0f}}
                                        << kFormat << QByteArray() << QByteArray("Invalid initial LSP parameter: cr");
    QTest::newRow("value outside its range") << compressor << std::vector<LspParameterValue>{{"cr", 500.0f}}
                                             << kFormat << QByteArray() << QByteArray("Invalid initial LSP parameter: cr");
    QTest::newRow("a meter is no parameter") << compressor << std::vector<LspParameterValue>{{"rlm", 1.0f}}
                                             << kFormat << QByteArray() << QByteArray("Invalid initial LSP parameter: rlm");
    // The list must not be empty here or in the next row. A module without initial values is not
    // primed, so the refused block or reset would not be reached.
    QTest::newRow("priming block refused") << compressor << std::vector<LspParameterValue>{{"cr", 2.0f}} << kFormat
                                           << QByteArray("failProcess") << QByteArray("Initial LSP preparation failed");
    QTest::newRow("priming reset refused") << compressor << std::vector<LspParameterValue>{{"cr", 2.0f}} << kFormat
                                           << QByteArray("failReset") << QByteArray("Initial LSP preparation failed");
    QTest::newRow("mono 44100, block 1") << compressor << none << ModuleFormat{44100, 1, 1} << QByteArray()
                                         << QByteArray();
    QTest::newRow("stereo 96000, block 1024") << compressor << std::vector<LspParameterValue>{{"cr", 2.0f}}
                                              << ModuleFormat{96000, 2, 1024} << QByteArray() << QByteArray();
}

void TestLspModule::prepareRefusals()
{
    QFETCH(QByteArray, typeId);
    QFETCH(std::vector<LspParameterValue>, parameters);
    QFETCH(ModuleFormat, format);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, error);

    FakeLspScript &fake = FakeLspLibrary::script();
    // Both counters start at 0 after init(), and nothing in this test creates an instance earlier.
    // Number 0 is thus the module's own instance and the priming block.
    fake.failCreateAt = script == "failCreate" ? 0 : -1;
    fake.failProcessAt = script == "failProcess" ? 0 : -1;
    fake.failReset = script == "failReset";

    const std::unique_ptr<LspModule> module = fakeModule(typeId.toStdString(), parameters);
    // The old text shows that prepare() also clears the message on success: for the accepted rows
    // it must come back empty.
    QByteArray message = "left over from before";
    QCOMPARE(module->prepare(format, message), error.isEmpty());
    QCOMPARE(message, error);
}

void TestLspModule::prepareRestoresStateBeforeTheList()
{
    BlobParts saved = compressorBlob();
    saved.parameters[parameterIndex("oss.compressor", "al")].value = 0.25f;
    // "g_out" is in the state with 2 and in the list with 3, so its final value tells which of the
    // two was applied last. "al" and "cr" are only in the state and must survive the list.
    saved.parameters[parameterIndex("oss.compressor", "g_out")].value = 2.0f;
    const std::unique_ptr<LspModule> module =
        preparedModule("oss.compressor", {{"g_out", 3.0f}}, stateBlob(saved));
    QVERIFY(module != nullptr);
    QCOMPARE(currentValue(*module, "al"), 0.25f);  // from the state
    QCOMPARE(currentValue(*module, "cr"), 8.0f);   // from the state
    QCOMPARE(currentValue(*module, "g_out"), 3.0f); // the list comes after it
    // With a saved state, the restore makes one replacement and the list a second one, and each of
    // them raises the sequence by 1.
    QCOMPARE(module->timing().lastSequence, std::uint64_t(2)); // two replacement instances

    // A state the module refuses fails the preparation with the restore's message.
    BlobParts wrongType = compressorBlob();
    wrongType.typeId = "oss.limiter";
    const std::unique_ptr<LspModule> refused = fakeModule("oss.compressor", {{"g_out", 3.0f}}, stateBlob(wrongType));
    QByteArray error;
    QVERIFY(!refused->prepare(kFormat, error));
    QCOMPARE(error, kInvalidState);
}

void TestLspModule::secondPrepareStartsFromTheInitialLists()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"cr", 8.0f}});
    QVERIFY(module != nullptr);
    QByteArray error;
    QVERIFY(module->applyParameters({{"cr", 12.0f}, {"al", 0.1f}}, error));
    // The initial list did not count: without a saved state it goes into the first instance, so
    // the sequence was still 0 after prepare(). This 1 comes from applyParameters() alone.
    QCOMPARE(module->timing().lastSequence, std::uint64_t(1));
    // Rate, channels and block size all change, so the old instance cannot be kept. The new one
    // gets "cr" 8 from the constructor's list, not the 12 set later, and "al" falls back to its
    // default of 0.5.
    QVERIFY(module->prepare(ModuleFormat{44100, 1, 128}, error));
    QCOMPARE(currentValue(*module, "cr"), 8.0f);
    QCOMPARE(currentValue(*module, "al"), 0.5f);
    QCOMPARE(module->timing().lastSequence, std::uint64_t(0));
    QCOMPARE(FakeLspLibrary::liveInstances(), 1);
}

void TestLspModule::timingFollowsTheInstance()
{
    FakeLspScript &fake = FakeLspLibrary::script();
    // Set before the module is created, so that the first instance already reports it and
    // prepare() has to pick it up. That first reading is revision 1.
    fake.latency = 240;
    const std::unique_ptr<LspModule> module = preparedModule("oss.limiter");
    QVERIFY(module != nullptr);
    ModuleTiming timing = module->timing();
    QCOMPARE(timing.latencyFrames, 240u);
    QCOMPARE(timing.timingRevision, std::uint64_t(1));
    QCOMPARE(timing.position, std::uint64_t(0));
    QCOMPARE(timing.status, 0u);

    std::vector<float> block(2 * 64, 0.25f);
    const ModuleBlock processBlock{block.data(), nullptr, block.data(), 64, 64, 1000};
    QVERIFY(module->process(processBlock, nullptr, 0));
    // The position is the block's start plus its frames, 1000 + 64, and not a running total kept
    // by the module.
    QCOMPARE(module->timing().position, std::uint64_t(1064));
    QCOMPARE(module->timing().timingRevision, std::uint64_t(1)); // nothing changed

    // A negative tail stands for one without end. It is reported through the infiniteTail flag,
    // with tailFrames at 0 and not at a huge number.
    fake.tail = -1;
    QVERIFY(module->process(processBlock, nullptr, 0));
    timing = module->timing();
    QVERIFY(timing.infiniteTail);
    QCOMPARE(timing.tailFrames, 0u);
    QCOMPARE(timing.timingRevision, std::uint64_t(2));
    fake.tail = 4800;
    fake.latency = 96;
    QVERIFY(module->process(processBlock, nullptr, 0));
    timing = module->timing();
    QVERIFY(!timing.infiniteTail);
    QCOMPARE(timing.tailFrames, 4800u);
    QCOMPARE(timing.latencyFrames, 96u);
    // Tail and latency changed within the same block, yet the revision goes up by one, from 2 to
    // 3: it counts the updates, not the values that differ.
    QCOMPARE(timing.timingRevision, std::uint64_t(3));
}

void TestLspModule::restoreRefusals_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<bool>("accepted");

    const QByteArray compressor = "oss.compressor";
    const QByteArray matcher = "oss.matcher";
    const QByteArray valid = stateBlob(compressorBlob());
    QTest::newRow("version 2") << compressor << valid << true;
    BlobParts versionOne = compressorBlob();
    versionOne.version = 1;
    QTest::newRow("version 1") << compressor << stateBlob(versionOne) << true;
    // Seven bytes hold the tag, the version, the type length and a single character of the type: 3
    // + 1 + 2 + 1.
    QTest::newRow("7 bytes") << compressor << valid.left(7) << false;
    // 3 MiB are 3145728 bytes, so the padding brings the blob to exactly one byte more, whatever
    // the size of the valid part.
    QTest::newRow("one byte more than 3 MiB") << compressor << valid + QByteArray(3145729 - valid.size(), '\0') << false;

    // The parts are taken by value, so each row changes a copy of its own and differs from a valid
    // blob in that one respect.
    auto variant = [](BlobParts parts, auto change) {
        change(parts);
        return stateBlob(parts);
    };
    QTest::newRow("wrong tag") << compressor << variant(compressorBlob(), [](BlobParts &p) { p.tag = "ZLT"; }) << false;
    QTest::newRow("version 0") << compressor << variant(compressorBlob(), [](BlobParts &p) { p.version = 0; }) << false;
    QTest::newRow("version 3") << compressor << variant(compressorBlob(), [](BlobParts &p) { p.version = 3; }) << false;
    QTest::newRow("another type") << compressor
                                  << variant(compressorBlob(), [](BlobParts &p) { p.typeId = "oss.limiter"; }) << false;
    // The length field reads 0x20, or 32, but only the 14 characters of the type follow. The size
    // of 20 has to be passed, because the literal contains a zero byte at which the plain
    // constructor would stop.
    QTest::newRow("type cut short") << compressor << QByteArray("ZLS\x02\x20\x00oss.compressor", 20) << false;
    // Count and records agree here at 5. The blob is refused because the type has 6 parameters: a
    // partial list is not accepted.
    QTest::newRow("one record fewer") << compressor
                                      << variant(compressorBlob(), [](BlobParts &p) { p.parameters.pop_back(); })
                                      << false;
    QTest::newRow("count above the records") << compressor
                                             << variant(compressorBlob(), [](BlobParts &p) {
                                                    p.parameters.pop_back();
                                                    // The count is 6 again, as the type demands, but
                                                    // only 5 records follow. The reader must notice that
                                                    // it runs out of data instead of taking later bytes
                                                    // for a record.
                                                    p.parameterCount = p.parameters.size() + 1;
                                                })
                                             << false;
    // The number of records still fits. The type's last parameter is now missing and "cr" is there
    // twice.
    QTest::newRow("repeated id") << compressor
                                 << variant(compressorBlob(), [](BlobParts &p) { p.parameters.back().id = "cr"; })
                                 << false;
    QTest::newRow("NaN value") << compressor
                               << variant(compressorBlob(), [](BlobParts &p) { p.parameters[1].value = kNaN; }) << false;
    QTest::newRow("infinite value") << compressor
                                    << variant(compressorBlob(), [](BlobParts &p) { p.parameters[1].value = kInfinity; })
                                    << false;
    QTest::newRow("one byte after the records") << compressor
                                                << variant(compressorBlob(), [](BlobParts &p) { p.trailing = "x"; })
                                                << false;
    // The count 6 written as 00 06 reads as 0x0600, or 1536, in little-endian order, which does
    // not match the number of parameters.
    QTest::newRow("big-endian counts") << compressor
                                       << variant(compressorBlob(), [](BlobParts &p) { p.bigEndianCounts = true; })
                                       << false;
    // For the compressor the last four bytes are the profile count of 0. Version 2 demands that
    // field even for a type without profiles.
    QTest::newRow("version 2 without its profile count") << compressor << valid.left(valid.size() - 4) << false;
    // The three records are well formed and empty. The matcher accepts the same three further
    // down, so it is the type that decides here.
    QTest::newRow("compressor with three profiles")
        << compressor << variant(compressorBlob(), [](BlobParts &p) { p.profiles.resize(3); }) << false;

    const QByteArray validMatcher = stateBlob(matcherBlob());
    QTest::newRow("matcher with three profiles") << matcher << validMatcher << true;
    QTest::newRow("matcher with two profiles")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles.pop_back(); }) << false;
    QTest::newRow("matcher with empty profiles")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles = {{}, {}, {}}; }) << true;
    // The values behind this count are missing as well, so the row alone does not show which rule
    // refuses it. The two rows with full data settle that.
    QTest::newRow("profile of 65539 floats")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[1].count = 65539; }) << false;
    // The largest profile, with all its values present, and one value more.
    const auto ofSize = [](std::uint32_t count) {
        return [count](BlobParts &p) {
            p.profiles[1].values.assign(count, 0.25f);
            p.profiles[1].count = count;
        };
    };
    QTest::newRow("65538 floats in full") << matcher << variant(matcherBlob(), ofSize(65538)) << true;
    QTest::newRow("65539 floats in full") << matcher << variant(matcherBlob(), ofSize(65539)) << false;
    QTest::newRow("profile cut short")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[2].values.pop_back(); }) << false;
    // -0.0 compares equal to 0 and so passes as not negative, while the next row shows that
    // -0.000001 is already refused.
    QTest::newRow("profile value -0.0")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[0].values[3] = -0.0f; }) << true;
    QTest::newRow("negative profile value")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[0].values[3] = -1e-6f; }) << false;
    QTest::newRow("infinite profile value")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[1].values[0] = kInfinity; }) << false;
    QTest::newRow("NaN profile value")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.profiles[2].values[7] = kNaN; }) << false;
    // Version 1 ends after the parameters, so a matcher may come without any profile records,
    // which version 2 does not allow.
    QTest::newRow("matcher version 1")
        << matcher << variant(matcherBlob(), [](BlobParts &p) { p.version = 1; p.profiles.clear(); }) << true;
}

void TestLspModule::restoreRefusals()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QByteArray, blob);
    QFETCH(bool, accepted);

    // A "g_out" of 0.5 differs from the 1.0 in the blobs. Both outcomes can therefore be seen: an
    // accepted blob brings 1.0, a refused one must leave 0.5.
    const std::unique_ptr<LspModule> module = preparedModule(typeId.toStdString(), {{"g_out", 0.5f}});
    QVERIFY(module != nullptr);
    const std::vector<LspParameterValue> before = module->currentParameters();
    const QByteArray savedBefore = module->saveState();
    QByteArray error = "untouched";
    QCOMPARE(module->restoreState(blob, error), accepted);
    // Holds either way: on success the old instance has been released, on refusal the half-built
    // replacement.
    QCOMPARE(FakeLspLibrary::liveInstances(), 1);
    if (accepted) {
        QCOMPARE(module->timing().lastSequence, std::uint64_t(1));
        QCOMPARE(currentValue(*module, "g_out"), 1.0f); // the blob's value
        return;
    }
    QCOMPARE(error, kInvalidState);
    QCOMPARE(module->currentParameters(), before);
    // The saved state is compared too, because currentParameters() leaves out "bypass" and the
    // matcher profiles.
    QCOMPARE(module->saveState(), savedBefore);
    QCOMPARE(module->timing().lastSequence, std::uint64_t(0));
}

void TestLspModule::restoreTakesValuesAndProfiles()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.matcher");
    QVERIFY(module != nullptr);
    std::vector<float> block(2 * 64, 0.5f);
    // A block that starts at 640 moves the position to 704, so that the check after the restore
    // has something other than 0 to find.
    QVERIFY(module->process(ModuleBlock{block.data(), nullptr, block.data(), 64, 64, 640}, nullptr, 0));
    FakeLspLibrary::clearLog();

    QByteArray error;
    QVERIFY(module->restoreState(stateBlob(matcherBlob()), error));
    QCOMPARE(currentValue(*module, "blend"), 40.0f);
    QCOMPARE(module->timing().position, std::uint64_t(704)); // position and status stay
    // The profiles go into the replacement, which is primed again after them.
    const std::vector<std::string> tail(FakeLspLibrary::log().end() - 5, FakeLspLibrary::log().end());
    QCOMPARE(tail, (std::vector<std::string>{"profile_set 0", "profile_set 1", "profile_set 2", "process 64", "reset"}));
    // Equal down to the byte: what the module writes is what stateBlob() writes from the same
    // parts, with the same order, byte order and version.
    QCOMPARE(module->saveState(), stateBlob(matcherBlob()));

    // A version 1 blob carries no profiles: the matcher has none afterwards.
    BlobParts versionOne = matcherBlob();
    versionOne.version = 1;
    versionOne.profiles.clear();
    // The running instance holds three profiles at this point. They must not be carried over, as
    // applyParameters() would do, because the blob describes the whole state.
    QVERIFY(module->restoreState(stateBlob(versionOne), error));
    BlobParts withoutProfiles = matcherBlob();
    withoutProfiles.profiles = {{}, {}, {}};
    QCOMPARE(module->saveState(), stateBlob(withoutProfiles));

    // A profile the library refuses fails the restore and keeps the running instance.
    FakeLspLibrary::script().refuseProfileSet = true;
    QVERIFY(!module->restoreState(stateBlob(matcherBlob()), error));
    QCOMPARE(error, kInvalidState);
    QCOMPARE(module->saveState(), stateBlob(withoutProfiles));
}

// The blob itself can be read and 500 is a finite number, so the refusal comes later, when the
// value is set on the replacement. That is why the message names the parameter. "cr" stays at its
// default of 4.
void TestLspModule::restoreRefusesValuesOutsideTheirRange()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor");
    QVERIFY(module != nullptr);
    BlobParts parts = compressorBlob();
    parts.parameters[parameterIndex("oss.compressor", "cr")].value = 500.0f;
    QByteArray error;
    QVERIFY(!module->restoreState(stateBlob(parts), error));
    QCOMPARE(error, QByteArray("Invalid initial LSP parameter: cr"));
    QCOMPARE(currentValue(*module, "cr"), 4.0f);
}

void TestLspModule::saveStateRoundTrip_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<std::vector<LspParameterValue>>("parameters");

    // "bypass" is among the values because the saved state has to contain it although
    // currentParameters() does not list it.
    QTest::newRow("compressor") << QByteArray("oss.compressor")
                                << std::vector<LspParameterValue>{{"cr", 6.5f}, {"bypass", 1.0f}, {"scm", 3.0f}};
    QTest::newRow("matcher") << QByteArray("oss.matcher") << std::vector<LspParameterValue>{{"blend", 12.0f}};
}

void TestLspModule::saveStateRoundTrip()
{
    QFETCH(QByteArray, typeId);
    QFETCH(std::vector<LspParameterValue>, parameters);

    const std::string type = typeId.toStdString();
    const std::unique_ptr<LspModule> original = preparedModule(type, parameters);
    QVERIFY(original != nullptr);
    QByteArray error;
    // The restore gives the matcher its profiles. It also replaces all parameters, so "blend" is
    // 40 from the blob afterwards and no longer the 12 of the row.
    if (type == "oss.matcher")
        QVERIFY(original->restoreState(stateBlob(matcherBlob()), error));
    const QByteArray saved = original->saveState();
    QVERIFY(saved.startsWith(QByteArray("ZLS\x02", 4)));

    // Written the way the blob format says: every parameter, "bypass" included, in order.
    const std::optional<LspStateBlob> read = LspStateBlob::read(saved, type, defaultValues(type).size());
    QVERIFY(read.has_value());
    QCOMPARE(read->parameters.size(), defaultValues(type).size());
    QCOMPARE(read->profiles.size(), std::size_t(type == "oss.matcher" ? 3 : 0));

    // The list is empty, so all that the second module knows comes from the blob.
    const std::unique_ptr<LspModule> restored = preparedModule(type, {}, saved);
    QVERIFY(restored != nullptr);
    QCOMPARE(restored->saveState(), saved);
    QCOMPARE(restored->currentParameters(), original->currentParameters());
}

void TestLspModule::saveStateFailures()
{
    QVERIFY(fakeModule("oss.compressor")->saveState().isEmpty()); // never prepared
    const std::unique_ptr<LspModule> matcher = preparedModule("oss.matcher", {}, stateBlob(matcherBlob()));
    QVERIFY(matcher != nullptr);
    // A profile is read twice, first for its size and then to copy it. When the second read
    // reports one more, the sizes disagree, and saving gives nothing rather than a blob with a
    // damaged profile.
    FakeLspLibrary::script().profileSecondReadDelta = 1;
    QVERIFY(matcher->saveState().isEmpty());
}

void TestLspModule::eventsSplitTheBlock_data()
{
    QTest::addColumn<std::vector<ParameterEvent>>("events");
    QTest::addColumn<std::vector<std::string>>("calls");
    QTest::addColumn<std::vector<float>>("gains"); // g_out in effect at frames 0, 10, 30, 63

    const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
    QTest::newRow("no events") << std::vector<ParameterEvent>{} << std::vector<std::string>{"process 64"}
                               << std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f};
    // An event holds the parameter index, the frame offset, the value and a sequence number. At
    // offset 0 nothing lies in front of it, so no empty process call is made.
    QTest::newRow("an event at 0") << std::vector<ParameterEvent>{{gOut, 0, 0.5, 7}}
                                   << std::vector<std::string>{"set g_out 0.5", "process 64"}
                                   << std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f};
    // Both values are set, in the order given and without a process call in between. The later one
    // is in effect from frame 10 on, and the segments are 10 + 54 = 64.
    QTest::newRow("two events at one offset")
        << std::vector<ParameterEvent>{{gOut, 10, 0.5, 7}, {gOut, 10, 0.25, 8}}
        << std::vector<std::string>{"process 10", "set g_out 0.5", "set g_out 0.25", "process 54"}
        << std::vector<float>{1.0f, 0.25f, 0.25f, 0.25f};
    // Each event ends a segment: 10 frames with gain 1, 20 with 0.5 and 34 with 2, together 64.
    QTest::newRow("events at 10 and 30")
        << std::vector<ParameterEvent>{{gOut, 10, 0.5, 7}, {gOut, 30, 2.0, 8}}
        << std::vector<std::string>{"process 10", "set g_out 0.5", "process 20", "set g_out 2", "process 34"}
        << std::vector<float>{1.0f, 0.5f, 2.0f, 2.0f};
    QTest::newRow("an event at the last frame")
        << std::vector<ParameterEvent>{{gOut, 63, 0.5, 9}}
        << std::vector<std::string>{"process 63", "set g_out 0.5", "process 1"}
        << std::vector<float>{1.0f, 1.0f, 1.0f, 0.5f};
}

void TestLspModule::eventsSplitTheBlock()
{
    QFETCH(std::vector<ParameterEvent>, events);
    QFETCH(std::vector<std::string>, calls);
    QFETCH(std::vector<float>, gains);

    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor");
    QVERIFY(module != nullptr);
    // Preparation has written its own lines by now. Without this the comparison with the expected
    // calls would start at "create".
    FakeLspLibrary::clearLog();
    std::vector<float> buffer(2 * 64, 0.5f); // processed in place
    QVERIFY(module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 64, 64, 0}, events.data(), events.size()));
    QCOMPARE(FakeLspLibrary::log(), calls);
    const std::uint32_t frames[] = {0, 10, 30, 63};
    for (int i = 0; i < 4; ++i) {
        // The buffer is interleaved, so frame n is at 2n and 2n + 1. Frames 10, 30 and 63 are
        // event offsets, which shows that a value already applies to the frame it is set for.
        QCOMPARE(buffer[2 * frames[i]], 0.5f * gains[i]);
        QCOMPARE(buffer[2 * frames[i] + 1], 0.5f * gains[i]);
    }
    const ModuleTiming timing = module->timing();
    // The sequence is the one carried by the last event, not a count. Without events it stays at
    // 0.
    QCOMPARE(timing.lastSequence, events.empty() ? std::uint64_t(0) : events.back().sequence);
    QCOMPARE(timing.inputPeak, 0.5f);
    // The peak covers the whole block, not just the last segment. Each segment of each row
    // contains one of the four frames looked at, so the largest gain in the list is the largest of
    // the block.
    QCOMPARE(timing.outputPeak, 0.5f * *std::max_element(gains.begin(), gains.end()));
    QCOMPARE(timing.status, 0u);
}

void TestLspModule::refusedEventsLeaveEverythingAsItWas_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<std::vector<LspParameterValue>>("parameters");
    QTest::addColumn<std::vector<ParameterEvent>>("events");
    QTest::addColumn<bool>("accepted");

    const std::vector<LspParameterValue> none;
    const QByteArray compressor = "oss.compressor";
    const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
    const std::uint32_t ratio = parameterIndex("oss.compressor", "cr");
    QTest::newRow("unknown parameter index") << compressor << none << std::vector<ParameterEvent>{{999, 0, 1.0, 1}}
                                             << false;
    // The index is valid and "scm" may be set through an initial list, as saveStateRoundTrip()
    // does. It is just not open to changes within a running block.
    QTest::newRow("parameter that is not live")
        << compressor << none << std::vector<ParameterEvent>{{parameterIndex("oss.compressor", "scm"), 0, 1.0, 1}} << false;
    QTest::newRow("value outside its range") << compressor << none << std::vector<ParameterEvent>{{ratio, 5, 500.0, 1}}
                                             << false;
    // The first event alone would be accepted. The empty log checked later shows that the whole
    // list is examined before anything is set, so a bad event cannot leave half of the list
    // applied.
    QTest::newRow("a good event before a bad one")
        << compressor << none << std::vector<ParameterEvent>{{gOut, 0, 0.5, 1}, {ratio, 5, 500.0, 2}} << false;
    // Events carry doubles. 1e300 exceeds the largest float, about 3.4e38, and has to be caught
    // before or after the conversion, not passed on as infinity.
    QTest::newRow("value beyond float range")
        << compressor << none << std::vector<ParameterEvent>{{gOut, 0, 1e300, 1}} << false;
    QTest::newRow("offsets going back") << compressor << none
                                        << std::vector<ParameterEvent>{{gOut, 20, 0.5, 1}, {gOut, 10, 0.5, 2}} << false;
    // Offsets count from 0, so 63 is the last one in a block of 64 frames.
    QTest::newRow("offset past the block") << compressor << none << std::vector<ParameterEvent>{{gOut, 64, 0.5, 1}}
                                           << false;
    QTest::newRow("65 events") << compressor << none << std::vector<ParameterEvent>(65, {gOut, 0, 0.5, 1}) << false;
    const QByteArray equalizer = "oss.equalizer";
    const std::uint32_t bandFrequency = parameterIndex("oss.equalizer", "f_0");
    // This row and the two after it differ in "mode" and in the parameter. A band frequency is
    // refused only in combination with mode 1, while the output gain is accepted there.
    QTest::newRow("equaliser band while mode is 1")
        << equalizer << std::vector<LspParameterValue>{{"mode", 1.0f}}
        << std::vector<ParameterEvent>{{bandFrequency, 0, 500.0, 1}} << false;
    QTest::newRow("equaliser band while mode is 0")
        << equalizer << none << std::vector<ParameterEvent>{{bandFrequency, 0, 500.0, 1}} << true;
    QTest::newRow("equaliser output gain while mode is 1")
        << equalizer << std::vector<LspParameterValue>{{"mode", 1.0f}}
        << std::vector<ParameterEvent>{{parameterIndex("oss.equalizer", "g_out"), 0, 0.5, 1}} << true;
}

void TestLspModule::refusedEventsLeaveEverythingAsItWas()
{
    QFETCH(QByteArray, typeId);
    QFETCH(std::vector<LspParameterValue>, parameters);
    QFETCH(std::vector<ParameterEvent>, events);
    QFETCH(bool, accepted);

    const std::unique_ptr<LspModule> module = preparedModule(typeId.toStdString(), parameters);
    QVERIFY(module != nullptr);
    // The first block makes position and peaks differ from 0, so that values reset by a refused
    // block would show up in the comparison below.
    std::vector<float> first(2 * 64, 0.75f);
    QVERIFY(module->process(ModuleBlock{first.data(), nullptr, first.data(), 64, 64, 0}, nullptr, 0));
    const ModuleTiming before = module->timing();
    FakeLspLibrary::clearLog();

    const std::vector<float> input(2 * 64, 0.25f);
    // Input and output are separate here, and 9 is a value the fake cannot produce from an input
    // of 0.25 with these gains. Any write to the output would be visible.
    std::vector<float> output(2 * 64, 9.0f);
    QCOMPARE(module->process(ModuleBlock{input.data(), nullptr, output.data(), 64, 64, 64}, events.data(), events.size()),
             accepted);
    if (accepted) {
        QCOMPARE(module->timing().status, 0u);
        return;
    }
    const ModuleTiming after = module->timing();
    // Status 3 marks refused events. It is the one thing in the timing that such a block changes
    // among the fields compared here.
    QCOMPARE(after.status, 3u);
    QCOMPARE(output, std::vector<float>(2 * 64, 9.0f));
    QCOMPARE(after.inputPeak, before.inputPeak);
    QCOMPARE(after.outputPeak, before.outputPeak);
    QCOMPARE(after.position, before.position);
    QCOMPARE(after.lastSequence, before.lastSequence);
    QVERIFY(FakeLspLibrary::log().empty()); // nothing reached the library
}

// The status tells the causes apart: 1 for a module that is not prepared, 2 for a block it cannot
// take and 5 when the library refuses a call. Refused events, in the test above, give 3.
void TestLspModule::libraryFailuresAreStatusFive()
{
    const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
    const std::vector<ParameterEvent> events{{gOut, 16, 0.5, 4}};
    std::vector<float> buffer(2 * 64, 0.5f);
    const ModuleBlock block{buffer.data(), nullptr, buffer.data(), 64, 64, 0};

    const std::unique_ptr<LspModule> unprepared = fakeModule("oss.compressor");
    QVERIFY(!unprepared->process(block, nullptr, 0));
    QCOMPARE(unprepared->timing().status, 1u);

    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor");
    QVERIFY(module != nullptr);
    FakeLspScript &fake = FakeLspLibrary::script();
    // processCalls() is the number of the next call, counted from 0. The event at 16 splits the
    // block, so that call covers frames 0 to 15, and the one after it, frames 16 to 63, is
    // refused.
    fake.failProcessAt = FakeLspLibrary::processCalls() + 1; // the segment after the event
    QVERIFY(!module->process(block, events.data(), events.size()));
    QCOMPARE(module->timing().status, 5u);
    fake.failProcessAt = -1;
    // The failure does not stick: the same instance takes the next block, and the status goes back
    // to 0.
    QVERIFY(module->process(block, events.data(), events.size()));
    QCOMPARE(module->timing().status, 0u);
    fake.failSetId = "g_out";
    QVERIFY(!module->process(block, events.data(), events.size()));
    QCOMPARE(module->timing().status, 5u);

    // A block the module was not prepared for is refused before the library sees it.
    fake.failSetId.clear();
    // 65 frames are one more than the 64 given to prepare(). The next call has a missing input
    // instead, and both count as an unusable block.
    QVERIFY(!module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 65, 65, 0}, nullptr, 0));
    QCOMPARE(module->timing().status, 2u);
    QVERIFY(!module->process(ModuleBlock{nullptr, nullptr, buffer.data(), 64, 64, 0}, nullptr, 0));
    QCOMPARE(module->timing().status, 2u);
}

void TestLspModule::monoFeedsBothChannelsAndAveragesThem()
{
    // In the fake, "g_in" acts on the right channel only. Left and right therefore come out
    // different, and a result taken from one channel instead of their mean would be noticed.
    const std::unique_ptr<LspModule> module = fakeModule("oss.compressor", {{"g_in", 0.5f}, {"g_out", 2.0f}});
    QByteArray error;
    QVERIFY(module->prepare(ModuleFormat{48000, 1, 8}, error));
    const std::vector<float> input{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f, -0.8f};
    std::vector<float> output(8, 0.0f);
    QVERIFY(module->process(ModuleBlock{input.data(), nullptr, output.data(), 8, 8, 0}, nullptr, 0));

    const std::vector<float> &seen = FakeLspLibrary::lastInput();
    // Eight mono frames become sixteen interleaved samples, with each input value in both
    // channels.
    QCOMPARE(seen.size(), std::size_t(16));
    for (std::size_t j = 0; j < 8; ++j) {
        QCOMPARE(seen[2 * j], input[j]);
        QCOMPARE(seen[2 * j + 1], input[j]);
        // Left × 2, right × 2 × 0.5: the mean of the two.
        QCOMPARE(output[j], (input[j] * 2.0f + input[j] * 1.0f) * 0.5f);
    }
    QCOMPARE(module->timing().inputPeak, 0.8f);
    // Taken from the averaged mono signal: 0.8 * (2 + 1) / 2 = 1.2. The left channel on its own
    // would have reached 1.6.
    QCOMPARE(module->timing().outputPeak, 1.2f);
}

void TestLspModule::sidechainReachesTheLibrary()
{
    const std::uint32_t gOut = parameterIndex("oss.compressor", "g_out");
    const std::vector<ParameterEvent> events{{gOut, 16, 0.5, 1}};
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor");
    QVERIFY(module != nullptr);
    std::vector<float> buffer(2 * 64, 0.5f);
    const std::vector<float> key(2 * 64, 0.9f);
    FakeLspLibrary::clearLog();
    // The event at 16 splits the block into 16 and 48 frames, and the sidechain has to go along
    // with both parts.
    QVERIFY(module->process(ModuleBlock{buffer.data(), key.data(), buffer.data(), 64, 64, 0}, events.data(), 1));
    // Without a sidechain pointer the call is a plain one again, so the key signal of the block
    // before is not kept.
    QVERIFY(module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 64, 64, 64}, nullptr, 0));
    QCOMPARE(FakeLspLibrary::log(), (std::vector<std::string>{"process 16 with sidechain", "set g_out 0.5",
                                                             "process 48 with sidechain", "process 64"}));
}

void TestLspModule::reductionFromMeters_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QStringList>("meters");
    QTest::addColumn<QList<float>>("readings");
    QTest::addColumn<float>("reductionDb");

    // The meter holds a gain, and the reduction is its level with the sign turned: -20 *
    // log10(0.5) = 6.0206 dB. A gain of 1 or more is no reduction and gives 0.
    QTest::newRow("half") << QByteArray("oss.compressor") << QStringList{"rlm"} << QList<float>{0.5f} << 6.0206f;
    QTest::newRow("exactly 1") << QByteArray("oss.compressor") << QStringList{"rlm"} << QList<float>{1.0f} << 0.0f;
    QTest::newRow("above 1") << QByteArray("oss.compressor") << QStringList{"rlm"} << QList<float>{1.5f} << 0.0f;
    QTest::newRow("below 0") << QByteArray("oss.compressor") << QStringList{"rlm"} << QList<float>{-0.5f} << 0.0f;
    // The 200 dB correspond to a gain of 1e-10, which takes the place of 0 before the logarithm. A
    // negative reading in the row above is treated differently and gives 0 dB.
    QTest::newRow("0 is floored") << QByteArray("oss.compressor") << QStringList{"rlm"} << QList<float>{0.0f} << 200.0f;
    // The larger reduction belongs to the smaller reading: 0.25 gives 12.0412 dB and 0.5 gives
    // 6.0206 dB.
    QTest::newRow("largest of the limiter's two") << QByteArray("oss.limiter") << QStringList{"grlm_l", "grlm_r"}
                                                  << QList<float>{0.5f, 0.25f} << 12.0412f;
    QTest::newRow("no reduction meter") << QByteArray("oss.deesser") << QStringList{} << QList<float>{} << 0.0f;
}

void TestLspModule::reductionFromMeters()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QStringList, meters);
    QFETCH(QList<float>, readings);
    QFETCH(float, reductionDb);

    const std::unique_ptr<LspModule> module = preparedModule(typeId.toStdString());
    QVERIFY(module != nullptr);
    for (qsizetype i = 0; i < meters.size(); ++i)
        FakeLspLibrary::script().meters[meters[i].toStdString()] = readings[i];
    std::vector<float> buffer(2 * 64, 0.5f);
    // Meters are read after a block, so the scripted readings have no effect on the timing until
    // process() has run.
    QVERIFY(module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 64, 64, 0}, nullptr, 0));
    QVERIFY2(std::fabs(module->timing().gainReductionDb - reductionDb) < 1e-3f,
             qPrintable(QString::number(module->timing().gainReductionDb)));
}

void TestLspModule::applyParametersCarriesValuesOver()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"al", 0.25f}, {"bypass", 1.0f}});
    QVERIFY(module != nullptr);
    std::vector<float> buffer(2 * 64, 0.5f);
    // Moves the position to 128 + 64 = 192, which makes the 0 expected after applyParameters()
    // meaningful.
    QVERIFY(module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 64, 64, 128}, nullptr, 0));

    QByteArray error;
    QVERIFY(module->applyParameters({{"cr", 8.0f}, {"g_out", 2.0f}}, error));
    QCOMPARE(currentValue(*module, "al"), 0.25f); // carried over
    QCOMPARE(currentValue(*module, "cr"), 8.0f);
    QCOMPARE(currentValue(*module, "g_out"), 2.0f);
    QVERIFY(!currentValue(*module, "bypass").has_value()); // left out of the list…
    // The 6 is the compressor's number of parameters with "bypass" included. The reader refuses
    // the blob if the count differs.
    const std::optional<LspStateBlob> saved = LspStateBlob::read(module->saveState(), "oss.compressor", 6);
    QVERIFY(saved.has_value());
    QCOMPARE(saved->parameters[0], (LspParameterValue{"bypass", 1.0f})); // …but carried over
    const ModuleTiming timing = module->timing();
    QCOMPARE(timing.lastSequence, std::uint64_t(1));
    // New parameter values start the position again, unlike restoreState(), which keeps it.
    QCOMPARE(timing.position, std::uint64_t(0));
    QCOMPARE(FakeLspLibrary::liveInstances(), 1);
}

void TestLspModule::applyParametersRefusals_data()
{
    QTest::addColumn<std::vector<LspParameterValue>>("parameters");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("error");

    // Seven entries for six parameters. The count is checked first: otherwise the repeated "cr"
    // would give the message that names the parameter.
    std::vector<LspParameterValue> tooMany(7, {"cr", 2.0f});
    QTest::newRow("more values than parameters") << tooMany << QByteArray() << QByteArray("Invalid LSP parameter count");
    QTest::newRow("creation refused") << std::vector<LspParameterValue>{{"cr", 2.0f}} << QByteArray("failCreate")
                                      << QByteArray("LSP state preparation failed");
    // The refused id is "al", which the request does not mention. The failure thus happens while
    // the running values are copied into the replacement, and it has a message of its own.
    QTest::newRow("a running value cannot be carried") << std::vector<LspParameterValue>{{"cr", 2.0f}}
                                                       << QByteArray("failSet") << QByteArray("LSP previous state is unavailable");
    QTest::newRow("unknown id") << std::vector<LspParameterValue>{{"cr", 2.0f}, {"nope", 1.0f}} << QByteArray()
                                << QByteArray("Invalid LSP parameter: nope");
    // Even the same value given twice is refused, so the check is on the id and not on a conflict
    // between values.
    QTest::newRow("repeated id") << std::vector<LspParameterValue>{{"cr", 2.0f}, {"cr", 2.0f}} << QByteArray()
                                 << QByteArray("Invalid LSP parameter: cr");
    QTest::newRow("NaN") << std::vector<LspParameterValue>{{"cr", kNaN}} << QByteArray()
                         << QByteArray("Invalid LSP parameter: cr");
    // A value above or below the range is refused with an error, not replaced by the nearest
    // limit.
    QTest::newRow("clamped by its range") << std::vector<LspParameterValue>{{"cr", 500.0f}} << QByteArray()
                                          << QByteArray("Invalid LSP parameter: cr");
    QTest::newRow("clamped at the bottom") << std::vector<LspParameterValue>{{"cr", 0.5f}} << QByteArray()
                                           << QByteArray("Invalid LSP parameter: cr");
    QTest::newRow("priming refused") << std::vector<LspParameterValue>{{"cr", 2.0f}} << QByteArray("failProcess")
                                     << QByteArray("LSP parameter preparation failed");
}

void TestLspModule::applyParametersRefusals()
{
    QFETCH(std::vector<LspParameterValue>, parameters);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, error);

    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"cr", 6.0f}});
    QVERIFY(module != nullptr);
    const QByteArray before = module->saveState();
    FakeLspScript &fake = FakeLspLibrary::script();
    // Creation 0 was the module's own instance, whose initial list needs no second one. Number 1
    // is the replacement made by applyParameters().
    fake.failCreateAt = script == "failCreate" ? 1 : -1;
    // The number of the next process call, which is the priming of the replacement.
    fake.failProcessAt = script == "failProcess" ? FakeLspLibrary::processCalls() : -1;
    fake.failSetId = script == "failSet" ? "al" : "";

    QByteArray message;
    QVERIFY(!module->applyParameters(parameters, message));
    QCOMPARE(message, error);
    // "fake" is a reference, so this puts the library's own script back to its defaults. The state
    // can then be read without the failure getting in the way.
    fake = FakeLspScript();
    QCOMPARE(module->saveState(), before); // the running instance is untouched
    QCOMPARE(module->timing().lastSequence, std::uint64_t(0));
    QCOMPARE(FakeLspLibrary::liveInstances(), 1);

    // A module that was never prepared has no parameters to match, so even an empty list gives the
    // count message.
    QVERIFY(!fakeModule("oss.compressor")->applyParameters({}, message));
    QCOMPARE(message, QByteArray("Invalid LSP parameter count"));
}

void TestLspModule::applyParametersCopiesMatcherProfiles()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.matcher", {}, stateBlob(matcherBlob()));
    QVERIFY(module != nullptr);
    FakeLspLibrary::clearLog();
    QByteArray error;
    QVERIFY(module->applyParameters({{"blend", 30.0f}}, error));
    // The "set" lines are dropped because their number depends on the values carried over. What
    // matters is the order of the larger steps: the replacement is primed with its parameters,
    // then gets the profiles, then is primed again.
    const std::vector<std::string> calls = logWithout("set ");
    QCOMPARE(calls, (std::vector<std::string>{"create oss.matcher", "process 64", "reset", "profile_set 0",
                                              "profile_set 1", "profile_set 2", "process 64", "reset"}));
    // The profiles stay as they were in the initial state: only "blend" differs in the expected
    // blob.
    BlobParts expected = matcherBlob();
    expected.parameters[parameterIndex("oss.matcher", "blend")].value = 30.0f;
    QCOMPARE(module->saveState(), stateBlob(expected));
}

void TestLspModule::matcherProfileTransferFailures()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.matcher", {}, stateBlob(matcherBlob()));
    QVERIFY(module != nullptr);
    const QByteArray before = module->saveState();
    FakeLspScript &fake = FakeLspLibrary::script();
    QByteArray error;

    // The transfer is broken at each of its three stages in turn: reading the profiles of the
    // running instance, setting them on the replacement, and the priming that follows. Each fault
    // is removed before the next, so that the message belongs to one stage.
    fake.profileSecondReadDelta = 1;
    QVERIFY(!module->applyParameters({{"blend", 30.0f}}, error));
    QCOMPARE(error, QByteArray("Matcher profile transfer failed"));
    fake.profileSecondReadDelta = 0;

    fake.refuseProfileSet = true;
    QVERIFY(!module->applyParameters({{"blend", 30.0f}}, error));
    QCOMPARE(error, QByteArray("Matcher profile transfer failed"));
    fake.refuseProfileSet = false;

    // The next call is the first priming, with the parameters, and must succeed. One more is the
    // priming after the profiles, which has a different message.
    fake.failProcessAt = FakeLspLibrary::processCalls() + 1; // the second priming
    QVERIFY(!module->applyParameters({{"blend", 30.0f}}, error));
    QCOMPARE(error, QByteArray("Matcher profile preparation failed"));
    fake.failProcessAt = -1;

    // Three failed attempts in a row leave the running instance with its old "blend" and all its
    // profiles.
    QCOMPARE(module->saveState(), before);
    QCOMPARE(FakeLspLibrary::liveInstances(), 1);
}

void TestLspModule::resetClearsRunningState()
{
    const std::unique_ptr<LspModule> unprepared = fakeModule("oss.compressor");
    unprepared->reset();
    // Resetting a module without an instance does nothing harmful, and the status still says that
    // it is not prepared.
    QCOMPARE(unprepared->timing().status, 1u);

    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"cr", 6.0f}});
    QVERIFY(module != nullptr);
    // Gives the block a gain reduction of about 6 dB. Otherwise the 0 expected after the reset
    // would already have been there before it.
    FakeLspLibrary::script().meters["rlm"] = 0.5f;
    std::vector<float> buffer(2 * 64, 0.5f);
    // parameterIndex() creates an instance and writes to the log, so it has to run before
    // clearLog().
    const std::vector<ParameterEvent> events{{parameterIndex("oss.compressor", "g_out"), 0, 0.5, 11}};
    QVERIFY(module->process(ModuleBlock{buffer.data(), nullptr, buffer.data(), 64, 64, 64}, events.data(), 1));
    const ModuleTiming before = module->timing();

    FakeLspLibrary::clearLog();
    module->reset();
    QCOMPARE(FakeLspLibrary::log(), std::vector<std::string>{"reset"});
    ModuleTiming timing = module->timing();
    QCOMPARE(timing.status, 0u);
    QCOMPARE(timing.position, std::uint64_t(0));
    QCOMPARE(timing.inputPeak, 0.0f);
    QCOMPARE(timing.outputPeak, 0.0f);
    QCOMPARE(timing.gainReductionDb, 0.0f);
    // A reset clears the signal, not the settings: the sequence stays at 11, and "g_out" keeps the
    // 0.5 that the event set.
    QCOMPARE(timing.lastSequence, before.lastSequence);
    QCOMPARE(timing.timingRevision, before.timingRevision);
    QCOMPARE(currentValue(*module, "g_out"), 0.5f);

    FakeLspLibrary::script().failReset = true;
    module->reset();
    // When the library refuses the reset, the module reports the same status as one that was not
    // prepared.
    QCOMPARE(module->timing().status, 1u);
}

void TestLspModule::currentParametersAndMeshes()
{
    QVERIFY(fakeModule("oss.equalizer")->currentParameters().empty());
    QVERIFY(fakeModule("oss.equalizer")->readMesh("ag").empty());

    const std::unique_ptr<LspModule> module = preparedModule("oss.equalizer", {{"g_0", 2.0f}});
    QVERIFY(module != nullptr);
    std::vector<LspParameterValue> expected = defaultValues("oss.equalizer");
    expected.erase(expected.begin()); // "bypass"
    // The index counts "bypass", which has just been removed from the front, so everything has
    // moved down by one.
    expected[parameterIndex("oss.equalizer", "g_0") - 1].value = 2.0f;
    QCOMPARE(module->currentParameters(), expected);

    FakeLspScript &fake = FakeLspLibrary::script();
    fake.meshes["ag"] = {{100.0f, 200.0f, 300.0f}, {1.0f, 0.5f, 0.25f}};
    QCOMPARE(module->readMesh("ag"), fake.meshes["ag"]);
    QVERIFY(module->readMesh("none").empty());
    // The limit applies to all rows together: 2 * 32768 = 65536 values are read, while 2 * 32769 =
    // 65538 give an empty result.
    fake.meshes["big"] = {std::vector<float>(32768, 1.0f), std::vector<float>(32768, 1.0f)};
    QCOMPARE(module->readMesh("big").size(), std::size_t(2)); // 65536 values: still read
    fake.meshes["big"] = {std::vector<float>(32769, 1.0f), std::vector<float>(32769, 1.0f)};
    QVERIFY(module->readMesh("big").empty());
    // The mesh is read once for its size and once to copy it. If the second read reports another
    // size, nothing is returned rather than rows that may be incomplete.
    fake.meshSecondReadDelta = 1;
    QVERIFY(module->readMesh("ag").empty());
}

} // namespace test_lsp_module

// No application object is created, since these tests need no event loop.
QTEST_APPLESS_MAIN(test_lsp_module::TestLspModule)
#include "test_lsp_module.moc"
