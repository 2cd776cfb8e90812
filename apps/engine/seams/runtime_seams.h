#pragma once

#include "apps/engine/seams/audio_recovery.h"
#include "apps/engine/seams/device_discovery.h"
#include "apps/engine/seams/device_work.h"
#include "apps/engine/seams/external_sources.h"
#include "apps/engine/seams/input_recovery.h"
#include "apps/engine/seams/live_endpoint.h"
#include "apps/engine/seams/plugin_hosting.h"
#include "apps/engine/seams/route_guardian.h"
#include "apps/engine/seams/session_commits.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/seams/sound_effects.h"
#include "apps/engine/seams/state_snapshot.h"
#include "apps/engine/seams/streaming_services.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "apps/engine/seams/tuning.h"
#include "platform/host/power/power_notifications.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace zolv::engine {

// The neighbours the Runtime calls, one narrow interface each. The program binds the absent
// implementations until a subsystem lands; tests bind scriptable fakes.
struct RuntimeSeams
{
    std::unique_ptr<SettingsStore> settings;
    // Shared with the background tasks, which may outlive the Runtime.
    std::shared_ptr<DeviceDiscovery> discovery;
    std::unique_ptr<DeviceWork> deviceWork;
    std::unique_ptr<InputRecovery> inputRecovery;
    std::unique_ptr<SessionCommits> commits;
    std::unique_ptr<StateSnapshot> state;
    std::shared_ptr<ExternalSources> externalSources;
    std::unique_ptr<RouteGuardians> guardians;
    // The system route and spare-output takeovers as the automatic system source sees them; left
    // empty, none runs. The monitor mute part is always the Runtime's own.
    std::shared_ptr<SystemRouteTakeover> routeTakeovers;
    // Left empty, the Runtime binds its own plug-in control.
    std::unique_ptr<PluginHosting> plugins;
    // Left empty, the Runtime binds its own smart tuning.
    std::unique_ptr<Tuning> tuning;
    std::unique_ptr<SoundEffects> soundEffects;
    std::unique_ptr<StreamingServices> services;
    std::unique_ptr<AudioRecovery> recovery;
    std::unique_ptr<LiveEndpoint> liveEndpoint;
    // The system's suspend and wake announcements; left empty, the Runtime asks the system for them
    // in normal runs (none under the fixture discovery).
    std::unique_ptr<platform::host::PowerNotifications> power;

    // Fills every empty seam but tuning and plug-in control: the default settings store and the absent
    // implementation of every other subsystem.
    void completeWithDefaults();
};

// The reply of an operation whose subsystem is not in this engine yet.
QJsonObject notAvailableReply(const QString &op);

} // namespace zolv::engine
