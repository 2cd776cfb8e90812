#include "core/session/routing/workspace_routing_validation.h"

#include <QJsonArray>
#include <QSet>
#include <QStringList>

#include <cmath>

namespace zolv::session {

namespace {

constexpr qsizetype kMaxIdLength = 128;
constexpr qsizetype kMaxEndpointIdLength = 2048;
constexpr qsizetype kMaxInputs = 64;
constexpr qsizetype kMaxOutputs = 32;
constexpr double kChannelLimit = 32;

const QString kMonitorBindingId = QStringLiteral("binding-monitor");
const QString kVirtualEndpointPrefix = QStringLiteral("zolv-endpoint:");

const QString kInvalidFields = QStringLiteral("Invalid workspace routing fields or values");
const QString kMissingPreviewMix = QStringLiteral("Workspace preview references a missing mix");
const QString kCountExceeded = QStringLiteral("Workspace binding count exceeds limits");
const QString kInvalidInput = QStringLiteral("Invalid workspace input binding or source reference");
const QString kOverlappingInputs = QStringLiteral("Overlapping workspace input channels");
const QString kInvalidPreview = QStringLiteral("Invalid workspace preview output");
const QString kInvalidOutput = QStringLiteral("Invalid workspace output binding or mix reference");
const QString kDuplicatePair = QStringLiteral("Duplicate workspace output pair");
const QString kPreviewOverlap = QStringLiteral("Workspace preview overlaps a formal output");

// The keys of each object, in the sorted order QJsonObject::keys() gives.
const QStringList kRoutingKeys{QStringLiteral("audioMode"),   QStringLiteral("inputs"),      QStringLiteral("outputs"),
                               QStringLiteral("preview"),     QStringLiteral("previewGain"), QStringLiteral("previewLive"),
                               QStringLiteral("previewMix"),  QStringLiteral("previewMuted")};
const QStringList kInputKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right"),
                             QStringLiteral("sourceId")};
const QStringList kOutputKeys{QStringLiteral("endpointId"), QStringLiteral("id"), QStringLiteral("left"),
                              QStringLiteral("mixId"), QStringLiteral("right")};
const QStringList kPreviewKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")};

bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

bool isChannel(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double channel = value.toDouble();
    return std::isfinite(channel) && channel >= 0 && channel < kChannelLimit && channel == std::floor(channel);
}

QString channelKey(const QJsonObject &binding, const char *side)
{
    return binding.value(QLatin1StringView("endpointId")).toString() + QLatin1Char(':')
        + QString::number(binding.value(QLatin1StringView(side)).toInteger());
}

QSet<QString> idsOf(const QJsonArray &elements, const QString *kind)
{
    QSet<QString> ids;
    for (const QJsonValue &element : elements) {
        const QJsonObject object = element.toObject();
        if (!kind || object.value(QLatin1StringView("kind")) == QJsonValue(*kind))
            ids.insert(object.value(QLatin1StringView("id")).toString());
    }
    return ids;
}

bool checkTopLevel(const QJsonObject &routing)
{
    if (routing.keys() != kRoutingKeys)
        return false;
    const QJsonValue gain = routing.value(QLatin1StringView("previewGain"));
    const QJsonValue mode = routing.value(QLatin1StringView("audioMode"));
    return routing.value(QLatin1StringView("inputs")).isArray() && routing.value(QLatin1StringView("outputs")).isArray()
        && routing.value(QLatin1StringView("preview")).isObject()
        && routing.value(QLatin1StringView("previewMix")).isString()
        && routing.value(QLatin1StringView("previewMuted")).isBool()
        && routing.value(QLatin1StringView("previewLive")).isBool() && gain.isDouble()
        && std::isfinite(gain.toDouble()) && gain.toDouble() >= 0 && gain.toDouble() <= 1
        && (mode == QJsonValue(QStringLiteral("shared")) || mode == QJsonValue(QStringLiteral("exclusive-low-latency")));
}

bool checkPreview(const QJsonObject &preview)
{
    if (preview.isEmpty())
        return true;
    const QJsonValue endpoint = preview.value(QLatin1StringView("endpointId"));
    return preview.keys() == kPreviewKeys && isValidRoutingText(endpoint, kMaxEndpointIdLength)
        && !endpoint.toString().startsWith(kVirtualEndpointPrefix) && isStereoChannelPair(preview);
}

} // namespace

