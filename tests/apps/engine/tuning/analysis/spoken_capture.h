#pragma once

#include "apps/engine/tuning/capture/capture_state.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cmath>
#include <random>
#include <vector>

// Tuning captures of real synthetic speech: a sentence spoken by espeak-ng, resampled by sox to
// 48000 Hz (with optional sox effects for a bright or dark voice), set to an RMS level (-20 dBFS unless asked) and repeated
// to fill the 6 s of voice, after 2 s of white room noise at a chosen level. Deterministic.
namespace zolv::testing::tuning {

struct SpokenCapture {
    std::vector<float> samples; // 384000 interleaved stereo frames, left and right equal
    bool made = false;
};

inline std::vector<float> speakSentence(const QString &sentence, const QStringList &soxEffects)
{
    QTemporaryDir folder;
    const QString wave = folder.filePath(QStringLiteral("speech.wav"));
    const QString raw = folder.filePath(QStringLiteral("speech.raw"));
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wave, sentence}) != 0)
        return {};
    QStringList arguments{wave, QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"), QStringLiteral("1"),
                          QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                          QStringLiteral("-t"), QStringLiteral("raw"), raw};
    arguments += soxEffects;
    if (QProcess::execute(QStringLiteral("sox"), arguments) != 0)
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> mono(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(mono.data(), bytes.constData(), mono.size() * sizeof(float));
    return mono;
}

// roomRms: the room noise's RMS (linear); the voice is scaled to voiceRmsDb RMS over its own frames.
inline SpokenCapture spokenCapture(const QString &sentence, const QStringList &soxEffects = {},
                                   double roomRms = 3e-4, double voiceRmsDb = -20.0)
{
    SpokenCapture capture;
    const std::vector<float> voice = speakSentence(sentence, soxEffects);
    if (voice.empty())
        return capture;
    double sum = 0.0;
    for (const float x : voice)
        sum += double(x) * x;
    const double gain = std::pow(10.0, voiceRmsDb / 20.0) / std::sqrt(sum / double(voice.size()));
    capture.samples.resize(2 * zolv::SmartTuning::kCaptureFrames);
    std::mt19937 random(17);
    std::normal_distribution<double> noise(0.0, roomRms);
    for (std::uint64_t n = 0; n < zolv::SmartTuning::kCaptureFrames; ++n) {
        float x = 0.0f;
        if (n < zolv::SmartTuning::kEnvironmentFrames)
            x = float(noise(random));
        else
            x = float(gain * voice[(n - zolv::SmartTuning::kEnvironmentFrames) % voice.size()]);
        capture.samples[2 * n] = capture.samples[2 * n + 1] = x;
    }
    capture.made = true;
    return capture;
}

// A capture state filled with the capture, in 256-frame blocks as the engine appends them.
inline zolv::SmartTuning::CaptureState captureStateOf(const std::vector<float> &samples)
{
    zolv::SmartTuning::CaptureState state;
    state.begin();
    for (std::uint64_t f = 0; f < samples.size() / 2; f += 256)
        state.append(samples.data() + 2 * f, std::min<std::uint64_t>(256, samples.size() / 2 - f));
    return state;
}

// A voiced tone (150 Hz and its harmonics to 4 kHz, 1/n) whose level swings by 6 dB with a period of
// 0.3 s (three gating blocks), unscaled, mono at `rate`: any 3 s of it holds whole periods, so every
// window of it reads one loudness and both chains of a comparison keep one difference on it.
inline std::vector<float> swingingVoicedTone(double seconds, int rate)
{
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> mono(std::size_t(seconds * rate));
    for (std::size_t n = 0; n < mono.size(); ++n) {
        const double t = double(n) / rate;
        double tone = 0.0;
        for (int harmonic = 1; harmonic * 150 <= 4000; ++harmonic)
            tone += std::sin(2.0 * kPi * 150.0 * harmonic * t) / harmonic;
        mono[n] = float(tone * std::pow(10.0, 3.0 / 20.0 * std::sin(2.0 * kPi * t / 0.3)));
    }
    return mono;
}

} // namespace zolv::testing::tuning
