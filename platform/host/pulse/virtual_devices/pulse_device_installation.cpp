/*
 * Answers device installer queries about one virtual audio device, always node 0, from counts of
 * the sound server's sinks and sources. read() takes those counts per slot over a short-lived
 * session, and the queries then work from them without contacting the server again. Loaded objects
 * make the device present, a complete set in each slot makes it running, and a persisted drop-in
 * alone keeps it known. The handle-based queries refuse a device that is not known before they
 * look at anything else.
 */
#include "platform/host/pulse/virtual_devices/pulse_device_installation.h"

#include "platform/host/devices/device_node_tree.h"
#include "platform/host/pulse/connection/pulse_server_session.h"
#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <map>
#include <string>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kFailedStart = 10;
constexpr std::uint32_t kNoSuchDeviceNode = 13; // the configuration manager's CR_NO_SUCH_DEVINST
const QUuid kMediaClass = QUuid::fromString(QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"));

} // namespace

bool PulseDeviceInstallation::read(int timeoutMs, std::uint32_t *error, QString *text)
{
    // Cleared before connecting, so after a failed read present() is false and the device is known
    // only through its drop-in.
    m_slots = {};
    m_serverVersion.clear();
    PulseServerSession session(timeoutMs);
    PulseServerSession::Listing listing;
    std::uint32_t code = session.connect();
    if (code == 0)
        code = session.list(listing);
    if (code != 0) {
        *error = code;
        *text = session.errorText();
        return false;
    }
    // Filled completely before the sources are looked at, since each source is judged by the sink
    // it records from.
    std::map<std::string, int> sinkSlots; // sink name → slot
    for (const PulseServerSession::Device &sink : listing.sinks)
        if (const int slot = zolvSlotIndex(sink.slot); slot >= 0) {
            sinkSlots[sink.name] = slot;
            ++m_slots[std::size_t(slot)].sinks;
        }
    for (const PulseServerSession::Device &source : listing.sources) {
        const int slot = zolvSlotIndex(source.slot);
        // A sink's own monitor is no endpoint source; if it carried a slot and were counted, it
        // could land in otherSources and stop running() from holding.
        if (slot < 0 || source.monitor)
            continue;
        const std::string &master = source.masterDevice;
        // The suffix is 8 characters long, so a master "mix.monitor" (11) yields the sink name
        // "mix". The sink must also be in the source's own slot: a slot 3 source over a slot 2
        // sink counts among slot 3's otherSources.
        const auto sink = sinkSlots.find(master.ends_with(".monitor") ? master.substr(0, master.size() - 8) : std::string());
        if (sink != sinkSlots.end() && sink->second == slot)
            ++m_slots[std::size_t(slot)].sourcesOverMonitor;
        else
            ++m_slots[std::size_t(slot)].otherSources;
    }
    m_serverVersion = QString::fromStdString(listing.serverVersion);
    m_serverName = QString::fromStdString(listing.serverName);
    return true;
}

bool PulseDeviceInstallation::present() const
{
    for (const SlotObjects &slot : m_slots)
        if (slot.sinks + slot.sourcesOverMonitor + slot.otherSources > 0)
            return true;
    return false;
}

bool PulseDeviceInstallation::running() const
{
    // One incomplete slot is enough to fail the whole device, and so is a duplicate sink or source
    // in a slot.
    for (const SlotObjects &slot : m_slots)
        if (slot.sinks != 1 || slot.sourcesOverMonitor != 1 || slot.otherSources != 0)
            return false;
    return true;
}

std::uint32_t PulseDeviceInstallation::listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const
{
    devices.clear();
    // A device that is persisted but not loaded is listed only when the caller does not restrict
    // the list to present devices.
    if (presentOnly ? present() : known())
        devices.push_back({0});
    return 0;
}

std::uint32_t PulseDeviceInstallation::openDevice(const QString &instanceId, DeviceElement &device) const
{
    // Instance ids are compared without regard to case, as Windows treats them.
    if (!known() || instanceId.compare(zolvVirtualAudioInstanceId(), Qt::CaseInsensitive) != 0)
        return kNoSuchDeviceInstance;
    device = {0};
    return 0;
}

std::uint32_t PulseDeviceInstallation::instanceId(DeviceElement device, QString &id) const
{
    // Node 0 is the only one listDevices() and openDevice() hand out, so another number cannot
    // have come from here.
    if (device.node != 0 || !known())
        return kInvalidHandle;
    id = zolvVirtualAudioInstanceId();
    return 0;
}

std::uint32_t PulseDeviceInstallation::setupClass(DeviceElement device, QUuid &setupClass) const
{
    if (device.node != 0 || !known())
        return kInvalidHandle;
    setupClass = kMediaClass;
    return 0;
}

std::uint32_t PulseDeviceInstallation::hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                                                   QByteArray &bytes) const
{
    if (device.node != 0 || !known())
        return kInvalidHandle;
    const QByteArray stored = stringListBytes({zolvVirtualAudioHardwareId()});
    // On a short buffer type and bytes stay untouched, and the caller gets the error code alone.
    if (std::uint32_t(stored.size()) > capacity)
        return kDeviceBufferTooSmall;
    type = kDevicePropertyStringList;
    bytes = stored;
    return 0;
}

std::uint32_t PulseDeviceInstallation::status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const
{
    if (device.node != 0 || !known())
        return kInvalidHandle;
    // Persisted but not loaded: the configuration manager knows no such node now.
    if (!present())
        return kNoSuchDeviceNode;
    // Some objects are loaded at this point. With four complete slots and a fifth that has only
    // its sink, the device is present but not running, so it reports the failed start.
    if (running()) {
        flags = kDeviceStarted;
        problem = 0;
    } else {
        flags = kDeviceNodeHasProblem;
        problem = kFailedStart;
    }
    return 0;
}

std::uint32_t PulseDeviceInstallation::property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity,
                                                std::uint32_t &type, QByteArray &bytes, std::uint32_t &required) const
{
    if (device.node != 0 || !known())
        return kInvalidHandle;
    // The outputs are filled before the size check, so a caller with too small a buffer still
    // learns the required size along with the error.
    if (key == DeviceInstallProperty::ContainerId) {
        bytes = guidBytes(zolvVirtualAudioContainer());
        required = std::uint32_t(bytes.size());
        type = kDevicePropertyGuid;
        return required > capacity ? kDeviceBufferTooSmall : 0;
    }
    if (key == DeviceInstallProperty::DriverInfPath)
        return m_dropIn.isEmpty() ? kDevicePropertyMissing : answerStringProperty(m_dropIn, capacity, type, bytes, required);
    // Keys not handled above end here as missing, and so does the version when the last read
    // failed and left it empty.
    if (key != DeviceInstallProperty::DriverVersion || m_serverVersion.isEmpty())
        return kDevicePropertyMissing;
    return answerStringProperty(m_serverVersion, capacity, type, bytes, required);
}

} // namespace zolv::platform::host
