#pragma once

#include "apps/engine/tuning/capture/tuning_capture.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <functional>
#include <memory>

// Documents and synthetic captures shared by the tuning analysis tests.
namespace zolv::testing::tuning {

inline const QString kChannel = QStringLiteral("channel-mic");
inline const QString kSource = QStringLiteral("source-mic");

// The normalised "singing" scene: channel-mic carries denoise, free.equalizer8, compressor,
// deesser and reverb, fed by the microphone source-mic.
inline QJsonObject singingDocument()
{
    QJsonObject document;
    QString error;
    if (!zolv::session::normalizeSessionDocument(document, zolv::session::buildFactorySceneTemplate(QStringLiteral("singing")),
                                                 error))
        return {};
    return document;
}

inline QJsonObject channelOf(const QJsonObject &document, const QString &id = kChannel)
{
    for (const QJsonValue &value : document.value(QStringLiteral("channels")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    }
    return {};
}

inline QJsonArray effectsOf(const QJsonObject &document, const QString &id = kChannel)
{
    return channelOf(document, id).value(QStringLiteral("effects")).toArray();
}

// The document with channel-mic's chain replaced.
inline QJsonObject withChain(QJsonObject document, const QJsonArray &effects)
{
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QStringLiteral("id")).toString() == kChannel) {
            channel.insert(QStringLiteral("effects"), effects);
            channels.replace(i, channel);
        }
    }
    document.insert(QStringLiteral("channels"), channels);
    return document;
}

// A full capture from a function of the frame index (left and right equal).
inline std::shared_ptr<zolv::SmartTuning::Capture> captureFrom(const std::function<float(std::uint64_t)> &signal,
                                                              std::uint64_t frames = zolv::SmartTuning::kCaptureFrames)
{
    std::shared_ptr<zolv::SmartTuning::Capture> capture = zolv::SmartTuning::Capture::create();
    for (std::uint64_t n = 0; n < frames; ++n)
        capture->samples()[2 * n] = capture->samples()[2 * n + 1] = signal(n);
    capture->frames = frames;
    return capture;
}

// A quiet room, then a voiced signal: harmonics of 180 Hz, syllables four times a second.
inline float syntheticVoice(std::uint64_t n, double amplitude = 0.25)
{
    const double t = double(n) / 48000.0;
    if (n < zolv::SmartTuning::kEnvironmentFrames)
        return float(2e-4 * std::sin(2.0 * M_PI * 3285.0 * t));
    const double envelope = 0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t);
    double sum = 0.0;
    for (int harmonic = 1; harmonic <= 8; ++harmonic)
        sum += std::sin(2.0 * M_PI * 180.0 * harmonic * t) / harmonic;
    return float(amplitude * envelope * sum);
}

} // namespace zolv::testing::tuning
