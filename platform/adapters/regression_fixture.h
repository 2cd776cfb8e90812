#pragma once

// Native entry points ask the process's discovery latch before touching any device: while the
// engine's regression discovery fixture is installed they either give their neutral value or end
// the process, as each entry point states.

namespace zolv::platform {

// True while the fixture is installed (the caller then gives its neutral value).
bool regressionFixtureInstalled();
// Ends the process with the fixture diagnostic naming the entry point while the fixture is
// installed; returns otherwise.
void refuseNativeAccessUnderFixture(const char *entryPoint);

} // namespace zolv::platform
