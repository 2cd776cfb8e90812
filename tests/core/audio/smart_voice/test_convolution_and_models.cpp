/*
 * Covers block-based convolution and the running of a denoise model on a worker thread, both of
 * which return audio a fixed number of frames late. The convolution engine is compared with a
 * directly summed result. ModelLibraryHolder loads a test library only against a matching digest,
 * hands out its functions and takes ownership of a context. The runner tests build on that: one
 * moves a holder into a DenoiseModelRunner and checks the delayed output, the other gives the
 * runner a model that blocks until an atomic flag is set.
 */
#include "core/audio/smart_voice/convolution_engine.h"
#include "core/audio/smart_voice/models/denoise_model_runner.h"
#include "core/audio/smart_voice/models/model_library_holder.h"

#include "smart_voice_test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace test_convolution_and_models {

using namespace zolv::audio;
using pro_test::kRate;

namespace {

// Delay of the runner in sample pairs, 1920 in total: the first output that carries signal is at
// this index.
constexpr std::size_t kLatency = kDenoiseLatencyBlocks * kDenoiseBlockFrames;

// Returns 64 lower-case hexadecimal digits, or an empty array when the file cannot be opened.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// The build has to define the macro as a string literal, since QStringLiteral accepts nothing
// else.
const QString kLibraryPath = QStringLiteral(ZOLV_TEST_MODEL_LIBRARY);

std::vector<float> randomSignal(std::size_t frames, std::uint32_t seed)
{
    pro_test::Noise noise(seed);
    std::vector<float> values(frames);
    for (float &value : values)
        value = static_cast<float>(noise.next(0.5));
    return values;
}

// Waits (a test may) until the worker has returned `blocks` blocks.
bool waitForBlocks(const DenoiseModelRunner &runner, std::uint64_t blocks)
{
    // Gives up after 5000 sleeps of at least 1 ms, so a stuck worker fails a test and does not
    // hang it. The count is read once more at the end, so a block that arrives during the last
    // sleep still counts; for 0 blocks it returns at once.
    for (int attempt = 0; attempt < 5000 && runner.returnedBlocks() < blocks; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return runner.returnedBlocks() >= blocks;
}

// Written by the test thread and read by the worker inside stalledModel, hence atomic.
std::atomic<bool> g_releaseModel{false};

// Has the shape of a block model but holds the worker inside the call until the flag is set; it
// leaves the samples untouched.
bool stalledModel(void *, float *, float *, std::size_t)
{
    while (!g_releaseModel.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

} // namespace

class TestConvolutionAndModels : public QObject {
    Q_OBJECT

private slots:
    void engineCreation_data();
    void engineCreation();
    void silentWithoutResponse();
    void unitImpulseDelaysByOneBlock();
    void matchesDirectConvolution();
    void libraryLoadsOnlyWithMatchingDigest_data();
    void libraryLoadsOnlyWithMatchingDigest();
    void holderReleasesContextThenLibrary();
    void runnerDelaysThroughTheModel();
    void runnerFaultsOnLateBlock();
};

void TestConvolutionAndModels::engineCreation_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("partition");
    QTest::addColumn<bool>("accepted");
    // 48 lies between the accepted sizes 32 and 1024 but is not a power of two; 16 and 2048 are
    // powers of two outside that span.
    QTest::newRow("16") << 48000 << 16 << false;
    QTest::newRow("48") << 48000 << 48 << false;
    QTest::newRow("2048") << 48000 << 2048 << false;
    QTest::newRow("200 kHz") << 200000 << 128 << false;
    QTest::newRow("7999 Hz") << 7999 << 128 << false;
    QTest::newRow("32") << 48000 << 32 << true;
    QTest::newRow("1024") << 192000 << 1024 << true;
}

void TestConvolutionAndModels::engineCreation()
{
    QFETCH(int, rate);
    QFETCH(int, partition);
    QFETCH(bool, accepted);
    // Both outcomes are checked: a refused row that creates an engine fails at the first check, an
    // accepted row that throws fails in the handler. Only std::invalid_argument is expected, and
    // its text is part of the contract.
    try {
        const auto engine = ConvolutionEngine::create(rate, partition);
        QVERIFY(accepted);
        QCOMPARE(engine->latencyFrames(), std::uint32_t(partition));
    } catch (const std::invalid_argument &error) {
        QVERIFY(!accepted);
        QCOMPARE(QByteArray(error.what()), QByteArray("convolution configuration"));
    }
}

void TestConvolutionAndModels::silentWithoutResponse()
{
    auto engine = ConvolutionEngine::create(kRate, 128);
    QVERIFY(!engine->hasImpulseResponse());
    QCOMPARE(engine->tailFrames(), 0u);
    // Without a response the output is silence, not the dry input, from the first pair on.
    for (int n = 0; n < 1000; ++n) {
        float left = 0.5f, right = -0.25f;
        engine->process(left, right);
        QCOMPARE(left, 0.0f);
        QCOMPARE(right, 0.0f);
    }
}

// A one-partition unit impulse: the output is the input B frames later; NaN input counts as 0.
void TestConvolutionAndModels::unitImpulseDelaysByOneBlock()
{
    constexpr int block = 64;
    auto engine = ConvolutionEngine::create(kRate, block);
    engine->setImpulseResponse({1.0f}, {1.0f});
    QVERIFY(engine->hasImpulseResponse());
    QCOMPARE(engine->tailFrames(), 1u);
    const std::vector<float> input = randomSignal(1000, 2);
    for (std::size_t n = 0; n < input.size(); ++n) {
        // Only the left sample 500 is NaN. It must come out as 0 at index 564, while the right
        // channel keeps its own value there. A NaN that leaked through would fail the comparisons,
        // because NaN is never below the tolerance.
        float left = n == 500 ? std::nanf("") : input[n];
        float right = -input[n];
        engine->process(left, right);
        const float expected = n >= block ? (n - block == 500 ? 0.0f : input[n - block]) : 0.0f;
        QVERIFY(std::fabs(left - expected) < 1e-6f);
        QVERIFY(std::fabs(right + (n >= block ? input[n - block] : 0.0f)) < 1e-6f);
    }
}

// Several partitions, different per channel, against a direct convolution; reset then replay
// gives the same output.
void TestConvolutionAndModels::matchesDirectConvolution()
{
    constexpr std::size_t block = 32;
    auto engine = ConvolutionEngine::create(kRate, block);
    // With blocks of 32, the 107 samples on the left fill three partitions and 11 samples of a
    // fourth, and the 64 on the right fill exactly two. The tail is that of the longer channel.
    const std::vector<float> responseLeft = randomSignal(block * 3 + 11, 5);
    const std::vector<float> responseRight = randomSignal(block * 2, 6);
    engine->setImpulseResponse(responseLeft, responseRight);
    QCOMPARE(engine->tailFrames(), std::uint32_t(responseLeft.size()));
    const std::vector<float> input = randomSignal(700, 7);

    auto run = [&] {
        // Left and right alternate in the output, so frame n is found at 2n and 2n + 1.
        std::vector<float> output;
        for (const float sample : input) {
            float left = sample, right = sample;
            engine->process(left, right);
            output.push_back(left);
            output.push_back(right);
        }
        return output;
    };
    const std::vector<float> first = run();
    for (std::size_t n = 0; n < input.size(); ++n) {
        double left = 0.0, right = 0.0;
        // The condition k + block <= n keeps the unsigned index from wrapping below zero: at n =
        // 31 nothing is summed, at n = 32 only k = 0 with input[0].
        for (std::size_t k = 0; k + block <= n && k < responseLeft.size(); ++k)
            left += double(responseLeft[k]) * input[n - block - k];
        for (std::size_t k = 0; k + block <= n && k < responseRight.size(); ++k)
            right += double(responseRight[k]) * input[n - block - k];
        QVERIFY2(std::fabs(first[2 * n] - left) < 1e-5, qPrintable(QString::number(n)));
        QVERIFY(std::fabs(first[2 * n + 1] - right) < 1e-5);
    }
    // 700 frames end 28 frames into a block, so reset must clear the position within the block as
    // well as the history. The replay is compared bit for bit.
    engine->reset();
    QVERIFY(run() == first);
}

void TestConvolutionAndModels::libraryLoadsOnlyWithMatchingDigest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QString>("errorStart");
    const QByteArray digest = sha256Of(kLibraryPath);
    QByteArray other = digest;
    // Changes one digit but keeps it hexadecimal, so the row reaches the digest comparison and is
    // not refused for its format.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    QTest::newRow("matching") << kLibraryPath << digest << QString();
    QTest::newRow("matching, upper case") << kLibraryPath << digest.toUpper() << QString();
    QTest::newRow("different") << kLibraryPath << other << QStringLiteral("Library digest mismatch");
    QTest::newRow("empty digest") << kLibraryPath << QByteArray() << QStringLiteral("Library digest missing");
    // The length is right but the characters are not, and that counts as no digest at all.
    QTest::newRow("not hexadecimal") << kLibraryPath << QByteArray(64, 'g') << QStringLiteral("Library digest missing");
    // The digest is valid here, so the failure comes from reading the file.
    QTest::newRow("missing file") << kLibraryPath + QStringLiteral(".absent") << digest
                                  << QStringLiteral("Library file cannot be read");
}

// Only a library whose SHA-256 the caller supplies and that matches is loaded.
void TestConvolutionAndModels::libraryLoadsOnlyWithMatchingDigest()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, digest);
    QFETCH(QString, errorStart);
    // Starts with old text, because a successful load has to clear the message.
    QString error = QStringLiteral("stale");
    const auto holder = ModelLibraryHolder::load(path, digest, error);
    if (errorStart.isEmpty()) {
        QVERIFY(holder);
        QVERIFY(error.isEmpty());
        QVERIFY(holder->resolve("zolv_test_model_process") != nullptr);
        // An unknown name gives a null pointer and leaves the holder usable.
        QVERIFY(holder->resolve("zolv_test_model_absent") == nullptr);
    } else {
        QVERIFY(!holder);
        QVERIFY2(error.startsWith(errorStart), qPrintable(error));
    }
}

