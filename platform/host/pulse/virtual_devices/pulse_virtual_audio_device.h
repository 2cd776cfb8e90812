#pragma once

#include <QString>
#include <QUuid>

#include <string>

namespace zolv::platform::host {

// The system's own virtual audio device on the sound server: the sinks and sources whose property
// "zolv.endpoint.slot" names a slot (live, mix2 … mix5) make up its one root device. In the
// endpoint catalog only the sources hang under it, each behind a topology filter named for its
// slot, as the device's own endpoints are found on other systems.

inline constexpr const char *kZolvSlotProperty = "zolv.endpoint.slot";
inline constexpr int kZolvSlotCount = 5;

// The slot's index (0 live, 1 … 4 mix2 … mix5), or -1 for any other name.
int zolvSlotIndex(const std::string &name);
// "ZolvTopologyLive", "ZolvTopologyMix2" … for a slot index; empty for any other.
QString zolvSlotReference(int slot);
QString zolvVirtualAudioInstanceId();
QString zolvVirtualAudioHardwareId();
QUuid zolvVirtualAudioContainer();

} // namespace zolv::platform::host
