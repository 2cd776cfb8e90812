/*
 * Keeps the first failed check of a contract and reports that one alone.
 */
#include "apps/engine/selftest/contracts/contract_check.h"

#include <cstdio>

namespace zolv::engine::contracts {

bool ContractCheck::operator()(bool holds, std::source_location where)
{
    if (m_failedLine != 0)
        return false;
    return holds || failAt(int(where.line()));
}

bool ContractCheck::failAt(int line)
{
    if (m_failedLine != 0)
        return false;
    // Zero means no failure yet, so a line of 0 or below is stored as 1.
    m_failedLine = line > 0 ? line : 1;
    std::fflush(stdout);
    std::fprintf(stderr, "%s contract failed at line %d\n", m_name, m_failedLine);
    std::fflush(stderr);
    return false;
}

} // namespace zolv::engine::contracts
