/*
 * Defines the job's constructor and destructor where `MonitorStage` is complete, as its unique_ptr
 * members need, and restarts its measurement.
 */
#include "core/audio/engine/comparison/comparison_job.h"

#include "core/audio/engine/block/monitor_stage.h"

namespace zolv::engine {

ComparisonJob::ComparisonJob() = default;
ComparisonJob::~ComparisonJob() = default;

void ComparisonJob::restartMeasurement()
{
    warmupFrames = 0;
    measuring = 0;
    if (comparison)
        comparison->reset();
}

} // namespace zolv::engine
