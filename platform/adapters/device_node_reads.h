#pragma once

#include "platform/host/devices/device_node_tree.h"

#include <QUuid>

#include <string>
#include <vector>

// Reads of the device-node tree shared by the endpoint identity helpers.

namespace zolv::platform {

inline constexpr std::size_t kDeviceIdCapacity = 200;  // characters, NUL included
inline constexpr std::size_t kHardwareIdsCapacity = 8192; // bytes

// Device classes by value.
inline const QUuid kMediaDeviceClass{0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18};
inline const QUuid kAudioEndpointDeviceClass{0xc166523c, 0xfe0c, 0x4a94, 0xa5, 0x86, 0xf1, 0xa8, 0x0c, 0xfb, 0xbf, 0x3e};
inline const QUuid kCameraDeviceClass{0xca3e7ab9, 0xb4c3, 0x4a94, 0x82, 0x51, 0x57, 0x9e, 0xf9, 0x33, 0x89, 0x0f};
inline const QUuid kAudioInterfaceCategory{0x6994ad04, 0x93ef, 0x11d0, 0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96};

// The node's id when it fits the id buffer; false otherwise.
bool readDeviceId(const host::DeviceNodeTree &tree, host::DeviceNode node, std::u16string &id);
// Started without a problem: status readable, problem 0 and no problem flag.
bool startedWithoutProblem(const host::DeviceNodeTree &tree, host::DeviceNode node);
// The node's class, when stored as a 16-byte GUID.
bool nodeClass(const host::DeviceNodeTree &tree, host::DeviceNode node, QUuid &guid);
// The node's hardware ids, only from a well-formed list: an even size of 4 to 8192 bytes ending in
// two NULs.
bool readHardwareIds(const host::DeviceNodeTree &tree, host::DeviceNode node, std::vector<std::u16string> &ids);
// Whether any hardware id equals `wanted` ignoring ASCII case.
bool hasHardwareId(const host::DeviceNodeTree &tree, host::DeviceNode node, std::u16string_view wanted);

} // namespace zolv::platform
