/*
 * Describes a component's audio buses as JSON, asking for the count first and then for each bus in
 * index order. Any broken limit throws, so a caller never receives a partial list.
 */
#include "apps/plugin-worker/scan/audio_buses_json.h"

#include "apps/plugin-worker/hosting/sdk_text.h"
#include "apps/plugin-worker/scan/scan_limits.h"

#include <QJsonObject>

#include <iterator>

namespace zolv::plugin::scan {

using namespace Steinberg;

QJsonArray audioBusesToJson(Vst::IComponent *component, Vst::BusDirection direction)
{
    // A negative count read as unsigned is far above the limit, as a count that large deserves.
    const auto count = static_cast<uint32>(component->getBusCount(Vst::kAudio, direction));
    if (count > kMaxAudioBusesPerDirection)
        throw ScanLimitBroken(kInvalidBusCountText);
    QJsonArray buses;
    for (uint32 index = 0; index < count; ++index) {
        Vst::BusInfo info{};
        // A negative channel count is caught by the same comparison: -1 becomes 4294967295. The
        // index is below the bus limit, so casting it back to int32 loses nothing.
        if (component->getBusInfo(Vst::kAudio, direction, static_cast<int32>(index), info) != kResultOk
            || static_cast<uint32>(info.channelCount) > kMaxBusChannels)
            throw ScanLimitBroken(kInvalidBusInformationText);
        // Passing the array size bounds the name even if the plug-in left out the terminator.
        buses.append(QJsonObject{
            {QStringLiteral("index"), static_cast<qint64>(index)},
            {QStringLiteral("name"), hosting::textFromUtf16(info.name, std::size(info.name))},
            {QStringLiteral("channels"), static_cast<qint64>(info.channelCount)},
            {QStringLiteral("main"), info.busType == Vst::kMain},
            {QStringLiteral("defaultActive"), (info.flags & Vst::BusInfo::kDefaultActive) != 0},
        });
    }
    return buses;
}

} // namespace zolv::plugin::scan
