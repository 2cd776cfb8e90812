#pragma once

#include <source_location>

namespace zolv::engine::contracts {

// The failure line of one contract: at the first check that does not hold it writes
// "<name> contract failed at line <N>" on standard error, N being the check's source line, and
// every later check fails without writing anything. Standard output is flushed first, so that the
// lines a contract printed before stay in order with it.
class ContractCheck
{
public:
    explicit ContractCheck(const char *name) : m_name(name) {}

    // `holds`, or false with the failure line written once.
    bool operator()(bool holds, std::source_location where = std::source_location::current());
    // The check at `line` failed.
    bool failAt(int line);

    bool failed() const { return m_failedLine != 0; }
    int failedLine() const { return m_failedLine; }

private:
    const char *m_name;
    int m_failedLine = 0;
};

} // namespace zolv::engine::contracts
