#pragma once

namespace zolv::platform::route_guardian {

// Proves without any device that the route journal survives a write and a read, that a journal
// that cannot be written stops a takeover before it changes anything, and that the route
// transaction and rollback leave the defaults and the mute as the user had them under injected
// failures and outside changes. Runs the guardian's own decisions over a simulated endpoint system,
// in a temporary directory removed at the end. Prints nothing; false at the first failed check.
bool routingSafetySelfTest();

} // namespace zolv::platform::route_guardian
