#pragma once

#include "apps/engine/sound_effects/effect_decoder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <vector>

// Test helpers for decoded clips: running the decoder to its end, and making and decoding reference
// files with sox and lame.
namespace zolv::testing {

struct DecodedClip
{
    std::vector<float> samples;
    int buffers = 0;
    int largestBufferFrames = 0;
    int finished = 0;
    int errors = 0;
    QString error;
    bool formatsValid = true;
};

// Decodes path to its end (or 60 s), counting what the decoder emitted.
inline DecodedClip decodeClip(const QString &path)
{
    DecodedClip clip;
    engine::EffectDecoder decoder;
    QEventLoop loop;
    QObject::connect(&decoder, &engine::EffectDecoder::bufferReady, &loop, [&] {
        const engine::EffectDecodedBuffer buffer = decoder.read();
        clip.formatsValid = clip.formatsValid && buffer.sampleRate == 48000 && buffer.channels == 2 && buffer.floatSamples
            && buffer.samples.size() % 2 == 0;
        clip.samples.insert(clip.samples.end(), buffer.samples.begin(), buffer.samples.end());
        clip.largestBufferFrames = std::max(clip.largestBufferFrames, int(buffer.samples.size() / 2));
        ++clip.buffers;
    });
    QObject::connect(&decoder, &engine::EffectDecoder::finished, &loop, [&] {
        ++clip.finished;
        loop.quit();
    });
    QObject::connect(&decoder, &engine::EffectDecoder::error, &loop, [&](const QString &text) {
        ++clip.errors;
        clip.error = text;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    decoder.setSource(path);
    decoder.start();
    loop.exec();
    // Anything emitted after the end would show up here.
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    return clip;
}

// Runs the event loop until done() holds or the time is up; unlike a test wait it never sleeps while
// events are pending, so a decoder's pieces flow at their own pace.
template <typename Condition>
bool runEventsUntil(Condition done, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(5);
    QEventLoop loop;
    while (!done()) {
        if (clock.elapsed() > milliseconds)
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs a tool; true when it exits with 0.
inline bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// sox's own decode of path to 48 kHz stereo float.
inline std::vector<float> soxDecode(const QString &path)
{
    QByteArray raw;
    if (!runTool(QStringLiteral("sox"), {path, QStringLiteral("-t"), QStringLiteral("f32"), QStringLiteral("-r"),
                                         QStringLiteral("48000"), QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-")},
                 &raw))
        return {};
    std::vector<float> samples(std::size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

inline double rmsDb(const std::vector<float> &samples)
{
    double sum = 0.0;
    for (float value : samples)
        sum += double(value) * value;
    return 10.0 * std::log10(sum / double(std::max<std::size_t>(1, samples.size())) + 1e-30);
}

// The best normalised correlation of the left channels over lags up to maxLag frames.
inline double bestCorrelation(const std::vector<float> &a, const std::vector<float> &b, int maxLag)
{
    const std::int64_t frames = std::int64_t(std::min(a.size(), b.size()) / 2);
    double best = -1.0;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (std::int64_t k = maxLag; k < frames - maxLag; k += 3) {
            const double x = a[std::size_t(2 * k)];
            const double y = b[std::size_t(2 * (k + lag))];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

} // namespace zolv::testing
