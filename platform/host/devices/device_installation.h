#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <vector>

namespace zolv::platform::host {

// The device installer's inventory as the device-control program reads it: fresh lists of the
// devices of all classes (present ones only, or every device the installer knows), and per device
// its instance id, setup class, hardware ids, status and driver properties. Every call answers with
// the Windows code its callers branch on (0 for success), never a bare failure.
//
// Thread use: any thread.

inline constexpr std::uint32_t kDeviceListEnd = 259;          // the end of an enumeration
inline constexpr std::uint32_t kDevicePropertyMissing = 1168; // a device property that does not exist
inline constexpr std::uint32_t kDeviceBufferTooSmall = 122;
inline constexpr std::uint32_t kDeviceInvalidData = 13;
inline constexpr std::uint32_t kDevicePropertyString = 0x00000012;
inline constexpr std::uint32_t kDeviceStarted = 0x00000008;

// One device of a list, by its place in the list's inventory.
struct DeviceElement {
    std::size_t node = 0;
};

enum class DeviceInstallProperty : std::uint8_t { DriverInfPath, DriverVersion, ContainerId };

inline constexpr std::uint32_t kNoSuchDeviceInstance = 0xE000020B;

class DeviceInstallation
{
public:
    virtual ~DeviceInstallation() = default;

    // The devices in enumeration order; 0, or the code that creating the list or enumerating it
    // failed with (the devices enumerated before such a failure are kept).
    virtual std::uint32_t listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const = 0;
    // The device of a MEDIA-class list that has this instance id (letters in either case), present
    // or not: kNoSuchDeviceInstance when there is none.
    virtual std::uint32_t openDevice(const QString &instanceId, DeviceElement &device) const = 0;
    // The instance id, read into a 200-character buffer.
    virtual std::uint32_t instanceId(DeviceElement device, QString &id) const = 0;
    virtual std::uint32_t setupClass(DeviceElement device, QUuid &setupClass) const = 0;
    // The hardware-id list as stored, its type and bytes: 13 when the device has none, 122 when it
    // is longer than `capacity` bytes.
    virtual std::uint32_t hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                                      QByteArray &bytes) const = 0;
    // The configuration manager's status call: its result (0 success), and on success the flags
    // and problem number.
    virtual std::uint32_t status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const = 0;
    // A property as stored (type and bytes: a string's UTF-16 units and NUL, a GUID's 16 bytes):
    // 1168 when it does not exist, 122 with its size in `required` when it is longer than
    // `capacity` bytes.
    virtual std::uint32_t property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity,
                                   std::uint32_t &type, QByteArray &bytes, std::uint32_t &required) const = 0;
};

// Whether a stored multi-string holds `text` (without regard to case); the walk stops at the first
// empty string. The caller has checked its shape.
bool stringListHolds(const QByteArray &bytes, const QString &text);

// A text property's answer as the installer gives it: a string's UTF-16 units and NUL in `bytes`,
// or 122 with the size in `required` when it does not fit `capacity` bytes.
std::uint32_t answerStringProperty(const QString &text, std::uint32_t capacity, std::uint32_t &type, QByteArray &bytes,
                                   std::uint32_t &required);

} // namespace zolv::platform::host
