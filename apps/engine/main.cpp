#include "apps/engine/program/engine_main.h"
#include "apps/engine/selftest/contracts/engine_contracts.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/adapters/transport/engine_transport_binding.h"

int main(int argc, char **argv)
{
    // Every audio engine the program makes renders its session graphs through the graph library.
    zolv::engine::bindSessionGraphLibrary();
    // …and reaches the virtual endpoint service through its transport.
    zolv::platform::bindEndpointTransportToEngine();
    // …and its self-test options run the contract self-tests.
    zolv::engine::contracts::bindEngineContracts();
    return zolv::engine::engineMain(argc, argv);
}
