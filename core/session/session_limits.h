#pragma once

// Fixed limits of the session document model, kept in one place.

namespace zolv::session {

// Identifiers of sources, channels, sends, mixes and effects.
inline constexpr int kIdentifierMaxLength = 96;

// Levels are written in dB; anything at or below this floor is not a level.
inline constexpr double kMinimumLevelDb = -120.0;

} // namespace zolv::session
