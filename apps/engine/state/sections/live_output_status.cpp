/*
 * Reports how the live mix reaches its outputs, with one route per matching session binding and a
 * summary copied from the best route. Each binding takes one of two paths: a virtual slot, judged
 * by the transport facts, or a physical output, judged by the engine's report or the fallback
 * sink. A route counts as connected when audio is being delivered and any recording endpoint it
 * depends on was found in the inventory. Without routes, the summary describes the fallback sink
 * if there is one, or else stays at the unbound defaults.
 */
#include "apps/engine/state/sections/live_output_status.h"

#include "apps/engine/device_work/audio_device_request.h"
#include "core/audio/engine/reports/json_members.h"
#include "core/session/common/string_hash.h"

namespace zolv::engine {

namespace {

const QString kLiveOutputMixId = QStringLiteral("mix-live");

// Built once and shared; the caller's copy detaches on its first insert, so the defaults stay
// unchanged.
const QJsonObject &defaultSummary()
{
    static const QJsonObject summary{
        {QStringLiteral("connected"), false},
        {QStringLiteral("transportConnected"), false},
        {QStringLiteral("state"), QStringLiteral("unbound")},
        {QStringLiteral("backend"), QStringLiteral("unbound")},
        {QStringLiteral("virtual"), false},
        {QStringLiteral("recordingEndpointEnumerated"), false},
        {QStringLiteral("recordingEndpointId"), QString()},
        {QStringLiteral("receiverVerified"), false},
        {QStringLiteral("receiverState"), QStringLiteral("not_verified")},
        {QStringLiteral("processedUs"), 0},
        {QStringLiteral("submittedFrames"), 0},
    };
    return summary;
}

QJsonObject firstWithId(const QJsonArray &entries, const QString &id)
{
    for (const QJsonValue &entry : entries)
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

// An empty id would match an input that has no "nativeId", so callers rule that out first.
bool inputsHaveNativeId(const QJsonArray &inputs, const QString &nativeId, Qt::CaseSensitivity sensitivity)
{
    for (const QJsonValue &input : inputs)
        if (input.toObject().value(QStringLiteral("nativeId")).toString().compare(nativeId, sensitivity) == 0)
            return true;
    return false;
}

// The engine output that plays this binding's endpoint and channels.
QJsonObject outputTelemetry(const QJsonArray &outputs, const QJsonObject &binding)
{
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        // Both channels must agree as well as the device: an output playing channels 2 and 3 of
        // the same endpoint is no match for a binding on 0 and 1.
        if (output.value(QStringLiteral("deviceId")) == binding.value(QStringLiteral("endpointId"))
            && output.value(QStringLiteral("left")) == binding.value(QStringLiteral("left"))
            && output.value(QStringLiteral("right")) == binding.value(QStringLiteral("right")))
            return output;
    }
    return {};
}

QString routeState(bool delivering, bool connected)
{
    // Delivery is tested first, so "recording_endpoint_missing" means that audio goes out but the
    // recording side was not found.
    if (!delivering)
        return QStringLiteral("transport_unavailable");
    return connected ? QStringLiteral("transport_ready") : QStringLiteral("recording_endpoint_missing");
}

} // namespace

QJsonObject liveOutputStatus(const LiveOutputFacts &facts)
{
    QJsonObject summary = defaultSummary();
    const QJsonArray inventoryInputs = facts.devices.value(QStringLiteral("inputs")).toArray();
    const QJsonArray inventoryOutputs = facts.devices.value(QStringLiteral("outputs")).toArray();
    // The fallback sink counts only without a native engine, which makes this false whenever the
    // engine exists.
    const bool fallbackReady = !facts.nativeEngine && facts.running && facts.fallbackSink.exists && facts.fallbackSink.healthy;
    QJsonArray routes;
    for (const QJsonValue &value : facts.sessionBindings) {
        const QJsonObject binding = value.toObject();
        // Bindings of other mixes and preview bindings get no route and cannot influence the
        // summary.
        if (binding.value(QStringLiteral("mixId")).toString() != kLiveOutputMixId
            || binding.value(QStringLiteral("preview")).toBool(false))
            continue;
        const QString endpointId = binding.value(QStringLiteral("endpointId")).toString();
        const int slot = endpointSlotIndex(endpointId);
        // A negative index marks an endpoint that is not a virtual slot. Any other index is used
        // on the five slotMixKeys below, so it has to stay within 0 to 4.
        const bool isVirtual = slot >= 0;
        QString recordingId;
        bool cableBacked = false;
        if (isVirtual) {
            recordingId = facts.slotEndpointId ? facts.slotEndpointId(slot) : QString();
        } else {
            const QJsonObject output = firstWithId(inventoryOutputs, endpointId);
            recordingId = output.value(QStringLiteral("recordingEndpointNativeId")).toString();
            // A physical output is cable-backed only when its inventory entry names a recording
            // endpoint. An output absent from the inventory yields an empty id and is treated as a
            // plain device.
            cableBacked = !output.isEmpty() && !recordingId.isEmpty();
        }
        const bool enumerated = !recordingId.isEmpty()
            && inputsHaveNativeId(inventoryInputs, recordingId, isVirtual ? Qt::CaseInsensitive : Qt::CaseSensitive);
        // The fallback sink is credited only to a binding of the selected output on channels 0 and
        // 1. The default of -1 makes a missing channel fail the test.
        const bool selectedOutputMatch = !facts.outputId.isEmpty() && facts.outputId == endpointId
            && binding.value(QStringLiteral("left")).toInt(-1) == 0 && binding.value(QStringLiteral("right")).toInt(-1) == 1;
        bool delivering = false;
        if (isVirtual) {
            // Being ready is not enough: the slot must also carry the live mix, recognised by the
            // hash of its id, so a slot playing another mix does not count as delivering. An
            // absent slotReady callback counts as not ready.
            delivering = facts.running && facts.slotReady && facts.slotReady(slot)
                && facts.slotMixKeys[std::size_t(slot)] == session::fnv1a64(kLiveOutputMixId)
                && !facts.audioIo.value(QStringLiteral("virtualOutputFailed")).toBool(false);
        } else {
            delivering = facts.nativeEngine ? binding.value(QStringLiteral("online")).toBool(false)
                                            : fallbackReady && selectedOutputMatch;
        }
        // A virtual slot needs its recording endpoint in the inventory, and so does a cable-backed
        // output. A plain device has none to find, so delivery alone connects it.
        const bool connected = delivering && (isVirtual ? enumerated : (enumerated || !cableBacked));
        QJsonObject telemetry;
        if (!isVirtual) {
            telemetry = outputTelemetry(facts.audioIo.value(QStringLiteral("outputs")).toArray(), binding);
            // Without the native engine the processed time comes from the sink, replacing any
            // value in the matched report entry.
            if (!facts.nativeEngine && facts.fallbackSink.exists && selectedOutputMatch)
                telemetry.insert(QStringLiteral("processedUs"), facts.fallbackSink.processedUs);
        }
        // Virtual slots take their frame count from the transport status; an absent count becomes
        // 0 in the conversion below.
        const QJsonValue submitted = isVirtual ? facts.virtualEndpoint.value(QStringLiteral("sentFrames"))
                                               : telemetry.value(QStringLiteral("submittedFrames"));
        QString backend = QStringLiteral("system-render");
        if (isVirtual)
            backend = QStringLiteral("zolv-driver-service");
        else if (cableBacked)
            backend = QStringLiteral("vb-cable-wasapi");
        // Made on every tick while audio runs: from the layout of the route made before.
        JsonMembers members;
        members.insert(QStringLiteral("bindingId"), binding.value(QStringLiteral("id")));
        members.insert(QStringLiteral("endpointId"), binding.value(QStringLiteral("endpointId")));
        members.insert(QStringLiteral("connected"), connected);
        members.insert(QStringLiteral("transportConnected"), connected);
        members.insert(QStringLiteral("state"), routeState(delivering, connected));
        members.insert(QStringLiteral("backend"), backend);
        members.insert(QStringLiteral("recordingEndpointEnumerated"), isVirtual ? enumerated : cableBacked && enumerated);
        members.insert(QStringLiteral("recordingEndpointId"), recordingId);
        members.insert(QStringLiteral("receiverVerified"), false);
        members.insert(QStringLiteral("receiverState"), QStringLiteral("not_verified"));
        members.insert(QStringLiteral("virtual"), isVirtual);
        members.insert(QStringLiteral("processedUs"), telemetry.value(QStringLiteral("processedUs")).toDouble(0.0));
        members.insert(QStringLiteral("submittedFrames"), submitted.toDouble(0.0));
        const QJsonObject route = members.object();
        const bool routeConnected = connected;
        // Connected beats disconnected, and between equals an enumerated recording endpoint beats
        // none. With A disconnected, B connected and C connected and enumerated, the summary moves
        // from A to B to C. On a full tie the earlier route stays.
        const bool summaryConnected = summary.value(QStringLiteral("connected")).toBool();
        const bool better = routes.isEmpty() || (routeConnected && !summaryConnected)
            || (routeConnected == summaryConnected && route.value(QStringLiteral("recordingEndpointEnumerated")).toBool()
                && !summary.value(QStringLiteral("recordingEndpointEnumerated")).toBool());
        // The first route always lands here, so the defaults never compete with a real binding.
        if (better)
            summary = route;
        routes.append(route);
    }
    // With no live binding, the selected output is still reported through the fallback sink.
    // Members not set here keep their defaults, such as "virtual" being false.
    if (routes.isEmpty() && facts.fallbackSink.exists && !facts.outputId.isEmpty()) {
        summary.insert(QStringLiteral("connected"), fallbackReady);
        summary.insert(QStringLiteral("transportConnected"), fallbackReady);
        summary.insert(QStringLiteral("state"),
                       fallbackReady ? QStringLiteral("transport_ready") : QStringLiteral("transport_unavailable"));
        summary.insert(QStringLiteral("backend"), QStringLiteral("system-render"));
        summary.insert(QStringLiteral("endpointId"), facts.outputId);
        summary.insert(QStringLiteral("processedUs"), facts.fallbackSink.processedUs);
    }
    // Inserted last because adopting a route replaces the whole summary.
    summary.insert(QStringLiteral("routes"), routes);
    return summary;
}

} // namespace zolv::engine
