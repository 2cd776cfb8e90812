#pragma once

#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "core/session/common/live_endpoint_ids.h"

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

#include <optional>

// Lookups shared by the routing decisions. All compare ids as JSON values, so an id stored as a
// number never equals a string. Pure functions; any thread.

namespace zolv::engine {

inline constexpr QLatin1StringView kMonitorMixId{"mix-monitor"};
inline constexpr QLatin1StringView kLiveMixId{"mix-live"};
inline constexpr QLatin1StringView kEndpointKey{"endpointId"};
inline constexpr QLatin1StringView kMonitorBindingId{"binding-monitor"};
inline constexpr QLatin1StringView kLiveBindingId{"binding-live"};
inline constexpr QLatin1StringView kDefaultMicrophoneEndpoint{"zolv-default:microphone"};
inline constexpr QLatin1StringView kDefaultHeadphonesEndpoint{"zolv-default:headphones"};
inline constexpr QLatin1StringView kVirtualEndpointPrefix{"zolv-endpoint:"};
using session::kLiveSlotEndpoint;

// Whether the document's array (e.g. "sources", "mixes") holds an object with this id and, when
// kind is given, this "kind". An entry with the right id and the wrong kind does not stop the
// search.
bool documentHasEntry(const QJsonObject &document, QLatin1StringView arrayName, const QString &id,
                      std::optional<QLatin1StringView> kind = std::nullopt);

// The one device source the channel "channel-mic" carries; "source-mic" when there is no such
// channel and that device source exists; else empty (several mic channels, or not exactly one
// device source on it).
QString primaryMicrophoneSourceId(const RoutingBindingsSnapshot &snapshot);

// The first input binding of the primary microphone source; empty when none or no single source.
QJsonObject microphoneBinding(const RoutingBindingsSnapshot &snapshot);

// The monitor binding ("binding-monitor" of "mix-monitor") or the live binding ("binding-live" of
// "mix-live", else the first binding of "mix-live"); empty when the document lacks the mix.
QJsonObject outputBindingForRole(const RoutingBindingsSnapshot &snapshot, bool monitor);

// Whether an endpoint id names one of the system's own virtual endpoint slots.
inline bool isVirtualEndpointId(const QString &endpointId)
{
    return endpointId.startsWith(kVirtualEndpointPrefix, Qt::CaseSensitive);
}

// Binding members as text ("endpointId", "sourceId", "id", "mixId"); a non-string reads as empty.
inline QString bindingText(const QJsonObject &binding, QLatin1StringView key)
{
    return binding.value(key).toString();
}

} // namespace zolv::engine
