#include <cstdio>

int main()
{
    std::fputs("ZolvEngine is not built yet.\n", stderr);
    return 2;
}