void TestConvolutionAndModels::holderReleasesContextThenLibrary()
{
    // Declared before the holder, so it outlives the context pointer that the holder keeps to it.
    int destroyed = 0;
    QString error;
    auto holder = ModelLibraryHolder::load(kLibraryPath, sha256Of(kLibraryPath), error);
    QVERIFY2(holder, qPrintable(error));
    const auto destroy = reinterpret_cast<ModelLibraryHolder::DestroyFunction>(holder->resolve("zolv_test_model_destroy"));
    QVERIFY(destroy);
    // From here the holder owns the context. The destroy function lives in the loaded library, so
    // it has to run before the library is released; the count of 1 shows that it ran exactly once.
    holder->adopt(&destroyed, destroy);
    QCOMPARE(holder->context(), static_cast<void *>(&destroyed));
    holder.reset();
    QCOMPARE(destroyed, 1);
}

// The model runs on the worker: silence for 1920 pairs, then the processed input 1920 pairs
// late. The runner releases its holders after the worker has stopped.
void TestConvolutionAndModels::runnerDelaysThroughTheModel()
{
    int destroyed = 0;
    QString error;
    auto holder = ModelLibraryHolder::load(kLibraryPath, sha256Of(kLibraryPath), error);
    QVERIFY2(holder, qPrintable(error));
    holder->adopt(&destroyed, reinterpret_cast<ModelLibraryHolder::DestroyFunction>(holder->resolve("zolv_test_model_destroy")));
    // The function must be resolved before the holder is moved into the runner, since the local
    // pointer is empty afterwards.
    const auto model = reinterpret_cast<DenoiseModelRunner::BlockModel>(holder->resolve("zolv_test_model_process"));
    QVERIFY(model);
    auto runner = DenoiseModelRunner::create(std::move(holder), nullptr, model, nullptr);

    const std::vector<float> input = randomSignal(12 * kDenoiseBlockFrames, 9);
    for (std::size_t n = 0; n < input.size(); ++n) {
        // Test pacing: a real worker keeps up in real time; here each block waits for it.
        if (n % kDenoiseBlockFrames == 0)
            QVERIFY(waitForBlocks(*runner, n / kDenoiseBlockFrames));
        float left = input[n], right = -input[n];
        QVERIFY(runner->exchange(left, right));
        // The test model halves the signal, so output that merely bypassed it would not match.
        const float expected = n < kLatency ? 0.0f : 0.5f * input[n - kLatency];
        QCOMPARE(left, expected);
        QCOMPARE(right, -expected);
    }
    QVERIFY(!runner->faulted());
    // Destroying the runner stops the worker and then releases the holder it was given, which the
    // count confirms.
    runner.reset();
    QCOMPARE(destroyed, 1);
}

