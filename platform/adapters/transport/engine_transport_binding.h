#pragma once

namespace zolv::platform {

// Lets every audio engine the program makes ask and feed its EndpointTransport. Call once at start,
// before an engine is made.
void bindEndpointTransportToEngine();

} // namespace zolv::platform
