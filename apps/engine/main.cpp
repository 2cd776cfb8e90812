#include "apps/engine/runtime/engine_main.h"

int main(int argc, char **argv)
{
    return zolv::engine::engineMain(argc, argv);
}
