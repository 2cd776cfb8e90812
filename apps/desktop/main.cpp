/*
 * Prints a notice to standard output and reports success.
 */
#include <cstdio>

int main()
{
    std::puts("Zolv: the desktop program is not built yet; everything else was built.");
    return 0;
}
