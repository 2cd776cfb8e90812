// The spectral processors must not allocate once created and configured: every allocation made
// by the processing thread while a scope is open is counted.
#include "core/audio/spectral/fft/plain_real_fft.h"
#include "core/audio/spectral/fft/real_planned_fft.h"
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/shifter/stft_engine.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "fixtures/allocation_counter.h"
#include "spectral_test_support.h"

#include <QTest>

#include <cstdlib>

namespace test_spectral_realtime {

using namespace zolv::audio;

namespace {

// Loud voice-like stretches with silent gaps long enough to enter the shifter's bypass.
std::vector<float> testSignal(std::size_t frames, double sampleRate)
{
    std::vector<float> signal(frames, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        // Out of every 27000 frames the last 9000 stay zero. A signal of 40000 frames has one such
        // gap, from 18000 to 26999, with sound again after it.
        if ((t / 9000) % 3 == 2)
            continue;
        double sum = 0.0;
        for (int k = 1; k <= 4; ++k)
            sum += spectral_test::sineAt(k * 180.0, sampleRate, t, 0.3 / k);
        signal[t] = float(sum);
    }
    return signal;
}

enum class CAllocator { Malloc, Calloc, ReallocOfNull, ReallocGrowing, AlignedAlloc, PosixMemalign };

// Where a block is kept while it lives, so that the compiler cannot drop the call.
void *volatile keptBlock = nullptr;

// One call of the allocator; `grown` is the block that ReallocGrowing enlarges.
void *callCAllocator(CAllocator allocator, void *grown)
{
    // The returned block belongs to the caller, who must free it; a null return means that the
    // call failed.
    switch (allocator) {
    case CAllocator::Malloc:
        return std::malloc(64);
    case CAllocator::Calloc:
        return std::calloc(8, 8);
    case CAllocator::ReallocOfNull:
        return std::realloc(nullptr, 64);
    case CAllocator::ReallocGrowing:
        // Growing from 16 bytes to 65536. On success the old block belongs to realloc and must not
        // be freed by the caller any more.
        return std::realloc(grown, 1 << 16);
    case CAllocator::AlignedAlloc:
        // The size is a multiple of the alignment, 256 = 4 × 64, as aligned_alloc traditionally
        // requires.
        return std::aligned_alloc(64, 256);
    case CAllocator::PosixMemalign: {
        void *block = nullptr;
        // Unlike the others, this call reports failure through its return value and hands over the
        // block through the pointer, so the result is turned into the common form.
        return posix_memalign(&block, 64, 256) == 0 ? block : nullptr;
    }
    }
    // Reached only by a value outside the enumeration, as the cases above all return.
    return nullptr;
}

} // namespace

class TestSpectralRealtime : public QObject {
    Q_OBJECT

private slots:
    void scopeCountsAllocations()
    {
        zolv::testing::AllocationScope scope;
        // Two allocations at least: the vector object itself and its buffer of 16 integers.
        auto *vector = new std::vector<int>(16);
        delete vector;
        // The count is read before the check, so that whatever the test macro allocates does not
        // enter it.
        const std::size_t allocations = scope.allocations();
        QVERIFY(allocations >= 2);
    }

    // Each entry point of the C heap, called under the guard, is counted once, and so is its free:
    // C libraries (the FFT, codecs, the sound server's client) reach the heap through all of them.
    void scopeCountsEveryCAllocator_data()
    {
        // The enumeration travels as a plain int, which needs no registration with Qt's type
        // system, and is cast back in the test.
        QTest::addColumn<int>("allocator");
        QTest::newRow("malloc") << int(CAllocator::Malloc);
        QTest::newRow("calloc") << int(CAllocator::Calloc);
        QTest::newRow("realloc of null") << int(CAllocator::ReallocOfNull);
        QTest::newRow("realloc growing") << int(CAllocator::ReallocGrowing);
        QTest::newRow("aligned_alloc") << int(CAllocator::AlignedAlloc);
        QTest::newRow("posix_memalign") << int(CAllocator::PosixMemalign);
    }

    void scopeCountsEveryCAllocator()
    {
        QFETCH(int, allocator);
        // A block made before the scope opens, for the row that grows one.
        void *grown = std::malloc(16);
        QVERIFY(grown);
        // Declared outside the inner block so that the counts outlive the scope, which closes
        // before the checks and the last free run.
        std::size_t allocations = 0;
        std::size_t frees = 0;
        {
            zolv::testing::AllocationScope scope;
            void *block = callCAllocator(CAllocator(allocator), grown);
            // The store to a volatile pointer makes the block's address observable; otherwise the
            // compiler may remove a matching allocation and free.
            keptBlock = block;
            std::free(block);
            allocations = scope.allocations();
            frees = scope.frees();
        }
        // In the growing row realloc has taken this block over, so freeing it here would free it
        // twice. In the other rows it is still owned by the test.
        if (CAllocator(allocator) != CAllocator::ReallocGrowing)
            std::free(grown);
        // Tests the stored pointer value alone; the block behind it has already been freed and
        // must not be read.
        QVERIFY(keptBlock);
        // For the growing row this also fixes how realloc counts: as one allocation, with its
        // release of the old block not adding a second free.
        QCOMPARE(allocations, std::size_t(1));
        QCOMPARE(frees, std::size_t(1));
    }

