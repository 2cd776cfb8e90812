#pragma once

#include "apps/engine/selftest/contracts/panel/panel_run.h"

#include <QJsonObject>
#include <QString>

namespace zolv::engine::contracts {

// The effect operations of the inspection phase, on the live mix; each true when accepted.
bool addLiveMixEffect(PanelRun &run, const QString &id, const QString &type);
bool updateLiveMixEffect(PanelRun &run, const QString &id, const QJsonObject &parameters);
bool inspectEffect(PanelRun &run, const QString &id);
// The telemetry member of effect `id`, read once.
QJsonObject inspectedTelemetry(PanelRun &run, const QString &id);

// The spectrum cache and the free equaliser's band responses, after the A/B steps.
bool spectrumCacheSteps(PanelRun &run);

} // namespace zolv::engine::contracts
