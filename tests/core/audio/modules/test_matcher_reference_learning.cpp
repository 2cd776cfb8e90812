// The matcher's reference learning over a stand-in library that has a path port and profiles:
// the order of the steps, the bound on the wait for the reference, cancellation, and every
// failure with its message (or none).

#include "core/audio/modules/lsp_module.h"
#include "fake_lsp_library.h"
#include "lsp_module_test_support.h"

#include <QTest>

#include <algorithm>
#include <atomic>

namespace test_matcher_reference_learning {

using namespace zolv::opensource;
using namespace zolv::opensource::test;
using zolv::modules::ModuleFormat;

namespace {

constexpr ModuleFormat kLearningFormat{48000, 2, 256};
const std::string kReference = "/recordings/reference.wav";

std::unique_ptr<LspModule> preparedMatcher(const std::string &typeId = "oss.matcher")
{
    auto module = std::make_unique<LspModule>(typeId, std::vector<LspParameterValue>{}, QByteArray(),
                                              FakeLspLibrary::library());
    QByteArray error;
    return module->prepare(kLearningFormat, error) ? std::move(module) : nullptr;
}

std::vector<float> voice(std::uint64_t frames)
{
    return std::vector<float>(2 * frames, 0.25f);
}

// The log from the first line equal to `from` on, up to (not including) the first equal to `to`.
std::vector<std::string> logBetween(const std::string &from, const std::string &to)
{
    const std::vector<std::string> &log = FakeLspLibrary::log();
    const auto first = std::find(log.begin(), log.end(), from);
    const auto last = std::find(first, log.end(), to);
    return first == log.end() ? std::vector<std::string>{} : std::vector<std::string>(first + 1, last);
}

} // namespace

class TestMatcherReferenceLearning : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void preconditions_data();
    void preconditions();
    void learnsInOrder();
    void referenceWaitIsBounded();
    void cancellation();
    void failures_data();
    void failures();
};

void TestMatcherReferenceLearning::init()
{
    FakeLspLibrary::restart();
}

void TestMatcherReferenceLearning::cleanup()
{
    QCOMPARE(FakeLspLibrary::liveInstances(), 0);
}

void TestMatcherReferenceLearning::preconditions_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<bool>("withVoice");
    QTest::addColumn<qulonglong>("frames");
    QTest::addColumn<bool>("learned");

    QTest::newRow("exactly one second") << QByteArray("oss.matcher") << true << true << 48000ull << true;
    QTest::newRow("one frame less") << QByteArray("oss.matcher") << true << true << 47999ull << false;
    QTest::newRow("no voice") << QByteArray("oss.matcher") << true << false << 48000ull << false;
    QTest::newRow("not prepared") << QByteArray("oss.matcher") << false << true << 48000ull << false;
    QTest::newRow("not a matcher") << QByteArray("oss.compressor") << true << true << 48000ull << false;
}

void TestMatcherReferenceLearning::preconditions()
{
    QFETCH(QByteArray, typeId);
    QFETCH(bool, prepared);
    QFETCH(bool, withVoice);
    QFETCH(qulonglong, frames);
    QFETCH(bool, learned);

    std::unique_ptr<LspModule> module =
        prepared ? preparedMatcher(typeId.toStdString())
                 : std::make_unique<LspModule>(typeId.toStdString(), std::vector<LspParameterValue>{}, QByteArray(),
                                               FakeLspLibrary::library());
    QVERIFY(module != nullptr);
    const std::vector<float> samples = voice(frames);
    FakeLspLibrary::clearLog();
    QByteArray error;
    QCOMPARE(module->learnMatcherReference(kReference, withVoice ? samples.data() : nullptr, frames, nullptr, error),
             learned);
    if (!learned) {
        QCOMPARE(error, QByteArray("Matcher requires at least one second of valid voice"));
        QVERIFY(FakeLspLibrary::log().empty());
    }
}

