/*
 * Turns the saved routing bindings and a device inventory into the bindings audio starts with,
 * plus a list of what changed and why. planAutomaticDevices settles the inputs with planInputs,
 * then builds an OutputPlanner, whose constructor notes the held channel pairs and picks both
 * candidate devices before plan walks the saved outputs. The preview comes last, because it must
 * see the pairs the live outputs took. The result goes into a copy of the snapshot and has to pass
 * the saved-binding validation and the per-binding check before the first write to the caller's
 * plan.
 */
#include "apps/engine/routing/automatic_device_plan.h"

#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "apps/engine/routing/saved_binding_validation.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace zolv::engine {
namespace {

const QLatin1StringView kSourceKey("sourceId");
const QLatin1StringView kIdKey("id");
const QLatin1StringView kMixKey("mixId");

// Works on its own copy, so the saved binding stays as it was and members such as id, sourceId and
// mixId carry over. Inputs pass right 0, which puts both sides on channel 0 and so fits a
// one-channel microphone; outputs pass 1 for a stereo pair.
QJsonObject movedBinding(QJsonObject binding, const QString &endpointId, int right)
{
    binding.insert(kEndpointKey, endpointId);
    binding.insert(QStringLiteral("left"), 0);
    binding.insert(QStringLiteral("right"), right);
    return binding;
}

// A pair is identified by its left channel alone: left 0 on endpoint "a" gives "a:0" whatever
// right says, so 0/0 and 0/1 collide.
QString pairKey(const QString &endpointId, int left)
{
    return endpointId + QLatin1Char(':') + QString::number(left);
}

QString pairKey(const QJsonObject &binding)
{
    return pairKey(bindingText(binding, kEndpointKey), binding.value(QLatin1StringView("left")).toInt(0));
}

QString pairZeroKey(const QString &endpointId)
{
    return pairKey(endpointId, 0);
}

// False also for a source the document does not list at all; such a binding is then kept without
// looking at the inventory.
bool isDeviceSource(const QJsonObject &document, const QJsonObject &inputBinding)
{
    return documentHasEntry(document, QLatin1StringView("sources"), bindingText(inputBinding, kSourceKey),
                            QLatin1StringView("device"));
}

bool mixExists(const QJsonObject &document, const QJsonObject &outputBinding)
{
    return documentHasEntry(document, QLatin1StringView("mixes"), bindingText(outputBinding, kMixKey));
}

// Heard somewhere: an unmuted channel carries the source and has an enabled, unmuted send.
bool isSourceAudible(const QJsonObject &document, const QString &sourceId)
{
    const QJsonArray sends = document.value(QLatin1StringView("sends")).toArray();
    for (const QJsonValue &channelValue : document.value(QLatin1StringView("channels")).toArray()) {
        const QJsonObject channel = channelValue.toObject();
        if (isJsonTrue(channel.value(QLatin1StringView("muted")))
            || !channel.value(QLatin1StringView("sourceIds")).toArray().contains(QJsonValue(sourceId)))
            continue;
        for (const QJsonValue &sendValue : sends) {
            const QJsonObject send = sendValue.toObject();
            if (send.value(QLatin1StringView("channelId")) == channel.value(QLatin1StringView("id"))
                && !isJsonFalse(send.value(QLatin1StringView("enabled")))
                && !isJsonTrue(send.value(QLatin1StringView("muted"))))
                return true;
        }
    }
    return false;
}

// The planned inputs: usable bindings of device sources and every binding of other sources
// stay; one offline device input may move to the automatic input.
struct AutomaticInputPlan {
    QJsonArray planned;
    QJsonArray changes;
};

// Works in two passes: the first keeps what can stay and collects the offline device inputs, the
// second moves or parks those. Whether a substitute is sought depends on the whole list holding no
// usable device input, hence the split. A moved binding lands behind the kept ones, not at its
// saved position.
AutomaticInputPlan planInputs(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory)
{
    const QJsonObject &document = snapshot.sessionDocument;
    AutomaticInputPlan result;
    QList<QJsonObject> offline;
    bool deviceInputStaysUsable = false;
    for (const QJsonValue &element : snapshot.inputBindings) {
        const QJsonObject binding = element.toObject();
        if (!isDeviceSource(document, binding)) {
            result.planned.append(binding);
        } else if (isBindingUsable(binding, inventory, true, false)) {
            result.planned.append(binding);
            deviceInputStaysUsable = true;
        } else {
            offline.append(binding);
        }
    }
    if (offline.isEmpty())
        return result;

    QString substitute;
    // While one device input still works, no substitute is chosen, so the offline ones all wait.
    if (!deviceInputStaysUsable) {
        bool preferInterface = false;
        for (const QJsonObject &binding : offline)
            preferInterface = preferInterface || bindingText(binding, kEndpointKey) == kDefaultMicrophoneEndpoint;
        substitute = chooseAutomaticInput(inventory, preferInterface);
    }
    // The first offline source is the fallback; an audible one takes precedence. With a silent
    // source A saved before an audible B, B gets the substitute and A waits.
    QString sourceToMove = bindingText(offline.first(), kSourceKey);
    for (const QJsonObject &binding : offline) {
        if (isSourceAudible(document, bindingText(binding, kSourceKey))) {
            sourceToMove = bindingText(binding, kSourceKey);
            break;
        }
    }
    const QString stayReason = deviceInputStaysUsable ? QStringLiteral("preferred-input-offline-existing-source")
                                                      : QStringLiteral("preferred-input-offline");
    // Only a device that is physically there and plugged in (or the system default) replaces a
    // particular saved microphone; the default-microphone placeholder takes whatever was chosen.
    const QJsonObject substituteDevice = findInventoryEntry(inventory, kInventoryInputs, substitute);
    // Stricter than isBindingUsable, which lets an unknown jack pass: here a device that is not
    // the default needs a jack known to be connected. A software-enumerated device fails even when
    // it is the default.
    const bool substitutePlugged = !isJsonTrue(substituteDevice.value(QLatin1StringView("softwareEnumerated")))
        && (isJsonTrue(substituteDevice.value(QLatin1StringView("isDefault")))
            || (isJsonTrue(substituteDevice.value(QLatin1StringView("jackKnown")))
                && isJsonTrue(substituteDevice.value(QLatin1StringView("jackConnected")))));
    for (const QJsonObject &binding : offline) {
        const bool accepted = bindingText(binding, kEndpointKey) == kDefaultMicrophoneEndpoint || substitutePlugged;
        if (bindingText(binding, kSourceKey) == sourceToMove && !substitute.isEmpty() && accepted) {
            result.planned.append(movedBinding(binding, substitute, 0));
            appendDeviceChange(result.changes, binding, QStringLiteral("input"), substitute,
                               QStringLiteral("preferred-input-offline-unique-physical"));
        } else {
            // A waiting binding is left out of planned and appears just in the changes, with an
            // empty target.
            appendDeviceChange(result.changes, binding, QStringLiteral("input"), QString(), stayReason);
        }
    }
    return result;
}

// The output bindings in saved order, with the channel pairs their usable bindings hold.
class OutputPlanner {
public:
    // The document, inventory and change list are held by reference, so they must outlive the
    // planner.
    OutputPlanner(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory, QJsonArray &changes)
        : m_document(snapshot.sessionDocument), m_inventory(inventory), m_changes(changes)
    {
        // The headphone monitor never occupies a pair: the preview may share it.
        for (const QJsonValue &element : snapshot.outputBindings) {
            // An offline binding claims no pair, which leaves its place open to others. The engine
            // format is not asked for here; that is left to checkPlannedBindings.
            const QJsonObject binding = element.toObject();
            if (mixExists(m_document, binding) && bindingText(binding, kIdKey) != kMonitorBindingId
                && isBindingUsable(binding, inventory, false, false))
                occupy(pairKey(binding), binding);
        }
        // Both candidates are taken once, before anything moves.
        QJsonArray freeOutputs;
        // An output qualifies for the monitor when its first pair is free or held by a binding of
        // the monitor mix, which can be displaced. A device held just on channels 2 and 3 still
        // counts as free, since its key ends in 2.
        for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
            const auto occupant = m_occupants.constFind(pairZeroKey(entryId(element.toObject())));
            if (occupant == m_occupants.cend() || bindingText(*occupant, kMixKey) == kMonitorMixId)
                freeOutputs.append(element);
        }
        QJsonObject freeInventory = inventory;
        freeInventory.insert(kInventoryOutputs, freeOutputs);
        m_monitorCandidate = chooseHeadphonesEndpoint(freeInventory);
        // The live choice is made from the full list, so it may name a device another mix holds;
        // planLive checks for that.
        m_liveCandidate = chooseLiveEndpoint(inventory);
    }

