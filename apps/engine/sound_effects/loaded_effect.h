#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

class EffectDiskPcm;

// Decoded 48 kHz interleaved stereo float samples of a clip held in memory.
using EffectSamples = std::vector<float>;

// One decoded clip, found again by its source key: in memory (samples) or spooled (diskPcm).
struct LoadedEffect
{
    QString sourceKey;
    std::shared_ptr<EffectSamples> samples;
    std::int64_t lastUse = 0;
    QJsonObject analysis;
    std::shared_ptr<EffectDiskPcm> diskPcm;
};

} // namespace zolv::engine
