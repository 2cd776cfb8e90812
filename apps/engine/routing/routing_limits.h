#pragma once

#include <QtGlobal>

// Limits of saved device bindings and start requests.

namespace zolv::engine {

inline constexpr qsizetype kMaximumInputBindings = 64;
inline constexpr qsizetype kMaximumOutputBindings = 32;
inline constexpr qsizetype kMaximumEndpointIdLength = 2048; // UTF-16 code units
inline constexpr qsizetype kMaximumSourceIdLength = 128;
inline constexpr qint64 kMaximumChannelIndex = 31;
inline constexpr qint64 kMaximumBindingRevision = (qint64(1) << 53) - 1; // exact in a JSON number

} // namespace zolv::engine
