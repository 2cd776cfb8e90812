/*
 * Converts single samples between float and little-endian bytes; float samples of 4 bytes are
 * copied unchanged, without clamping.
 */
#include "platform/host/audio/codec/sample_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::platform::host {

float decodeSample(const std::uint8_t *data, std::uint32_t bytes, bool isFloat)
{
    if (isFloat && bytes == 4) {
        float value;
        std::memcpy(&value, data, 4);
        return value;
    }
    std::int64_t value = 0;
    for (std::uint32_t i = 0; i < bytes; ++i)
        value |= std::int64_t(data[i]) << (8 * i);
    // Sign extension by hand: the 16-bit bytes 00 80 read as 32768, the sign bit is set, and
    // subtracting 65536 gives -32768, which scales to -1.0.
    const std::int64_t signBit = std::int64_t(1) << (8 * bytes - 1);
    if (value & signBit)
        value -= signBit << 1;
    return float(double(value) / double(signBit));
}

void encodeSample(float value, std::uint8_t *data, std::uint32_t bytes, std::uint32_t validBits, bool isFloat)
{
    if (isFloat && bytes == 4) {
        std::memcpy(data, &value, 4);
        return;
    }
    const double scale = double(std::int64_t(1) << (validBits - 1));
    const double clamped = std::clamp(double(value), -1.0, 1.0);
    std::int64_t integer = std::llround(clamped * scale);
    // Full scale is one step too large: at 16 valid bits 1.0 becomes 32768 and is held to 32767.
    integer = std::clamp<std::int64_t>(integer, -std::int64_t(scale), std::int64_t(scale) - 1);
    // Moves the valid bits to the top: 24 bits in 4 bytes shift by 8.
    const auto bits = std::uint64_t(integer) << (8 * bytes - validBits);
    for (std::uint32_t i = 0; i < bytes; ++i)
        data[i] = std::uint8_t(bits >> (8 * i));
}

} // namespace zolv::platform::host
