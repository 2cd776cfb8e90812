#include "apps/device-control/registry/cable_registry_names.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/windows_codes.h"

#include <array>

namespace zolv::devicecontrol {

namespace {

using platform::host::DeviceElement;
using platform::host::SystemRegistry;

struct CategoryName {
    const char *category;
    QString product;
    QString factory;
};

const QString kCategories = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\");
const QString kProductName = QStringLiteral("Zolv");
const QString kSixteenChannelName = QStringLiteral("Zolv 16 ") + QChar(0x58F0) + QChar(0x9053);
const QString kAdapterName = QStringLiteral("VB-CABLE");

const std::array<CategoryName, 3> &globalCategories()
{
    static const std::array<CategoryName, 3> names{{
        {"{B961F7FC-8C2D-4378-9DA3-5A3A89511B74}", kProductName, QStringLiteral("CABLE Output")},
        {"{B961F7FD-8C2D-4378-9DA3-5A3A89511B74}", kProductName, QStringLiteral("CABLE Input")},
        {"{B961F7FD-8C2D-4378-9DA3-5A3A89511B75}", kSixteenChannelName, QStringLiteral("CABLE In 16 Ch")},
    }};
    return names;
}

SystemRegistry &registryOf(const DeviceControlRun &run)
{
    SystemRegistry *registry = run.world->registry();
    if (!registry)
        throw DeviceOperationFailure{windows_codes::kFileNotFound};
    return *registry;
}

// Creates or opens one key, writes a value, flushes it; a failing flush is only noted.
void writeNamingValue(DeviceControlRun &run, const QString &path, const QString &openStep, const QString &writeStep,
                      const QString &valueName, const QString &value, const QString &flushNote)
{
    SystemRegistry &registry = registryOf(run);
    run.currentStep = openStep;
    failOnError(registry.createKey(path, false));
    run.currentStep = writeStep;
    failOnError(registry.setString(path, valueName, value));
    if (const std::uint32_t flushed = registry.flushKey(path))
        run.writeDiagnostic(flushNote.arg(signedDecimal(std::int32_t(flushed))));
}

} // namespace

void writeVbCableGlobalCategoryNames(DeviceControlRun &run)
{
    if (!run.kind->isVbCable)
        return;
    for (const CategoryName &name : globalCategories()) {
        const QString path = kCategories + QLatin1String(name.category);
        writeNamingValue(run, path, QStringLiteral("open VB-CABLE global pin category ") + path,
                         QStringLiteral("write VB-CABLE global pin category name ") + path, QStringLiteral("Name"), name.product,
                         QStringLiteral("VB-CABLE MediaCategories RegFlushKey soft-fail Win32=%1 path=") + path);
    }
}

void writeVbCableDriverKeyNames(DeviceControlRun &run, DeviceElement device)
{
    if (!run.kind->isVbCable)
        return;
    writeVbCableGlobalCategoryNames(run);
    run.currentStep = QStringLiteral("open verified VB-CABLE driver software key");
    QString driverKey;
    failOnError(run.world->setup()->driverKey(device, driverKey));
    const auto categoryRow = [&](const QString &category, const QString &name) {
        const QString subkey = QStringLiteral("MediaCategories\\") + category;
        writeNamingValue(run, driverKey + QLatin1Char('\\') + subkey, QStringLiteral("open VB-CABLE driver naming key ") + subkey,
                         QStringLiteral("write VB-CABLE driver pin category name ") + subkey, QStringLiteral("Name"), name,
                         QStringLiteral("VB-CABLE driver MediaCategories RegFlushKey soft-fail Win32=%1"));
    };
    for (const CategoryName &name : globalCategories())
        categoryRow(QLatin1String(name.category), name.product);
    categoryRow(QStringLiteral("{DFF21CE1-F70F-11D0-B917-00A0C9223196}"), kProductName);
    for (const QString &subkey : {QStringLiteral("Drivers\\wave\\wdmaud.drv"), QStringLiteral("Drivers\\mixer\\wdmaud.drv")}) {
        writeNamingValue(run, driverKey + QLatin1Char('\\') + subkey, QStringLiteral("open VB-CABLE driver naming key ") + subkey,
                         QStringLiteral("write VB-CABLE adapter description ") + subkey, QStringLiteral("Description"), kAdapterName,
                         QStringLiteral("VB-CABLE wave/mixer Description RegFlushKey soft-fail Win32=%1"));
    }
}

void setVbCableAdapterFriendlyName(DeviceControlRun &run, DeviceElement device)
{
    if (!run.kind->isVbCable)
        return;
    if (const std::uint32_t result = run.world->setup()->setFriendlyName(device, kAdapterName))
        run.writeDiagnostic(QStringLiteral("VB-CABLE adapter DEVPKEY_Device_FriendlyName soft-fail CONFIGRET=%1; continuing with "
                                           "verified factory endpoint names.")
                                .arg(unsignedDecimal(result)));
}

bool applyVbCableRegistryNames(DeviceControlRun &run)
{
    const std::optional<DeviceElement> device = findManagedDevice(run);
    if (!device)
        return false;
    QString id;
    failOnError(run.world->installation().instanceId(*device, id));
    if (!isExactManagedInstanceId(id, *run.kind) && !isVerifiedVendorVbCable(run, *device))
        throw DeviceOperationFailure{windows_codes::kInvalidData};
    writeVbCableDriverKeyNames(run, *device);
    setVbCableAdapterFriendlyName(run, *device);
    return true;
}

void restoreVbCableFactoryCategoryNames(DeviceControlRun &run)
{
    if (!run.kind->isVbCable)
        return;
    SystemRegistry &registry = registryOf(run);
    for (const CategoryName &name : globalCategories()) {
        const QString path = kCategories + QLatin1String(name.category);
        const std::uint32_t opened = registry.openKey(path, true);
        if (opened == windows_codes::kFileNotFound)
            continue;
        failOnError(opened);
        failOnError(registry.setString(path, QStringLiteral("Name"), name.factory));
        failOnError(registry.flushKey(path));
    }
}

} // namespace zolv::devicecontrol
