#include "apps/engine/program/engine_main.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/adapters/transport/engine_transport_binding.h"

int main(int argc, char **argv)
{
    // Every audio engine the program makes renders its session graphs through the graph library.
    zolv::engine::bindSessionGraphLibrary();
    // …and reaches the virtual endpoint service through its transport.
    zolv::platform::bindEndpointTransportToEngine();
    return zolv::engine::engineMain(argc, argv);
}
