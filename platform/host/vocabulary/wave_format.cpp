/*
 * Builds stream format records in task memory and reads sample properties back from them. The
 * readers take the base record and look at the extensible fields only when the tag and cbSize both
 * say that these follow; makeWaveFormat sets both, so its extensible records pass that check.
 */
#include "platform/host/vocabulary/wave_format.h"

#include <cstring>

namespace zolv::platform::host {

bool sameGuid(const Guid &a, const Guid &b)
{
    // A bytewise compare is exact because the packed Guid has no padding.
    return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}

bool isFloatFormat(const WAVEFORMATEX &format)
{
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        return true;
    // With cbSize below 22 the sub-format could lie past the end of the record, so it is not read.
    if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || format.cbSize < kExtensibleExtraBytes)
        return false;
    const auto &extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(format);
    return sameGuid(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

std::uint32_t validBitsOf(const WAVEFORMATEX &format)
{
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= kExtensibleExtraBytes) {
        const auto &extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(format);
        // A 32-bit container with 24 valid bits yields 24; with the field at zero it yields 32.
        if (extensible.wValidBitsPerSample != 0)
            return extensible.wValidBitsPerSample;
    }
    return format.wBitsPerSample;
}

WaveFormatPtr makeWaveFormat(std::uint32_t sampleRate, std::uint16_t channels, bool isFloat,
                             std::uint16_t containerBits, std::uint16_t validBits, bool extensible)
{
    const std::size_t bytes = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
    void *memory = coTaskMemAlloc(bytes);
    if (!memory)
        return nullptr;
    // Zeroing leaves cbSize at 0 in the base form, which tells readers that nothing follows it.
    std::memset(memory, 0, bytes);
    auto *format = static_cast<WAVEFORMATEX *>(memory);
    // Two channels of 32 bits make 2 * (32 / 8) = 8 bytes per frame, and 384000 bytes per second
    // at 48000 Hz.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * (containerBits / 8));
    format->wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    format->nChannels = channels;
    format->nSamplesPerSec = sampleRate;
    format->nAvgBytesPerSec = sampleRate * blockAlign;
    format->nBlockAlign = blockAlign;
    format->wBitsPerSample = containerBits;
    if (extensible) {
        format->cbSize = kExtensibleExtraBytes;
        auto *full = static_cast<WAVEFORMATEXTENSIBLE *>(memory);
        full->wValidBitsPerSample = validBits;
        full->dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
        full->SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    }
    return WaveFormatPtr(format);
}

} // namespace zolv::platform::host
