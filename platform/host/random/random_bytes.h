#pragma once

#include <cstddef>

namespace zolv::platform::host {

// Fills the buffer from the system's preferred random generator (getrandom). False with lastError()
// when it cannot.
bool randomBytes(void *buffer, std::size_t size);

// Test hook: how the next draws behave.
enum class RandomFault { None, Fail, Zero };
void setRandomFault(RandomFault fault);

} // namespace zolv::platform::host
