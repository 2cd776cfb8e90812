#pragma once

#include <QByteArray>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <string>
#include <string_view>

namespace zolv::platform::host {

// The machine's device-node tree as the endpoint identity helpers walk it: nodes located by
// instance id, their ids, parents, children and siblings, their status and raw typed properties.
// Every call may fail (false). On Linux a sound server's sysfs and udev facts can answer it.
//
// Thread use: any thread.

using DeviceNode = std::uint32_t;

enum class DeviceNodeProperty : std::uint8_t { ClassGuid, HardwareIds, ContainerId };

// Property types by value.
inline constexpr std::uint32_t kDevicePropertyGuid = 0x0000000D;
inline constexpr std::uint32_t kDevicePropertyStringList = 0x00002012;
inline constexpr std::uint32_t kDeviceNodeHasProblem = 0x00000400;

struct DeviceNodePropertyValue {
    std::uint32_t type = 0;
    QByteArray bytes; // as stored: a GUID's 16 bytes, a string list's UTF-16 units with NULs
};

class DeviceNodeTree
{
public:
    virtual ~DeviceNodeTree() = default;
    virtual bool locate(std::u16string_view instanceId, DeviceNode &node) const = 0;
    virtual bool deviceId(DeviceNode node, std::u16string &id) const = 0;
    virtual bool parent(DeviceNode node, DeviceNode &parent) const = 0;
    virtual bool firstChild(DeviceNode node, DeviceNode &child) const = 0;
    virtual bool nextSibling(DeviceNode node, DeviceNode &sibling) const = 0;
    virtual bool status(DeviceNode node, std::uint32_t &status, std::uint32_t &problem) const = 0;
    // The property as stored; false when the node has none. Reads more than `capacity` bytes fail.
    virtual bool property(DeviceNode node, DeviceNodeProperty key, std::size_t capacity,
                          DeviceNodePropertyValue &value) const = 0;
};

// A GUID in its stored 16-byte form (first three fields little-endian) and back.
QByteArray guidBytes(const QUuid &guid);
bool guidFromBytes(const QByteArray &bytes, QUuid &guid);
// A string list as stored: each string's UTF-16 units and a NUL, then one more NUL.
QByteArray stringListBytes(const QStringList &strings);

} // namespace zolv::platform::host
