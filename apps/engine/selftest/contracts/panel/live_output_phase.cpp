/*
 * Sets up the inputs of the live output status by hand on a fresh runtime and checks what the
 * state document makes of them. Audio is marked as running and an engine is attached without being
 * started; a stale startup endpoint, one output binding and a report with one connected output are
 * then planted. The status has to follow the binding: it names the bound endpoint first and reads
 * as unbound once the binding is taken away.
 */
#include "apps/engine/selftest/contracts/panel/panel_run.h"

#include "core/audio/engine/wasapi_audio.h"
#include "platform/host/timing/services.h"

#include <QJsonArray>

#include <cstdint>

namespace zolv::engine::contracts {

namespace {

const QString kCurrentEndpoint = QStringLiteral("current-endpoint");

QJsonObject liveStatus(PanelRun &run)
{
    // A missing section reads as an empty object, whose undefined members equal none of the
    // expected values, so the checks fail.
    return run.stateSnapshot(run.current()).value(QStringLiteral("liveOutputStatus")).toObject();
}

bool liveStatusFollowsTheBinding(PanelRun &run, std::uint8_t &outputSilence)
{
    ContractCheck &check = run.check;
    Runtime &runtime = run.current();
    ContractAccess::audioRunning(runtime) = true;
    // Matches neither the binding nor the report, so a status that took its endpoint from here
    // would fail the endpointId check.
    ContractAccess::startupLiveEndpoint(runtime) = QStringLiteral("stale-startup-endpoint");
    runtime.attachAudioEngine(std::make_shared<WasapiAudio>(&outputSilence,
                                                            std::make_shared<AudioOwnershipWord>(ownership::kInitialWord),
                                                            nullptr, 1, platform::host::realServices()));
    const QJsonObject binding{{QStringLiteral("id"), QStringLiteral("binding-test")}, {QStringLiteral("mixId"), QStringLiteral("mix-live")},
                              {QStringLiteral("endpointId"), kCurrentEndpoint}, {QStringLiteral("left"), 0},
                              {QStringLiteral("right"), 1}};
    ContractAccess::outputBindings(runtime) = QJsonArray{binding};
    // The reported output has the binding's endpoint and its channels 0 and 1, so both describe
    // the same output.
    ContractAccess::audioStatusReport(runtime) = QJsonObject{
        {QStringLiteral("outputs"),
         QJsonArray{QJsonObject{{QStringLiteral("deviceId"), kCurrentEndpoint}, {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1},
                                {QStringLiteral("connected"), true}, {QStringLiteral("processedUs"), 1234},
                                {QStringLiteral("submittedFrames"), 256}}}}};
    QJsonObject status = liveStatus(run);
    const QJsonValue submitted = status.value(QStringLiteral("submittedFrames"));
    if (!check(status.value(QStringLiteral("connected")) == QJsonValue(true)
               && status.value(QStringLiteral("endpointId")) == QJsonValue(kCurrentEndpoint) && submitted.isDouble()
               && submitted.toDouble() == 256.0))
        return false;
    // Nothing verified the recording side of the live endpoint.
    if (!check(status.value(QStringLiteral("receiverVerified")) == QJsonValue(false)
               && status.value(QStringLiteral("receiverState")) == QJsonValue(QStringLiteral("not_verified"))
               && status.value(QStringLiteral("recordingEndpointEnumerated")) == QJsonValue(false)))
        return false;
    // Without a binding the connected output in the report counts for nothing.
    ContractAccess::outputBindings(runtime) = QJsonArray();
    status = liveStatus(run);
    return check(status.value(QStringLiteral("connected")) == QJsonValue(false)
                 && status.value(QStringLiteral("state")) == QJsonValue(QStringLiteral("unbound")));
}

} // namespace

bool liveOutputPhase(PanelRun &run)
{
    // The attached engine is given this byte's address, so it is declared before the runtime is
    // made and outlives run.end().
    std::uint8_t outputSilence = 0;
    run.fresh();
    // Kept instead of returned at once, so that the clean-up below also runs after a failed check.
    const bool held = liveStatusFollowsTheBinding(run, outputSilence);
    // The engine was never started: its teardown stops nothing.
    ContractAccess::audioRunning(run.current()) = false;
    run.end();
    return held;
}

} // namespace zolv::engine::contracts
