#pragma once

namespace zolv::engine {

// The engine's self-test of an external capture source without any device or capture: its capture
// ring, the renderer's fades, the backlog trim to 960 frames with its 480-frame bridge from the
// last frame emitted, revoke, recommit and stop, jittered packet and block cadences, a late-packet
// tone's continuity, and a writer and a renderer thread on one source. Prints its SOURCE_ lines on
// standard output; at the first failed check a line on standard error ("source backlog contract
// failed at N", or the check's own line) and false.
bool runSourceBacklogContract();

} // namespace zolv::engine
