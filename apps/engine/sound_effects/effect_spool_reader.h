#pragma once

#include "core/audio/engine/block/effect_stream_reader.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::engine {

class EffectDiskPcm;

inline constexpr int kEffectStreamReaderLimit = 8;

// A reader over samples startSample (inclusive) to endSample (exclusive) of a spooled clip, fed by a
// writer thread of its own and prefilled before it is returned (up to 250 ms on the calling thread).
// At most eight exist in the process. Null with error set on refusal.
std::shared_ptr<EffectStreamReader> openEffectStreamReader(const std::shared_ptr<EffectDiskPcm> &pcm,
                                                          std::int64_t startSample, std::int64_t endSample, bool loop,
                                                          QString &error);

// Readers that exist now.
int effectStreamReaderCount();

} // namespace zolv::engine
