/*
 * Builds the preview, mix output and input binding sections. Each starts from what is configured,
 * lays the running engine's binding over it where the two differ, and then looks in the engine's
 * status report to decide whether the endpoint is online. While audio is stopped, the configured
 * bindings show through and everything is offline. mixOutputsState also runs outputBindingsState,
 * so that it can mark the bindings the preview shares an output with.
 */
#include "apps/engine/state/sections/bindings_state.h"

#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/session_transport.h"
#include "apps/engine/state/writing/state_json.h"
#include "core/session/common/string_hash.h"

#include <cmath>
#include <vector>

namespace zolv::engine {

namespace {

const QString kEndpointId = QStringLiteral("endpointId");
const QString kLeft = QStringLiteral("left");
const QString kRight = QStringLiteral("right");
const QString kMonitorBinding = QStringLiteral("binding-monitor");
const QString kBindingsStateId = QStringLiteral("id");
const QString kBindingsStateSourceId = QStringLiteral("sourceId");

// {"endpointId", "left", "right"} of the first monitor binding; members it lacks stay absent.
QJsonObject monitorPreview(const QJsonArray &bindings)
{
    for (const QJsonValue &value : bindings) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QLatin1StringView("id")) != QJsonValue(kMonitorBinding))
            continue;
        QJsonObject preview;
        for (const QString &key : {kEndpointId, kLeft, kRight}) {
            if (binding.contains(key))
                preview.insert(key, binding.value(key));
        }
        return preview;
    }
    // Empty means there is no monitor binding to fall back on; outputBindingsState tests for that.
    return {};
}

// The running engine's bindings with the member that pairs them with configured ones, read once.
struct AppliedBindings {
    // Runs parallel to the bindings: identities[k] belongs to bindings[k], so the two must grow
    // together.
    std::vector<QJsonValue> identities;
    std::vector<QJsonObject> bindings;

    AppliedBindings(const QJsonArray &active, const QString &identity)
    {
        identities.reserve(std::size_t(active.size()));
        bindings.reserve(std::size_t(active.size()));
        for (const QJsonValue &value : active) {
            bindings.push_back(value.toObject());
            // Reads from the object just pushed, so the binding has to be added before its
            // identity.
            identities.push_back(bindings.back().value(identity));
        }
    }
};

// The running engine's binding replaces the configured one when it differs; the configured endpoint
// stays visible as the preferred one.
QJsonObject appliedBinding(const QJsonObject &configured, const AppliedBindings &active, const QString &identity,
                           bool audioRunning)
{
    QJsonObject entry = configured;
    if (!audioRunning)
        return entry;
    for (std::size_t k = 0; k < active.bindings.size(); ++k) {
        // The loop goes on after a match, so of several differing active bindings with one
        // identity the last stays. An active binding equal to the entry is skipped and adds no
        // preferred endpoint.
        if (active.identities[k] != entry.value(identity) || active.bindings[k] == entry)
            continue;
        entry = active.bindings[k];
        // Taken from the configured binding, since entry has just been overwritten. Configured on
        // "a" and running on "b", the result has "endpointId" "b" and "preferredEndpointId" "a".
        entry.insert(QStringLiteral("preferredEndpointId"), configured.value(kEndpointId));
    }
    return entry;
}

bool sessionHasMix(const QJsonObject &document, const QJsonValue &mixId)
{
    for (const QJsonValue &mix : document.value(QLatin1StringView("mixes")).toArray()) {
        if (mix.toObject().value(QLatin1StringView("id")) == mixId)
            return true;
    }
    return false;
}

QJsonArray statusList(const BindingsInputs &inputs, QLatin1StringView key)
{
    // A report without this list yields an empty array, so nothing is found and the bindings count
    // as offline.
    return inputs.engineStatus.value(key).toArray();
}

// One engine status entry with the members the binding sections compare, read once per section.
struct ReportedEndpoint {
    QJsonValue key; // an output's "left", an input's "source"
    QJsonValue deviceId;
    QJsonValue right;
    bool connected = false;
};

// Keeps the order of the report, since callers stop at the first match. A missing "connected"
// reads as false.
std::vector<ReportedEndpoint> reportedEndpoints(const QJsonArray &entries, QLatin1StringView keyName)
{
    std::vector<ReportedEndpoint> reported;
    reported.reserve(std::size_t(entries.size()));
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        reported.push_back(ReportedEndpoint{entry.value(keyName), entry.value(QLatin1StringView("deviceId")),
                                            entry.value(QLatin1StringView("right")),
                                            entry.value(QLatin1StringView("connected")).toBool()});
    }
    return reported;
}

} // namespace

