#include "platform/adapters/endpoint_hardware_identity.h"

#include "platform/adapters/ascii_text.h"
#include "platform/adapters/device_node_reads.h"
#include "platform/adapters/virtual_cable_identity.h"
#include "platform/host/host_system.h"

#include <array>

namespace zolv::platform {

namespace {

constexpr int kMaximumChainLength = 32;
constexpr int kMaximumCameraChildren = 256;
constexpr std::size_t kEndpointInstanceIdMaximum = 200;

// USB ids have the fixed shape USB\VID_xxxx&PID_yyyy followed by "\" or "&" at position 21.
constexpr std::size_t kUsbPrefixLength = 21;
constexpr std::size_t kUsbMinimumLength = 22;

constexpr std::array<std::u16string_view, 5> kChainEnds{u"PCI\\VEN_", u"ACPI\\", u"ROOT\\", u"SWD\\", u"VMBUS\\"};
constexpr std::array<std::u16string_view, 3> kVirtualNodes{u"ROOT\\", u"SWD\\", u"VMBUS\\"};
constexpr std::array<std::u16string_view, 5> kAudioFunctions{u"HDAUDIO\\FUNC_", u"HDAUDIO\\SUBFUNC_", u"INTELAUDIO\\",
                                                             u"PCI\\VEN_", u"ACPI\\"};
constexpr std::array<std::u16string_view, 4> kBluetoothPrefixes{u"BTHENUM\\", u"BTHHFENUM\\", u"BTHLEDEVICE\\",
                                                                u"BTHA2DP\\"};
constexpr std::u16string_view kNullContainer = u"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";

template <std::size_t N>
bool startsWithAny(std::u16string_view text, const std::array<std::u16string_view, N> &prefixes)
{
    for (std::u16string_view prefix : prefixes) {
        if (text.starts_with(prefix))
            return true;
    }
    return false;
}

bool isHexDigit(char16_t unit)
{
    return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
}

bool isPlatformController(std::u16string_view id)
{
    return id.starts_with(u"PCI\\VEN_") || id.starts_with(u"ACPI\\");
}

// A USB device node of the function's own vendor and product: the walk takes it, or goes on past an
// interface node ("&MI_"). Any other shape refuses the identity.
enum class UsbStep { Refuse, Interface, Device };

UsbStep usbStep(std::u16string_view id, std::u16string_view first)
{
    if (!id.starts_with(u"USB\\VID_") || id.size() < kUsbMinimumLength || id[12] != u'&'
        || id.substr(13, 4) != u"PID_" || (id[21] != u'\\' && id[21] != u'&') || first.size() < kUsbPrefixLength
        || first.substr(0, kUsbPrefixLength) != id.substr(0, kUsbPrefixLength) || hasEmbeddedNul(id))
        return UsbStep::Refuse;
    for (std::size_t index : {8, 9, 10, 11, 17, 18, 19, 20}) {
        if (!isHexDigit(id[index]))
            return UsbStep::Refuse;
    }
    const std::size_t slash = id.find(u'\\', kUsbPrefixLength);
    if (slash == std::u16string_view::npos || slash + 1 == id.size()
        || id.find(u'\\', slash + 1) != std::u16string_view::npos)
        return UsbStep::Refuse;
    return id.substr(0, slash).find(u"&MI_") != std::u16string_view::npos ? UsbStep::Interface : UsbStep::Device;
}

// Whether a determined form factor suits the flow.
bool formFactorFits(host::EndpointFlow flow, std::uint32_t formFactor)
{
    static constexpr std::array<std::uint32_t, 3> kCapture{2, 4, 5};
    static constexpr std::array<std::uint32_t, 6> kRender{1, 2, 3, 5, 8, 9};
    if (flow == host::EndpointFlow::Capture)
        return std::find(kCapture.begin(), kCapture.end(), formFactor) != kCapture.end();
    return std::find(kRender.begin(), kRender.end(), formFactor) != kRender.end();
}

bool locateEndpointNode(const host::DeviceNodeTree &tree, std::u16string_view instanceId, host::DeviceNode &node)
{
    return !instanceId.empty() && tree.locate(instanceId, node) && devnodeHasClass(node, kAudioEndpointDeviceClass);
}

std::u16string bluetoothIdentity(const host::DeviceNodeTree &tree, host::DeviceNode node)
{
    host::DeviceNodePropertyValue value;
    QUuid container;
    if (!tree.property(node, host::DeviceNodeProperty::ContainerId, 16, value) || value.type != host::kDevicePropertyGuid
        || !host::guidFromBytes(value.bytes, container) || container.isNull())
        return {};
    const std::u16string text = QString(container.toString(QUuid::WithBraces)).toUpper().toStdU16String();
    if (text == kNullContainer)
        return {};
    return u"BT:" + text;
}

} // namespace

bool isBluetoothDeviceId(std::u16string_view deviceId)
{
    return startsWithAny(deviceId, kBluetoothPrefixes);
}

bool devnodeHasClass(host::DeviceNode node, const QUuid &deviceClass)
{
    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    QUuid read;
    return tree && startedWithoutProblem(*tree, node) && nodeClass(*tree, node, read) && read == deviceClass;
}

std::u16string selectHardwareIdentity(const std::vector<std::u16string> &chain, std::u16string_view bluetoothIdentity)
{
    if (chain.empty())
        return {};
    const std::u16string &first = chain.front();
    const bool usb = first.starts_with(u"USB\\VID_");
    const bool bluetooth = isBluetoothDeviceId(first);
    if (!usb && !bluetooth && !startsWithAny(first, kAudioFunctions))
        return {};
    std::u16string candidate = bluetooth ? std::u16string(bluetoothIdentity) : std::u16string();
    for (const std::u16string &id : chain) {
        if (id.empty() || startsWithAny(id, kVirtualNodes))
            return {};
        if (usb && candidate.empty()) {
            switch (usbStep(id, first)) {
            case UsbStep::Refuse:
                return {};
            case UsbStep::Interface:
                continue;
            case UsbStep::Device:
                candidate = id;
                continue;
            }
        }
        if (isPlatformController(id))
            return usb || bluetooth ? candidate : id;
    }
    return {};
}

std::u16string classifyEndpointHardware(host::DeviceNode mediaNode)
{
    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    if (!tree)
        return {};
    std::vector<std::u16string> chain;
    host::DeviceNode node = mediaNode;
    for (int level = 0; level < kMaximumChainLength; ++level) {
        std::u16string id;
        if (!readDeviceId(*tree, node, id))
            return {};
        chain.push_back(asciiUpper(id));
        if (startsWithAny(chain.back(), kChainEnds))
            break;
        host::DeviceNode parent = 0;
        if (!tree->parent(node, parent) || parent == node)
            return {};
        node = parent;
    }
    std::u16string bluetooth;
    if (isBluetoothDeviceId(chain.front())) {
        bluetooth = bluetoothIdentity(*tree, mediaNode);
        if (bluetooth.empty())
            return {};
    }
    return selectHardwareIdentity(chain, bluetooth);
}

std::u16string endpointHardwareIdentity(host::EndpointEnumerator *enumerator, host::AudioEndpoint *endpoint,
                                        std::u16string_view endpointId, host::EndpointFlow flow,
                                        bool allowUndeterminedFormFactor)
{
    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    std::uint32_t state = 0;
    host::EndpointFlow endpointFlow{};
    if (!tree || !endpoint || host::failed(endpoint->state(state)) || state != host::kDeviceStateActive
        || host::failed(endpoint->flow(endpointFlow)) || endpointFlow != flow)
        return {};
    host::PropertyValue formFactor;
    const bool determined = host::succeeded(endpoint->property(host::EndpointProperty::FormFactor, formFactor))
        && formFactor.type == host::PropertyValue::Type::UInt32 && formFactor.number != kUndeterminedFormFactor;
    if (determined ? !formFactorFits(flow, formFactor.number) : !allowUndeterminedFormFactor)
        return {};

    std::u16string instanceId;
    readStringProperty(*endpoint, host::EndpointProperty::InstanceId, kEndpointInstanceIdMaximum, instanceId);
    host::DeviceNode node = 0;
    if (!locateEndpointNode(*tree, instanceId, node)
        && !locateEndpointNode(*tree, u"SWD\\MMDEVAPI\\" + std::u16string(endpointId), node))
        return {};
    host::DeviceNode parent = 0;
    if (tree->parent(node, parent) && devnodeHasClass(parent, kMediaDeviceClass))
        return classifyEndpointHardware(parent);

    const VirtualCableIdentity topology =
        identifyVirtualCable(enumerator, endpoint, endpointId, flow == host::EndpointFlow::Capture);
    host::DeviceNode topologyNode = 0;
    if (!topology.deviceInstanceId.empty() && tree->locate(topology.deviceInstanceId, topologyNode)
        && devnodeHasClass(topologyNode, kMediaDeviceClass))
        return classifyEndpointHardware(topologyNode);
    return {};
}

std::u16string endpointHardwareIdentityById(host::EndpointEnumerator *enumerator, std::u16string_view endpointId)
{
    if (endpointId.empty() || hasEmbeddedNul(endpointId) || !enumerator)
        return {};
    std::unique_ptr<host::AudioEndpoint> endpoint;
    if (host::failed(enumerator->device(endpointId, endpoint)) || !endpoint)
        return {};
    return endpointHardwareIdentity(enumerator, endpoint.get(), endpointId, host::EndpointFlow::Render, false);
}

bool usbDeviceHasCamera(std::u16string_view hardwareIdentity)
{
    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    if (!tree || !hardwareIdentity.starts_with(u"USB\\VID_"))
        return false;
    const std::size_t slash = hardwareIdentity.find(u'\\', 4);
    if (slash == std::u16string_view::npos)
        return false;
    const std::u16string interfacePrefix = std::u16string(hardwareIdentity.substr(0, slash)) + u"&MI_";
    host::DeviceNode node = 0;
    if (!tree->locate(hardwareIdentity, node))
        return false;
    if (devnodeHasClass(node, kCameraDeviceClass))
        return true;
    host::DeviceNode child = 0;
    if (!tree->firstChild(node, child))
        return false;
    for (int visited = 0; visited < kMaximumCameraChildren; ++visited) {
        std::u16string id;
        if (devnodeHasClass(child, kCameraDeviceClass) && readDeviceId(*tree, child, id)
            && asciiUpper(id).starts_with(interfacePrefix))
            return true;
        host::DeviceNode sibling = 0;
        if (!tree->nextSibling(child, sibling) || sibling == child)
            return false;
        child = sibling;
    }
    return false;
}

bool endpointHasHardwareMute(host::AudioEndpoint *endpoint)
{
    std::uint32_t mask = 0;
    return endpoint && host::succeeded(endpoint->hardwareSupport(mask)) && (mask & host::kHardwareSupportMute);
}

int endpointHasActiveSession(host::AudioEndpoint *endpoint)
{
    std::unique_ptr<host::AudioSessionList> sessions;
    int count = 0;
    if (!endpoint || host::failed(endpoint->sessions(sessions)) || !sessions || host::failed(sessions->count(count)))
        return 0;
    if (count <= 0)
        return 2;
    for (int index = 0; index < count; ++index) {
        std::unique_ptr<host::AudioSession> session;
        host::SessionState state{};
        if (host::failed(sessions->session(index, session)) || !session || host::failed(session->state(state)))
            return 0;
        if (state == host::SessionState::Active)
            return 1;
    }
    return 2;
}

} // namespace zolv::platform
