/*
 * Turns a JSON list of output bindings and an optional preview output into an OutputBindingPlan,
 * or stops at the first refusal with a text in `error`. Each binding passes its shape checks
 * first, then the mix lookup, then the duplicate check, and ends as a virtual slot key, a local
 * entry, or nothing when its mix or device is absent. The preview is merged into a binding on the
 * same channel pair or gets an entry of its own after the loop. Device knowledge comes in through
 * the callbacks of the facts, and a separate lookup reads the inventory for outputs without a
 * paired recording endpoint.
 */
#include "apps/engine/bindings/output_binding_plan.h"

#include "apps/engine/routing/binding_lookups.h"
#include "core/session/common/string_hash.h"

#include <cmath>

namespace zolv::engine {

namespace {

// QJsonObject::keys() returns its keys sorted, so these lists must stay in alphabetical order.
// Comparing whole lists refuses a missing key as well as an extra one.
const QStringList kBindingKeys{QStringLiteral("endpointId"), QStringLiteral("id"), QStringLiteral("left"),
                               QStringLiteral("mixId"), QStringLiteral("right")};
const QStringList kPreviewKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")};

// One stereo pair (0,1) … (30,31), given as numbers.
bool isStereoPair(const QJsonValue &left, const QJsonValue &right)
{
    if (!left.isDouble() || !right.isDouble())
        return false;
    const double first = left.toDouble();
    const double second = right.toDouble();
    // (2,3) passes, (1,2) fails for its odd start, and (32,33) lies beyond the last index 31.
    // Passing also means both values are whole, so a later toInt() loses nothing.
    return first >= 0 && second <= kLastChannelIndex && std::floor(first) == first && second == first + 1
        && std::fmod(first, 2.0) == 0;
}

bool isNonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1StringView(key)).toString();
}

} // namespace

