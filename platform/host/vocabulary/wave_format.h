#pragma once

#include "platform/host/vocabulary/task_memory.h"

#include <cstdint>
#include <memory>

namespace zolv::platform::host {

// Stream formats in the packed layouts the audio client hands out: the 18-byte base record and the
// 40-byte extensible form that starts with it. Field names follow the audio client's own.
#pragma pack(push, 1)
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize; // bytes that follow the base record
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    std::uint16_t wValidBitsPerSample;
    std::uint32_t dwChannelMask;
    Guid SubFormat;
};
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr std::uint16_t kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX); // 22

// Sub-formats of the extensible form: the format tag in the first field, then a fixed suffix.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{0x00000003, 0x0000, 0x0010,
                                                      {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr std::uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr std::uint32_t SPEAKER_FRONT_RIGHT = 0x2;

bool sameGuid(const Guid &a, const Guid &b);

// Whether the samples are 32-bit floats (plain float tag, or extensible with the float sub-format).
bool isFloatFormat(const WAVEFORMATEX &format);
// Valid bits per sample: the extensible form's own field when it is set, else the container bits.
std::uint32_t validBitsOf(const WAVEFORMATEX &format);

struct TaskMemoryDeleter {
    void operator()(void *memory) const { coTaskMemFree(memory); }
};
// A format owned by the task allocator.
using WaveFormatPtr = std::unique_ptr<WAVEFORMATEX, TaskMemoryDeleter>;

// A format record from the task allocator: the extensible form (channel mask front left and right
// for two channels) when `extensible`, else the 18-byte base record. Null when the allocation fails.
WaveFormatPtr makeWaveFormat(std::uint32_t sampleRate, std::uint16_t channels, bool isFloat,
                             std::uint16_t containerBits, std::uint16_t validBits, bool extensible);

} // namespace zolv::platform::host
