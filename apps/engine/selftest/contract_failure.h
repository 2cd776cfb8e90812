#pragma once

namespace zolv::engine::selftest {

// Prints "native audio ownership contract failed at <check>" on standard error, after flushing
// standard output so that the diagnostic lines before it stay in order. Returns false, so that a
// check reads `if (!ok) return failedAt(check::kSomething);`.
bool failedAt(int check);

// The same when `holds` is false; true otherwise.
inline bool expect(bool holds, int check)
{
    return holds || failedAt(check);
}

} // namespace zolv::engine::selftest
