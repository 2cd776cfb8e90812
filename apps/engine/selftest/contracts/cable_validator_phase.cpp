/*
 * Checks that route validation refuses a microphone which records the same virtual cable the live
 * mix plays into, since that sound would come back into the mix. The phase writes a made-up
 * inventory, scene and bindings straight into the runtime, then asks the validator and the calls
 * that store bindings for their verdict. Each step changes one fact of the base case and expects
 * either a refusal or an acceptance. The steps depend on their order: later ones use the
 * inventory, bindings and scene left by earlier ones, and the scene is edited only at the end
 * because those edits are not undone.
 */
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/fixture_builders.h"
#include "apps/engine/selftest/contracts/routing_phases.h"

#include "core/session/document/session_operations.h"

#include <QJsonArray>

#include <cstdio>

namespace zolv::engine::contracts {

namespace {

using A = ContractAccess;

// The two ids share no rule that links them; only recordingEndpointNativeId in the inventory entry
// ties the capture side to the render side.
const QString kValidatorRender = QStringLiteral("opaque-cable-render");
const QString kValidatorCapture = QStringLiteral("opaque-cable-capture");

// The four members the validator phase sets, written back on every way out of it.
class ValidatorMembers
{
public:
    // Copies the members as they are now, so it has to be built before the first write to the
    // runtime.
    explicit ValidatorMembers(Runtime &runtime)
        : m_runtime(runtime), m_inventory(A::deviceInventory(runtime)), m_document(A::sessionDocument(runtime)),
          m_inputs(A::inputBindings(runtime)), m_outputs(A::outputBindings(runtime))
    {
    }
    // Also runs on the early return of a failed check. The preview output is not covered; the step
    // that changes it restores it itself.
    ~ValidatorMembers()
    {
        A::deviceInventory(m_runtime) = m_inventory;
        A::sessionDocument(m_runtime) = m_document;
        A::inputBindings(m_runtime) = m_inputs;
        A::outputBindings(m_runtime) = m_outputs;
    }
    // A copy would write the same members back a second time when its own scope ends.
    ValidatorMembers(const ValidatorMembers &) = delete;
    ValidatorMembers &operator=(const ValidatorMembers &) = delete;

