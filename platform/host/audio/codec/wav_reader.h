#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace zolv::platform::host {

// The samples of a WAV file (PCM of 8 to 32 bits, 32-bit float, plain or extensible header) as
// interleaved floats in -1..1, for a simulated microphone that plays a recording.
//
// Thread use: any thread; the loaded record is read-only and may be shared.
struct WavSamples {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;

    std::uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }

    // False with `error` when the file cannot be read or is not a WAV file this reader knows.
    static bool load(const QString &path, WavSamples &result, QString *error = nullptr);
};

} // namespace zolv::platform::host
