#pragma once

#include "plugins/control/control_close_receipt.h"

namespace zolv::engine {

// The close receipt of a plug-in control worker, which the runtime keeps to judge the worker after
// the worker object is gone.
using ControlCloseReceipt = zolv::plugins::ControlCloseReceipt;

} // namespace zolv::engine
