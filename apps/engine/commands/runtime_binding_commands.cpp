// The output and input binding operations: "sessionBind", "sessionUnbind" and "monitorSelect" edit
// the output bindings, "sourceInputBind" and "sourceInputUnbind" the input bindings. Each edits a
// copy, has it applied (live when audio runs) and then persisted; a refusal before the apply changes
// nothing, and a failed persistence leaves the applied bindings live.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/commands/output_binding_placement.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/devices/probe/input_probe.h"
#include "apps/engine/seams/external_sources.h"
#include "apps/engine/seams/state_snapshot.h"

#include <QMediaDevices>
#include <QUuid>

#include <chrono>

namespace zolv::engine {

namespace {

// Twelve seconds, in the nanoseconds of steadyNowNs().
constexpr std::int64_t kMonitorSelectionHoldNs = 12'000'000'000;

// Regression runs check endpoints against Qt Multimedia's own device lists.
bool listedByQt(const QString &endpointId, bool input)
{
    const QList<QAudioDevice> devices = input ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs();
    return !findAudioDeviceByBase64Id(devices, endpointId).isNull();
}

// The inventory's output entry of the endpoint, empty when it is not listed.
QJsonObject inventoryOutput(const QJsonObject &inventory, const QString &endpointId)
{
    for (const QJsonValue &entry : inventory.value(QStringLiteral("outputs")).toArray())
        if (entry.toObject().value(QStringLiteral("id")).toString() == endpointId)
            return entry.toObject();
    return {};
}

// A listed output that records, is enumerated by software, feeds a virtual endpoint or is blocked
// cannot be the main monitor; a software flag that is present but unknown (null) counts too.
bool unfitForMonitor(const QJsonObject &output)
{
    // A missing key reads as undefined, which isNull() does not match, so an output without the
    // flag passes while an explicit null is refused. An empty object therefore passes every test
    // here.
    const QJsonValue software = output.value(QStringLiteral("softwareEnumerated"));
    const QJsonValue recording = output.value(QStringLiteral("recordingEndpointNativeId"));
    return output.value(QStringLiteral("virtual")) == QJsonValue(true)
        || (recording.isString() && !recording.toString().isEmpty()) || software == QJsonValue(true) || software.isNull()
        || output.value(QStringLiteral("monitorBlocked")) == QJsonValue(true);
}

// The "routing" of a monitor selection still names the current binding revision.
bool routingIsCurrent(const QJsonValue &value, std::uint64_t bindingRevision)
{
    if (!value.isObject())
        return false;
    // Works on a copy because the optional "automatic" is taken out first; the exact key check
    // then has one form to compare. An "automatic" of true is refused.
    QJsonObject routing = value.toObject();
    const QJsonValue automatic = routing.take(QStringLiteral("automatic"));
    return (automatic.isUndefined() || automatic == QJsonValue(false)) && hasExactKeys(routing, {"intent", "replaceRoles", "revision"})
        && routing.value(QStringLiteral("intent")) == QJsonValue(QStringLiteral("replace"))
        && routing.value(QStringLiteral("replaceRoles")) == QJsonValue(QJsonArray{QStringLiteral("monitor")})
        && routing.value(QStringLiteral("revision")).isDouble()
        && routing.value(QStringLiteral("revision")).toDouble() == double(bindingRevision);
}

// The steady clock does not jump when the system time is changed, so deadlines built on it keep
// their length.
std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// The list an edit starts from: with audio running the active bindings, which can differ from the
// saved ones after a failed write.
QJsonArray Runtime::outputBindingsInForce() const
{
    return nativeAudioRunning() ? m_routing.activeOutputBindings : m_routing.savedOutputBindings;
}

QJsonObject Runtime::previewOutputInForce() const
{
    return nativeAudioRunning() ? m_routing.activePreviewOutput : m_routing.savedPreviewOutput;
}

// Turns the automatically chosen monitor into the user's own by storing an empty automatic
// endpoint; the bindings are not applied again. Memory and revision change after the write has
// succeeded, so a failed write leaves the monitor marked as automatic.
QJsonObject Runtime::confirmAutomaticMonitor()
{
    return writeRoutingSettingsThen(QStringLiteral("monitorSelect"),
                                    SettingsBatch{{QStringLiteral("devices/automaticMonitorEndpointV1"), QString()}},
                                    [this](bool written, const QString &error) {
                                        if (!written)
                                            return makeResult(false, error);
                                        m_routing.automaticMonitorEndpoint.clear();
                                        m_routing.bumpBindingRevision();
                                        publishState(true);
                                        QJsonObject reply = makeResult(true, QString());
                                        reply.insert(QStringLiteral("startupRouting"), resolveRoutingReadiness());
                                        return reply;
                                    });
}

// Checks one output operation, edits local copies of the bindings and the preview, then applies
// and persists them. Every return before applyOutputBindings leaves the Runtime's routing as it
// was, except that confirmAutomaticMonitor does its own write. With `internal` the selected
// monitor is recorded as the automatic one and that shortcut is skipped.
QJsonObject Runtime::outputBindingCommand(const QString &op, const QJsonObject &args, bool internal)
{
    const bool monitor = op == QLatin1String("monitorSelect");
    QJsonArray outputs = outputBindingsInForce();
    QJsonObject preview = previewOutputInForce();
    // Stays empty for the other operations, so the check for a removed monitor after the apply
    // cannot match them.
    QString unboundId;

    if (op == QLatin1String("sessionUnbind")) {
        if (!hasExactKeys(args, {"id"}) || !args.value(QStringLiteral("id")).isString())
            return makeResult(false, QStringLiteral("移除输出需要绑定标识"));
        unboundId = args.value(QStringLiteral("id")).toString();
        const qsizetype before = outputs.size();
        // Removes every entry with this id, duplicates included; an unchanged size means that none
        // matched.
        for (qsizetype index = outputs.size() - 1; index >= 0; --index)
            if (outputs.at(index).toObject().value(QStringLiteral("id")) == QJsonValue(unboundId))
                outputs.removeAt(index);
        if (outputs.size() == before)
            return makeResult(false, QStringLiteral("输出绑定不存在"));
    } else {
        if (!monitor && !hasExactKeys(args, {"endpointId", "left", "mixId", "replace", "right"}))
            return makeResult(false, QStringLiteral("输出绑定参数无效"));
        if (monitor) {
            // "routing" is optional and has its own check, so it is set aside before the remaining
            // keys are compared.
            QJsonObject keys = args;
            keys.remove(QStringLiteral("routing"));
            if (!hasExactKeys(keys, {"endpointId"}) && !hasExactKeys(keys, {"endpointId", "replace"}))
                return makeResult(false, QStringLiteral("监听选择参数无效"));
            // A selection without "routing" is not tied to a revision and skips this check.
            if (args.contains(QStringLiteral("routing"))
                && !routingIsCurrent(args.value(QStringLiteral("routing")), m_routing.bindingRevision))
                return makeResult(false, QStringLiteral("监听选择已过期，请刷新后重试"));
            if (args.contains(QStringLiteral("replace")) && !args.value(QStringLiteral("replace")).isBool())
                return makeResult(false, QStringLiteral("替换监听输出需明确布尔确认"));
        }
        OutputBindingRequest request;
        request.monitor = monitor;
        request.endpointId = args.value(QStringLiteral("endpointId")).toString();
        request.mixId = monitor ? QString(kMonitorMixId) : args.value(QStringLiteral("mixId")).toString();
        // The monitor takes the first two channels, 0 and 1, whatever the endpoint offers beyond
        // them.
        request.left = monitor ? QJsonValue(0) : args.value(QStringLiteral("left"));
        request.right = monitor ? QJsonValue(1) : args.value(QStringLiteral("right"));
        // Anything but a boolean reads as false here; for a plain binding it is refused further
        // down, before the value is used.
        request.replace = args.value(QStringLiteral("replace")).toBool(false);

        // An endpoint the inventory does not list yields an empty object and passes; the
        // availability check below has to catch it.
        if (monitor && unfitForMonitor(inventoryOutput(m_routing.deviceInventory, request.endpointId)))
            return makeResult(false, QStringLiteral("主监听请选择耳机或扬声器"));
        // The user picks the monitor the engine had chosen and already plays on: it only becomes theirs.
        if (monitor && !internal && !request.endpointId.isEmpty() && request.endpointId == m_routing.automaticMonitorEndpoint
            && hasMonitorBindingFor(outputs, request.endpointId)
            && (!nativeAudioRunning() || m_routing.monitorSelection.value_or(QString()) == request.endpointId))
            return confirmAutomaticMonitor();
        if (!monitor) {
            if (!args.value(QStringLiteral("replace")).isBool())
                return makeResult(false, QStringLiteral("替换输出需明确布尔确认"));
            // The preview is kept outside the list of bindings, so placeOutputBinding cannot see
            // it and its pair is checked here. The monitor mix may share the pair with the
            // preview.
            if (!preview.isEmpty() && preview.value(QStringLiteral("endpointId")) == QJsonValue(request.endpointId)
                && preview.value(QStringLiteral("left")) == request.left && request.mixId != kMonitorMixId) {
                // The preview has no entry to name, so one is built in the shape of a binding,
                // with the fixed id "binding-preview".
                if (!request.replace)
                    return bindingConflict(QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-preview")},
                                                       {QStringLiteral("mixId"), m_mixState.previewMixId},
                                                       {QStringLiteral("endpointId"), request.endpointId},
                                                       {QStringLiteral("left"), request.left},
                                                       {QStringLiteral("right"), request.right}},
                                           QStringLiteral("该声道对用于本机监听，确认后改为正式混音输出"));
                // Clears the local copy; the running preview is affected once applyOutputBindings
                // receives it.
                preview = QJsonObject();
            }
        }
        // A negative index means the endpoint is not a virtual slot and must be present as a
        // device. A slot is instead refused for the monitor, and for a plain binding while no
        // engine runs.
        if (endpointSlotIndex(request.endpointId) < 0) {
            const bool present = m_productDiscovery ? endpointChannelCount(request.endpointId, false) > 0
                                                    : listedByQt(request.endpointId, false);
            if (!present)
                return makeResult(false, QStringLiteral("所选输出设备当前不可用"));
        } else if (monitor || !runningEngine()) {
            return makeResult(false, QStringLiteral("虚拟槽仅用于正式输出；请先启动音频设备"));
        }
        // The same set serves two purposes: the requested mix must be in it, and
        // placeOutputBinding uses it to tell stale entries from real conflicts.
        const QSet<QString> mixIds = documentIds(m_routing.sessionDocument, QStringLiteral("mixes"));
        if (!mixIds.contains(request.mixId))
            return makeResult(false, QStringLiteral("混音组不存在"));
        // The new id is provisional: placeOutputBinding gives it up for the existing one when the
        // mix is already on this pair.
        request.id = monitor ? QString(kMonitorBindingId)
                             : QStringLiteral("binding-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // A conflict drops the edited copy with this return, so entries already removed from it
        // are still in force.
        if (const std::optional<QJsonObject> conflict = placeOutputBinding(outputs, request, mixIds))
            return *conflict;
    }

    QString error;
    // From here on the change is live. The monitor fields below are set after this succeeds, so a
    // refused apply leaves the previous selection, hold time and automatic endpoint alone.
    if (!applyOutputBindings(outputs, error, &preview, QString()))
        return makeResult(false, error);
    // Without its binding there is no automatic monitor left for a later selection to confirm.
    if (unboundId == kMonitorBindingId)
        m_routing.automaticMonitorEndpoint.clear();
    if (monitor) {
        const QString endpointId = args.value(QStringLiteral("endpointId")).toString();
        m_routing.monitorSelection = endpointId;
        // A user's choice clears the automatic endpoint; an internal one records it, which lets
        // the user confirm the same endpoint later through confirmAutomaticMonitor.
        m_routing.automaticMonitorEndpoint = internal ? endpointId : QString();
        m_routing.monitorSelectionHoldUntilNs = steadyNowNs() + kMonitorSelectionHoldNs;
        // The chosen output is checked for a system mute for a while, so the user hears why it is quiet.
        m_stateDocument.copyWarning.armPhysicalCheck(steadyNowNs());
    }
    return persistRoutingSettingsThen(op, m_routing.sceneName, [this, monitor](bool written, const QString &writeError) {
        if (!written)
            return makeResult(false, writeError);
        QString warning;
        // The binding is already applied and stored by now, so a failure here does not refuse the
        // operation: the reply stays ok and carries the text as "warning".
        if (monitor && !selectMonitorOutput(warning))
            m_errorText = warning;
        publishState(true);
        QJsonObject reply = makeResult(true, QString());
        reply.insert(QStringLiteral("startupRouting"), resolveRoutingReadiness());
        if (!warning.isEmpty())
            reply.insert(QStringLiteral("warning"), warning);
        return reply;
    });
}

// Edits a copy of the input bindings, keyed by source: a source has at most one binding after a
// bind. Any operation other than "sourceInputUnbind" is handled as a bind.
QJsonObject Runtime::inputBindingCommand(const QString &op, const QJsonObject &args)
{
    const QString sourceId = args.value(QStringLiteral("sourceId")).toString();
    if (sourceId.isEmpty())
        return makeResult(false, QStringLiteral("请选择物理音源"));
    QJsonArray inputs = nativeAudioRunning() ? m_routing.activeInputBindings : m_routing.savedInputBindings;
    // Removes all entries of the source and tells whether there were any. Unbinding needs that
    // answer, while binding ignores it, since a first bind has nothing to replace.
    const auto removeSource = [&] {
        const qsizetype before = inputs.size();
        for (qsizetype index = inputs.size() - 1; index >= 0; --index)
            if (inputs.at(index).toObject().value(QStringLiteral("sourceId")) == QJsonValue(sourceId))
                inputs.removeAt(index);
        return inputs.size() != before;
    };
    if (op == QLatin1String("sourceInputUnbind")) {
        if (!hasExactKeys(args, {"sourceId"}))
            return makeResult(false, QStringLiteral("解除输入参数无效"));
        if (!removeSource())
            return makeResult(false, QStringLiteral("输入绑定不存在"));
    } else {
        const QString endpointId = args.value(QStringLiteral("endpointId")).toString();
        const bool present = m_productDiscovery ? endpointChannelCount(endpointId, true) > 0 : listedByQt(endpointId, true);
        // The arguments are later stored unchanged as the binding, so the exact key check also
        // fixes which fields a stored entry has.
        if (!hasExactKeys(args, {"endpointId", "left", "right", "sourceId"}) || !present)
            return makeResult(false, QStringLiteral("请选择当前可用的输入设备"));
        // The id alone is not enough: the document's source must also be of kind "device", so
        // binding an input to another kind of source is refused.
        bool deviceSource = false;
        for (const QJsonValue &source : m_routing.sessionDocument.value(QStringLiteral("sources")).toArray())
            deviceSource = deviceSource
                || (source.toObject().value(QStringLiteral("id")) == QJsonValue(sourceId)
                    && source.toObject().value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("device")));
        if (!deviceSource)
            return makeResult(false, QStringLiteral("物理音源不存在"));
        // Done after the last check, and before the append so that the new entry is not removed
        // with the old ones.
        removeSource();
        inputs.append(args);
    }
    QString error;
    if (!applyInputBindings(inputs, error))
        return makeResult(false, error);
    return persistRoutingSettingsThen(op, m_routing.sceneName, [this, sourceId](bool written, const QString &writeError) {
        if (!written)
            return makeResult(false, writeError);
        // Binding or unbinding this source settles its pending microphone arrival; one for another
        // source stays pending.
        if (m_routing.pendingMicrophoneArrival.value(QStringLiteral("sourceId")) == QJsonValue(sourceId))
            m_routing.pendingMicrophoneArrival = QJsonObject();
        // Falls back to empty default sets, so nothing worked out under the old bindings is
        // carried over.
        m_routing.deviceWorkSets = DeviceWorkSets();
        publishState(true);
        return makeResult(true, QString());
    });
}

} // namespace zolv::engine
