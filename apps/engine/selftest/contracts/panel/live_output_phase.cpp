#include "apps/engine/selftest/contracts/panel/panel_run.h"

namespace zolv::engine::contracts {

bool liveOutputPhase(PanelRun &run)
{
    (void)run;
    return true;
}

} // namespace zolv::engine::contracts
