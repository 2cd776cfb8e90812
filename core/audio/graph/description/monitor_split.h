#pragma once

#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_error.h"

namespace zolv::session::graph {

// The monitor split: gives the headphone monitor a low-latency variant of every microphone
// channel that denoises and is sent to the monitor mix. The variant (a copy with its denoising
// switched off and derived identifiers) is appended to the channels and takes over the channel's
// sends into the monitor mix; every other mix keeps the full chain. Channels with hosted plug-ins
// or modules are not split, since such stages cannot run twice. Sends into the monitor mix that
// carry the microphone lose the denoising of their own chains too.
//
// Changes the description in place. False with capacityExceeded (in *error) when a variant would
// be the 33rd channel; variants made before stay. Control-side threads.
bool splitMonitorChannels(GraphSpec &description, Error *error = nullptr);

} // namespace zolv::session::graph
