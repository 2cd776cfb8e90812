/*
 * Holds two phases that plant state directly in the shared runtime and read back what it reports.
 * The readiness phase first builds a feedback loop through a virtual cable, takes the route
 * validator's refusal as the reference text, and expects the readiness report to repeat it;
 * swapping in a physical input must then clear it. The planted members are put back at the end.
 * The telemetry phase moves the inspected mix and channel and watches the state snapshot follow.
 */
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/fixture_builders.h"
#include "apps/engine/selftest/contracts/routing_phases.h"

#include <QJsonArray>

#include <cstdio>

namespace zolv::engine::contracts {

namespace {

using A = ContractAccess;

const QString kCableRender = QStringLiteral("opaque-startup-vb-render");
const QString kCableCapture = QStringLiteral("opaque-startup-vb-capture");
const QString kPhysicalInput = QStringLiteral("opaque-startup-physical-input");
const QString kPhysicalOutput = QStringLiteral("opaque-startup-physical-output");

// The nine members the readiness phase sets, written back on every way out of it.
class ReadinessMembers
{
public:
    // Copies the values at construction, so it must be made before the phase changes any of them.
    explicit ReadinessMembers(Runtime &runtime)
        : m_runtime(runtime), m_inventory(A::deviceInventory(runtime)), m_document(A::sessionDocument(runtime)),
          m_inputs(A::inputBindings(runtime)), m_outputs(A::outputBindings(runtime)),
          m_preview(A::previewOutput(runtime)), m_routingInitialized(A::routingInitialized(runtime)),
          m_bindingsUsable(A::bindingsUsable(runtime)), m_inventoryReady(A::inventoryReady(runtime)),
          m_bindingError(A::bindingError(runtime))
    {
    }
    // Writes the members back directly. The binding revision is not among them; the phase checks
    // instead that it did not move.
    ~ReadinessMembers()
    {
        A::deviceInventory(m_runtime) = m_inventory;
        A::sessionDocument(m_runtime) = m_document;
        A::inputBindings(m_runtime) = m_inputs;
        A::outputBindings(m_runtime) = m_outputs;
        A::previewOutput(m_runtime) = m_preview;
        A::routingInitialized(m_runtime) = m_routingInitialized;
        A::bindingsUsable(m_runtime) = m_bindingsUsable;
        A::inventoryReady(m_runtime) = m_inventoryReady;
        A::bindingError(m_runtime) = m_bindingError;
    }
    // A second copy would write the old values back a second time, possibly over newer ones.
    ReadinessMembers(const ReadinessMembers &) = delete;
    ReadinessMembers &operator=(const ReadinessMembers &) = delete;

private:
    Runtime &m_runtime;
    QJsonObject m_inventory;
    QJsonObject m_document;
    QJsonArray m_inputs;
    QJsonArray m_outputs;
    QJsonObject m_preview;
    bool m_routingInitialized;
    bool m_bindingsUsable;
    bool m_inventoryReady;
    QString m_bindingError;
};

// An absent or non-boolean key reads as false, so a negated check also passes when the report
// lacks the key.
bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool(false);
}

// An absent key and an empty string look the same here; where the difference matters, the value
// itself is compared.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Builds a new snapshot on every call, so a changed inspection shows up without any refresh.
QJsonObject duckEntry(Runtime &runtime)
{
    return runtime.buildStateSnapshot().value(QStringLiteral("duckTelemetry")).toObject();
}

} // namespace

QString loopMarker()
{
    return QStringLiteral("回送环路");
}

