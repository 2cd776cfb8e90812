#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QtGlobal>

#include <optional>

namespace zolv::engine {

// What the Runtime keeps between a system suspend and the end of the wake handling.
struct WakeSnapshot
{
    quint64 ownerGeneration = 0;
    quint64 sessionRevision = 0;
    quint64 bindingRevision = 0;
    // {"mode", "routing": {"intent": "restore", "revision", "automatic": true}}
    QJsonObject startArguments;
    bool woke = false;
    bool sessionPrepared = false;
    // Since the wake applied its session: the plug-ins it prepares then are waited for a while.
    QElapsedTimer sincePrepared;
    bool restartAudio = false;
    // The session plug-ins whose states are carried over, by instance id: each the captured result
    // {"finished", "ok", "error", "state", "parameterSnapshot"}; anything else counts as not captured.
    QJsonObject pluginStates;
};

// The Runtime's state of the system's sleep (runtime_power.cpp; the wake snapshot is also read by
// state_save/). Main thread only.
struct RuntimePower {
    std::optional<WakeSnapshot> wakeSnapshot;
    bool systemSuspended = false;
    // The power source holds the sleep until the plug-in states a suspend asked for are captured.
    bool suspendHeld = false;
    // A registration for power announcements was asked for and refused: no audio start.
    bool unavailable = false;
};

} // namespace zolv::engine
