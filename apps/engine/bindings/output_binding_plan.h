#pragma once

#include "apps/engine/device_work/audio_device_request.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace zolv::engine {

// Five mix keys, index = virtual slot (0 live, 1 to 4 mix2 to mix5); 0 means the slot carries no mix.
using VirtualSlotMixKeys = std::array<std::uint64_t, kVirtualOutputSlots>;

inline constexpr int kOutputBindingLimit = 32;
inline constexpr int kOutputEntryLimit = 32;
inline constexpr int kLastChannelIndex = 31;

// What the output binding check reads besides the bindings: the session's mix ids and, per output
// endpoint, its channel count (0 when unknown or the inventory is not ready) and whether it has no
// recording endpoint of its own.
struct OutputBindingFacts {
    QSet<QString> mixIds;
    std::function<int(const QString &endpointId)> outputChannelCount;
    std::function<bool(const QString &endpointId)> lacksRecordingEndpoint;
};

// The checked output bindings: the entries the audio engine renders (one output claim per local
// channel pair; its `noRecordingEndpoint` is the listening-output flag), the virtual slot description
// with the mask of the slots bound, the preview mix as resolved, and the endpoints of the entries in
// entry order (what no capture may record).
struct OutputBindingPlan {
    std::vector<OutputClaim> entries;
    VirtualSlotMixKeys slotMixKeys{};
    std::uint32_t slotMask = 0;
    QString previewMix;
    QStringList boundEndpoints;
};

// Checks `outputs` and `preview` (empty: no preview output) and builds their plan. `previewMix`
// empty keeps `currentPreviewMix`; a preview mix the session lacks falls back to "mix-monitor", or
// to none. Bindings whose mix the session lacks, or whose endpoint has no channels, stay valid but
// render nothing. False with the refusal's text; `plan` is then partly filled.
bool planOutputBindings(const OutputBindingFacts &facts, const QJsonArray &outputs, const QJsonObject &preview,
                        const QString &previewMix, const QString &currentPreviewMix, OutputBindingPlan &plan,
                        QString &error);

// True when the inventory's output `endpointId` has no recording endpoint paired with it; false when
// it has one or the inventory does not list it.
bool outputLacksRecordingEndpoint(const QJsonObject &inventory, const QString &endpointId);

} // namespace zolv::engine
