#pragma once

#include <cmath>

namespace zolv::session {

// Level of every channel, send and mix that an edit adds or a template lays out: 20 log10 0.8 dB,
// computed in double precision (-1.938200260161128). The default document's mixes differ in the
// last digits because their 0.8 passes through a 32-bit float first.
inline const double kTemplateGainDb = 20.0 * std::log10(0.8);

} // namespace zolv::session
