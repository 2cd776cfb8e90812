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
// A client being disconnected that has not taken what was queued for it by then is dropped.
inline constexpr int kControlDisconnectGraceMs = 1500;

// Requests of one read handled before the event loop gets a turn (writes go out, other clients are
// answered), and the time after which a turn ends early.
inline constexpr int kControlRequestsPerTurn = 32;
inline constexpr qint64 kControlTurnBudgetMs = 10;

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
