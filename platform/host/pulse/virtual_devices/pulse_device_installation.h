#pragma once

#include "platform/host/devices/device_installation.h"

#include <array>

namespace zolv::platform::host {

// The sound server's objects as the device installer's inventory: the system's own virtual audio
// device (see pulse_virtual_audio_device.h), present while any of its sinks or sources is loaded. It runs when each slot has exactly one such sink and
// one such source over that sink's monitor; otherwise it reports a problem (10, a failed start).
// Its driver version is the server's; its container id is fixed, made from its name.
//
// Thread use: one thread.
class PulseDeviceInstallation final : public DeviceInstallation
{
public:
    // Reads the server's objects once, over a connection of its own that waits at most
    // `timeoutMs`. False with libpulse's error code and its text when the server cannot be read.
    bool read(int timeoutMs, std::uint32_t *error, QString *text);
    // The server's name as the last read found it.
    QString serverName() const { return m_serverName; }
    // The drop-in that brings the device back at login: its file name is the driver's INF, and a
    // device persisted but not loaded is known but not present.
    void setPersistedDropIn(const QString &fileName) { m_dropIn = fileName; }

    std::uint32_t listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const override;
    std::uint32_t openDevice(const QString &instanceId, DeviceElement &device) const override;
    std::uint32_t instanceId(DeviceElement device, QString &id) const override;
    std::uint32_t setupClass(DeviceElement device, QUuid &setupClass) const override;
    std::uint32_t hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                              QByteArray &bytes) const override;
    std::uint32_t status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const override;
    std::uint32_t property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity, std::uint32_t &type,
                           QByteArray &bytes, std::uint32_t &required) const override;

    // What the last read found: objects of the own kind per slot.
    struct SlotObjects {
        int sinks = 0;
        int sourcesOverMonitor = 0;
        int otherSources = 0;
    };
    const std::array<SlotObjects, 5> &slotObjects() const { return m_slots; }

private:
    bool present() const;
    bool known() const { return present() || !m_dropIn.isEmpty(); }
    bool running() const;

    std::array<SlotObjects, 5> m_slots{};
    QString m_serverVersion;
    QString m_serverName;
    QString m_dropIn;
};

} // namespace zolv::platform::host
