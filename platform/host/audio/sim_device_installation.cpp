/*
 * Answers device installer queries from a vector of node descriptions that stays as it was given.
 * listDevices and openDevice hand out DeviceElements holding an index into m_nodes, and the other
 * queries take such an element back, so elements stay usable for as long as the object lives. Each
 * of those queries checks the index first, then asks failure() for a code set for that node and
 * call, and only then looks at the node's data. A result of 0 means success.
 */
#include "platform/host/audio/sim_device_installation.h"

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::size_t kInstanceIdCharacters = 200; // with its NUL

} // namespace

SimDeviceInstallation::SimDeviceInstallation(std::vector<SimDeviceNode> nodes, std::uint32_t listFailure,
                                             std::uint32_t enumerationFailure, std::size_t enumerationFailureAt)
    : m_nodes(std::move(nodes))
    , m_listFailure(listFailure)
    , m_enumerationFailure(enumerationFailure)
    , m_enumerationFailureAt(enumerationFailureAt)
{
}

// The first entry with the call's name wins, and an entry with code 0 has the same effect as none,
// because callers go on when they get 0.
std::uint32_t SimDeviceInstallation::failure(const SimDeviceNode &node, QLatin1StringView call) const
{
    for (const auto &[name, code] : node.failCalls)
        if (name == call)
            return code;
    return 0;
}

std::uint32_t SimDeviceInstallation::listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const
{
    devices.clear();
    if (m_listFailure != 0)
        return m_listFailure;
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        if (presentOnly && !m_nodes[index].present)
            continue;
        // Compared with the number of devices listed so far, not with the node index. With
        // m_enumerationFailureAt at 2 the first two matching nodes are returned in `devices` along
        // with the error; when only two nodes match, the listing succeeds.
        if (m_enumerationFailure != 0 && devices.size() == m_enumerationFailureAt)
            return m_enumerationFailure;
        devices.push_back({index});
    }
    return 0;
}

std::uint32_t SimDeviceInstallation::openDevice(const QString &instanceId, DeviceElement &device) const
{
    static const QUuid media = QUuid::fromString(QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"));
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        const SimDeviceNode &node = m_nodes[index];
        if (QString::fromStdU16String(node.instanceId).compare(instanceId, Qt::CaseInsensitive) != 0)
            continue;
        if (const std::uint32_t code = failure(node, QLatin1StringView("open")))
            return code;
        // Runs after the "open" code, so a node can fail to open whatever its class. A node of
        // another class is passed over, and the search ends in kNoSuchDeviceInstance unless a
        // later node fits.
        if (!node.hasClass || node.deviceClass != media)
            continue;
        device = {index};
        return 0;
    }
    return kNoSuchDeviceInstance;
}

std::uint32_t SimDeviceInstallation::instanceId(DeviceElement device, QString &id) const
{
    if (device.node >= m_nodes.size())
        return kInvalidHandle;
    const SimDeviceNode &node = m_nodes[device.node];
    if (const std::uint32_t code = failure(node, QLatin1StringView("instanceId")))
        return code;
    // The limit counts the closing NUL: an id of 199 characters still fits, one of 200 does not.
    if (node.instanceId.size() >= kInstanceIdCharacters)
        return kDeviceBufferTooSmall;
    id = QString::fromStdU16String(node.instanceId);
    return 0;
}

std::uint32_t SimDeviceInstallation::setupClass(DeviceElement device, QUuid &setupClass) const
{
    if (device.node >= m_nodes.size())
        return kInvalidHandle;
    const SimDeviceNode &node = m_nodes[device.node];
    if (const std::uint32_t code = failure(node, QLatin1StringView("setupClass")))
        return code;
    if (!node.hasClass)
        return kDeviceInvalidData;
    setupClass = node.deviceClass;
    return 0;
}

std::uint32_t SimDeviceInstallation::hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                                                 QByteArray &bytes) const
{
    if (device.node >= m_nodes.size())
        return kInvalidHandle;
    const SimDeviceNode &node = m_nodes[device.node];
    if (const std::uint32_t code = failure(node, QLatin1StringView("hardwareIds")))
        return code;
    if (!node.hasHardwareIds)
        return kDeviceInvalidData;
    // `type` and `bytes` stay untouched here, and the caller is not told which size would do.
    if (std::uint32_t(node.hardwareIds.size()) > capacity)
        return kDeviceBufferTooSmall;
    type = node.hardwareIdsType;
    bytes = node.hardwareIds;
    return 0;
}

std::uint32_t SimDeviceInstallation::status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const
{
    if (device.node >= m_nodes.size())
        return kInvalidHandle;
    const SimDeviceNode &node = m_nodes[device.node];
    if (const std::uint32_t code = failure(node, QLatin1StringView("status")))
        return code;
    if (node.statusResult != 0)
        return node.statusResult;
    flags = node.status;
    problem = node.problem;
    return 0;
}

std::uint32_t SimDeviceInstallation::property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity,
                                              std::uint32_t &type, QByteArray &bytes, std::uint32_t &required) const
{
    if (device.node >= m_nodes.size())
        return kInvalidHandle;
    const SimDeviceNode &node = m_nodes[device.node];
    if (key == DeviceInstallProperty::ContainerId) {
        if (const std::uint32_t code = failure(node, QLatin1StringView("containerId")))
            return code;
        if (!node.hasContainer)
            return kDevicePropertyMissing;
        // Size and type are set before the capacity check, so a caller with too small a buffer
        // learns what to allocate: for 16 stored bytes and a capacity of 8, `required` is 16 and
        // `bytes` is left alone.
        required = std::uint32_t(node.containerId.size());
        type = kDevicePropertyGuid;
        if (required > capacity)
            return kDeviceBufferTooSmall;
        bytes = node.containerId;
        return 0;
    }
    // Every key other than ContainerId and DriverInfPath is answered as the driver version.
    const bool inf = key == DeviceInstallProperty::DriverInfPath;
    if (const std::uint32_t code = failure(node, inf ? QLatin1StringView("driverInf") : QLatin1StringView("driverVersion")))
        return code;
    if (!(inf ? node.hasDriverInf : node.hasDriverVersion))
        return kDevicePropertyMissing;
    return answerStringProperty(QString::fromStdU16String(inf ? node.driverInf : node.driverVersion), capacity, type, bytes,
                                required);
}

} // namespace zolv::platform::host
