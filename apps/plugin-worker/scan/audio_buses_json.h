#pragma once

#include "pluginterfaces/vst/ivstcomponent.h"

#include <QJsonArray>

// The audio buses of one direction of a component as scan report bus objects. Main thread.
namespace zolv::plugin::scan {

// One {"index", "name", "channels", "main", "defaultActive"} per audio bus of the direction
// (Steinberg::Vst::kInput or kOutput). Throws ScanLimitBroken for more than 64 buses, a bus whose
// information cannot be read, or one with more than 64 channels (counts read as unsigned).
QJsonArray audioBusesToJson(Steinberg::Vst::IComponent *component, Steinberg::Vst::BusDirection direction);

} // namespace zolv::plugin::scan
