#pragma once

namespace zolv::engine::contracts {

// The isolated storage root is installed: the process's default settings format is the INI format
// and Qt's standard-paths test mode is on.
bool isolatedStorageInstalled();

} // namespace zolv::engine::contracts
