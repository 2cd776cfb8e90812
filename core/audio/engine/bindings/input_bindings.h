#pragma once

#include "core/audio/engine/paths/input/input_path.h"

#include <QString>

namespace zolv::engine {

// The message for an input path that did not start, by its result code. Control thread.
QString inputPathStartFailure(const InputPath &path);

} // namespace zolv::engine
