#pragma once

#include "apps/engine/state/assembly/kept_state_sections.h"
#include "apps/engine/state/sections/binding_sections.h"
#include "apps/engine/state/sections/effect_catalog_section.h"
#include "apps/engine/state/sections/lifecycle_section.h"
#include "apps/engine/state/sections/routing_readiness_section.h"
#include "apps/engine/state/sections/target_settings_section.h"
#include "apps/engine/state/telemetry/bus_meters_section.h"
#include "apps/engine/state/telemetry/copy_monitor_warning.h"
#include "apps/engine/state/telemetry/effect_telemetry.h"
#include "apps/engine/state/writing/json_object_texts.h"
#include "apps/engine/state/writing/kept_object_text.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zolv::engine {

// What the routing sections read of the bindings.
struct BindingsInputs;

// The muted or zero-volume render endpoints among `endpointIds` on the program's audio host (none
// without one). Slow: the copy warning runs it on the pool.
QJsonObject reportHostMutedEndpoints(const QStringList &endpointIds);

// The audio control diagnostics switch: on only when ZOLV_AUDIO_CONTROL_DIAGNOSTICS is exactly "1".
// Read once per process, on first use.
bool audioControlDiagnosticsEnabled();
bool isAudioControlDiagnosticsValue(const QByteArray &value);

// How much of the Runtime's state facts a reader needs: the routing bindings' facts alone (audio,
// session and played slots), with the neighbours' facts, or with the neighbours' status objects as
// well, which only the document reads.
enum class StateFactsScope { Bindings, Neighbours, Document };

// What the Runtime keeps for its state document (runtime_state.cpp, state/assembly/runtime_state_sections.cpp):
// the caches that a const build of the document fills, and the duck pair it reports. Main thread only.
struct RuntimeStateDocument {
    // The state document's own caches: the inspected effect's curves, the copy warning's report and
    // the effect catalog section.
    mutable EffectTelemetry effectTelemetry;
    mutable CopyMonitorWarning copyWarning{&reportHostMutedEndpoints};
    mutable EffectCatalogSection effectCatalogSection;
    mutable BindingSections bindingSections;
    mutable LifecycleSection lifecycleSection;
    mutable RoutingReadinessSection routingReadinessSection;
    mutable TargetSettingsSection monitorSettingsSection;
    mutable TargetSettingsSection liveSettingsSection;
    // The engine report's large objects, written once however many sections hold them.
    mutable JsonObjectTexts objectTexts;
    // The music and system sources' statuses in the meters, kept from one document to the next.
    mutable KeptObjectText musicStatusText;
    mutable KeptObjectText systemStatusText;
    mutable KeptStateSections keptSections;
    mutable BusMetersSection busMetersSection;
    // The duck pair the state reports telemetry for (empty: none).
    QString duckInspectMixId;
    QString duckInspectTargetChannelId;
};

} // namespace zolv::engine
