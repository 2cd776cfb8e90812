/*
 * Answers which source or binding plays a fixed role in a routing snapshot. documentHasEntry is
 * the base test: the microphone lookup uses it to pick out device sources, and the output lookup
 * to make sure the mix still exists before a binding counts. An empty result stands for no match
 * or no single match, so callers have to allow for it.
 */
#include "apps/engine/routing/binding_lookups.h"

#include <QJsonArray>
#include <QSet>

namespace zolv::engine {

bool documentHasEntry(const QJsonObject &document, QLatin1StringView arrayName, const QString &id,
                      std::optional<QLatin1StringView> kind)
{
    const QJsonValue wantedId(id);
    for (const QJsonValue &element : document.value(arrayName).toArray()) {
        const QJsonObject entry = element.toObject();
        if (entry.value(QLatin1StringView("id")) != wantedId)
            continue;
        if (!kind || entry.value(QLatin1StringView("kind")) == QJsonValue(*kind))
            return true;
    }
    return false;
}

QString primaryMicrophoneSourceId(const RoutingBindingsSnapshot &snapshot)
{
    const QJsonObject &document = snapshot.sessionDocument;
    const QJsonValue micChannelId(QLatin1StringView("channel-mic"));
    const QLatin1StringView deviceKind("device");
    // Channels are counted apart from sources, so two entries with the mic id give an empty result
    // even when both carry the same device. The set makes a source listed twice count once.
    int micChannels = 0;
    QSet<QString> deviceSources;
    for (const QJsonValue &element : document.value(QLatin1StringView("channels")).toArray()) {
        const QJsonObject channel = element.toObject();
        if (channel.value(QLatin1StringView("id")) != micChannelId)
            continue;
        ++micChannels;
        for (const QJsonValue &sourceId : channel.value(QLatin1StringView("sourceIds")).toArray()) {
            if (sourceId.isString()
                && documentHasEntry(document, QLatin1StringView("sources"), sourceId.toString(), deviceKind))
                deviceSources.insert(sourceId.toString());
        }
    }
    // The fallback applies when no such channel exists; a mic channel carrying no device source
    // gives an empty result instead.
    if (micChannels == 0) {
        const QString fallback = QStringLiteral("source-mic");
        return documentHasEntry(document, QLatin1StringView("sources"), fallback, deviceKind) ? fallback
                                                                                            : QString();
    }
    if (micChannels == 1 && deviceSources.size() == 1)
        return *deviceSources.cbegin();
    return {};
}

QJsonObject microphoneBinding(const RoutingBindingsSnapshot &snapshot)
{
    const QString sourceId = primaryMicrophoneSourceId(snapshot);
    if (sourceId.isEmpty())
        return {};
    const QJsonValue wanted(sourceId);
    for (const QJsonValue &element : snapshot.inputBindings) {
        const QJsonObject binding = element.toObject();
        if (binding.value(QLatin1StringView("sourceId")) == wanted)
            return binding;
    }
    return {};
}

QJsonObject outputBindingForRole(const RoutingBindingsSnapshot &snapshot, bool monitor)
{
    const QLatin1StringView mixId = monitor ? kMonitorMixId : kLiveMixId;
    const QLatin1StringView bindingId = monitor ? kMonitorBindingId : kLiveBindingId;
    if (!documentHasEntry(snapshot.sessionDocument, QLatin1StringView("mixes"), mixId))
        return {};
    const QJsonValue wantedMix(mixId);
    const QJsonValue wantedId(bindingId);
    for (const QJsonValue &element : snapshot.outputBindings) {
        const QJsonObject binding = element.toObject();
        // Both must match: a binding with the right id that points at another mix is passed over.
        if (binding.value(QLatin1StringView("id")) == wantedId
            && binding.value(QLatin1StringView("mixId")) == wantedMix)
            return binding;
    }
    if (monitor)
        return {};
    // A second pass, so "binding-live" wins even when another binding of the live mix is saved
    // ahead of it. The monitor has no such fallback.
    for (const QJsonValue &element : snapshot.outputBindings) {
        const QJsonObject binding = element.toObject();
        if (binding.value(QLatin1StringView("mixId")) == wantedMix)
            return binding;
    }
    return {};
}

} // namespace zolv::engine
