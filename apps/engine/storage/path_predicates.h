#pragma once

#include "platform/host/path_predicates.h"

// The engine's storage checks use the host layer's path predicates.
namespace zolv::engine {

using platform::host::cleanedPath;
using platform::host::isContainedPath;
using platform::host::isOrdinaryPath;
using platform::host::isStrictlyBelow;
using platform::host::pathsEqual;

} // namespace zolv::engine