    // Bindings are handled in saved order, so an earlier move can take a pair a later one wanted.
    // Displaced bindings and those whose mix is gone are skipped without a change record.
    void plan(const QJsonArray &savedOutputs)
    {
        for (const QJsonValue &element : savedOutputs) {
            const QJsonObject binding = element.toObject();
            if (m_displacedIds.contains(bindingText(binding, kIdKey)) || !mixExists(m_document, binding))
                continue;
            // Among the offline bindings the monitor is recognised by its binding id, tested
            // before the mix, and live by its mix, so a live binding with an id other than
            // "binding-live" may move too.
            if (isBindingUsable(binding, m_inventory, false, false))
                m_planned.append(binding);
            else if (bindingText(binding, kIdKey) == kMonitorBindingId)
                planMonitor(binding);
            else if (bindingText(binding, kMixKey) == kLiveMixId)
                planLive(binding);
            else
                record(binding, QStringLiteral("output"), QString(), QStringLiteral("preferred-output-offline"));
        }
    }

    // Call after plan, since planLive may occupy the candidate's pair. planMonitor does not, so an
    // offline preview can end up on the device the monitor moved to.
    QJsonObject planPreview(const QJsonObject &savedPreview)
    {
        if (savedPreview.isEmpty() || isBindingUsable(savedPreview, m_inventory, false, false))
            return savedPreview;
        if (!m_monitorCandidate.isEmpty() && !m_occupiedKeys.contains(pairZeroKey(m_monitorCandidate))) {
            record(savedPreview, QStringLiteral("preview"), m_monitorCandidate,
                   QStringLiteral("preferred-preview-offline"));
            return QJsonObject{{QStringLiteral("endpointId"), m_monitorCandidate},
                               {QStringLiteral("left"), 0},
                               {QStringLiteral("right"), 1}};
        }
        record(savedPreview, QStringLiteral("preview"), QString(), QStringLiteral("preferred-preview-waiting-free-output"));
        // An empty binding counts as usable, so a waiting preview passes checkPlannedBindings.
        return {};
    }

