#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"

#include <string>
#include <vector>

namespace zolv::platform::host {

// The sinks whose sound a source records in the end, following the server's own graph: a sink's
// monitor records its sink; a filter source (a remap or virtual source) records what its master
// records, however many filters deep; and a sink that a loopback module plays into also carries
// what the loopback's source records. Empty for a source over a device of its own (a microphone).
std::vector<std::u16string> pulseRecordedSinks(const std::vector<PulseDevice> &devices,
                                               const std::vector<PulseClientStream> &streams, const PulseDevice &source);

} // namespace zolv::platform::host
