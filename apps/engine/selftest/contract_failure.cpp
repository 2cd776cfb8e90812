/*
 * Reports a failed check by its number and yields the false that ends the caller.
 */
#include "apps/engine/selftest/contract_failure.h"

#include <cstdio>

namespace zolv::engine::selftest {

bool failedAt(int check)
{
    std::fflush(stdout);
    std::fprintf(stderr, "native audio ownership contract failed at %d\n", check);
    std::fflush(stderr);
    return false;
}

} // namespace zolv::engine::selftest
