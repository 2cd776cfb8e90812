/*
 * Maps slot names to indexes and indexes to topology names, and supplies the fixed identity
 * strings and container id of the one virtual device.
 */
#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <array>

namespace zolv::platform::host {

namespace {

constexpr std::array<const char *, kZolvSlotCount> kSlotNames{"live", "mix2", "mix3", "mix4", "mix5"};

} // namespace

int zolvSlotIndex(const std::string &name)
{
    for (int slot = 0; slot < kZolvSlotCount; ++slot)
        if (name == kSlotNames[std::size_t(slot)])
            return slot;
    return -1;
}

QString zolvSlotReference(int slot)
{
    if (slot == 0)
        return QStringLiteral("ZolvTopologyLive");
    // Names count from one while indexes count from zero: slot 1 gives "ZolvTopologyMix2" and slot
    // 4 "ZolvTopologyMix5".
    if (slot > 0 && slot < kZolvSlotCount)
        return QStringLiteral("ZolvTopologyMix%1").arg(slot + 1);
    return {};
}

QString zolvVirtualAudioInstanceId()
{
    return QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000");
}

QString zolvVirtualAudioHardwareId()
{
    return QStringLiteral("Root\\ZolvVirtualAudioV1");
}

QUuid zolvVirtualAudioContainer()
{
    // A version 5 UUID is computed from its name, so every run gets the same container; changing
    // the text changes the id.
    static const QUuid container = QUuid::createUuidV5(QUuid(), QStringLiteral("zolv-virtual-audio-root-device"));
    return container;
}

} // namespace zolv::platform::host
