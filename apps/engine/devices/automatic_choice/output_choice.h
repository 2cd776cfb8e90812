#pragma once

#include "apps/engine/routing/startup_routing_plan.h"
#include "core/session/common/live_endpoint_ids.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The automatic choices of the monitor output (normally headphones) and of the live output
// (the own virtual endpoint, or a stereo virtual cable), and two checks built on them. An
// undecided choice is an empty string; callers then keep the user's or the saved choice.
// Pure functions; main thread in practice, any thread allowed.

namespace zolv::engine {

// The own live device pair is recognised by these native identifiers; its inventory id is the
// Base64 form of the identifier.
using session::kLiveCableDeviceIdentifier;
using session::kLiveDeviceIdentifier;

// The output side of the one USB audio interface that qualifies; empty when none or several do.
QString findUsbDuplexOutput(const QJsonObject &inventory);

// USB interface, headphones by role, the single plugged default jack, speakers, line-level
// outputs, then the single usable output or default.
QString chooseHeadphonesEndpoint(const QJsonObject &inventory);

// The own live device pair, else the live slot "zolv-endpoint:live", else a stereo virtual cable.
QString chooseLiveEndpoint(const QJsonObject &inventory);

// {"id": "binding-monitor", "mixId": "mix-monitor", "left": 0, "right": 1}, numbers compared as
// JSON numbers.
bool isDefaultMonitorBinding(const QJsonObject &binding);

// Where the automatic monitor should move when a USB interface arrives: only while the monitor
// still sits where it was put automatically, is not on the interface yet, no preview output is
// bound and no other mix uses the interface's first channels.
QString duplexMonitorTarget(const QString &automaticMonitorEndpoint, const QJsonArray &configuredOutputs,
                            const QJsonArray &secondOutputs, const QJsonObject &previewBinding,
                            const QJsonObject &inventory);

// Whether the plan's resolved outputs only add automatically chosen monitor or live bindings
// (channels 0 and 1) to the active ones.
bool isAutomaticOutputAddition(const StartupRoutingPlan &plan, const QJsonArray &activeOutputs,
                               const QJsonObject &inventory);

} // namespace zolv::engine
