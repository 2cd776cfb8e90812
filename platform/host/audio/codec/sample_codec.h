#pragma once

#include <cstdint>

namespace zolv::platform::host {

// Little-endian samples of the stream formats the simulated world hands out and takes in: 32-bit
// float, or signed integers of 2 to 4 bytes with the significant bits left-aligned.

// The sample of `bytes` bytes at `data` as a float in -1..1.
float decodeSample(const std::uint8_t *data, std::uint32_t bytes, bool isFloat);
// `value`, clamped to -1..1, as a sample of `bytes` bytes with `validBits` significant bits.
void encodeSample(float value, std::uint8_t *data, std::uint32_t bytes, std::uint32_t validBits, bool isFloat);

} // namespace zolv::platform::host
