#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "core/session/effects/effect_node_spec.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <vector>

namespace zolv::engine {

// The reads of a session document and of an instance that plug-in control needs. Pure; any thread.

// The first effect whose "id" is `effectId` in the "effects" of the document's "channels", then
// "sends", then "mixes" (sources are not searched); empty when none matches.
QJsonObject findSessionEffect(const QJsonObject &document, const QString &effectId);

// The effect found by findSessionEffect is a "vst3" effect that is enabled (a missing "enabled"
// counts as enabled).
bool isEnabledPluginEffect(const QJsonObject &document, const QString &effectId);

// Adds to `ids` the instance key of the slot-0 sound-effect copy of every plug-in stage of `stages`
// whose effect key is `effectKey`.
void runtimeEffectIdsForOwner(std::uint64_t effectKey, QSet<QString> &ids,
                              const std::vector<session::EffectNodeSpec> &stages);

// "parameterRevision" of `object` as a decimal id; 0 when absent or malformed.
std::uint64_t parameterRevisionOf(const QJsonObject &object);

// The instance cannot serve audio now: forced (its disabled flag), its control channel is gone, its
// run has faulted, its plug-in reports a fault, or it has no plug-in and a message, or its plug-in
// was cancelled, lost its history, is held by the transport or stopped answering.
bool pluginInstanceUnavailable(const std::shared_ptr<HostedPlugin> &plugin,
                               const std::shared_ptr<PluginRunSafety> &runGuard, bool force, const QString &message);

} // namespace zolv::engine
