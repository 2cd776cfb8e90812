#pragma once

#include "platform/host/audio/sim_platform_facts.h"
#include "platform/host/devices/device_installation.h"

namespace zolv::platform::host {

// The device installer of a simulated machine: its device nodes in description order (the present
// list leaves out those not present), each call failable per node through its "failCalls"
// ("open", "instanceId", "setupClass", "hardwareIds", "status", "driverInf", "driverVersion",
// "containerId"), and the
// listing itself through `listFailure` and `enumerationFailureAt` (the index whose enumeration fails).
//
// Thread use: any thread (it never changes).
class SimDeviceInstallation final : public DeviceInstallation
{
public:
    explicit SimDeviceInstallation(std::vector<SimDeviceNode> nodes, std::uint32_t listFailure = 0,
                                   std::uint32_t enumerationFailure = 0, std::size_t enumerationFailureAt = 0);

    std::uint32_t listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const override;
    std::uint32_t openDevice(const QString &instanceId, DeviceElement &device) const override;
    std::uint32_t instanceId(DeviceElement device, QString &id) const override;
    std::uint32_t setupClass(DeviceElement device, QUuid &setupClass) const override;
    std::uint32_t hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                              QByteArray &bytes) const override;
    std::uint32_t status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const override;
    std::uint32_t property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity, std::uint32_t &type,
                           QByteArray &bytes, std::uint32_t &required) const override;

private:
    // The code the named call of the node is made to fail with, else 0.
    std::uint32_t failure(const SimDeviceNode &node, QLatin1StringView call) const;

    std::vector<SimDeviceNode> m_nodes;
    std::uint32_t m_listFailure;
    std::uint32_t m_enumerationFailure;
    std::size_t m_enumerationFailureAt;
};

} // namespace zolv::platform::host
