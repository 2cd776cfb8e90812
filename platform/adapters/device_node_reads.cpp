#include "platform/adapters/device_node_reads.h"

#include "platform/adapters/ascii_text.h"

namespace zolv::platform {

bool readDeviceId(const host::DeviceNodeTree &tree, host::DeviceNode node, std::u16string &id)
{
    std::u16string read;
    if (!tree.deviceId(node, read) || read.size() >= kDeviceIdCapacity)
        return false;
    id = std::move(read);
    return true;
}

bool startedWithoutProblem(const host::DeviceNodeTree &tree, host::DeviceNode node)
{
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    return tree.status(node, status, problem) && problem == 0 && !(status & host::kDeviceNodeHasProblem);
}

bool nodeClass(const host::DeviceNodeTree &tree, host::DeviceNode node, QUuid &guid)
{
    host::DeviceNodePropertyValue value;
    return tree.property(node, host::DeviceNodeProperty::ClassGuid, 16, value)
        && value.type == host::kDevicePropertyGuid && host::guidFromBytes(value.bytes, guid);
}

bool readHardwareIds(const host::DeviceNodeTree &tree, host::DeviceNode node, std::vector<std::u16string> &ids)
{
    host::DeviceNodePropertyValue value;
    if (!tree.property(node, host::DeviceNodeProperty::HardwareIds, kHardwareIdsCapacity, value)
        || value.type != host::kDevicePropertyStringList)
        return false;
    const qsizetype size = value.bytes.size();
    if (size % 2 != 0 || size < 4 || size > qsizetype(kHardwareIdsCapacity))
        return false;
    const auto *units = reinterpret_cast<const char16_t *>(value.bytes.constData());
    const std::size_t count = std::size_t(size / 2);
    if (units[count - 1] != 0 || units[count - 2] != 0)
        return false;
    ids.clear();
    std::size_t start = 0;
    for (std::size_t index = 0; index < count - 1; ++index) {
        if (units[index] != 0)
            continue;
        if (index > start)
            ids.emplace_back(units + start, index - start);
        start = index + 1;
    }
    return true;
}

bool hasHardwareId(const host::DeviceNodeTree &tree, host::DeviceNode node, std::u16string_view wanted)
{
    std::vector<std::u16string> ids;
    if (!readHardwareIds(tree, node, ids))
        return false;
    bool found = false;
    for (const std::u16string &id : ids)
        found = found || equalsIgnoringAsciiCase(id, wanted);
    return found;
}

} // namespace zolv::platform
