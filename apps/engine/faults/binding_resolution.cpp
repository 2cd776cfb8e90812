/*
 * Decides from JSON alone whether the devices in an inventory can carry a set of bindings, and
 * swaps single bindings in an array. The resolving check passes over bindings that need no device,
 * works out the highest channel index each remaining one uses, and looks for an inventory entry
 * with the same id that offers that channel. No state is kept between calls; the caller's array is
 * changed only by the replacement.
 */
#include "apps/engine/faults/binding_resolution.h"

#include "apps/engine/routing/binding_lookups.h"

#include <algorithm>

namespace zolv::engine {

namespace {

// Channel indexes count from zero; a missing or non-numeric key reads as channel 0.
int channelIndex(const QJsonObject &binding, QLatin1StringView key)
{
    return binding.value(key).toInt(0);
}

// A jack-known entry counts only while plugged; then the channels decide. A virtual playback
// endpoint paired with a recording endpoint is served in the engine's two-channel format too.
bool candidateServes(const QJsonObject &candidate, int needIndex, bool isInput)
{
    // Both flags are compared with a JSON true, so an entry with a known jack but no
    // "jackConnected" key counts as unplugged.
    if (candidate.value(QLatin1StringView("jackKnown")) == QJsonValue(true)
        && candidate.value(QLatin1StringView("jackConnected")) != QJsonValue(true))
        return false;
    // An entry without a preferred format has 0 channels and so fails the plain comparison for
    // index 0 too.
    const int channels =
        candidate.value(QLatin1StringView("preferredFormat")).toObject().value(QLatin1StringView("channels")).toInt(0);
    const bool pairedVirtualOutput = !isInput && candidate.value(QLatin1StringView("virtual")) == QJsonValue(true)
        && candidate.value(QLatin1StringView("cableMultichannel")) == QJsonValue(false)
        && !candidate.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty();
    if (!pairedVirtualOutput)
        return needIndex < channels;
    if (candidate.value(QLatin1StringView("routingBlocked")) == QJsonValue(true))
        return false;
    if (needIndex < channels)
        return true;
    // With one preferred channel and a two-channel engine format, index 1 is served here, while
    // index 2 is refused.
    return candidate.value(QLatin1StringView("supportsEngineFormat")) == QJsonValue(true)
        && candidate.value(QLatin1StringView("engineFormat")).toObject().value(QLatin1StringView("channels")).toInt(0) == 2
        && needIndex < 2;
}

} // namespace

bool bindingTargetExists(const QJsonObject &document, const QJsonObject &binding, bool isSource)
{
    const QString id = binding.value(isSource ? QLatin1StringView("sourceId") : QLatin1StringView("mixId")).toString();
    if (id.isEmpty())
        return !isSource;
    return documentHasEntry(document, isSource ? QLatin1StringView("sources") : QLatin1StringView("mixes"), id);
}

bool bindingsResolvable(const QJsonObject &document, const QJsonObject &inventory, const QJsonArray &bindings,
                        bool isInput)
{
    const QJsonArray candidates =
        inventory.value(isInput ? QLatin1StringView("inputs") : QLatin1StringView("outputs")).toArray();
    for (const QJsonValue &element : bindings) {
        const QJsonObject binding = element.toObject();
        const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
        // A binding whose source or mix has left the document is skipped, so a stale entry cannot
        // make the whole set unresolvable.
        if (!bindingTargetExists(document, binding, isInput) || isVirtualEndpointId(endpointId))
            continue;
        // The higher side decides: left 2 and right 3 need index 3, hence an entry with at least 4
        // channels.
        const int needIndex =
            std::max(channelIndex(binding, QLatin1StringView("right")), channelIndex(binding, QLatin1StringView("left")));
        const bool resolved = std::any_of(candidates.begin(), candidates.end(), [&](const QJsonValue &candidate) {
            const QJsonObject entry = candidate.toObject();
            return entry.value(QLatin1StringView("id")).toString() == endpointId
                && candidateServes(entry, needIndex, isInput);
        });
        if (!resolved)
            return false;
    }
    return true;
}

bool replaceBindingBySourceId(const QJsonValue &sourceId, const QJsonObject &binding, QJsonArray &bindings)
{
    for (qsizetype index = 0; index < bindings.size(); ++index) {
        if (bindings.at(index).toObject().value(QLatin1StringView("sourceId")) == sourceId) {
            // The whole object is swapped, not merged: keys the new binding lacks are gone
            // afterwards.
            bindings.replace(index, binding);
            return true;
        }
    }
    return false;
}

} // namespace zolv::engine
