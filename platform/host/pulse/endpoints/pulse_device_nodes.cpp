#include "platform/host/pulse/endpoints/pulse_device_nodes.h"

#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <QString>

namespace zolv::platform::host {

const QUuid kPulseMediaClass{0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18};
const QUuid kPulseAudioEndpointClass{0xc166523c, 0xfe0c, 0x4a94, 0xa5, 0x86, 0xf1, 0xa8, 0x0c, 0xfb, 0xbf, 0x3e};
const QUuid kPulseAudioInterfaceCategory{0x6994ad04, 0x93ef, 0x11d0, 0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96};

namespace {

// Bluetooth containers: name-based ids in a namespace of our own, so that every endpoint of one
// address shares its container.
const QUuid kBluetoothContainerNamespace{0x7b0e51c2, 0x3f5d, 0x4d8a, 0x9a, 0x61, 0x2c, 0x4e, 0x1b, 0x90, 0x5d, 0x17};

// Node ids are upper-case, with no backslash inside a part.
QString part(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toUpper().replace(u'\\', u'_');
}

bool isHex4(const std::string &text)
{
    if (text.size() != 4)
        return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// "pci-0000:00:14.0-usb-0:2:1.0" → "0000:00:14.0"; empty when the path names no PCI device.
QString pciAddressOf(const std::string &busPath)
{
    if (busPath.rfind("pci-", 0) != 0)
        return {};
    const std::string rest = busPath.substr(4);
    return part(rest.substr(0, rest.find('-')));
}

} // namespace

bool isZolvSlotSource(const PulseDevice &device)
{
    return !device.isSink && !device.endpoint.loopbackOnly && zolvSlotIndex(device.facts.zolvSlot) >= 0;
}

std::u16string pulseMediaNodeId(const PulseDevice &device)
{
    const std::vector<PulseDeviceNode> nodes = pulseDeviceNodes(device);
    return nodes.size() > 1 ? nodes[1].id : std::u16string();
}

std::vector<PulseDeviceNode> pulseDeviceNodes(const PulseDevice &device)
{
    const PulseDeviceFacts &facts = device.facts;
    std::vector<PulseDeviceNode> nodes;
    const auto add = [&nodes](const QString &id, const QUuid &deviceClass, const QUuid &container = {}) {
        if (!nodes.empty())
            nodes.back().parentId = id.toStdU16String();
        nodes.push_back({id.toStdU16String(), {}, deviceClass, container});
    };
    add(QStringLiteral("SWD\\MMDEVAPI\\") + QString::fromStdU16String(device.endpoint.id), kPulseAudioEndpointClass);
    if (isZolvSlotSource(device)) {
        add(zolvVirtualAudioInstanceId(), kPulseMediaClass, zolvVirtualAudioContainer());
        return nodes;
    }

    const QString bus = part(facts.bus);
    const QString address = pciAddressOf(facts.busPath);
    const QString where = part(facts.busPath.empty() ? device.serverName : facts.busPath);
    if (bus == u"USB" && isHex4(facts.vendorId) && isHex4(facts.productId)) {
        // The serial tells two identical devices apart; without one, where it is plugged in does.
        add(QStringLiteral("USB\\VID_%1&PID_%2\\%3")
                .arg(part(facts.vendorId), part(facts.productId), facts.serial.empty() ? where : part(facts.serial)),
            kPulseMediaClass);
        add(QStringLiteral("ACPI\\USBHOST\\") + (address.isEmpty() ? QStringLiteral("0") : address), {});
    } else if (bus == u"PCI" && isHex4(facts.vendorId) && isHex4(facts.productId)) {
        add(QStringLiteral("PCI\\VEN_%1&DEV_%2\\%3")
                .arg(part(facts.vendorId), part(facts.productId), address.isEmpty() ? where : address),
            kPulseMediaClass);
    } else if (bus == u"BLUETOOTH") {
        const QString bluetoothAddress = part(facts.deviceString.empty() ? device.serverName : facts.deviceString);
        add(QStringLiteral("BTHENUM\\") + QString(bluetoothAddress).remove(u':'), kPulseMediaClass,
            QUuid::createUuidV5(kBluetoothContainerNamespace, bluetoothAddress));
        add(QStringLiteral("ACPI\\BLUETOOTH\\0"), {});
    } else if (!bus.isEmpty()) {
        add(QStringLiteral("ACPI\\%1\\%2").arg(bus, where), kPulseMediaClass);
    } else {
        add(QStringLiteral("ROOT\\MEDIA\\") + part(device.serverName), kPulseMediaClass);
    }
    return nodes;
}

} // namespace zolv::platform::host