    // Lets a step prove that a refused call left the inputs as they were on entry.
    const QJsonArray &savedInputs() const { return m_inputs; }

private:
    Runtime &m_runtime;
    QJsonObject m_inventory;
    QJsonObject m_document;
    QJsonArray m_inputs;
    QJsonArray m_outputs;
};

// Builds a one-element array from the first binding with one key replaced; the array passed in
// stays unchanged. An empty array would give a binding holding nothing but that key.
QJsonArray withKey(const QJsonArray &bindings, const QString &key, const QString &value)
{
    QJsonObject binding = bindings.at(0).toObject();
    binding.insert(key, value);
    return QJsonArray{binding};
}

// Leaves out the inputs list, so the verdicts below are reached without the capture endpoint being
// listed as a device.
QJsonObject outputsOnly(const QJsonArray &outputs)
{
    return QJsonObject{{QStringLiteral("outputs"), outputs}};
}

} // namespace

bool cableValidatorRules(RoutingPhase &phase)
{
    Runtime &runtime = phase.runtime;
    ContractCheck &check = phase.check;
    const ContractCalls &calls = phase.calls;
    // Declared ahead of the first write, so that each return below restores the runtime.
    const ValidatorMembers restore(runtime);

    const QJsonObject cable{{QStringLiteral("id"), fixtureDeviceId(kValidatorRender)},
                            {QStringLiteral("nativeId"), kValidatorRender},
                            {QStringLiteral("recordingEndpointNativeId"), kValidatorCapture}};
    // The base case: the microphone records the cable's capture side on channels 0 and 1 while
    // mix-live plays into its render side, which closes the loop.
    const QJsonArray microphone{inputBinding(QStringLiteral("source-mic"), fixtureDeviceId(kValidatorCapture), 0, 1)};
    const QJsonArray live{outputBinding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), fixtureDeviceId(kValidatorRender), 0, 1)};
    const QJsonObject cablePreview{{QStringLiteral("endpointId"), fixtureDeviceId(kValidatorRender)},
                                   {QStringLiteral("left"), 0},
                                   {QStringLiteral("right"), 1}};
    // The lambdas hold this by reference, so the edits made near the end are seen by the same
    // helpers.
    QJsonObject scene;
    // V(inputs, outputs, preview override) over the phase's scene document.
    const auto accepts = [&](const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject *preview,
                             QString *refusal = nullptr) {
        QString error;
        const bool accepted = calls.validateMonitorRoutes(runtime, inputs, outputs, scene, error, preview);
        if (refusal)
            *refusal = error;
        return accepted;
    };
    // A refusal alone is not enough: the text must carry the loop marker, or a refusal for some
    // unrelated reason would pass as a detected loop.
    const auto refusesLoop = [&](const QJsonArray &inputs, const QJsonArray &outputs) {
        QString refusal;
        return !accepts(inputs, outputs, nullptr, &refusal) && refusal.contains(loopMarker());
    };

    if (!check(normalisedFactoryScene(QStringLiteral("chat"), scene)))
        return false;
    A::deviceInventory(runtime) = outputsOnly(QJsonArray{cable});
    A::sessionDocument(runtime) = scene;
    if (!check(refusesLoop(microphone, live)))
        return false;

    // A second render endpoint with its own ids but the same recording endpoint. Playing into the
    // twin must be refused as well, so the search cannot stop at the first entry that names the
    // capture side.
    QJsonObject twin = cable;
    twin.insert(QStringLiteral("id"), fixtureDeviceId(QStringLiteral("opaque-cable-multichannel")));
    twin.insert(QStringLiteral("nativeId"), QStringLiteral("opaque-cable-multichannel"));
    A::deviceInventory(runtime) = outputsOnly(QJsonArray{cable, twin});
    if (!check(refusesLoop(microphone, withKey(live, QStringLiteral("endpointId"), twin.value(QStringLiteral("id")).toString()))))
        return false;

    // With the live output already stored, the input bindings pass their own validation, yet
    // applying them is refused. The loop shows only when inputs and outputs are judged together,
    // and the refusal must leave the stored inputs untouched.
    A::outputBindings(runtime) = live;
    QString error;
    if (!check(calls.validateInputBindings(runtime, microphone, scene, error)))
        return false;
    if (!check(!calls.applyInputBindings(runtime, microphone, error) && A::inputBindings(runtime) == restore.savedInputs()))
        return false;

    // The same loop closed from the other side: the microphone is stored first and the output is
    // the one refused, leaving the output list empty.
    A::inputBindings(runtime) = microphone;
    A::outputBindings(runtime) = QJsonArray();
    if (!check(!calls.configureBindings(runtime, live, error, nullptr, QString()) && A::outputBindings(runtime).isEmpty()))
        return false;

    // Only the microphone's endpoint differs from the refused base case, so the cable as an output
    // is acceptable in itself.
    const QJsonArray physicalMicrophone =
        withKey(microphone, QStringLiteral("endpointId"), fixtureDeviceId(QStringLiteral("physical-fixture-input")));
    if (!check(accepts(physicalMicrophone, live, nullptr)))
        return false;
    if (!check(accepts(microphone, QJsonArray(), nullptr)))
        return false;

    // A preview on the cable is refused even with no input or output bound, so this rule does not
    // need a closed loop.
    if (!check(!accepts(QJsonArray(), QJsonArray(), &cablePreview)))
        return false;
    // The stored preview is compared with an empty object, so this step relies on none being set
    // when the phase begins.
    if (!check(!calls.configureBindings(runtime, QJsonArray(), error, &cablePreview, QString())
               && A::previewOutput(runtime) == QJsonObject()))
        return false;

    // The monitor mix may not play into the cable either, again with no microphone bound.
    QJsonArray cableMonitor = withKey(live, QStringLiteral("id"), QStringLiteral("binding-monitor"));
    cableMonitor = withKey(cableMonitor, QStringLiteral("mixId"), QStringLiteral("mix-monitor"));
    if (!check(!accepts(QJsonArray(), cableMonitor, nullptr)))
        return false;

    // An override that is present but empty must win over the stored cable preview; it is not the
    // same as a null pointer. The stored value is put back before the check, so a failure cannot
    // leave it changed.
    const QJsonObject savedPreview = A::previewOutput(runtime);
    A::previewOutput(runtime) = cablePreview;
    const QJsonObject emptyOverride;
    const bool emptyOverrideWins = accepts(QJsonArray(), QJsonArray(), &emptyOverride);
    A::previewOutput(runtime) = savedPreview;
    if (!check(emptyOverrideWins))
        return false;

    // An output whose mix is absent from the scene carries no sound, so the otherwise refused pair
    // is accepted.
    if (!check(accepts(microphone, withKey(live, QStringLiteral("mixId"), QStringLiteral("absent-mix")), nullptr)))
        return false;

    // The capture id is matched with its letter case: the upper-case form names no cable.
    if (!check(accepts(withKey(microphone, QStringLiteral("endpointId"), fixtureDeviceId(kValidatorCapture.toUpper())), live, nullptr)))
        return false;
    // An id that is not valid base64 matches no cable and is accepted, not refused as malformed.
    if (!check(accepts(withKey(microphone, QStringLiteral("endpointId"), QStringLiteral("!not-base64!")), live, nullptr)))
        return false;

    // Without the recording endpoint's id the entry is no cable, whatever its name suggests. The
    // full cable entry returns to the inventory before the check because the steps below need it.
    QJsonObject named = cable;
    named.remove(QStringLiteral("recordingEndpointNativeId"));
    named.insert(QStringLiteral("name"), QStringLiteral("CABLE Input"));
    A::deviceInventory(runtime) = outputsOnly(QJsonArray{named});
    const bool nameIsNoCable = accepts(microphone, live, nullptr);
    A::deviceInventory(runtime) = outputsOnly(QJsonArray{cable});
    if (!check(nameIsNoCable))
        return false;

    bool disabled = true;
    // Walks a copy of the sends, as each operation edits the scene itself. The operation stands
    // before the && so that it still runs for the remaining sends after one has failed.
    for (const QJsonValue &send : QJsonArray(scene.value(QStringLiteral("sends")).toArray())) {
        if (send.toObject().value(QStringLiteral("mixId")) != QJsonValue(QStringLiteral("mix-live")))
            continue;
        const QJsonObject request{{QStringLiteral("id"), send.toObject().value(QStringLiteral("id"))},
                                  {QStringLiteral("patch"), QJsonObject{{QStringLiteral("enabled"), false}}}};
        disabled = session::applySessionOperation(scene, QStringLiteral("send.update"), request, error) && disabled;
    }
    if (!check(disabled))
        return false;
    // Disabling the sends into mix-live does not lift the refusal; the validator looks past the
    // enabled flag.
    const bool disabledSendsStillLoop = refusesLoop(microphone, live);
    if (!check(disabledSendsStillLoop))
        return false;

    // The sends are still disabled here and were not enough, so acceptance now comes from the
    // exclusion of source-mic alone.
    const QJsonObject exclusion{
        {QStringLiteral("id"), QStringLiteral("mix-live")},
        {QStringLiteral("patch"), QJsonObject{{QStringLiteral("excludedSourceIds"), QJsonArray{QStringLiteral("source-mic")}}}}};
    if (!check(session::applySessionOperation(scene, QStringLiteral("mix.update"), exclusion, error)))
        return false;
    if (!check(accepts(microphone, live, nullptr)))
        return false;

    std::printf("VB-CABLE shared feedback validator contracts passed; no native discovery/open.\n");
    std::fflush(stdout);
    return true;
}

} // namespace zolv::engine::contracts
