/*
 * Turns a command line into one device operation and an exit code. `deviceControlMain` separates
 * the options from the positional words, `dispatch` matches command and word count and checks
 * instance IDs, and the package and device runners then call the operation itself. All of them
 * share one `DeviceControlRun`, whose `currentStep` names the work under way. A failing step
 * throws `DeviceOperationFailure`, which is caught in one place and reported with that step's
 * name.
 */
#include "apps/device-control/device_control_run.h"

#include "apps/device-control/device_inventory_report.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/devices/root_device_creation.h"
#include "apps/device-control/devices/root_device_removal.h"
#include "apps/device-control/driver_package.h"
#include "apps/device-control/endpoint_slots.h"
#include "apps/device-control/endpoint_snapshot.h"
#include "apps/device-control/sound_server/virtual_endpoints.h"

#include <QFile>

namespace zolv::devicecontrol {

namespace {

const QString kUsage = QStringLiteral(
    "Usage: ZolvDeviceControl inspect [--json] | endpoint-state <exact instance ID> | verify <signed INF> | install "
    "<signed INF> | create <signed INF> | ensure <signed INF> | restore <signed INF> <exact instance ID> | bind <signed "
    "INF> <exact instance ID> <current OEM INF> | remove [exact instance ID] | installer-contract; optional trailing "
    "--vb-cable\n");
constexpr std::uint32_t kNotSupported = 50;
const QString kStartMarker = QStringLiteral("Zolv device helper started; operation has not completed.");
const QString kNoPackagesOnServer = QStringLiteral(
    "Driver packages and VB-CABLE are not used with the sound server; Zolv's own virtual endpoints take their place.\n");

const QString kServerUsage = QStringLiteral(
    "Usage: ZolvDeviceControl inspect [--json] | endpoint-state <exact instance ID> | default-state | ensure [--persist] | "
    "remove [exact instance ID] | installer-contract\n");

int usage(const DeviceControlRun &run)
{
    run.console.err(run.world->isSoundServer() ? kServerUsage : kUsage);
    return kExitUsage;
}

// Refusal counts as a usage error, the same exit code as a malformed command, because no device
// work was tried.
int refuseOnSoundServer(const DeviceControlRun &run)
{
    run.console.err(kNoPackagesOnServer);
    return kExitUsage;
}

// The commands that take a driver package: its checks first, then the device work.
int runPackageCommand(DeviceControlRun &run, const QStringList &positional)
{
    // Callers guarantee at least two words, the second being the INF path. On a sound server the
    // refusal comes before the package check, so the path is not examined there.
    const QString &command = positional[0];
    if (run.world->isSoundServer())
        return refuseOnSoundServer(run);
    const DriverPackageCheck check = checkDriverPackage(run, positional[1]);
    if (!check.passed)
        return check.exitCode;
    if (command == QLatin1String("verify")) {
        run.console.out(QStringLiteral("Windows verified the INF catalog signature.\n"));
        return kExitSuccess;
    }
    // `verify` has returned by now, so the one command that matches no branch below is `install`,
    // which keeps this initial value.
    DeviceChange change = DeviceChange::Install;
    if (command == QLatin1String("create"))
        change = DeviceChange::Create;
    else if (command == QLatin1String("restore"))
        change = DeviceChange::Restore;
    else if (command == QLatin1String("ensure"))
        change = DeviceChange::Ensure;
    else if (command == QLatin1String("bind"))
        change = DeviceChange::Bind;
    // `value()` gives an empty string for a missing word: `create` passes two empty strings,
    // `restore` only the last one empty, and `bind` fills both.
    return runDeviceChange(run, change, check.fullPath, positional.value(2), positional.value(3));
}

// A command on a device of the run's kind; the cable vendor's device has no place on the server.
int runDeviceCommand(DeviceControlRun &run, const QStringList &positional)
{
    const QString &command = positional[0];
    // `default-state` is exempt from the refusal below, so it runs on a sound server even with
    // `--vb-cable`.
    const bool kindFree = command == QLatin1String("default-state");
    if (run.world->isSoundServer() && run.kind->isVbCable && !kindFree)
        return refuseOnSoundServer(run);
    // Removal leaves before the connection step below; the other commands on a sound server pass
    // through it first.
    if (run.world->isSoundServer() && command == QLatin1String("remove"))
        return removeVirtualEndpoints(run, positional.value(1));
    if (run.world->isSoundServer()) {
        // The connection is a step of its own; the command's own steps quote theirs after it.
        const QString before = run.currentStep;
        // If the connection throws, this name stays in `currentStep` and the error line quotes it.
        // After success the former name comes back, so a later failure is not blamed on the
        // connection.
        run.currentStep = QStringLiteral("connect to the sound server");
        QString text;
        if (const std::uint32_t code = run.world->openInstallation(&text))
            throw DeviceOperationFailure{code, text};
        run.currentStep = before;
    }
    if (command == QLatin1String("inspect"))
        return positional.size() == 1 ? printManagedDeviceCount(run) : printDeviceInventoryJson(run);
    if (command == QLatin1String("endpoint-state"))
        return printEndpointSnapshot(run, positional[1]);
    if (command == QLatin1String("default-state"))
        return printDefaultState(run);
    // `remove` is the command left over at this point. Without an ID the function receives an
    // empty string.
    return removeRootDevice(run, positional.value(1));
}

// Each branch demands an exact word count, so the runners may index `positional` without checks of
// their own. A known command with a surplus word, such as `inspect --json extra`, matches nothing
// and ends at the usage text. ID checks come before the runners, so a wrong ID is refused before
// any package or device work.
int dispatch(DeviceControlRun &run, const QStringList &positional)
{
    const qsizetype count = positional.size();
    const QString command = positional.value(0);
    const QString &word = run.kind->word;
    // On the sound server `ensure` takes no package: it makes the virtual endpoints themselves.
    if (run.world->isSoundServer() && command == QLatin1String("ensure") && !run.kind->isVbCable
        && (count == 1 || (count == 2 && positional[1] == QLatin1String("--persist")))) {
        // Two words mean that the second is `--persist`, as the condition above has proved. With
        // `--vb-cable` this branch is skipped: `ensure x.inf` then reaches the package runner and
        // is refused there, while a bare `ensure` gets the usage text.
        return ensureVirtualEndpoints(run, count == 2);
    }
    if (count == 1) {
        if (command == QLatin1String("default-state"))
            return runDeviceCommand(run, positional);
        if (command == QLatin1String("self-test-json")) {
            // A quote, a backslash, a line break and one non-ASCII character: the first three must
            // be escaped inside a JSON string, and the last shows how text beyond ASCII comes
            // through.
            const QString text = QStringLiteral("\"\\\n") + QChar(0x8F7B);
            run.console.out(QStringLiteral("{\"roundTrip\":%1}\n").arg(jsonQuote(text)));
            return kExitSuccess;
        }
        if (command == QLatin1String("self-test-endpoint-slots")) {
            // An empty line is the self-test's failure signal; it becomes an exit code of its own
            // and nothing is printed.
            const QString line = endpointSlotSelfTest(*run.kind);
            if (line.isEmpty())
                return kExitSlotMappingWrong;
            run.console.out(line);
            return kExitSuccess;
        }
        if (command == QLatin1String("inspect"))
            return runDeviceCommand(run, positional);
        if (command == QLatin1String("installer-contract")) {
            run.console.out(QStringLiteral("1\n"));
            return kExitSuccess;
        }
    }
    if (count == 2 && command == QLatin1String("endpoint-state")) {
        // Reading a snapshot is looser for the cable, which passes with any ID `isRootInstanceId`
        // accepts. `remove`, `restore` and `bind` change devices and demand the exact managed form
        // for both kinds.
        const bool exact = run.kind->isVbCable ? isRootInstanceId(positional[1]) : isExactManagedInstanceId(positional[1], *run.kind);
        if (!exact) {
            run.console.err(QStringLiteral("Endpoint snapshot requires an exact %1 root instance ID.\n").arg(word));
            return kExitUsage;
        }
        return runDeviceCommand(run, positional);
    }
    if (count == 2 && command == QLatin1String("inspect") && positional[1] == QLatin1String("--json"))
        return runDeviceCommand(run, positional);
    if ((count == 1 || count == 2) && command == QLatin1String("remove")) {
        // The ID is optional here, but one that is given must match exactly; a wrong ID never
        // falls back to removal without an ID.
        if (count == 2 && !isExactManagedInstanceId(positional[1], *run.kind)) {
            run.console.err(QStringLiteral("Removal requires an exact %1 root instance ID; wildcards and unrelated devices are refused.\n").arg(word));
            return kExitUsage;
        }
        return runDeviceCommand(run, positional);
    }
    if (count == 3 && command == QLatin1String("restore")) {
        if (!isExactManagedInstanceId(positional[2], *run.kind)) {
            run.console.err(QStringLiteral("Restoration requires an exact %1 root instance ID; no generated replacement.\n").arg(word));
            return kExitUsage;
        }
        return runPackageCommand(run, positional);
    }
    if (count == 4 && command == QLatin1String("bind")) {
        // Both receipts are checked together, before the INF in `positional[1]` is looked at.
        if (!isExactManagedInstanceId(positional[2], *run.kind) || !isPublishedOemInfName(positional[3])) {
            run.console.err(QStringLiteral("Binding requires an exact %1 root instance ID and published OEM INF receipt.\n").arg(word));
            return kExitUsage;
        }
        return runPackageCommand(run, positional);
    }
    if (count == 2
        && (command == QLatin1String("verify") || command == QLatin1String("install") || command == QLatin1String("create")
            || command == QLatin1String("ensure"))) {
        // Only `install` is closed to the cable; `verify`, `create` and `ensure` go on to the
        // package checks.
        if (run.kind->isVbCable && command == QLatin1String("install")) {
            run.console.err(QStringLiteral("VB-CABLE requires scoped create; global driver updates are refused.\n"));
            return kExitUsage;
        }
        return runPackageCommand(run, positional);
    }
    return usage(run);
}

} // namespace

void DeviceControlRun::writeDiagnostic(const QString &text) const
{
    if (diagnosticPath.isEmpty())
        return;
    // The system's code page here is UTF-8.
    const QByteArray bytes = text.toUtf8();
    // Checked before opening, because opening truncates: an empty text leaves the file's former
    // content in place.
    if (bytes.isEmpty())
        return;
    QFile file(diagnosticPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
}

bool DeviceControlRun::isAdministrator() const
{
    bool member = false;
    // A failed query throws instead of returning false, so callers can tell "not an administrator"
    // from "could not find out".
    if (const std::uint32_t code = world->isAdministrator(&member))
        throw DeviceOperationFailure{code};
    return member;
}

platform::host::DeviceSetup &DeviceControlRun::setup() const
{
    platform::host::DeviceSetup *found = world->setup();
    if (!found)
        throw DeviceOperationFailure{kNotSupported};
    return *found;
}

int deviceControlMain(const QStringList &arguments, DeviceWorld &world, const DeviceConsole &console)
{
    DeviceControlRun run;
    run.world = &world;
    run.console = console;
    QStringList positional;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // Options are recognised at any position and kept out of `positional`, so they do not
        // disturb the word counts in `dispatch`: `--vb-cable create a.inf` and `create a.inf
        // --vb-cable` both leave two words.
        if (argument == QLatin1String("--vb-cable")) {
            run.kind = &vbCableDeviceKind();
        } else if (argument == QLatin1String("--diagnostic")) {
            // Nothing is written anywhere when the path is missing.
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty())
                return kExitUsage;
            // The increment consumes the path, so a path that looks like an option is still taken
            // as the path. If the option is repeated, the last path wins.
            run.diagnosticPath = arguments[++i];
        } else {
            positional << argument;
        }
    }
    // Written before any command runs; each later write replaces it, since the file holds one text
    // at a time.
    run.writeDiagnostic(kStartMarker);
    // Computed after the loop because `--vb-cable` may follow the command word.
    run.vbCableEnsureMode = run.kind->isVbCable && !positional.isEmpty() && positional[0] == QLatin1String("ensure");
    try {
        return dispatch(run, positional);
    } catch (const DeviceOperationFailure &failure) {
        // The multi-argument `arg()` replaces all places in one pass, so a "%1" inside the
        // server's text or the step name is not expanded again.
        const QString line = failure.soundServer
            ? QStringLiteral("Sound server operation failed during %1; error=%2 (%3)")
                  .arg(run.currentStep, unsignedDecimal(failure.code), failure.serverText)
            : QStringLiteral("Windows device operation failed during %1; Win32 error=%2")
                  .arg(run.currentStep, unsignedDecimal(failure.code));
        run.writeDiagnostic(line + QLatin1Char('.'));
        run.console.err(line + QLatin1Char('\n'));
        return kExitDeviceFailure;
    }
}

} // namespace zolv::devicecontrol
