#pragma once

#include <array>
#include <cstdint>

// Fixed numbers of the feedback-delay-network reverb, in one place.
namespace zolv::audio::reverb {

inline constexpr int kChannels = 8;
inline constexpr double kMaxRoomMs = 200.0;      // the rings are sized for this room
inline constexpr double kDetuneDepthMs = 2.0;    // modulation depth in the feedback loop
inline constexpr double kTransitionSeconds = 0.02;
inline constexpr double kEarlyScale = 0.35;
inline constexpr double kInputGainScale = 0.015625;
inline constexpr double kModulationRate = 0.0004;
inline constexpr double kLowDampOffsetHz = 100.0;
inline constexpr double kMinDampGain = 0.001;
inline constexpr double kMaxCornerShare = 0.4999;
inline constexpr double kMinCornerShare = 1e-6;
inline constexpr double kLowShelfBandwidth = 0.41421356237309515;
inline constexpr double kHighShelfBandwidth = 0.5176380902050415;
inline constexpr float kModulationSinScale = 0.43301270189f;

// Line lengths relative to the room and the seeds of their random delay sets.
inline constexpr double kInputDiffuser1Scale = 0.125;
inline constexpr double kInputDiffuser2Scale = 1.0;
inline constexpr double kFeedbackScale = 1.0;
inline constexpr double kFeedbackCapacityScale = 1.6;
inline constexpr double kEarlyDelayScale = 0.25;
inline constexpr double kOutputDiffuser1Scale = 0.5;
inline constexpr double kOutputDiffuser2Scale = 0.25;
inline constexpr std::uint32_t kInputDiffuser1Seed = 1842388709u;
inline constexpr std::uint32_t kInputDiffuser2Seed = 2271695781u;
inline constexpr std::uint32_t kEarlyDelaySeed = 199090545u;
inline constexpr std::uint32_t kOutputDiffuser1Seed = 1500831556u;
inline constexpr std::uint32_t kOutputDiffuser2Seed = 2363226086u;

// Feedback delays: 2^(e/16) of the room for e = 1, -1, 3, -3, 5, -5, 7, -7.
inline constexpr std::array<double, kChannels> kFeedbackRatios{
    1.0442737824274138, 0.9576032806985737, 1.1387886347566916, 0.8781260801866497,
    1.241857812073484,  0.8052451659746271, 1.3542555469368927, 0.7384130729697497};

// (cos k pi/8, sin k pi/8) for k = 1, 2, 3: spreading to eight channels and folding back.
inline constexpr std::array<float, 3> kMixCos{0.9238795f, 0.70710677f, 0.38268343f};
inline constexpr std::array<float, 3> kMixSin{0.38268343f, 0.70710677f, 0.9238795f};

} // namespace zolv::audio::reverb
