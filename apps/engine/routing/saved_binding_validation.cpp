/*
 * Checks a snapshot of saved bindings in a fixed order, from the unusable mark and the counts to
 * inputs, outputs and preview, and stops at the first refusal. Channels in use are recorded as
 * endpoint and channel strings in sets local to one call, so nothing carries over to the next. A
 * binding whose source or mix the document lacks must still be well formed, but it claims no
 * channels. The preview comes last because its comparison relies on output bindings that have
 * already passed.
 */
#include "apps/engine/routing/saved_binding_validation.h"

#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/routing_limits.h"
#include "core/session/common/field_checks.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace zolv::engine {
namespace {

// A new key must go in at its sorted place: hasExactKeys compares the lists position by position,
// so a misplaced name would refuse each binding of that kind.
const QStringList kInputBindingKeys{QStringLiteral("endpointId"), QStringLiteral("left"),
                                    QStringLiteral("right"), QStringLiteral("sourceId")};
const QStringList kOutputBindingKeys{QStringLiteral("endpointId"), QStringLiteral("id"),
                                     QStringLiteral("left"), QStringLiteral("mixId"),
                                     QStringLiteral("right")};
const QStringList kSavedPreviewKeys{QStringLiteral("endpointId"), QStringLiteral("left"),
                               QStringLiteral("right")};
// The virtual endpoints an output binding may name; another id that isVirtualEndpointId recognises
// is refused.
const QStringList kVirtualSlotIds{QStringLiteral("zolv-endpoint:live"), QStringLiteral("zolv-endpoint:mix2"),
                                  QStringLiteral("zolv-endpoint:mix3"), QStringLiteral("zolv-endpoint:mix4"),
                                  QStringLiteral("zolv-endpoint:mix5")};

using session::refuse;

// keys() is sorted, as the lists above are.
bool hasExactKeys(const QJsonValue &value, const QStringList &keys)
{
    // An extra key refuses the value just as a missing one does.
    return value.isObject() && value.toObject().keys() == keys;
}

// Input channels are checked one by one with no relation between left and right, so 0 and 0 passes
// here, while outputs must satisfy isChannelPair.
bool isSavedChannel(const QJsonValue &value)
{
    return isIntegralNumberInRange(value, 0, kMaximumChannelIndex);
}

// An even left channel from 0 to 30 and right = left + 1: one stereo pair.
bool isChannelPair(const QJsonObject &binding)
{
    const QJsonValue left = binding.value(QLatin1StringView("left"));
    const QJsonValue right = binding.value(QLatin1StringView("right"));
    if (!isIntegralNumberInRange(left, 0, kMaximumChannelIndex - 1) || !isIntegralNumberInRange(right, 1, kMaximumChannelIndex))
        return false;
    const qint64 leftChannel = qint64(left.toDouble());
    // Left 2 with right 3 passes; 1 with 2 fails on the odd left, and 2 with 5 on the distance.
    return leftChannel % 2 == 0 && qint64(right.toDouble()) == leftChannel + 1;
}

// Gives for example "abc:4". The number follows the last colon, so an id that holds colons itself
// cannot make two different claims look alike. The channel must have passed its shape test first.
QString claimKey(const QJsonObject &binding, QLatin1StringView channelKey)
{
    return bindingText(binding, QLatin1StringView("endpointId")) + QLatin1Char(':')
        + QString::number(qint64(binding.value(channelKey).toDouble()));
}

bool isInputBindingShape(const QJsonValue &value)
{
    if (!hasExactKeys(value, kInputBindingKeys))
        return false;
    const QJsonObject binding = value.toObject();
    const QJsonValue sourceId = binding.value(QLatin1StringView("sourceId"));
    // Source ids have their own limit of 128 units, tighter than the one in
    // isBoundedNonEmptyString, hence the separate tests.
    return isBoundedNonEmptyString(binding.value(QLatin1StringView("endpointId"))) && sourceId.isString()
        && !sourceId.toString().isEmpty() && sourceId.toString().size() <= kMaximumSourceIdLength
        && isSavedChannel(binding.value(QLatin1StringView("left"))) && isSavedChannel(binding.value(QLatin1StringView("right")));
}

bool isOutputBindingShape(const QJsonValue &value)
{
    if (!hasExactKeys(value, kOutputBindingKeys))
        return false;
    const QJsonObject binding = value.toObject();
    return isBoundedNonEmptyString(binding.value(QLatin1StringView("endpointId")))
        && isBoundedNonEmptyString(binding.value(QLatin1StringView("id")))
        && isBoundedNonEmptyString(binding.value(QLatin1StringView("mixId"))) && isChannelPair(binding);
}

bool validateInputBindings(const RoutingBindingsSnapshot &snapshot, QString *error)
{
    QSet<QString> seenSources;
    QSet<QString> claimedChannels;
    for (const QJsonValue &element : snapshot.inputBindings) {
        const QJsonObject binding = element.toObject();
        const QString sourceId = bindingText(binding, QLatin1StringView("sourceId"));
        // sourceId is read before the shape is known, but a malformed element is refused here
        // before the id is used. A repeated source is refused even when the document lacks it,
        // since ids are recorded ahead of the document lookup.
        if (!isInputBindingShape(element) || seenSources.contains(sourceId))
            return refuse(error, QStringLiteral("保存的输入绑定字段无效"));
        seenSources.insert(sourceId);
        // A binding of a source the document lost is kept for when the source comes back.
        if (!documentHasEntry(snapshot.sessionDocument, QLatin1StringView("sources"), sourceId))
            continue;
        if (!documentHasEntry(snapshot.sessionDocument, QLatin1StringView("sources"), sourceId,
                              QLatin1StringView("device")))
            return refuse(error, QStringLiteral("只有物理音源能绑定输入设备"));
        const QString leftKey = claimKey(binding, QLatin1StringView("left"));
        const QString rightKey = claimKey(binding, QLatin1StringView("right"));
        // Both keys are tested before either is inserted, so a binding with left and right both 0
        // does not collide with itself. If one source holds channels 0 and 1, a second one on 1
        // and 1 of the same endpoint is refused.
        if (claimedChannels.contains(leftKey) || claimedChannels.contains(rightKey))
            return refuse(error, QStringLiteral("输入声道已由其他音源采集"));
        claimedChannels.insert(leftKey);
        claimedChannels.insert(rightKey);
    }
    return true;
}

bool validateOutputBindings(const RoutingBindingsSnapshot &snapshot, QString *error)
{
    QSet<QString> seenIds;
    QSet<QString> claimedPairs;
    for (const QJsonValue &element : snapshot.outputBindings) {
        if (!isOutputBindingShape(element))
            return refuse(error, QStringLiteral("保存的输出绑定字段无效"));
        const QJsonObject binding = element.toObject();
        const QString id = bindingText(binding, QLatin1StringView("id"));
        const bool mixExists = documentHasEntry(snapshot.sessionDocument, QLatin1StringView("mixes"),
                                                bindingText(binding, QLatin1StringView("mixId")));
        // The left channel alone names the pair, because isChannelPair has already fixed right at
        // left + 1.
        const QString pairKey = claimKey(binding, QLatin1StringView("left"));
        // Binding ids must be unique across the whole array, while a channel pair is contested
        // only between mixes the document holds.
        if (seenIds.contains(id) || (mixExists && claimedPairs.contains(pairKey)))
            return refuse(error, QStringLiteral("同一输出声道对只能绑定一个混音组"));
        seenIds.insert(id);
        if (mixExists)
            claimedPairs.insert(pairKey);
        const QString endpointId = bindingText(binding, QLatin1StringView("endpointId"));
        // A virtual slot has to be a listed id, start at channel 0 and belong to a binding other
        // than the monitor's.
        if (isVirtualEndpointId(endpointId)
            && (!kVirtualSlotIds.contains(endpointId) || !isJsonNumber(binding.value(QLatin1StringView("left")), 0)
                || id == kMonitorBindingId))
            return refuse(error, QStringLiteral("虚拟端点绑定无效"));
    }
    return true;
}

bool validatePreviewOutput(const RoutingBindingsSnapshot &snapshot, QString *error)
{
    const QJsonObject &preview = snapshot.previewOutput;
    if (preview.isEmpty())
        return true;
    const QJsonValue endpointId = preview.value(QLatin1StringView("endpointId"));
    if (!hasExactKeys(preview, kSavedPreviewKeys) || !isBoundedNonEmptyString(endpointId)
        || isVirtualEndpointId(endpointId.toString()) || !isChannelPair(preview))
        return refuse(error, QStringLiteral("保存的独立监听绑定无效"));
    // The preview may share its pair with the headphone monitor and with outputs of lost mixes.
    const QJsonValue previewLeft = preview.value(QLatin1StringView("left"));
    for (const QJsonValue &element : snapshot.outputBindings) {
        const QJsonObject binding = element.toObject();
        if (bindingText(binding, QLatin1StringView("id")) == kMonitorBindingId
            || !documentHasEntry(snapshot.sessionDocument, QLatin1StringView("mixes"),
                                 bindingText(binding, QLatin1StringView("mixId"))))
            continue;
        // Both pairs start on an even channel, so equal left channels mean the same pair and
        // different ones cannot overlap.
        if (binding.value(QLatin1StringView("endpointId")) == endpointId
            && isJsonNumber(binding.value(QLatin1StringView("left")), previewLeft.toDouble()))
            return refuse(error, QStringLiteral("监听声道对已用于正式输出"));
    }
    return true;
}

} // namespace

bool isBoundedNonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= kMaximumEndpointIdLength;
}

bool validateSavedBindings(const RoutingBindingsSnapshot &snapshot, QString *error)
{
    // The unusable mark refuses before the contents are looked at, with the stored reason when
    // there is one.
    if (!snapshot.bindingsUsable) {
        return refuse(error, snapshot.bindingError.isEmpty() ? QStringLiteral("保存的设备绑定无效，未覆盖原配置")
                                                             : snapshot.bindingError);
    }
    // Checked ahead of the loops, which look up the session document for each binding, so that
    // work stays bounded.
    if (snapshot.inputBindings.size() > kMaximumInputBindings
        || snapshot.outputBindings.size() > kMaximumOutputBindings)
        return refuse(error, QStringLiteral("设备绑定数量超限"));
    return validateInputBindings(snapshot, error) && validateOutputBindings(snapshot, error)
        && validatePreviewOutput(snapshot, error);
}

} // namespace zolv::engine