    const QJsonArray &planned() const { return m_planned; }

private:
    void occupy(const QString &key, const QJsonObject &binding)
    {
        // Two usable bindings on one pair leave two entries in the list but one occupant, the
        // later.
        m_occupiedKeys.append(key);
        m_occupants.insert(key, binding);
    }

    // Whether the candidate's first pair is held by a binding of another mix.
    bool heldByOtherMix(const QString &candidate, const QJsonObject &binding) const
    {
        const auto occupant = m_occupants.constFind(pairZeroKey(candidate));
        return occupant != m_occupants.cend()
            && occupant->value(kMixKey) != binding.value(kMixKey);
    }

    // Makes room on the candidate's first pair; a later binding with the displaced id is dropped.
    void displaceOccupantOf(const QString &candidate)
    {
        const auto occupant = m_occupants.constFind(pairZeroKey(candidate));
        if (occupant == m_occupants.cend())
            return;
        // Two steps are needed: the id set stops a binding that plan has not reached yet, and the
        // loop below removes one already planned. The m_occupants entry remains until occupy
        // overwrites it, so heldByOtherMix still sees the old holder's mix.
        const QString occupantId = bindingText(*occupant, kIdKey);
        m_displacedIds.insert(occupantId);
        m_occupiedKeys.removeAll(pairKey(*occupant));
        // Counting down keeps the remaining indexes valid after removeAt.
        for (qsizetype index = m_planned.size() - 1; index >= 0; --index) {
            if (bindingText(m_planned.at(index).toObject(), kIdKey) == occupantId)
                m_planned.removeAt(index);
        }
    }

    // Moves the offline monitor to the headphone candidate or records why it waits. The new pair
    // is not claimed with occupy, which is what lets the preview share it.
    void planMonitor(const QJsonObject &binding)
    {
        const QString role = QStringLiteral("monitor");
        if (bindingText(binding, kEndpointKey) == kDefaultHeadphonesEndpoint && m_monitorCandidate.isEmpty()) {
            record(binding, role, QString(), QStringLiteral("default-headphones-unavailable"));
            return;
        }
        // The candidate was free of other mixes at construction, but a live binding saved earlier
        // may have moved there since. If live took "a:0" first, a monitor with candidate "a"
        // waits.
        if (m_monitorCandidate.isEmpty() || heldByOtherMix(m_monitorCandidate, binding)) {
            record(binding, role, QString(), QStringLiteral("preferred-monitor-waiting-free-output"));
            return;
        }
        displaceOccupantOf(m_monitorCandidate);
        m_planned.append(movedBinding(binding, m_monitorCandidate, 1));
        record(binding, role, m_monitorCandidate, QStringLiteral("preferred-monitor-offline"));
    }

