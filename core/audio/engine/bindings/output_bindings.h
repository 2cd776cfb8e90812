#pragma once

#include "core/audio/engine/paths/output/output_path.h"

#include <QString>

namespace zolv::engine {

// The message for a path whose stream could not meet the exclusive 3 ms period (or, for a shared
// stream, whose capture cadence or clock did not settle), from what its stream record kept.
QString describeExclusivePeriodFailure(const StreamClient &stream);

// The message for an output path that did not start, by its result code.
QString outputPathStartFailure(const OutputPath &path);

} // namespace zolv::engine
