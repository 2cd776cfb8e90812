#pragma once

#include <QtGlobal>

// Limits of the effect package manifest format, in one place for the reader and the schema check.
// Identifiers share the session document's length limit (kIdentifierMaxLength).
namespace zolv::session::effect_package_limits {

inline constexpr int kContractVersion = 1;
inline constexpr int kMaxPackages = 32;
inline constexpr qsizetype kMaxManifestBytes = 1048576;
inline constexpr int kMaxEffectsPerPackage = 64;
inline constexpr int kMaxResources = 64;
inline constexpr int kMaxResourceIdsPerEffect = 64;
inline constexpr int kMaxParametersPerEffect = 256;
inline constexpr qsizetype kMaxVersionLength = 64;
inline constexpr qsizetype kMaxNameLength = 128;
inline constexpr qsizetype kMaxAlgorithmLength = 128;
inline constexpr qsizetype kMaxRelativePathLength = 256;
inline constexpr double kMaxSampleCount = 1920000.0;  // state version, latency and tail
inline constexpr int kMaxFormatEntries = 3;

inline constexpr qsizetype kMaxUnitLength = 32;
inline constexpr double kMaxSchemaItems = 1024.0;
inline constexpr int kMaxDefaultNestingDepth = 16;

}  // namespace zolv::session::effect_package_limits