bool virtualInputSlotPresent(const SessionTransport *transport, const QJsonObject &inventory, int slot)
{
    // The range is tested before the casts: -1 would turn into 4294967295 as an unsigned slot
    // number. The null test has to come before the transport is asked.
    if (!transport || slot < 0 || slot > 4 || !transport->slotReady(std::uint32_t(slot)))
        return false;
    return inventoryListsInput(inventory, transport->slotEndpointId(std::uint32_t(slot)));
}

bool inventoryListsInput(const QJsonObject &inventory, const QString &nativeId)
{
    // An inventory entry without "nativeId" reads as an empty string, so an empty id would match
    // it.
    if (nativeId.isEmpty())
        return false;
    for (const QJsonValue &input : inventory.value(QLatin1StringView("inputs")).toArray()) {
        if (input.toObject().value(QLatin1StringView("nativeId")).toString().compare(nativeId, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject outputBindingsState(const BindingsInputs &inputs)
{
    // The saved preview output comes first, then the first monitor binding; with neither, the
    // preview starts empty and still gets the members added below.
    QJsonObject preview = inputs.savedPreviewOutput;
    if (preview.isEmpty())
        preview = monitorPreview(inputs.savedOutputBindings);
    if (inputs.audioRunning) {
        QJsonObject applied = inputs.activePreviewOutput;
        if (applied.isEmpty())
            applied = monitorPreview(inputs.activeOutputBindings);
        // The running preview output takes over only if there is one and it differs. The preferred
        // endpoint is read from the configured preview before that is overwritten; if it has none,
        // the value is undefined and Qt leaves the member out.
        if (!applied.isEmpty() && applied != preview) {
            applied.insert(QStringLiteral("preferredEndpointId"), preview.value(kEndpointId));
            preview = applied;
        }
    }
    // The preview plays on a monitor output: the last matching report decides.
    bool online = false;
    for (const QJsonValue &value : statusList(inputs, QLatin1StringView("outputs"))) {
        const QJsonObject output = value.toObject();
        if (output.value(QLatin1StringView("monitor")).toBool()
            && output.value(QLatin1StringView("deviceId")) == preview.value(kEndpointId)
            && output.value(kLeft) == preview.value(kLeft))
            online = inputs.audioRunning && output.value(QLatin1StringView("connected")).toBool();
    }
    // The live mix is shown only if the session document contains it; otherwise the preview keeps
    // its own mix id.
    const bool liveMix = inputs.previewLive && sessionHasMix(inputs.sessionDocument, QJsonValue(QStringLiteral("mix-live")));
    preview.insert(QStringLiteral("mixId"), liveMix ? QStringLiteral("mix-live") : inputs.previewMixId);
    // Depends on the saved choice alone, even when the endpoint shown comes from the running
    // engine.
    preview.insert(QStringLiteral("followsMonitor"), inputs.savedPreviewOutput.isEmpty());
    preview.insert(QStringLiteral("online"), online);
    // Gain 1.0 gives 0 dB and 0.5 about -6.02 dB. Zero has no finite logarithm and JSON can't hold
    // infinity, so silence is written as null.
    preview.insert(QStringLiteral("gainDb"), inputs.previewGain > 0.0f
                                                 ? QJsonValue(double(20.0f * std::log10(inputs.previewGain)))
                                                 : QJsonValue(QJsonValue::Null));
    preview.insert(QStringLiteral("muted"), inputs.previewMuted);
    return preview;
}

QJsonArray mixOutputsState(const BindingsInputs &inputs)
{
    QJsonArray list;
    // Without configured bindings the list stays empty, even if the engine has active ones.
    if (inputs.savedOutputBindings.isEmpty())
        return list;
    // Worked out once from the same inputs, so the comparison below sees the endpoint the preview
    // really uses, not just the configured one.
    const QJsonObject preview = outputBindingsState(inputs);
    const std::vector<ReportedEndpoint> outputs =
        reportedEndpoints(statusList(inputs, QLatin1StringView("outputs")), QLatin1StringView("left"));
    const QJsonArray mixes = inputs.sessionDocument.value(QLatin1StringView("mixes")).toArray();
    const AppliedBindings applied(inputs.activeOutputBindings, kBindingsStateId);
    for (const QJsonValue &value : inputs.savedOutputBindings) {
        const QJsonObject configured = value.toObject();
        for (const QJsonValue &mix : mixes) {
            // The configured mix id decides whether a binding is listed at all; one whose mix is
            // not in the session adds nothing.
            if (mix.toObject().value(QLatin1StringView("id")) != configured.value(QLatin1StringView("mixId")))
                continue;
            QJsonObject entry = appliedBinding(configured, applied, kBindingsStateId, inputs.audioRunning);
            // Read after the running binding was applied, so it can differ from the configured mix
            // id tested above.
            const QString mixId = entry.value(QLatin1StringView("mixId")).toString();
            const int slot = endpointSlotIndex(entry.value(kEndpointId).toString());
            bool online = false;
            // A negative index means the endpoint is not a virtual slot, and its state comes from
            // the engine's report. Device, left and right channel must all agree, and the first
            // such entry decides.
            if (slot < 0) {
                const QJsonValue endpoint = entry.value(kEndpointId);
                const QJsonValue left = entry.value(kLeft);
                const QJsonValue right = entry.value(kRight);
                for (const ReportedEndpoint &output : outputs) {
                    if (output.deviceId == endpoint && output.key == left && output.right == right) {
                        online = inputs.audioRunning && output.connected;
                        break;
                    }
                }
            } else {
                // The callback is tested before the call because calling an empty std::function
                // throws. Being present is not enough: the slot must also carry this binding's
                // mix, compared by hash, and one "virtualOutputFailed" takes every virtual slot
                // offline.
                online = inputs.audioRunning && inputs.virtualInputSlotPresent && inputs.virtualInputSlotPresent(slot)
                      && inputs.slotMixKeys[std::size_t(slot)] == session::fnv1a64(mixId)
                      && !inputs.engineStatus.value(QLatin1StringView("virtualOutputFailed")).toBool();
            }
            // Device and left channel identify the preview's output here, as they do in
            // outputBindingsState.
            const bool isPreview = preview.value(kEndpointId) == entry.value(kEndpointId)
                                && preview.value(kLeft) == entry.value(kLeft);
            entry.insert(QStringLiteral("online"), online);
            entry.insert(QStringLiteral("localMonitor"),
                         isPreview || entry.value(QLatin1StringView("id")) == QJsonValue(kMonitorBinding));
            entry.insert(QStringLiteral("preview"), isPreview);
            // On the preview's output the preview's mix is reported as the effective one. A
            // binding with "mixId" "a" sharing the output with a preview of "b" keeps "mixId" "a"
            // but gets "effectiveMixId" "b".
            entry.insert(QStringLiteral("effectiveMixId"),
                         isPreview ? preview.value(QLatin1StringView("mixId")) : QJsonValue(mixId));
            list.append(entry);
        }
    }
    return list;
}

// Every configured input binding yields one entry, in the same order; unlike the outputs, none is
// filtered out.
QJsonArray inputBindingsState(const BindingsInputs &inputs)
{
    QJsonArray list;
    const std::vector<ReportedEndpoint> reported =
        reportedEndpoints(statusList(inputs, QLatin1StringView("inputs")), QLatin1StringView("source"));
    const AppliedBindings applied(inputs.activeInputBindings, kBindingsStateSourceId);
    for (const QJsonValue &value : inputs.savedInputBindings) {
        QJsonObject entry = appliedBinding(value.toObject(), applied, kBindingsStateSourceId, inputs.audioRunning);
        // The engine names a source by the decimal text of its id's hash, so the id is converted
        // the same way before comparing. Both sides are then strings and no digits are lost.
        const QJsonValue key(decimalText(session::fnv1a64(entry.value(QLatin1StringView("sourceId")).toString())));
        bool online = false;
        const QJsonValue endpoint = entry.value(kEndpointId);
        for (const ReportedEndpoint &input : reported) {
            // The endpoint is the applied one, so a source running on a substitute device is
            // online when that device is connected.
            if (input.key == key && input.deviceId == endpoint) {
                online = inputs.audioRunning && input.connected;
                break;
            }
        }
        entry.insert(QStringLiteral("online"), online);
        list.append(entry);
    }
    return list;
}

} // namespace zolv::engine
