#pragma once

#include <QtGlobal>

namespace zolv::engine::obs {

// The fixed limits of the OBS check.
inline constexpr int kDefaultPort = 4455;
inline constexpr int kDefaultTrack = 1;
inline constexpr int kTrackCount = 6;
inline constexpr int kPasswordUnits = 512;
inline constexpr int kTextUnits = 2048;
inline constexpr int kChallengeUnits = 1024;
// The longest password the keyring keeps for us, in bytes.
inline constexpr int kStoredPasswordBytes = 2560;
inline constexpr int kPollIntervalMs = 1000;
// Identification and each query must finish within this; the poll checks it.
inline constexpr qint64 kTimeLimitMs = 6000;
// A meter reading counts as current for this long.
inline constexpr qint64 kMeterFreshMs = 2000;
inline constexpr int kQueueLimit = 1024;
inline constexpr int kPendingLimit = 1024;
inline constexpr qint64 kMessageBytes = 1048576;
inline constexpr int kInputLimit = 256;
inline constexpr int kMeterChannelLimit = 64;
// Inputs (bit 3), InputVolumeMeters (bit 16) and InputActiveStateChanged (bit 17).
inline constexpr int kEventSubscriptions = 196616;

} // namespace zolv::engine::obs
