// A second program that holds one isolated plug-in: started by a test that then kills it, to see
// that the worker goes with it. Arguments: worker path, module path, class id. Prints the worker's
// pid on a line of its own once the instance is ready, then waits to be killed (a worker that never
// answers keeps it inside its start instead).
#include "plugins/isolation/isolated_plugin.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    zolv::plugins::PrepareOptions options;
    options.workerPath = argv[1];
    options.modulePath = argv[2];
    options.classId = argv[3];
    QString error;
    const std::unique_ptr<zolv::plugins::IsolatedPlugin> plugin = zolv::plugins::IsolatedPlugin::create(options, error);
    if (!plugin) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%u\n", plugin->workerPid());
    std::fflush(stdout);
    for (;;)
        pause();
}
