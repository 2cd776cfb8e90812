#pragma once

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <QJsonArray>

// What a scan reads of an edit controller. Main thread.
namespace zolv::plugin::scan {

// One {"id", "title", "shortTitle", "unit", "steps", "default", "automatable", "readOnly",
// "bypass"} per parameter, in the controller's order. Throws ScanLimitBroken for more than 16384
// parameters (count read as unsigned), a parameter whose information cannot be read, or a default
// value that is not finite or outside 0 to 1.
QJsonArray parametersToJson(Steinberg::Vst::IEditController *controller);

// Whether the controller creates an "editor" view that embeds in this platform's windows; the view
// is released again.
bool hasNativeEditor(Steinberg::Vst::IEditController *controller);

} // namespace zolv::plugin::scan
