#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_device_nodes.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <mutex>
#include <string>
#include <vector>

namespace zolv::platform::host {

// The endpoint catalog and device-node tree the platform adapters read, answered by the sound
// server: sinks are the render endpoints and sources other than monitors the capture endpoints
// (monitors are found by id only, for loopback); ids as the directory gives them; friendly name and
// form factor from the device properties; a jack where the device has ports (presence known where
// the active port knows whether something is plugged in); hardware mute from the device flags; the
// sessions are the client streams on the device with their process ids. Each endpoint's topology
// connector names a filter device "pulse:filter:<endpoint id>" whose instance id is the device node
// the endpoint belongs to, so that a device the server makes itself reads as software-enumerated.
// The device nodes are drawn from the server's facts (see pulseDeviceNodes). Without a server every
// enumeration fails with AUDCLNT_E_SERVICE_NOT_RUNNING.
//
// Thread use: any thread but the sound server library's own.
class PulseEndpointCatalog final : public EndpointEnumerator, public DeviceNodeTree
{
public:
    explicit PulseEndpointCatalog(PulseEndpointDevices &devices);
    ~PulseEndpointCatalog() override;

    HRESULT enumerate(EndpointFlow flow, std::uint32_t stateMask, std::unique_ptr<EndpointCollection> &collection) override;
    HRESULT device(std::u16string_view id, std::unique_ptr<AudioEndpoint> &endpoint) override;

    bool locate(std::u16string_view instanceId, DeviceNode &node) const override;
    bool deviceId(DeviceNode node, std::u16string &id) const override;
    bool parent(DeviceNode node, DeviceNode &parent) const override;
    bool firstChild(DeviceNode node, DeviceNode &child) const override;
    bool nextSibling(DeviceNode node, DeviceNode &sibling) const override;
    bool status(DeviceNode node, std::uint32_t &status, std::uint32_t &problem) const override;
    bool property(DeviceNode node, DeviceNodeProperty key, std::size_t capacity,
                  DeviceNodePropertyValue &value) const override;

    // This catalog as the host system's endpoints and device tree, over `base`'s other services.
    HostSystem hostSystem(HostSystem base) const;
    PulseEndpointDevices &devices() const { return m_devices; }

private:
    using Node = PulseDeviceNode;
    // The server's devices and the nodes drawn from them, now.
    std::vector<PulseDevice> currentDevices() const;
    std::vector<Node> currentNodes() const;
    // A handle stays with its node id for the catalog's life (ids are interned, never reused).
    DeviceNode handleOf(const std::u16string &id) const;
    bool nodeOf(DeviceNode handle, Node &node) const;

    PulseEndpointDevices &m_devices;
    mutable std::mutex m_mutex; // the interned ids
    mutable std::vector<std::u16string> m_interned;
};

// The filter device on the other side of an endpoint's topology connector.
std::u16string pulseFilterId(std::u16string_view endpointId);

} // namespace zolv::platform::host
