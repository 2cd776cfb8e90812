#pragma once

#include "apps/device-control/device_kind.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zolv::platform::host {
class DeviceSetup;
}

namespace zolv::devicecontrol {

class DeviceWorld;

// A device step that failed with a Windows error code, or a sound server step with libpulse's
// code and its text; the command ends on the common failure path with it.
struct DeviceOperationFailure {
    explicit DeviceOperationFailure(std::uint32_t windowsCode)
        : code(windowsCode)
    {
    }
    DeviceOperationFailure(std::uint32_t serverCode, QString text)
        : code(serverCode)
        , soundServer(true)
        , serverText(std::move(text))
    {
    }

    std::uint32_t code = 0;
    bool soundServer = false;
    QString serverText;
};

// A device call's answer: its failure code ends the command on the common failure path.
inline void failOnError(std::uint32_t code)
{
    if (code != 0)
        throw DeviceOperationFailure{code};
}

// Exit codes of a run.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitSlotMappingWrong = 1,
    kExitUsage = 2,
    kExitNotAdministrator = 3,
    kExitRefused = 4,
    kExitDeviceFailure = 5,
    kExitRestartRequired = 6,
};

// Where a run's text goes: standard output, standard error and the diagnostic file's writer.
struct DeviceConsole {
    std::function<void(const QString &)> out;
    std::function<void(const QString &)> err;
};

// What one run knows: its device kind, the step under way, the diagnostic file and the world.
struct DeviceControlRun {
    const DeviceKind *kind = &ownDeviceKind();
    bool vbCableEnsureMode = false;
    QString currentStep = QStringLiteral("command initialization");
    QString diagnosticPath;
    DeviceWorld *world = nullptr;
    DeviceConsole console;

    // Replaces the diagnostic file's content with the text (nothing without a path); failures to
    // write are ignored.
    void writeDiagnostic(const QString &text) const;
    // Whether the caller may change devices; a test that cannot run throws its code.
    bool isAdministrator() const;
    // The world's device installer; a world without one fails the step (error 50, not supported).
    platform::host::DeviceSetup &setup() const;
};

// One command per run: the option pass, the dispatch and the exit code.
int deviceControlMain(const QStringList &arguments, DeviceWorld &world, const DeviceConsole &console);

} // namespace zolv::devicecontrol
