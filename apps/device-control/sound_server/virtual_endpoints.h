#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// The system's own virtual recording endpoints on the desktop's sound server: per slot (live,
// mix2 … mix5) a null sink the engine plays the mix into and a virtual source over its monitor
// that recording programs list. Only objects that carry the slot marker and belong to a module of
// the right kind count as the system's own; anything else is never changed.

// `ensure`: makes the objects that are missing, repairs or reloads a slot that is not right, unloads
// duplicates, keeps the server's defaults, then waits until every slot is listed with its name;
// `persist` then writes the drop-in that brings them back at the next login.
int ensureVirtualEndpoints(DeviceControlRun &run, bool persist);
// `remove`: unloads the system's own objects (sources before sinks) and deletes the drop-in;
// `instanceId` empty or the root device's id.
int removeVirtualEndpoints(DeviceControlRun &run, const QString &instanceId);

} // namespace zolv::devicecontrol
