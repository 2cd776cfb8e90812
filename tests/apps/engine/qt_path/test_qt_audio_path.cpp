// The Runtime's Qt fallback path without a sound server: one pass takes the capture's frames into
// both outputs and allocates nothing once warm; without a capture it keeps the monitor output a lead
// ahead of its reader; an overflowed device stops the audio; the audio stop releases every device
// and the pass timer.

#include "../runtime/runtime_over_fakes.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/sound_effects/loaded_effect.h"
#include "fixtures/allocation_counter.h"

#include <QTemporaryDir>
#include <QTest>

#include <vector>

namespace test_qt_audio_path {

using namespace zolv::engine;

namespace {

// The counters are in bytes and a stereo float frame takes 8, so 8192 unread bytes are 1024
// frames. The subtraction is unsigned and relies on the read count never passing the write count.
std::uint64_t queuedFrames(const Output &output)
{
    return (output.writeCount() - output.readCount()) / 8;
}

// Fills both channels with one constant value: 1024 frames become 2048 interleaved floats, or 8192
// bytes.
void writeCapture(Capture &capture, std::uint64_t frames, float value)
{
    const std::vector<float> samples(2 * frames, value);
    capture.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * sizeof(float)));
}

} // namespace

class TestQtAudioPath : public QObject
{
    Q_OBJECT

private:
    // Declared before the runtime's holder, so the folder is destroyed after it.
    QTemporaryDir m_folder;
    fixture::RuntimeOverFakes m_world;

    // A runtime whose audio runs on the Qt path, latches clear; the pass timer held.
    Runtime &runningRuntime()
    {
        Runtime &runtime = m_world.make(m_folder.path());
        runtime.setAudioRunning(true);
        zolv::session::MixSettings settings = runtime.mixSettings();
        settings.emergency = false;
        QString error;
        // QVERIFY cannot be used here, because on failure it returns without a value and this
        // helper must return a reference.
        if (!ContractAccess::applyPanelScene(runtime, settings, error))
            qFatal("panel scene refused: %s", qPrintable(error));
        ContractAccess::emergencyLatched(runtime) = false;
        // Every Output in these tests is given a pointer to this flag, so it is cleared before any
        // of them is created.
        ContractAccess::qtAudioPath(runtime).outputStop.store(false);
        return runtime;
    }

    // With the timer stopped, only the explicit processQtAudioPath() calls move audio, which keeps
    // the frame counts exact. The cast is needed because timer() is used here as a const accessor.
    static void holdTimer(Runtime &runtime) { const_cast<QTimer &>(ContractAccess::qtAudioPath(runtime).timer()).stop(); }

private slots:
    // Runs after each test, failed ones included, so no runtime or device carries over into the
    // next.
    void cleanup() { m_world.runtime.reset(); }

    void passMovesTheCaptureWithoutAllocating()
    {
        Runtime &runtime = runningRuntime();
        QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
        path.moveCapture(std::make_unique<Capture>(path.format));
        path.moveMonitorOutput(std::make_unique<Output>(path.format, &path.outputStop));
        path.moveLiveOutput(std::make_unique<Output>(path.format, &path.outputStop));
        // Checked before holdTimer(), since moving the devices in is what should have started it.
        QVERIFY(path.timer().isActive());
        holdTimer(runtime);
        LoadedEffect clip;
        // The looping effect keeps the sound board busy, so the measured pass covers mixing as
        // well as moving the capture.
        clip.samples = std::make_shared<EffectSamples>(4096, 0.0625f);
        QString error;
        QVERIFY2(ContractAccess::playSoundEffect(runtime, clip, QJsonObject{{QStringLiteral("loop"), true}}, error),
                 qPrintable(error));
        // This first pass is the warm-up, one chunk of 1024 frames; allocations made here are not
        // counted.
        writeCapture(*path.capture(), 1024, 0.125f);
        runtime.processQtAudioPath();
        QCOMPARE(queuedFrames(*path.monitorOutput()), std::uint64_t(1024));
        QCOMPARE(queuedFrames(*path.liveOutput()), std::uint64_t(1024));
        // 2.5 chunks: two whole ones and a part, all in the same pass, nothing allocated.
        writeCapture(*path.capture(), 2560, 0.125f);
        const auto [allocations, frees] = zolv::testing::countAllocations([&] { runtime.processQtAudioPath(); });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        // Nothing reads the output in this test, so the frames of both passes add up to 3584.
        QCOMPARE(queuedFrames(*path.monitorOutput()), std::uint64_t(1024 + 2560));
        // Equal counters mean the capture was drained, including the last half chunk of 512
        // frames.
        QCOMPARE(path.capture()->writeCount(), path.capture()->readCount());
    }

    void withoutCaptureTheMonitorLeadIsKept()
    {
        Runtime &runtime = runningRuntime();
        QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
        path.moveMonitorOutput(std::make_unique<Output>(path.format, &path.outputStop));
        holdTimer(runtime);
        runtime.processQtAudioPath();
        QCOMPARE(queuedFrames(*path.monitorOutput()), QtAudioPath::kPlaybackLeadFrames);
        // Room for 700 stereo frames. Reading them plays the part of the sink and opens a gap that
        // the next pass must fill exactly, without overshooting the lead.
        std::vector<float> read(2 * 700);
        path.monitorOutput()->readData(reinterpret_cast<char *>(read.data()), qint64(read.size() * sizeof(float)));
        runtime.processQtAudioPath();
        QCOMPARE(queuedFrames(*path.monitorOutput()), QtAudioPath::kPlaybackLeadFrames);
        // Stopped audio: the pass does nothing.
        runtime.setAudioRunning(false);
        path.monitorOutput()->readData(reinterpret_cast<char *>(read.data()), qint64(read.size() * sizeof(float)));
        const std::uint64_t queued = queuedFrames(*path.monitorOutput());
        // Guards the comparison below: with the queue already at the lead, a pass that wrongly ran
        // would have nothing to add and go unnoticed.
        QVERIFY(queued < QtAudioPath::kPlaybackLeadFrames);
        runtime.processQtAudioPath();
        QCOMPARE(queuedFrames(*path.monitorOutput()), queued);
    }

    void overflowedDeviceStopsTheAudio()
    {
        Runtime &runtime = runningRuntime();
        QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
        path.moveMonitorOutput(std::make_unique<Output>(path.format, &path.outputStop));
        holdTimer(runtime);
        // The flag is set by hand, so the reaction is tested without having to fill the buffer.
        path.monitorOutput()->overflowed.store(true);
        runtime.processQtAudioPath();
        QVERIFY(!ContractAccess::audioRunning(runtime));
        QVERIFY(!path.holdsDevices());
        QVERIFY(!runtime.errorText().isEmpty());
    }

    // The timer is deliberately not held here, so finding it inactive at the end is the work of
    // stopAudio(). The path itself belongs to the runtime and can still be queried after its
    // devices are gone.
    void audioStopReleasesTheDevices()
    {
        Runtime &runtime = runningRuntime();
        QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
        path.moveCapture(std::make_unique<Capture>(path.format));
        path.moveMonitorOutput(std::make_unique<Output>(path.format, &path.outputStop));
        QVERIFY(path.timer().isActive());
        ContractAccess::stopAudio(runtime);
        QVERIFY(!path.holdsDevices());
        QVERIFY(!path.timer().isActive());
    }
};

} // namespace test_qt_audio_path

QTEST_GUILESS_MAIN(test_qt_audio_path::TestQtAudioPath)
#include "test_qt_audio_path.moc"
