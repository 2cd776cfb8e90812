/*
 * Checks the bindings in one pass and stops at the first that breaks a rule. Each one goes through
 * its field shape, its values, its source in the document, conflicts with earlier bindings and
 * finally the channel count of its endpoint. Two sets carry state between bindings, the source ids
 * seen and the endpoint channels taken, so of two conflicting bindings the later one is refused.
 */
#include "apps/engine/bindings/input_binding_validation.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "core/session/common/string_hash.h"

#include <QSet>

#include <cmath>

namespace zolv::engine {

namespace {

constexpr qsizetype kMaxSourceIdLength = 128;
constexpr qsizetype kMaxEndpointIdLength = 2048;
constexpr int kChannelLimit = 32;

// A JSON number that is an integral channel index 0 to 31.
bool isChannel(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // 0 and 31 pass; 32, -1 and 2.5 do not. The later toInt calls rely on this, since they would
    // turn a fraction into 0.
    return number >= 0 && number < kChannelLimit && std::floor(number) == number;
}

bool isMicrophoneInput(const QJsonObject &inventory, const QString &endpointId)
{
    // The first inventory entry with the id decides; an unknown endpoint is not a microphone.
    for (const QJsonValue &input : inventory.value(QLatin1StringView("inputs")).toArray()) {
        const QJsonObject entry = input.toObject();
        if (entry.value(QLatin1StringView("id")).toString() == endpointId)
            return entry.value(QLatin1StringView("deviceRole")).toString() == QLatin1StringView("microphone");
    }
    return false;
}

} // namespace

bool validateInputBindings(const InputBindingFacts &facts, const QJsonArray &inputs, const QJsonObject &document,
                           std::vector<InputChannelClaim> &claims, QString &error)
{
    if (inputs.size() > qsizetype(kMaxInputBindings)) {
        error = QStringLiteral("输入绑定数量超限");
        return false;
    }
    // A refusal further down leaves the claims gathered so far in the list, so it is complete only
    // when the result is true.
    claims.clear();
    QSet<QString> seenSources;
    QSet<QString> claimedChannels;
    static const QSet<QString> fields{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right"),
                                      QStringLiteral("sourceId")};
    for (const QJsonValue &element : inputs) {
        const QJsonObject binding = element.toObject();
        const QStringList keys = binding.keys();
        // The key set must equal the four fields exactly, so an extra key is refused just like a
        // missing one.
        if (!element.isObject() || QSet<QString>(keys.cbegin(), keys.cend()) != fields || keys.size() != fields.size()
            || !binding.value(QLatin1StringView("sourceId")).isString()
            || !binding.value(QLatin1StringView("endpointId")).isString()) {
            error = QStringLiteral("输入绑定字段无效");
            return false;
        }
        const QString sourceId = binding.value(QLatin1StringView("sourceId")).toString();
        const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
        const QJsonValue left = binding.value(QLatin1StringView("left"));
        const QJsonValue right = binding.value(QLatin1StringView("right"));
        if (sourceId.isEmpty() || sourceId.size() > kMaxSourceIdLength || endpointId.isEmpty()
            || endpointId.size() > kMaxEndpointIdLength || seenSources.contains(sourceId) || !isChannel(left)
            || !isChannel(right)) {
            error = QStringLiteral("输入身份或声道选择无效");
            return false;
        }
        // Recorded before the document lookup, so a repeated id is refused even when the document
        // has no such source. A binding without a source is then skipped and takes no channels.
        seenSources.insert(sourceId);

        const QJsonObject source = findJsonObjectById(document.value(QLatin1StringView("sources")).toArray(), sourceId);
        if (source.isEmpty())
            continue;
        if (source.value(QLatin1StringView("kind")).toString() != QLatin1StringView("device")) {
            error = QStringLiteral("只有物理音源能绑定输入设备");
            return false;
        }
        const int leftChannel = left.toInt();
        const int rightChannel = right.toInt();
        // Endpoint "abc" with channels 0 and 1 gives "abc:0" and "abc:1". The digits after the
        // last colon are the channel, so ids containing colons cannot collide.
        const QString leftClaim = endpointId + QLatin1Char(':') + QString::number(leftChannel);
        const QString rightClaim = endpointId + QLatin1Char(':') + QString::number(rightChannel);
        // Both keys are tested before either is inserted; otherwise a binding with the same
        // channel left and right would conflict with itself.
        if (claimedChannels.contains(leftClaim) || claimedChannels.contains(rightClaim)) {
            error = QStringLiteral("输入声道已由其他音源采集，请复用该音源或选择不同声道");
            return false;
        }
        claimedChannels.insert(leftClaim);
        claimedChannels.insert(rightClaim);

        // A missing callback counts as 0 channels, the same as an unknown endpoint.
        const int channels = facts.inputChannelCount ? facts.inputChannelCount(endpointId) : 0;
        if (channels == 0)
            continue;
        // Indexes start at 0: with 2 channels, 1 is the highest accepted.
        if (leftChannel >= channels || rightChannel >= channels) {
            error = QStringLiteral("所选输入没有该声道");
            return false;
        }
        const bool microphone = source.value(QLatin1StringView("microphone")).toBool()
            || sourceId == QLatin1StringView("source-mic") || isMicrophoneInput(facts.inventory, endpointId);
        claims.push_back(InputChannelClaim{session::fnv1a64(sourceId), endpointId, leftChannel, rightChannel,
                                           std::uint8_t(microphone ? 1 : 0)});
    }
    return true;
}

} // namespace zolv::engine