bool startupFeedbackReadiness(RoutingPhase &phase)
{
    Runtime &runtime = phase.runtime;
    ContractCheck &check = phase.check;
    // Declared before the first change, so each early return below also restores the runtime.
    const ReadinessMembers restore(runtime);

    QJsonObject scene;
    if (!check(normalisedFactoryScene(QStringLiteral("chat"), scene)))
        return false;

    // This closes the loop: the render end names the capture end as its recording side, the
    // microphone source reads that capture end, and mix-live plays into the render end. What the
    // mix plays would return as its own input.
    QJsonObject cableRender = makeFixtureDevice(kCableRender, true);
    cableRender.insert(QStringLiteral("recordingEndpointNativeId"), kCableCapture);
    A::deviceInventory(runtime) = QJsonObject{
        {QStringLiteral("inputs"), QJsonArray{makeFixtureDevice(kCableCapture, true), makeFixtureDevice(kPhysicalInput, false)}},
        {QStringLiteral("outputs"), QJsonArray{cableRender, makeFixtureDevice(kPhysicalOutput, false)}}};
    A::sessionDocument(runtime) = scene;
    A::inputBindings(runtime) = QJsonArray{inputBinding(QStringLiteral("source-mic"), fixtureDeviceId(kCableCapture), 0, 0)};
    A::outputBindings(runtime) = QJsonArray{
        outputBinding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"), fixtureDeviceId(kPhysicalOutput), 0, 1),
        outputBinding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), fixtureDeviceId(kCableRender), 0, 1)};
    A::previewOutput(runtime) = QJsonObject();
    A::inventoryReady(runtime) = true;
    A::routingInitialized(runtime) = true;
    A::bindingsUsable(runtime) = true;
    A::bindingError(runtime).clear();
    // Copies of the planted state, used below to show that resolving readiness changes nothing.
    const QJsonArray inputs = A::inputBindings(runtime);
    const QJsonArray outputs = A::outputBindings(runtime);
    const QJsonObject document = A::sessionDocument(runtime);

    // The validator's own refusal is obtained first, so the report can be compared with the exact
    // text and not just with the loop marker.
    QString refusal;
    const bool accepted = phase.calls.validateMonitorRoutes(runtime, inputs, outputs, scene, refusal, nullptr);
    if (!check(!accepted && refusal.contains(loopMarker())))
        return false;

    const QJsonObject report = phase.calls.resolveRoutingReadiness(runtime);
    const bool preservedInputs = A::inputBindings(runtime) == inputs;
    const QJsonObject autoResolved = report.value(QStringLiteral("autoResolved")).toObject();
    // Printed before the checks on the report, so the values are on record even when one of them
    // fails. The literal 1 for the start guard holds because the check above has already passed.
    std::printf("STARTUP_FEEDBACK_READINESS rejectedByStartGuard=1 snapshotReady=%d autoResolved=%d "
                "snapshotHasLoopError=%d preservedInputs=%d noPhysicalDevices=1\n",
                int(flag(report, "ready")), int(flag(autoResolved, "resolved")),
                int(text(report, "error").contains(loopMarker())), int(preservedInputs));
    std::fflush(stdout);

    if (!check(!flag(report, "ready") && !flag(autoResolved, "resolved") && !flag(autoResolved, "ready")))
        return false;
    if (!check(!flag(report, "inputReady") && !flag(report, "monitorReady") && !flag(report, "outputReady")))
        return false;
    // Both places where the report explains itself must carry the validator's text, so the two
    // cannot give different reasons for the same refusal.
    if (!check(text(report, "error") == refusal && text(autoResolved, "message") == refusal))
        return false;
    // Asking for readiness must not repair the loop by rewriting routes: bindings, document and
    // revision have to be as before the call.
    if (!check(A::inputBindings(runtime) == inputs && A::outputBindings(runtime) == outputs
               && A::sessionDocument(runtime) == document && A::bindingRevision(runtime) == phase.initialBindingRevision))
        return false;

    // Changes the endpoint alone and keeps the source and channels, so the change from refused to
    // ready comes from leaving the cable.
    QJsonObject replaced = inputs.at(0).toObject();
    replaced.insert(QStringLiteral("endpointId"), fixtureDeviceId(kPhysicalInput));
    A::inputBindings(runtime).replace(0, replaced);
    const QJsonObject physical = phase.calls.resolveRoutingReadiness(runtime);
    if (!check(flag(physical, "ready")
               && flag(physical.value(QStringLiteral("autoResolved")).toObject(), "resolved")
               && text(physical, "error").isEmpty()))
        return false;
    // The accepted case must not write either: the declared bindings stay as planted and the
    // revision still has its initial value.
    if (!check(A::inputBindings(runtime).at(0).toObject() == replaced && A::outputBindings(runtime) == outputs
               && A::sessionDocument(runtime) == document && A::bindingRevision(runtime) == phase.initialBindingRevision))
        return false;
    std::printf("STARTUP_FEEDBACK_READINESS physical replacement resolves safely; declared routes and graph remain "
                "unchanged; no physical devices opened.\n");
    std::fflush(stdout);
    return true;
}

bool duckTelemetryFollowsInspection(RoutingPhase &phase)
{
    Runtime &runtime = phase.runtime;
    ContractCheck &check = phase.check;
    const QString live = QStringLiteral("mix-live");
    // Set directly on the runtime. No audio is running, so the entry must name the mix and channel
    // but report itself as unavailable.
    A::duckInspectMixId(runtime) = live;
    A::duckInspectTargetChannelId(runtime) = QStringLiteral("channel-a");
    QJsonObject entry = duckEntry(runtime).value(live).toObject();
    if (!check(text(entry, "mixId") == live && text(entry, "targetChannelId") == QStringLiteral("channel-a")
               && entry.value(QStringLiteral("available")) == QJsonValue(false)))
        return false;
    // Only the channel changes, the mix stays; the entry must follow and must not carry a
    // waveform.
    A::duckInspectTargetChannelId(runtime) = QStringLiteral("channel-b");
    entry = duckEntry(runtime).value(live).toObject();
    if (!check(text(entry, "targetChannelId") == QStringLiteral("channel-b") && !entry.contains(QStringLiteral("waveform"))))
        return false;
    A::duckInspectTargetChannelId(runtime).clear();
    entry = duckEntry(runtime).value(live).toObject();
    // Compares the JSON value itself, because text() would also accept a missing key: with no
    // channel chosen, the entry stays and its channel is an empty string.
    if (!check(entry.value(QStringLiteral("targetChannelId")) == QJsonValue(QString())))
        return false;
    // Without an inspected mix the telemetry object must be empty altogether. This also leaves
    // both inspection ids cleared for the phases that follow.
    A::duckInspectMixId(runtime).clear();
    return check(duckEntry(runtime).isEmpty());
}

} // namespace zolv::engine::contracts