// A worker that has not returned block 0 by pair 1920 faults the runner for good.
void TestConvolutionAndModels::runnerFaultsOnLateBlock()
{
    // Cleared before the runner exists, so its worker cannot see a flag left set by an earlier
    // run.
    g_releaseModel = false;
    auto runner = DenoiseModelRunner::create(nullptr, nullptr, stalledModel, nullptr);
    // During the regular delay silence is normal and exchange still reports success, although the
    // model is already stuck.
    for (std::size_t n = 0; n < kLatency; ++n) {
        float left = 0.3f, right = 0.3f;
        QVERIFY(runner->exchange(left, right));
        QCOMPARE(left, 0.0f);
    }
    for (int n = 0; n < 3; ++n) {
        float left = 0.3f, right = 0.3f;
        QVERIFY(!runner->exchange(left, right));
        QCOMPARE(left, 0.0f);
        QCOMPARE(right, 0.0f);
    }
    QVERIFY(runner->faulted());
    // Lets the worker leave the model, which it has to do before the runner goes out of scope. The
    // late block is then counted as returned, yet exchange keeps refusing: the fault is not lifted
    // by a worker that catches up.
    g_releaseModel = true;
    QVERIFY(waitForBlocks(*runner, 1));
    float left = 0.3f, right = 0.3f;
    QVERIFY(!runner->exchange(left, right));
}

} // namespace test_convolution_and_models

QTEST_APPLESS_MAIN(test_convolution_and_models::TestConvolutionAndModels)
#include "test_convolution_and_models.moc"
