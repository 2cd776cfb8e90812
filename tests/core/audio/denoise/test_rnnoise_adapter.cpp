#include "core/audio/denoise/rnnoise_adapter.h"

#include "denoise_test_support.h"

#include <QTest>

#include <cstring>
#include <thread>

namespace test_rnnoise_adapter {

using namespace zolv::audio;
using namespace zolv::testing;

namespace {

// Speech with light noise in 16-bit scale, whole frames only.
std::vector<float> libraryInput(int words, std::uint64_t seed)
{
    const NoisySpeech fixture = makeNoisySpeech(kRnnoiseSampleRate, words, 20.0, seed, 0.3);
    std::vector<float> input(fixture.mixture.size() / kRnnoiseFrameSize * kRnnoiseFrameSize);
    for (std::size_t n = 0; n < input.size(); ++n)
        input[n] = fixture.mixture[n] * kRnnoiseInputScale;
    return input;
}

} // namespace

class TestRnnoiseAdapter : public QObject {
    Q_OBJECT

private slots:
    void stateIsTheV02Block();
    void answerLagsTheInputByTheLibraryDelay();
    void byteCopyIsAnExactIndependentState();
    void initialisationRestartsAState();
    void runnersOnSeveralThreadsAgree();
};

void TestRnnoiseAdapter::stateIsTheV02Block()
{
    // The pinned build's state size; a different build would change it (and the digests).
    QCOMPARE(rnnoiseStateSize(), std::size_t(32408));
}

void TestRnnoiseAdapter::answerLagsTheInputByTheLibraryDelay()
{
    // The frame engine's dry delay is built on this lag: a frame's answer carries the input of
    // kRnnoiseLibraryDelayFrames samples before, in the output stream.
    auto runner = RnnoiseRunner::create();
    OwnedRnnoiseState state;
    const std::vector<float> input = libraryInput(3, 7);
    std::vector<float> probabilities;
    const std::vector<float> output = runFrames(*runner, *state, input, &probabilities);
    const std::size_t begin = kRnnoiseSampleRate / 2;
    const std::size_t end = input.size() - 2 * kRnnoiseLibraryDelayFrames;
    const int lag = bestLag(input, output, 2 * kRnnoiseLibraryDelayFrames, begin, end);
    QVERIFY2(std::abs(lag - kRnnoiseLibraryDelayFrames) <= 1, qPrintable(QString::number(lag)));

    float highest = 0.0f;
    for (float p : probabilities) {
        QVERIFY(p >= 0.0f && p <= 1.0f);
        highest = std::max(highest, p);
    }
    QVERIFY(highest > 0.5f); // the generated voice is taken for speech
}

void TestRnnoiseAdapter::byteCopyIsAnExactIndependentState()
{
    auto runner = RnnoiseRunner::create();
    const std::vector<float> warm = libraryInput(1, 3);
    const std::vector<float> next = libraryInput(1, 4);
    const std::vector<float> other = libraryInput(1, 5);

    OwnedRnnoiseState original;
    runFrames(*runner, *original, warm);
    OwnedRnnoiseState copy;
    copyRnnoiseState(*copy, *original);

    // The copy runs other audio first; the original must not notice.
    OwnedRnnoiseState reference;
    runFrames(*runner, *reference, warm);
    const std::vector<float> copyOnOther = runFrames(*runner, *copy, other);
    QVERIFY(sameBytes(runFrames(*runner, *original, next), runFrames(*runner, *reference, next)));

    // A fresh copy continues exactly like the state it came from.
    OwnedRnnoiseState second;
    copyRnnoiseState(*second, *original);
    QVERIFY(sameBytes(runFrames(*runner, *second, other), runFrames(*runner, *original, other)));
    QVERIFY(!sameBytes(copyOnOther, std::vector<float>(copyOnOther.size(), 0.0f)));
}

void TestRnnoiseAdapter::initialisationRestartsAState()
{
    auto runner = RnnoiseRunner::create();
    const std::vector<float> input = libraryInput(1, 9);
    OwnedRnnoiseState fresh;
    const std::vector<float> expected = runFrames(*runner, *fresh, input);

    OwnedRnnoiseState used;
    runFrames(*runner, *used, libraryInput(1, 10));
    initRnnoiseState(*used);
    QVERIFY(sameBytes(runFrames(*runner, *used, input), expected));
}

void TestRnnoiseAdapter::runnersOnSeveralThreadsAgree()
{
    // Each thread has its own runner; results match one runner on one thread bit for bit.
    const std::vector<float> input = libraryInput(2, 11);
    auto reference = RnnoiseRunner::create();
    OwnedRnnoiseState referenceState;
    const std::vector<float> expected = runFrames(*reference, *referenceState, input);

    constexpr int kThreads = 3;
    std::vector<std::unique_ptr<RnnoiseRunner>> runners;
    std::vector<std::vector<float>> outputs(kThreads);
    for (int t = 0; t < kThreads; ++t)
        runners.push_back(RnnoiseRunner::create());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            OwnedRnnoiseState state;
            outputs[t] = runFrames(*runners[t], *state, input);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& output : outputs)
        QVERIFY(sameBytes(output, expected));
}

} // namespace test_rnnoise_adapter

QTEST_APPLESS_MAIN(test_rnnoise_adapter::TestRnnoiseAdapter)
#include "test_rnnoise_adapter.moc"