bool planOutputBindings(const OutputBindingFacts &facts, const QJsonArray &outputs, const QJsonObject &preview,
                        const QString &previewMix, const QString &currentPreviewMix, OutputBindingPlan &plan,
                        QString &error)
{
    plan = OutputBindingPlan();
    // Local pairs and virtual slots both count here; the entry limit below counts local pairs only.
    if (outputs.size() > kOutputBindingLimit) {
        error = QStringLiteral("输出绑定数量超限");
        return false;
    }
    // Resolved before the bindings are read, because a monitor binding renders this mix. It may
    // end up empty, and then no monitor entry is made.
    plan.previewMix = previewMix.isEmpty() ? currentPreviewMix : previewMix;
    if (!facts.mixIds.contains(plan.previewMix))
        plan.previewMix = facts.mixIds.contains(QString(kMonitorMixId)) ? QString(kMonitorMixId) : QString();

    // Read before they are checked; with an empty preview these are "" and 0, so every use below
    // is guarded by preview.isEmpty().
    const QString previewEndpoint = text(preview, "endpointId");
    const int previewLeft = preview.value(QLatin1StringView("left")).toInt();
    const int previewRight = preview.value(QLatin1StringView("right")).toInt();
    if (!preview.isEmpty()
        && (preview.keys() != kPreviewKeys || !isNonEmptyString(preview.value(QLatin1StringView("endpointId")))
            || isVirtualEndpointId(previewEndpoint)
            || !isStereoPair(preview.value(QLatin1StringView("left")), preview.value(QLatin1StringView("right"))))) {
        error = QStringLiteral("监听需要有效的本机输出声道对");
        return false;
    }

    // Filled only after the mix lookup, so a binding whose mix is absent reserves neither its id
    // nor its channel pair.
    QSet<QString> seenIds;
    QSet<QString> seenPairs;
    bool monitorSeen = false;
    for (const QJsonValue &element : outputs) {
        if (!element.isObject()) {
            error = QStringLiteral("输出绑定必须为对象");
            return false;
        }
        const QJsonObject binding = element.toObject();
        // Shape and channel pair are checked before the mix lookup, so a malformed binding refuses
        // the whole list even when its mix is absent.
        if (binding.keys() != kBindingKeys || !isNonEmptyString(binding.value(QLatin1StringView("id")))
            || !isNonEmptyString(binding.value(QLatin1StringView("mixId")))
            || !isNonEmptyString(binding.value(QLatin1StringView("endpointId")))) {
            error = QStringLiteral("输出绑定字段无效");
            return false;
        }
        if (!isStereoPair(binding.value(QLatin1StringView("left")), binding.value(QLatin1StringView("right")))) {
            error = QStringLiteral("请选择有效立体声声道对");
            return false;
        }
        const QString id = text(binding, "id");
        const QString mixId = text(binding, "mixId");
        const QString endpointId = text(binding, "endpointId");
        const int left = binding.value(QLatin1StringView("left")).toInt();
        const int right = binding.value(QLatin1StringView("right")).toInt();
        // A binding of a mix the session lacks stays stored and blocks nothing until the mix is back.
        if (!facts.mixIds.contains(mixId))
            continue;
        // The left channel is enough to name the pair, since right is known to be left + 1:
        // channels 2 and 3 of endpoint "a" give "a:2".
        const QString pairKey = endpointId + QLatin1Char(':') + QString::number(left);
        if (seenIds.contains(id) || seenPairs.contains(pairKey)) {
            error = QStringLiteral("同一输出声道对只能绑定一个混音组");
            return false;
        }
        seenIds.insert(id);
        seenPairs.insert(pairKey);

        // Without a preview the binding's id marks the monitor. With one, the place decides: the
        // binding on the preview's pair is the monitor and must carry the monitor id, while a
        // monitor id on another pair counts as an ordinary output.
        bool monitor = id == kMonitorBindingId;
        if (!preview.isEmpty()) {
            monitor = endpointId == previewEndpoint && left == previewLeft;
            if (monitor && id != kMonitorBindingId) {
                error = QStringLiteral("监听声道对已用于正式输出，请明确替换已有绑定");
                return false;
            }
        }
        // Noted before the skips below, so a monitor binding on a device without channels still
        // keeps the preview from getting a second entry.
        monitorSeen = monitorSeen || monitor;
        // The monitor plays the resolved preview mix, whatever mixId its binding stores.
        const QString targetMix = monitor ? plan.previewMix : mixId;
        if (!facts.mixIds.contains(targetMix))
            continue;

        if (const int slot = endpointSlotIndex(endpointId); slot >= 0) {
            if (left != 0 || monitor) {
                error = QStringLiteral("虚拟端点只接收正式混音的第一声道对，不能作为本机监听");
                return false;
            }
            // The key goes to the slot's index and the mask gets the matching bit: slot 2 sets 1
            // << 2, which is 4. Slots add no entry, so they do not appear in boundEndpoints.
            plan.slotMixKeys[std::size_t(slot)] = session::fnv1a64(mixId);
            plan.slotMask |= 1u << slot;
            continue;
        }
        // A virtual id that maps to no slot is refused here, before it could be looked up as a
        // local device.
        if (isVirtualEndpointId(endpointId)) {
            error = QStringLiteral("未知虚拟输出槽");
            return false;
        }
        // An endpoint the inventory does not list (yet) keeps its binding without rendering it.
        const int channels = facts.outputChannelCount(endpointId);
        if (channels == 0)
            continue;
        // Indices start at 0, so the pair (2,3) needs a device with at least 4 channels.
        if (right >= channels) {
            error = QStringLiteral("所选输出没有该声道对");
            return false;
        }
        // The monitor binding's id sets the last flag by itself, without asking the inventory;
        // other outputs get it from the callback.
        plan.entries.push_back(OutputClaim{endpointId, session::fnv1a64(targetMix), left, right, monitor,
                                                  id == kMonitorBindingId || facts.lacksRecordingEndpoint(endpointId)});
    }

    // The preview output on a device pair no binding covers gets an entry of its own.
    if (!preview.isEmpty() && !monitorSeen && !plan.previewMix.isEmpty()) {
        // A preview device with 0 channels is no error: the plan just has no preview entry.
        const int channels = facts.outputChannelCount(previewEndpoint);
        if (channels > 0) {
            if (previewRight >= channels) {
                error = QStringLiteral("监听设备没有该声道对");
                return false;
            }
            plan.entries.push_back(OutputClaim{previewEndpoint, session::fnv1a64(plan.previewMix), previewLeft,
                                                      previewRight, true, true});
        }
    }
    // Checked after the preview is added: 32 local bindings pass the first limit, but a preview on
    // a further pair makes 33 entries and is refused.
    if (plan.entries.size() > std::size_t(kOutputEntryLimit)) {
        error = QStringLiteral("监听与正式输出合计超过绑定上限");
        return false;
    }
    // An endpoint with two bound pairs appears twice here.
    for (const OutputClaim &entry : plan.entries)
        plan.boundEndpoints.append(entry.endpointId);
    return true;
}

bool outputLacksRecordingEndpoint(const QJsonObject &inventory, const QString &endpointId)
{
    for (const QJsonValue &element : inventory.value(QLatin1StringView("outputs")).toArray()) {
        const QJsonObject output = element.toObject();
        // The first element with the id decides; a missing recordingEndpointNativeId reads as
        // empty and so counts as having none.
        if (output.value(QLatin1StringView("id")).toString() == endpointId)
            return output.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty();
    }
    return false;
}

} // namespace zolv::engine