    void fftAndEngineStepsDoNotAllocate()
    {
        RealPlannedFft halfBin;
        halfBin.resize(1280);
        PlainRealFft plain;
        plain.resize(2048);
        StftEngine engine;
        // Room for 45 frames with a hop of 44, the same one-frame margin that SpectralPathAlone
        // uses.
        engine.configure(2, 2, 1235, 45);
        engine.setWindow(44);
        const std::vector<float> signal = spectral_test::noise(2048, 3);
        std::vector<std::complex<float>> spectrum(1024);
        std::vector<float> back(2048);

        // Opened after the transforms, engine and vectors have taken their memory, so that what
        // follows is the processing alone.
        zolv::testing::AllocationScope scope;
        halfBin.forward(signal.data(), spectrum.data());
        halfBin.inverse(spectrum.data(), back.data());
        plain.forward(signal.data(), spectrum.data());
        engine.reset(0.1f);
        for (std::size_t t = 0; t < 2000; ++t) {
            // Blocks run at 0, 44 and so on up to 1980, 46 in all, so the engine's buffers are
            // used well past the first frame length of 1235.
            if (t % 44 == 0) {
                engine.analysisStep(0, 0);
                // The second channel is analysed a hop back, so both the current and the delayed
                // reading are exercised.
                engine.analysisStep(1, 44);
                engine.synthesisStep(0);
                engine.synthesisStep(1);
            }
            (void)engine.readOutput(0);
            engine.advanceOutput(1);
            engine.writeInput(0, &signal[t], 1);
            engine.writeInput(1, &signal[t], 1);
            engine.moveInput(1);
        }
        const std::size_t allocations = scope.allocations();
        QCOMPARE(allocations, std::size_t(0));
    }

    void voiceTransformDoesNotAllocate_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::newRow("48000") << 48000;
        QTest::newRow("44100") << 44100;
    }

    void voiceTransformDoesNotAllocate()
    {
        QFETCH(int, sampleRate);
        // Creation and the first configuration happen before the scope opens, because they may
        // allocate.
        const auto transform = VoiceTransform::create(sampleRate);
        zolv::session::VoiceTransformSettings settings;
        settings.enabled = true;
        settings.semitones = 4.0f;
        settings.formantSemitones = -3.0f;
        settings.color = 0.5f;
        settings.grain = 0.4f;
        settings.width = 1.5f;
        zolv::session::PitchCorrectionSettings pitch;
        pitch.enabled = true;
        pitch.scale = zolv::session::PitchScaleMajor;
        pitch.key = 2;
        QVERIFY(transform->configure(settings, pitch));
        const std::vector<float> signal = testSignal(40000, sampleRate);

        // The result is kept in a flag and checked after the count is taken, since a check inside
        // the loop could allocate by itself.
        bool reconfigured = false;
        zolv::testing::AllocationScope scope;
        for (std::size_t t = 0; t < signal.size(); ++t) {
            // Frame 20000 lies inside the silent gap. After the reset come 7000 more silent frames
            // and then 13000 with sound, so going quiet and starting up again are both covered
            // with the new settings.
            if (t == 20000) {
                settings.semitones = -5.0f;
                reconfigured = transform->configure(settings, pitch);
                transform->reset();
            }
            float left = signal[t];
            float right = 0.5f * signal[t];
            transform->processFrame(left, right);
        }
        (void)transform->pitchStatus();
        const std::size_t allocations = scope.allocations();
        QCOMPARE(allocations, std::size_t(0));
        QVERIFY(reconfigured);
    }

    void voiceChangerDoesNotAllocate()
    {
        zolv::session::VoiceChangerSettings settings;
        settings.mode = 1;
        settings.semitones = 5.0f;
        settings.formantCents = 80.0f;
        settings.tiltDb = 4.0f;
        settings.ringMix = 0.3f;
        settings.highpassHz = 120.0f;
        settings.lowpassHz = 9000.0f;
        settings.wet = 0.8f;
        // The changer takes its settings on creation, whereas the transform above needs a separate
        // configure call.
        const auto changer = VoiceChanger::create(48000, settings);
        const std::vector<float> signal = testSignal(40000, 48000.0);

        bool reconfigured = false;
        int latency = 0;
        zolv::testing::AllocationScope scope;
        for (std::size_t t = 0; t < signal.size(); ++t) {
            if (t == 20000) {
                settings.semitones = -3.0f;
                reconfigured = changer->configure(settings);
                // Both calls run inside the counted scope: changing the settings and resetting
                // must do without the heap, just like processing.
                latency = changer->reset();
            }
            float left = signal[t];
            float right = -signal[t];
            changer->processFrame(left, right);
        }
        const std::size_t allocations = scope.allocations();
        QCOMPARE(allocations, std::size_t(0));
        QVERIFY(reconfigured);
        // The latency returned by the reset is 1536 frames, 32 ms at 48 kHz.
        QCOMPARE(latency, 1536);
    }
};

} // namespace test_spectral_realtime

// Creates no application object, so the tests here cannot rely on an event loop.
QTEST_APPLESS_MAIN(test_spectral_realtime::TestSpectralRealtime)
#include "test_spectral_realtime.moc"