    // Unlike planMonitor, this claims the pair after the move, so a later monitor or preview keeps
    // off it.
    void planLive(const QJsonObject &binding)
    {
        const QString role = QStringLiteral("output");
        const bool onVirtualSlot = isVirtualEndpointId(bindingText(binding, kEndpointKey));
        // A virtual slot gets its own reason when there is no candidate at all; if another mix
        // holds the candidate, it falls to the general reason below.
        if (m_liveCandidate.isEmpty() && onVirtualSlot) {
            record(binding, role, QString(), QStringLiteral("default-live-unavailable"));
            return;
        }
        if (m_liveCandidate.isEmpty() || heldByOtherMix(m_liveCandidate, binding)) {
            record(binding, role, QString(), QStringLiteral("preferred-output-offline"));
            return;
        }
        // Displacing comes before append and occupy; after them the occupant found would be the
        // moved binding itself, which would be removed again.
        displaceOccupantOf(m_liveCandidate);
        const QJsonObject moved = movedBinding(binding, m_liveCandidate, 1);
        m_planned.append(moved);
        occupy(pairZeroKey(m_liveCandidate), moved);
        record(binding, role, m_liveCandidate,
               onVirtualSlot ? QStringLiteral("default-live-arrived") : QStringLiteral("preferred-output-offline-live"));
    }

    void record(const QJsonObject &binding, const QString &role, const QString &to, const QString &reason)
    {
        appendDeviceChange(m_changes, binding, role, to, reason);
    }

    const QJsonObject &m_document;
    const QJsonObject &m_inventory;
    QJsonArray &m_changes;
    QStringList m_occupiedKeys; // one entry per held pair, duplicates allowed
    QHash<QString, QJsonObject> m_occupants;
    QSet<QString> m_displacedIds;
    QString m_monitorCandidate;
    QString m_liveCandidate;
    QJsonArray m_planned;
};

// Applies the same filters as the planners, so inputs of non-device sources and outputs without a
// mix are not checked. The first refusal ends the check and leaves its message.
bool checkPlannedBindings(const RoutingBindingsSnapshot &planned, const QJsonObject &inventory, bool automatic,
                          QString *message)
{
    for (const QJsonValue &element : planned.inputBindings) {
        const QJsonObject binding = element.toObject();
        if (isDeviceSource(planned.sessionDocument, binding)
            && !checkPlannedBinding(inventory, automatic, message, binding, true))
            return false;
    }
    for (const QJsonValue &element : planned.outputBindings) {
        const QJsonObject binding = element.toObject();
        if (mixExists(planned.sessionDocument, binding)
            && !checkPlannedBinding(inventory, automatic, message, binding, false))
            return false;
    }
    return checkPlannedBinding(inventory, automatic, message, planned.previewOutput, false);
}

QString nameOf(const QJsonObject &inventory, QLatin1StringView listKey, const QString &id)
{
    return entryName(findInventoryEntry(inventory, listKey, id));
}

} // namespace

bool isBindingUsable(const QJsonObject &binding, const QJsonObject &inventory, bool input, bool demandEngineFormat)
{
    if (binding.isEmpty())
        return true;
    const QJsonArray devices = inventory.value(input ? kInventoryInputs : kInventoryOutputs).toArray();
    const QJsonValue endpointId = binding.value(kEndpointKey);
    // An id listed twice is refused just like one not listed, because there is no telling which
    // device was meant.
    if (countEntriesWithId(devices, endpointId) != 1)
        return false;
    QJsonObject device;
    for (const QJsonValue &element : devices) {
        if (element.toObject().value(kIdKey) == endpointId)
            device = element.toObject();
    }
    if (isJsonTrue(device.value(QLatin1StringView("routingBlocked"))))
        return false;
    // An unknown jack state does not count against the device; one known to have a jack must
    // report it connected.
    if (isJsonTrue(device.value(QLatin1StringView("jackKnown")))
        && !isJsonTrue(device.value(QLatin1StringView("jackConnected"))))
        return false;
    if (demandEngineFormat && !isJsonTrue(device.value(QLatin1StringView("supportsEngineFormat"))))
        return false;
    // Virtual endpoints are always stereo to the engine, whatever their own mix format says.
    const int channels = isJsonTrue(device.value(QLatin1StringView("virtual")))
        ? 2
        : device.value(QLatin1StringView("preferredFormat")).toObject().value(QLatin1StringView("channels")).toInt(0);
    // The default -1 makes a missing channel fail the range test, and an absent format gives 0
    // channels, which fails everything. With 2 channels, 0/1 passes while 2/3 does not.
    const int left = binding.value(QLatin1StringView("left")).toInt(-1);
    const int right = binding.value(QLatin1StringView("right")).toInt(-1);
    return left >= 0 && right >= 0 && left < channels && right < channels;
}

