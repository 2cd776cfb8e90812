#pragma once

// The private sound server a desktop test runs the real engine on: the engine the Backend starts
// finds it (its address in PULSE_SERVER, no simulated world) and keeps its files below the test's
// home, and the fed microphone ("micfeed") plays a tone.

#include "apps/desktop/desktop_test_homes.h"
#include "fixtures/pulse_test_world.h"

#include <QString>

#include <csignal>

// Empty once the server runs and the tone plays; else what failed. `skipped` is set when the server
// itself cannot start on this machine (the test then skips).
inline QString startDesktopSoundServer(zolv::testing::PulseTestWorld &world, const QString &home, double toneHz,
                                       float amplitude, int feedSeconds, bool &skipped)
{
    QString error;
    skipped = !world.start(error);
    if (skipped)
        return error;
    if (!useEngineHome(home))
        return QStringLiteral("the engine's home folders cannot be made below %1").arg(home);
    qputenv("PULSE_SERVER", world.server().address().toUtf8());
    qunsetenv("ZOLV_AUDIO_WORLD");
    if (!world.startFeeding(QStringLiteral("micfeed"),
                            zolv::testing::stereoSine(toneHz, amplitude, feedSeconds * zolv::testing::PulseTestWorld::kRate)))
        return QStringLiteral("the microphone's feed does not play");
    return {};
}

// Stops the feed and ends the engine the test's Backend left running.
inline void stopDesktopSoundServer(zolv::testing::PulseTestWorld &world, qint64 enginePid)
{
    world.stopFeeding();
    if (enginePid > 0 && ::kill(pid_t(enginePid), 0) == 0)
        ::kill(pid_t(enginePid), SIGKILL);
}
