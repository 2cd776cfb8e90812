// A 20 s MP3 and FLAC prepared by the engine's clip loading and decoded by Qt's QAudioDecoder (one run
// each, from the same files), and one 256-frame read of a spooled clip's stream reader against a
// memcpy of the same bytes. Prints the load average at the end.
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/effect_spool_reader.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"

#include "load_average.h"

#include <benchmark/benchmark.h>

#include <QAudioDecoder>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace zolv::engine;

// Borrowed from main, which owns the folder for the whole run. It is null until main sets it, so
// nothing that builds a path may run earlier, static initialisers included.
QTemporaryDir *g_folder = nullptr;

QString clipPath(const char *suffix)
{
    return g_folder->filePath(QStringLiteral("clip.") + QLatin1String(suffix));
}

// Blocks for at most 120000 ms. A program that cannot be started or does not end in time gives
// false, just as a non-zero exit code does.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitCode() == 0;
}

// The WAV has to come first, since both encoders read it; the && chain stops at the first failure.
// It is 20 s of 16-bit stereo at 44.1 kHz with a different sine in each channel.
bool makeClips()
{
    const QString wav = g_folder->filePath(QStringLiteral("clip.wav"));
    return run(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "20", "sine", "440",
                                       "sine", "660", "gain", "-6"})
        && run(QStringLiteral("sox"), {wav, clipPath("flac")})
        && run(QStringLiteral("lame"), {"--quiet", "-b", "192", wav, clipPath("mp3")});
}

// Processes events on the calling thread until `done` holds. WaitForMoreEvents sleeps until
// something arrives, so the 5 ms timer guarantees that the condition is checked again even when
// its change posts no event. There is no time limit: the condition must become true eventually,
// and a measured end can be noticed a few milliseconds late.
void runEventsUntil(const std::function<bool()> &done)
{
    QTimer tick;
    tick.start(5);
    QEventLoop loop;
    while (!done())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
}

// The measured time covers a new loader's construction, the request and the wait until loading has
// ended, as well as the loader's destruction.
void BM_PrepareWithLoader(benchmark::State &state, const char *suffix)
{
    for (auto _ : state) {
        SoundEffectLoader loader;
        loader.prepareEffect(QJsonObject{{QStringLiteral("id"), 0}, {QStringLiteral("path"), clipPath(suffix)}});
        runEventsUntil([&] { return !loader.isEffectLoading(); });
        // The end of loading does not by itself mean success, so the status of the slot requested
        // above, id 0, is checked as well.
        if (loader.preparedEffectStatusSlots()[0].value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ready")))
            state.SkipWithError("not ready");
    }
}

void BM_DecodeWithQAudioDecoder(benchmark::State &state, const char *suffix)
{
    for (auto _ : state) {
        QAudioDecoder decoder;
        QAudioFormat format;
        // The clips are 44.1 kHz, so asking for 48 kHz stereo float includes the rate conversion
        // in the measured work.
        format.setSampleRate(48000);
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Float);
        decoder.setAudioFormat(format);
        decoder.setSource(QUrl::fromLocalFile(clipPath(suffix)));
        qint64 frames = 0;
        bool done = false;
        // Each buffer is taken as it is announced and only its frames are counted. The counter
        // shows how much was decoded: 20 s at 48 kHz is about 960000 frames.
        QObject::connect(&decoder, &QAudioDecoder::bufferReady, [&] { frames += decoder.read().frameCount(); });
        QObject::connect(&decoder, &QAudioDecoder::finished, [&] { done = true; });
        // An error must end the wait too, as runEventsUntil would otherwise never return.
        QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), [&] { done = true; });
        decoder.start();
        runEventsUntil([&] { return done; });
        state.counters["frames"] = double(frames);
    }
}

// Writes a constant stereo float file directly, without the loader. For 1 << 20 frames that is
// 2097152 samples of 4 bytes, or 8 MiB. The file is closed, and so flushed, before the clip object
// refers to it.
std::shared_ptr<EffectDiskPcm> spooledClip(std::int64_t frames)
{
    const QString path = g_folder->filePath(QStringLiteral("zolv-effect-bench00.pcm"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    std::vector<float> samples(std::size_t(frames) * 2, 0.25f);
    file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 4));
    file.close();
    return std::make_shared<EffectDiskPcm>(path, frames, nullptr, nullptr);
}

void BM_StreamReaderRead256(benchmark::State &state)
{
    const auto pcm = spooledClip(1 << 20);
    QString error;
    const auto reader = openEffectStreamReader(pcm, 0, pcm->frames * 2, true, error);
    // 256 stereo frames are 512 floats.
    std::vector<float> block(512);
    for (auto _ : state) {
        // When the ring has run dry the clock stops until 256 frames are ready, so waiting for the
        // writer is not charged to the read. The sleep leaves the processor to the writer
        // meanwhile.
        if (!reader->canRead(256)) {
            state.PauseTiming();
            while (!reader->canRead(256))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(reader->read(block.data(), 256));
        benchmark::ClobberMemory();
    }
    if (reader->failed())
        state.SkipWithError("the reader failed");
}

void BM_Memcpy256(benchmark::State &state)
{
    // 1 MiB holds exactly 512 blocks of 2048 bytes (256 frames × 2 channels × 4 bytes), so the
    // offset returns to 0 after the last block and no copy crosses the end.
    std::vector<char> ring(1 << 20, 1);
    std::vector<float> block(512);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(block.data(), ring.data() + offset, 2048);
        offset = (offset + 2048) % ring.size();
        benchmark::ClobberMemory();
    }
}

} // namespace

// One iteration each, so the library does not repeat a whole clip load to reach its minimum time.
BENCHMARK_CAPTURE(BM_PrepareWithLoader, mp3, "mp3")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeWithQAudioDecoder, mp3, "mp3")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrepareWithLoader, flac, "flac")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeWithQAudioDecoder, flac, "flac")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The writer refills the ring every 10 ms at most: a fixed count keeps the waits between reads bounded.
BENCHMARK(BM_StreamReaderRead256)->Iterations(20000);
BENCHMARK(BM_Memcpy256);

int main(int argc, char **argv)
{
    // Must exist before the benchmarks, whose timers, event loops and decoder depend on it.
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    g_folder = &folder;
    // Set before any loader exists, so that cache files placed under this variable land in the
    // temporary folder and are removed with it.
    qputenv("XDG_CACHE_HOME", folder.filePath(QStringLiteral("cache")).toUtf8());
    if (!makeClips())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printLoadAverage();
    return 0;
}
