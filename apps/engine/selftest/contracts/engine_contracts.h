#pragma once

namespace zolv::engine::contracts {

// Binds the contract self-tests of this library to the program's self-test options.
void bindEngineContracts();

} // namespace zolv::engine::contracts
