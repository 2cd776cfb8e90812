#pragma once

#include <QtGlobal>

// Fixed limits of the session document model, kept in one place.

namespace zolv::session {

// Identifiers of sources, channels, sends, mixes and effects.
inline constexpr qsizetype kIdentifierMaxLength = 96;

// Levels are written in dB; anything at or below this floor is not a level.
inline constexpr double kMinimumLevelDb = -120.0;

// Session document format versions: the current one and the panel scenes it migrates from.
inline constexpr int kSessionSchemaVersion = 5;
inline constexpr int kPanelSceneSchemaVersion = 4;

// A document, stored or compact, holds at most 1 MiB.
inline constexpr qsizetype kSessionDocumentMaxBytes = 1048576;

// Collections of one document.
inline constexpr qsizetype kMaximumSources = 64;
inline constexpr qsizetype kMaximumChannels = 32;
inline constexpr qsizetype kMaximumSends = 160;
inline constexpr qsizetype kMinimumMixes = 1;
inline constexpr qsizetype kMaximumMixes = 5;
inline constexpr qsizetype kMaximumChannelSources = 64;
inline constexpr qsizetype kMaximumExcludedSources = 64;
inline constexpr double kMaximumAccentIndex = 7.0;

// Texts of document records, in UTF-16 code units.
inline constexpr qsizetype kNameMaxLength = 96;
inline constexpr qsizetype kIconMaxLength = 128;
inline constexpr qsizetype kIdentityMaxLength = 1024;
inline constexpr qsizetype kReferenceMaxLength = kIdentifierMaxLength; // a reference holds an identifier

// Highest levels: channels may boost, mixes and sends only a little; the graph limits every
// linear gain to unity.
inline constexpr double kChannelMaximumGainDb = 18.0;
inline constexpr double kMixMaximumGainDb = 12.0;
inline constexpr float kDescriptionMaximumGain = 1.0f;

// Effect chains.
inline constexpr qsizetype kMaximumChainEffects = 16;
inline constexpr qsizetype kEffectTypeMaxLength = 96;
inline constexpr qsizetype kMaximumLockedParameters = 256;
inline constexpr qsizetype kMatcherStateMaxBytes = 524288;
inline constexpr qsizetype kUnknownModuleStateMaxBytes = 65536;
inline constexpr double kGainEffectMaximumDb = 18.0;

// Every document is checked as a graph at the engine's mixing rate and largest block.
inline constexpr unsigned kValidationSampleRate = 48000;
inline constexpr unsigned kValidationBlockFrames = 1024;

} // namespace zolv::session
