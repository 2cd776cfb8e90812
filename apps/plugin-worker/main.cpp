#include <cstdio>

int main()
{
    std::fputs("ZolvPluginWorker is not built yet.\n", stderr);
    return 2;
}