bool isValidRoutingText(const QJsonValue &value, qsizetype maxLength)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > maxLength)
        return false;
    for (const QChar unit : text) {
        if (unit.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool isStereoChannelPair(const QJsonObject &binding)
{
    const QJsonValue left = binding.value(QLatin1StringView("left"));
    const QJsonValue right = binding.value(QLatin1StringView("right"));
    if (!isChannel(left) || !isChannel(right))
        return false;
    const qint64 first = left.toInteger();
    return first % 2 == 0 && right.toInteger() == first + 1;
}

bool validateWorkspaceRouting(const QJsonObject &routing, const QJsonObject &document, QString &error)
{
    error.clear();
    if (!checkTopLevel(routing))
        return fail(error, kInvalidFields);

    const QString deviceKind = QStringLiteral("device");
    const QSet<QString> deviceSources = idsOf(document.value(QLatin1StringView("sources")).toArray(), &deviceKind);
    const QSet<QString> mixes = idsOf(document.value(QLatin1StringView("mixes")).toArray(), nullptr);

    const QString previewMix = routing.value(QLatin1StringView("previewMix")).toString();
    if (!previewMix.isEmpty() && !mixes.contains(previewMix))
        return fail(error, kMissingPreviewMix);

    const QJsonArray inputs = routing.value(QLatin1StringView("inputs")).toArray();
    const QJsonArray outputs = routing.value(QLatin1StringView("outputs")).toArray();
    if (inputs.size() > kMaxInputs || outputs.size() > kMaxOutputs)
        return fail(error, kCountExceeded);

    QSet<QString> boundSources;
    QSet<QString> takenInputChannels;
    for (const QJsonValue &element : inputs) {
        const QJsonObject input = element.toObject();
        const QJsonValue sourceId = input.value(QLatin1StringView("sourceId"));
        if (!element.isObject() || input.keys() != kInputKeys || !isValidRoutingText(sourceId, kMaxIdLength)
            || !isValidRoutingText(input.value(QLatin1StringView("endpointId")), kMaxEndpointIdLength)
            || !isChannel(input.value(QLatin1StringView("left"))) || !isChannel(input.value(QLatin1StringView("right")))
            || !deviceSources.contains(sourceId.toString()) || boundSources.contains(sourceId.toString()))
            return fail(error, kInvalidInput);
        const QString left = channelKey(input, "left");
        const QString right = channelKey(input, "right");
        if (takenInputChannels.contains(left) || takenInputChannels.contains(right))
            return fail(error, kOverlappingInputs);
        boundSources.insert(sourceId.toString());
        takenInputChannels.insert(left);
        takenInputChannels.insert(right);
    }

    const QJsonObject preview = routing.value(QLatin1StringView("preview")).toObject();
    if (!checkPreview(preview))
        return fail(error, kInvalidPreview);

    QSet<QString> usedIds;
    QSet<QString> takenPairs;
    for (const QJsonValue &element : outputs) {
        const QJsonObject output = element.toObject();
        const QJsonValue id = output.value(QLatin1StringView("id"));
        const QJsonValue mixId = output.value(QLatin1StringView("mixId"));
        if (!element.isObject() || output.keys() != kOutputKeys || !isValidRoutingText(id, kMaxIdLength)
            || !isValidRoutingText(output.value(QLatin1StringView("endpointId")), kMaxEndpointIdLength)
            || !isValidRoutingText(mixId, kMaxIdLength) || !mixes.contains(mixId.toString())
            || !isStereoChannelPair(output) || usedIds.contains(id.toString()))
            return fail(error, kInvalidOutput);
        const QString pair = channelKey(output, "left");
        if (takenPairs.contains(pair))
            return fail(error, kDuplicatePair);
        if (!preview.isEmpty()
            && output.value(QLatin1StringView("endpointId")) == preview.value(QLatin1StringView("endpointId"))
            && output.value(QLatin1StringView("left")) == preview.value(QLatin1StringView("left"))
            && id.toString() != kMonitorBindingId)
            return fail(error, kPreviewOverlap);
        usedIds.insert(id.toString());
        takenPairs.insert(pair);
    }
    return true;
}

} // namespace zolv::session