void appendDeviceChange(QJsonArray &changes, const QJsonObject &savedBinding, const QString &role,
                        const QString &toEndpointId, const QString &reason)
{
    // An empty toEndpointId means the binding waits; fromEndpointId is copied as the raw JSON
    // value.
    QJsonObject change{{QStringLiteral("role"), role},
                       {QStringLiteral("fromEndpointId"), savedBinding.value(kEndpointKey)},
                       {QStringLiteral("toEndpointId"), toEndpointId},
                       {QStringLiteral("reason"), reason}};
    if (savedBinding.contains(kSourceKey))
        change.insert(QStringLiteral("sourceId"), savedBinding.value(kSourceKey));
    if (savedBinding.contains(kIdKey))
        change.insert(QStringLiteral("bindingId"), savedBinding.value(kIdKey));
    changes.append(change);
}

bool checkPlannedBinding(const QJsonObject &inventory, bool automatic, QString *message, const QJsonObject &binding,
                         bool input)
{
    if (isBindingUsable(binding, inventory, input, automatic))
        return true;
    // Asking again without the format demand tells the two causes apart. A plugged stereo device
    // whose only gap is the format fails the first test and passes this one, giving the
    // format-wait text.
    if (message) {
        *message = automatic && isBindingUsable(binding, inventory, input, false)
            ? QStringLiteral("自动启动等待所选设备格式确认，可手动尝试原设备")
            : QStringLiteral("保存的设备标识或声道当前不可用，未改用默认或同名设备");
    }
    return false;
}

bool planAutomaticDevices(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory,
                          StartupRoutingPlan &plan, QString *message, bool automatic)
{
    AutomaticInputPlan inputs = planInputs(snapshot, inventory);
    QJsonArray changes = inputs.changes;
    OutputPlanner outputs(snapshot, inventory, changes);
    outputs.plan(snapshot.outputBindings);

    RoutingBindingsSnapshot planned = snapshot;
    planned.inputBindings = inputs.planned;
    planned.outputBindings = outputs.planned();
    planned.previewOutput = outputs.planPreview(snapshot.previewOutput);

    if (!validateSavedBindings(planned, message))
        return false;
    if (!checkPlannedBindings(planned, inventory, automatic, message))
        return false;

    plan.inputs = planned.inputBindings;
    plan.outputs = planned.outputBindings;
    plan.preview = planned.previewOutput;
    // The preferred members take the saved bindings, including those now waiting or moved, so the
    // preference survives the substitution.
    plan.preferredInputs = snapshot.inputBindings;
    plan.preferredOutputs = snapshot.outputBindings;
    plan.preferredPreview = snapshot.previewOutput;
    // Looked up in the planned bindings, so an endpoint is empty when its role has no binding
    // left.
    plan.inputEndpoint = bindingText(microphoneBinding(planned), kEndpointKey);
    plan.monitorEndpoint = bindingText(outputBindingForRole(planned, true), kEndpointKey);
    plan.outputEndpoint = bindingText(outputBindingForRole(planned, false), kEndpointKey);
    // Without changes, plan.automatic is not written and keeps what the caller had in it. Bindings
    // dropped for a missing mix add no change.
    if (changes.isEmpty())
        return true;

    QString inputNameId = plan.inputEndpoint;
    // With no binding for a single primary microphone the endpoint is empty; the first planned
    // device input then supplies the name.
    if (inputNameId.isEmpty()) {
        for (const QJsonValue &element : planned.inputBindings) {
            if (isDeviceSource(planned.sessionDocument, element.toObject())) {
                inputNameId = bindingText(element.toObject(), kEndpointKey);
                break;
            }
        }
    }
    const QString outputNameId = planned.previewOutput.isEmpty()
        ? plan.monitorEndpoint
        : bindingText(planned.previewOutput, kEndpointKey);
    plan.automatic = QJsonObject{
        {QStringLiteral("status"), QStringLiteral("planned")},
        {QStringLiteral("message"), QStringLiteral("将自动使用可用设备，离线设备卡片和偏好保留")},
        {QStringLiteral("reason"), QStringLiteral("preferred-device-unavailable")},
        {QStringLiteral("inputName"), nameOf(inventory, kInventoryInputs, inputNameId)},
        {QStringLiteral("outputName"), nameOf(inventory, kInventoryOutputs, outputNameId)},
        {QStringLiteral("changes"), changes},
    };
    return true;
}

} // namespace zolv::engine
