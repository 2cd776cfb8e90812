#pragma once

#include <QJsonObject>
#include <QString>

// Scan mode's work on one VST3 module: load it, describe every audio-effect class it offers (buses,
// parameters, editor, latency and tail, and whether it accepts 48 kHz processing in 32-bit floats)
// without ever activating one, and unload it. Main thread; the plug-in's code runs on it.
namespace zolv::plugin::scan {

// The scan report of the module at an absolute path, without "protocol": {"ok", "reason",
// "error"?, "classes"?}. A module that cannot be loaded gives "load" with the loader's text, one
// with more than 512 factory classes "limits", one without an accepted class "no-audio-class".
// Throws ScanLimitBroken for implausible bus or parameter information, and lets the plug-in's own
// exceptions through; the module is unloaded whatever the outcome.
QJsonObject scanModule(const QString &modulePath);

// The report as the scan writes it: scanModule's, or the exception report {"ok": false, "reason":
// "exception", "error": the exception's text} when it threw, with "protocol" 1 added.
QJsonObject scanReport(const QString &modulePath);

} // namespace zolv::plugin::scan
