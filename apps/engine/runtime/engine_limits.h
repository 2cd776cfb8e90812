#pragma once

#include <QtGlobal>

#include <chrono>

// Limits, sizes and time-outs of the engine process and its control channel.
namespace zolv::engine {

// Control channel framing and admission.
inline constexpr qsizetype kMaxRequestLineBytes = 0x200000;        // without its line feed
inline constexpr qint64 kControlReadBufferBytes = 0x200001;        // one longest line plus its line feed
inline constexpr double kMaxRequestId = 9007199254740991.0;        // 2^53 - 1, the largest safe integer

// Control channel output.
inline constexpr qint64 kMaxControlMessageBytes = 0x400000;        // one message, line feed included
inline constexpr qint64 kMaxControlBacklogBytes = 0x800000;        // unsent bytes plus the new message

// Orderly quit: the drain deadline and its retry step.
inline constexpr qint64 kQuitDrainDeadlineMs = 2000;
inline constexpr int kQuitDrainRetryMs = 10;

// Bounded exit of the long-running modes.
inline constexpr std::chrono::seconds kBoundedExitDeadline{20};
inline constexpr std::chrono::milliseconds kBoundedExitPollInterval{1};
inline constexpr int kDeadlineExceededExitCode = 3;

// State document versions.
inline constexpr int kProtocolVersion = 2;
inline constexpr int kMixerSchemaVersion = 5;

} // namespace zolv::engine
