#pragma once

#include "apps/engine/tuning/capture/capture_state.h"

#include <QJsonArray>

#include <cstdint>

namespace zolv::engine {

// The chain with smart tuning's equaliser proposal written into exactly one equaliser: the
// automatically owned one retuned in place, or a new one ("tune-%1-lsp-eq" of type
// "oss.equalizer" on chains of open-source modules or an empty chain, "tune-%1-eq8" of type
// "free.equalizer8" otherwise) with the capture's low shelf, bell and high shelf corrections. The
// chain comes back unchanged when the capture is not usable, a correction is not finite or beyond
// 3 dB, or the chain holds something the proposal cannot handle safely. Never fails; any thread.
QJsonArray buildTuningProposals(const QJsonArray &chain, const SmartTuning::CaptureQuality &quality,
                                std::uint64_t generation);

} // namespace zolv::engine
