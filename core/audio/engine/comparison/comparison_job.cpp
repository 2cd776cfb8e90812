#include "core/audio/engine/comparison/comparison_job.h"

#include "core/audio/engine/block/monitor_stage.h"

namespace zolv::engine {

ComparisonJob::ComparisonJob() = default;
ComparisonJob::~ComparisonJob() = default;

} // namespace zolv::engine
