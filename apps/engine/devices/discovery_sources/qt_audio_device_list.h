#pragma once

#include "apps/engine/devices/discovery/device_discovery_sources.h"

// The application-level device lists of Qt Multimedia: on the desktop's sound server here, the
// platform's own lists on the system the engine was written for. A sound server lists no monitor
// sources as inputs; a capture source built on a monitor is listed like any other, and without
// native facts its "softwareEnumerated" stays null, so no automatic choice takes it.
// Call from a thread with a QCoreApplication running (Qt's device list needs one).

class QAudioDevice;
class QAudioFormat;

namespace zolv::engine {

// One Qt device as discovery reads it; format support asks the device itself.
ListedAudioDevice listedAudioDevice(const QAudioDevice &device);
// The Qt format of rate, channel count and sample format; the channel configuration stays unset.
QAudioFormat qtAudioFormat(const DeviceFormat &format);

class QtAudioDeviceList final : public AudioDeviceList
{
public:
    QList<ListedAudioDevice> audioInputs() const override;
    QList<ListedAudioDevice> audioOutputs() const override;
};

} // namespace zolv::engine
