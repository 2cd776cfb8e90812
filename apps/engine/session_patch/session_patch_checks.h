#pragma once

#include "core/session/graph/graph_spec.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

namespace zolv::engine {

// The pure checks of the session patch: which requests switch one effect on or off, and which
// plug-in instances run copies of a hosted effect. Any thread; nothing is kept.

// The request switches one effect and nothing else: capture reason "sessionRemoval", action
// "effect.update", besides "preparedPluginEnable" exactly the keys "action", "id", "ownerId",
// "ownerType" and "patch", and a patch that is exactly {"enabled": <boolean>}.
bool isEnableToggle(const QJsonObject &arguments, const QString &reason);

// Two effect objects are the same effect when they differ at most in what the plug-in reported
// of its timing ("latencyFrames", "tailFrames").
bool sameEffectIgnoringLatency(QJsonObject first, QJsonObject second);

// The instance ids of the copies of hosted effect `effectId` that a graph of `document` runs
// besides the effect itself: its copies in the sound-effect slot graphs (`slotDescription`, made by
// the slot wiring) and its copies on the way of the sound-effect source through the channels and
// sends of `description`.
QSet<QString> pluginRuntimeCopyIds(const QString &effectId, const QJsonObject &document,
                                   const session::GraphSpec &slotDescription, const session::GraphSpec &description);

} // namespace zolv::engine