void TestMatcherReferenceLearning::learnsInOrder()
{
    FakeLspLibrary::script().referenceReadyAfter = 3;
    const std::unique_ptr<LspModule> module = preparedMatcher();
    QVERIFY(module != nullptr);
    const std::vector<float> samples = voice(48000); // 187 blocks of 256 and one of 128
    FakeLspLibrary::clearLog();
    QByteArray error = "untouched";
    QVERIFY(module->learnMatcherReference(kReference, samples.data(), 48000, nullptr, error));
    QCOMPARE(error, QByteArray("untouched"));

    // The learning settings went into a replacement instance, in this order.
    const std::vector<std::string> settings = logBetween("create oss.matcher", "process 256");
    const std::vector<std::string> lastSix(settings.end() - 6, settings.end());
    QCOMPARE(lastSix, (std::vector<std::string>{"set in_src 0", "set ref_src 2", "set blend 50", "set profile 0",
                                                "set capture 0", "set track 0"}));
    // Three silent polls until the reference is ready, then the band settings.
    std::vector<std::string> afterPath = logBetween("path " + kReference, "set limit 1");
    QCOMPARE(afterPath, std::vector<std::string>(3, "process 256"));
    std::vector<std::string> bands = logBetween("set limit 1", "set profile 1");
    QCOMPARE(bands.size(), std::size_t(20));
    QCOMPARE(bands.front(), std::string("set amp_1 6"));
    QCOMPARE(bands[1], std::string("set red_1 -6"));
    QCOMPARE(bands.back(), std::string("set red_10 -6"));
    // The voice in blocks of the maximum, the last one shorter.
    std::vector<std::string> voiceBlocks = logBetween("set profile 1", "set profile 0");
    std::vector<std::string> expectedBlocks(187, "process 256");
    expectedBlocks.push_back("process 128");
    QCOMPARE(voiceBlocks, expectedBlocks);
    // One silent block while matching, three after it, then the module's reset.
    const std::vector<std::string> settle = logBetween("set profile 0", "no such line");
    QCOMPARE(std::vector<std::string>(settle.end() - 7, settle.end()),
             (std::vector<std::string>{"set match 1", "process 256", "set match 0", "process 256", "process 256",
                                       "process 256", "reset"}));

    // Both profiles are in the instance and in the saved state; the module is reset.
    const std::optional<LspStateBlob> saved =
        LspStateBlob::read(module->saveState(), "oss.matcher", module->currentParameters().size() + 1);
    QVERIFY(saved.has_value());
    QCOMPARE(saved->profiles.size(), std::size_t(3));
    QVERIFY(!saved->profiles[0].empty());
    QVERIFY(saved->profiles[1].empty());
    QVERIFY(!saved->profiles[2].empty());
    QCOMPARE(module->timing().position, std::uint64_t(0));
    QCOMPARE(module->timing().status, 0u);
    QCOMPARE(module->timing().lastSequence, std::uint64_t(1));
}

void TestMatcherReferenceLearning::referenceWaitIsBounded()
{
    FakeLspLibrary::script().referenceReadyAfter = -1; // never ready
    const std::unique_ptr<LspModule> module = preparedMatcher();
    QVERIFY(module != nullptr);
    const std::vector<float> samples = voice(48000);
    FakeLspLibrary::clearLog();
    QByteArray error;
    QVERIFY(!module->learnMatcherReference(kReference, samples.data(), 48000, nullptr, error));
    QCOMPARE(error, QByteArray("Reference file did not yield a valid spectrum"));
    QCOMPARE(logBetween("path " + kReference, "no such line"), std::vector<std::string>(500, "process 256"));
}

