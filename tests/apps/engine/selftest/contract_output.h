#pragma once

#include "apps/engine/selftest/ownership_contract.h"

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

// What the contract tests share: the output a contract wrote, and a group of the runner's table.
namespace zolv::engine::selftest::testing {

// What standard output and standard error carried while `body` ran, both into one file in the
// order they were written.
template <typename Body>
QByteArray capturedOutput(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::rewind(file);
    QByteArray text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, qsizetype(n));
    std::fclose(file);
    return text;
}

// The output without the host's note that it refused the audio threads a real-time class (a run
// without the capability, as the sanitizers' runs are): that line is the host's, not the contract's.
inline QByteArray withoutRealtimeRefusal(const QByteArray &output)
{
    QByteArray kept;
    for (const QByteArray &line : output.split('\n'))
        if (!line.contains("Real-time scheduling refused"))
            kept += line + '\n';
    kept.chop(1);
    return kept;
}

// The runner's group of that number; an empty group when the table has none.
inline ContractGroup groupAt(int number)
{
    for (const ContractGroup &group : ownershipContractGroups())
        if (group.number == number)
            return group;
    return {};
}

} // namespace zolv::engine::selftest::testing
