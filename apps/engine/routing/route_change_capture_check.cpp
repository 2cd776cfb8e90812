/*
 * Works out which endpoints a set of output bindings plays on and whether the running captures can
 * live with them. The accept functions pass that endpoint list to checkSystemSourceSelection and
 * skip sources that are not active or not asked for. When the muted spare is in the list,
 * RouteChangeCaptureCheck gives it up, detaches the captures and tests them again through its
 * callbacks. Setting releasedForRouteChange also turns needsRouteChangeCaptureCheck false for as
 * long as the flag stays set.
 */
#include "apps/engine/routing/route_change_capture_check.h"

#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/seams/external_sources.h"
#include "core/audio/engine/external/external_music.h"

namespace zolv::engine {

namespace {

bool isActive(const QJsonObject &status)
{
    return status.value(QStringLiteral("active")).toBool(false);
}

} // namespace

QStringList boundOutputEndpoints(const QJsonArray &outputs, const QJsonObject &preview, const QString &previewMixId,
                                 const QSet<QString> &documentMixIds, const EndpointChannelCount &channelCount)
{
    const QString previewEndpoint = preview.value(kEndpointKey).toString();
    // The -1 default keeps a preview without "left" from matching a binding on channel 0.
    const int previewLeft = preview.value(QStringLiteral("left")).toInt(-1);
    QStringList endpoints;
    bool monitorBound = false;
    for (const QJsonValue &value : outputs) {
        const QJsonObject binding = value.toObject();
        const QString endpointId = bindingText(binding, kEndpointKey);
        if (!documentMixIds.contains(bindingText(binding, QLatin1StringView("mixId"))))
            continue;
        // Without a preview the monitor is known by its binding id; with one, by endpoint and left
        // channel, whatever the id. A preview on left 2 matches a binding of that endpoint on left
        // 2, not on left 0.
        const bool monitor = preview.isEmpty()
            ? bindingText(binding, QLatin1StringView("id")) == kMonitorBindingId
            : endpointId == previewEndpoint && binding.value(QStringLiteral("left")).toInt(-1) == previewLeft;
        // Noted before the playable test, so a preview already met as a binding is not appended
        // again after the loop.
        monitorBound = monitorBound || monitor;
        const bool playsMix = !monitor || documentMixIds.contains(previewMixId);
        if (playsMix && !isVirtualEndpointId(endpointId) && channelCount(endpointId) > 0)
            endpoints.append(endpointId);
    }
    if (!preview.isEmpty() && !monitorBound && documentMixIds.contains(previewMixId) && channelCount(previewEndpoint) > 0)
        endpoints.append(previewEndpoint);
    return endpoints;
}

bool applicationSourceAcceptsOutputs(const ExternalMeterSources &sources, const QStringList &boundEndpoints,
                                     QString &error)
{
    return !isActive(sources.musicStatus) || checkSystemSourceSelection(sources.musicStatus, boundEndpoints, error);
}

bool takeoverAcceptsOutputs(bool leaseHeldOrAsked, const QJsonObject &takeoverDescriptor,
                            const QStringList &boundEndpoints, QString &error)
{
    return !leaseHeldOrAsked || checkSystemSourceSelection(takeoverDescriptor, boundEndpoints, error);
}

bool capturesAcceptOutputs(const ExternalMeterSources &sources, const QStringList &boundEndpoints, QString &error)
{
    if (isActive(sources.systemStatus) && !checkSystemSourceSelection(sources.systemStatus, boundEndpoints, error))
        return false;
    for (const auto &[id, capture] : sources.applicationCaptures)
        if (isActive(capture.status) && !checkSystemSourceSelection(capture.status, boundEndpoints, error))
            return false;
    return true;
}

bool needsRouteChangeCaptureCheck(bool engineExists, const QString &mutedSpareOutputId,
                                  const QStringList &boundEndpoints, const SpareRouteFlags &flags)
{
    return engineExists && !mutedSpareOutputId.isEmpty() && boundEndpoints.contains(mutedSpareOutputId, Qt::CaseSensitive)
        && !flags.releasedForRouteChange;
}

// The flags are kept by address like the error, which lets the const call operator change them;
// they too must outlive the check.
RouteChangeCaptureCheck::RouteChangeCaptureCheck(SpareRouteFlags &flags, Actions actions, QString &error)
    : m_flags(&flags)
    , m_actions(std::move(actions))
    , m_error(&error)
{
}

bool RouteChangeCaptureCheck::operator()() const
{
    // Both flags change before the detach is tried and stay changed when it fails.
    m_flags->releasedForRouteChange = true;
    m_flags->held = false;
    if (m_actions.detachExternalCaptures(*m_error))
        return m_actions.capturesAcceptOutputs(*m_error);
    // A failed detach refuses the change with or without an engine; just the latching depends on
    // one.
    if (m_actions.engineExists())
        m_actions.latchAudioFault(*m_error);
    return false;
}

} // namespace zolv::engine
