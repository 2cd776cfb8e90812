#include "apps/device-control/endpoint_readiness.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/endpoints/endpoint_naming_pass.h"
#include "platform/host/timing/clock.h"

namespace zolv::devicecontrol {

namespace {

constexpr quint64 kReadyTimeoutMs = 15000;
constexpr auto kPassInterval = std::chrono::milliseconds(150);

} // namespace

endpoints::EndpointNamingServices namingServicesOf(DeviceWorld &world)
{
    endpoints::EndpointNamingServices services;
    services.enumerator = world.endpointEnumerator();
    services.policy = world.policy();
    services.installation = &world.installation();
    services.setup = world.setup();
    services.registry = world.registry();
    services.clock = &world.clock();
    services.defaultRender = [&world](std::uint32_t role, std::u16string &id) {
        QString found;
        const std::uint32_t code = world.defaultEndpoint(0, int(role), found);
        id = found.toStdU16String();
        return platform::host::HRESULT(code);
    };
    return services;
}

int waitForVbCableEndpointsReady(DeviceControlRun &run)
{
    if (!run.isAdministrator())
        return kExitNotAdministrator;
    platform::host::Clock &clock = run.world->clock();
    const quint64 start = clock.tickCount64();
    const endpoints::EndpointNamingServices services = namingServicesOf(*run.world);
    bool recovery = false;
    QString lastMessage;
    int result = -1;
    for (;;) {
        QString sink;
        result = endpoints::prepareVbCableEndpoints(services, &sink, &recovery);
        if (result >= 2 && sink.isEmpty()) {
            run.writeDiagnostic(QStringLiteral("Ready: Zolv capture and factory render endpoints are visible with distinct names; verified "
                                               "in %1 ms.")
                                    .arg(clock.tickCount64() - start));
            return kExitSuccess;
        }
        if (!sink.isEmpty())
            lastMessage = sink;
        clock.sleepFor(kPassInterval);
        if (clock.tickCount64() - start >= kReadyTimeoutMs)
            break;
    }
    run.writeDiagnostic(QStringLiteral("VB-CABLE endpoint preparation incomplete during %1; verified endpoint count=%2; elapsed ms=%3. %4")
                            .arg(run.currentStep, signedDecimal(result), QString::number(clock.tickCount64() - start), lastMessage));
    return kExitDeviceFailure;
}

} // namespace zolv::devicecontrol