void TestMatcherReferenceLearning::cancellation()
{
    const std::vector<float> samples = voice(96000);
    std::atomic<std::uint8_t> cancel{0};
    QByteArray error;

    // Set before the call: the settings and the path are applied, then the first poll stops.
    cancel = 1;
    std::unique_ptr<LspModule> module = preparedMatcher();
    QVERIFY(module != nullptr);
    FakeLspLibrary::clearLog();
    QVERIFY(!module->learnMatcherReference(kReference, samples.data(), 96000, &cancel, error));
    QCOMPARE(error, QByteArray("Cancelled"));
    QCOMPARE(FakeLspLibrary::log().back(), "path " + kReference);

    // Only the lowest bit counts.
    cancel = 2;
    QVERIFY(module->learnMatcherReference(kReference, samples.data(), 96000, &cancel, error));

    // Set while the voice is processed: no further block after it.
    cancel = 0;
    // After the replacement's two primings (before and after its profiles) and one poll.
    const int firstVoiceCall = FakeLspLibrary::processCalls() + 3;
    FakeLspLibrary::script().onProcess = [&](int call) {
        if (call == firstVoiceCall + 4)
            cancel = 1;
    };
    FakeLspLibrary::clearLog();
    QVERIFY(!module->learnMatcherReference(kReference, samples.data(), 96000, &cancel, error));
    QCOMPARE(error, QByteArray("Cancelled"));
    QCOMPARE(logBetween("set profile 1", "no such line"), std::vector<std::string>(5, "process 256"));
}

void TestMatcherReferenceLearning::failures_data()
{
    QTest::addColumn<QByteArray>("script");
    // The process call refused, counted from the learning's first: the replacement instance is
    // primed twice (before and after the profiles), then come the polls, the 188 voice blocks
    // and the four settling blocks.
    QTest::addColumn<int>("failingCall");
    QTest::addColumn<QByteArray>("error");

    const QByteArray unchanged = "untouched";
    QTest::newRow("replacement instance refused") << QByteArray("failCreate") << -1
                                                  << QByteArray("LSP state preparation failed");
    QTest::newRow("path refused") << QByteArray("refusePath") << -1 << unchanged;
    QTest::newRow("silent poll refused") << QByteArray() << 2 << unchanged;
    QTest::newRow("voice block refused") << QByteArray() << 3 << QByteArray("Matcher analysis failed");
    QTest::newRow("last voice block refused") << QByteArray() << 190 << QByteArray("Matcher analysis failed");
    QTest::newRow("matching block refused") << QByteArray() << 191 << unchanged;
    QTest::newRow("last settling block refused") << QByteArray() << 194 << unchanged;
    QTest::newRow("voice profile missing") << QByteArray("noVoiceProfile") << -1
                                           << QByteArray("Learned voice/reference profiles are incomplete");
    QTest::newRow("reference profile missing") << QByteArray("noReferenceProfile") << -1
                                               << QByteArray("Learned voice/reference profiles are incomplete");
}

void TestMatcherReferenceLearning::failures()
{
    QFETCH(QByteArray, script);
    QFETCH(int, failingCall);
    QFETCH(QByteArray, error);

    const std::unique_ptr<LspModule> module = preparedMatcher();
    QVERIFY(module != nullptr);
    const std::vector<float> samples = voice(48000);
    FakeLspScript &fake = FakeLspLibrary::script();
    fake.failCreateAt = script == "failCreate" ? 1 : -1;
    fake.refusePath = script == "refusePath";
    fake.learnVoiceProfile = script != "noVoiceProfile";
    fake.learnReferenceProfile = script != "noReferenceProfile";
    fake.failProcessAt = failingCall >= 0 ? FakeLspLibrary::processCalls() + failingCall : -1;

    QByteArray message = "untouched";
    QVERIFY(!module->learnMatcherReference(kReference, samples.data(), 48000, nullptr, message));
    QCOMPARE(message, error);
}

} // namespace test_matcher_reference_learning

QTEST_APPLESS_MAIN(test_matcher_reference_learning::TestMatcherReferenceLearning)
#include "test_matcher_reference_learning.moc"
