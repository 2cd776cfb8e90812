#pragma once

#include <cstdint>

// Format tags of a WAV file's "fmt " chunk, shared by the reader and the writer.
namespace zolv::platform::host::wav {

inline constexpr std::uint16_t kPcmTag = 1;
inline constexpr std::uint16_t kFloatTag = 3;
inline constexpr std::uint16_t kExtensibleTag = 0xFFFE;

} // namespace zolv::platform::host::wav
