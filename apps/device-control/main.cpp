// ZolvDeviceControl: one device command per run, on the simulated machine a world description
// names (ZOLV_AUDIO_WORLD) or on the desktop's sound server.
#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_world.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    using namespace zolv::devicecontrol;
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QByteArray world = qgetenv("ZOLV_AUDIO_WORLD");
    std::unique_ptr<DeviceWorld> chosen;
    if (!world.isEmpty()) {
        QString error;
        chosen = simulatedDeviceWorld(QString::fromLocal8Bit(world), &error);
        if (!chosen) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return kExitUsage;
        }
    } else {
        chosen = soundServerDeviceWorld();
    }
    const DeviceConsole console{
        [](const QString &text) { std::fputs(text.toLatin1().constData(), stdout); },
        [](const QString &text) { std::fputs(text.toLatin1().constData(), stderr); },
    };
    const int code = deviceControlMain(arguments, *chosen, console);
    // The simulated machine keeps what this run changed for the next run and for the engine.
    QString reason;
    if (chosen->persist(&reason) != 0)
        std::fprintf(stderr, "%s\n", reason.toLocal8Bit().constData());
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
