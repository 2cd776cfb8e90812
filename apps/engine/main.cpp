#include "apps/engine/runtime/engine_main.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"

int main(int argc, char **argv)
{
    // Every audio engine the program makes renders its session graphs through the graph library.
    zolv::engine::bindSessionGraphLibrary();
    return zolv::engine::engineMain(argc, argv);
}
