#pragma once

#include "apps/engine/devices/discovery/endpoint_roles.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <functional>

// The three things device discovery reads, each behind a narrow interface so that the pass runs
// the same over the application-level device lists and native facts of the platform, over the
// simulated world in isolated runs, and over test doubles:
// - AudioDeviceList: the device lists (id bytes, description, default flag, preferred format,
//   format support);
// - NativeEndpointFacts: the native facts of every active endpoint;
// - VirtualEndpointService: whether the service of the own virtual endpoints runs, and its slots.
// Implementations are called from the thread that runs the discovery pass.

namespace zolv::engine {

enum class SampleFormat { Unknown, UInt8, Int16, Int32, Float };

struct DeviceFormat {
    int sampleRate = 0;
    int channels = 0;
    SampleFormat sampleFormat = SampleFormat::Unknown;

    bool isValid() const { return sampleRate > 0 && channels > 0 && sampleFormat != SampleFormat::Unknown; }
    bool operator==(const DeviceFormat &) const = default;
};

struct ListedAudioDevice {
    QByteArray id;
    QString description;
    bool isDefault = false;
    DeviceFormat preferredFormat;
    std::function<bool(const DeviceFormat &)> supportsFormat;
};

class AudioDeviceList
{
public:
    virtual ~AudioDeviceList() = default;
    virtual QList<ListedAudioDevice> audioInputs() const = 0;
    virtual QList<ListedAudioDevice> audioOutputs() const = 0;
};

class NativeEndpointFacts
{
public:
    virtual ~NativeEndpointFacts() = default;
    // One fact per active render and capture endpoint; empty when they cannot be gathered.
    virtual EndpointRoles endpointRoles() const = 0;
};

inline constexpr int kVirtualEndpointSlotCount = 5;

class VirtualEndpointService
{
public:
    virtual ~VirtualEndpointService() = default;
    // Installed, running as its own process and as the system account.
    virtual bool serviceAvailable() const = 0;
    // The endpoint ids found for the slots live, mix2 … mix5; empty for a slot not found.
    virtual std::array<QString, kVirtualEndpointSlotCount> slotEndpointIds() const = 0;
};

// What one discovery pass reads. programFolder holds "installers/SystemIngress/ownership.json".
struct DeviceDiscoverySources {
    const AudioDeviceList *devices = nullptr;
    const NativeEndpointFacts *facts = nullptr;
    const VirtualEndpointService *endpointService = nullptr;
    QString programFolder;
};

} // namespace zolv::engine
