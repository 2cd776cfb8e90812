#include "platform/host/devices/device_setup.h"

namespace zolv::platform::host {

std::uint32_t configRetToWin32(std::uint32_t result, std::uint32_t otherwise)
{
    switch (result) {
    case 0x00: return 0;    // CR_SUCCESS
    case 0x02: return 8;    // CR_OUT_OF_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    case 0x03: return 487;  // CR_INVALID_POINTER: ERROR_INVALID_ADDRESS
    case 0x04: return 1004; // CR_INVALID_FLAG: ERROR_INVALID_FLAGS
    case 0x05:              // CR_INVALID_DEVNODE
    case 0x0D: return 13;   // CR_NO_SUCH_DEVNODE: ERROR_INVALID_DATA
    case 0x1A: return 122;  // CR_BUFFER_SMALL: ERROR_INSUFFICIENT_BUFFER
    case 0x1F: return 13;   // CR_INVALID_DATA
    case 0x25: return 2;    // CR_NO_SUCH_VALUE: ERROR_FILE_NOT_FOUND
    case 0x33: return 5;    // CR_ACCESS_DENIED
    default: return otherwise;
    }
}

} // namespace zolv::platform::host
