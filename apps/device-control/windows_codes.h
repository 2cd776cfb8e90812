#pragma once

#include <cstdint>

// The Windows error codes the device commands report and branch on.
namespace zolv::devicecontrol::windows_codes {

inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kFilenameExceedsRange = 206;
// The endpoint services' "no such element" (no default endpoint for a flow and role).
inline constexpr std::uint32_t kElementNotFound = 0x80070490;
// The trust provider's: no signature found, and a file whose hash its catalog lacks.
inline constexpr std::uint32_t kNoSignature = 0x800B0100;
inline constexpr std::uint32_t kBadDigest = 0x80096010;

} // namespace zolv::devicecontrol::windows_codes
