#include <cstdio>

int main()
{
    std::fputs("ZolvDeviceControl is not built yet.\n", stderr);
    return 2;
}
