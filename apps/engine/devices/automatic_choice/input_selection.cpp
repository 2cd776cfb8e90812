/*
 * Compares two inventories to decide whether another input should take over the microphone.
 * watchAutomaticInputChoice fills a DeviceWorkSets when an automatic choice is committed, and
 * recoverMicrophoneBinding reads and rewrites its id sets as inventories change, so an input that
 * becomes eligible or duplex only later can still be proposed. The caller must hand the same sets
 * back each time, because they are the only memory between calls. Candidates are judged by the USB
 * interface rule first and by the best input class second.
 */
#include "apps/engine/devices/automatic_choice/input_selection.h"

#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/binding_lookups.h"

#include <QStringList>

namespace zolv::engine {
namespace {

QString physicalInputBus(const QJsonObject &input)
{
    return input.value(QLatin1StringView("physicalInputBus")).toString();
}

bool isUsbDuplexInput(const QJsonObject &input)
{
    return isJsonTrue(input.value(QLatin1StringView("usbDuplexInput")));
}

// A USB camera counts as built in, so it does not stop a USB interface from winning. An empty or
// unlisted bus is not built in and therefore counts as another external input in
// choosePreferredUsbInput.
bool isBuiltInBus(const QString &bus)
{
    return bus == QLatin1StringView("onboard") || bus == QLatin1StringView("usb-camera");
}

// A jack that is known and unplugged, read strictly on both keys.
bool jackKnownUnplugged(const QJsonObject &input)
{
    return isJsonTrue(input.value(QLatin1StringView("jackKnown")))
        && isJsonFalse(input.value(QLatin1StringView("jackConnected")));
}

// Not the negation of jackKnownUnplugged: an input whose jack state is unknown satisfies neither.
bool jackKnownPlugged(const QJsonObject &input)
{
    return isJsonTrue(input.value(QLatin1StringView("jackKnown")))
        && isJsonTrue(input.value(QLatin1StringView("jackConnected")));
}

// The other sources' endpoints, in the active and the configured bindings.
QSet<QString> endpointsTakenByOtherSources(const QJsonArray &active, const QJsonArray &configured,
                                           const QString &microphoneSourceId)
{
    QSet<QString> taken;
    const QJsonValue microphone(microphoneSourceId);
    for (const QJsonArray *bindings : {&active, &configured}) {
        for (const QJsonValue &element : *bindings) {
            const QJsonObject binding = element.toObject();
            // A binding without a sourceId also differs from the microphone's, so its endpoint
            // counts as taken.
            if (binding.value(QLatin1StringView("sourceId")) != microphone)
                taken.insert(bindingText(binding, QLatin1StringView("endpointId")));
        }
    }
    return taken;
}

} // namespace

QString choosePreferredUsbInput(const QJsonArray &inputs)
{
    QStringList defaults;
    QStringList duplex;
    QStringList duplexDefaults;
    int usbInputs = 0;
    bool otherExternalInput = false;
    for (const QJsonValue &element : inputs) {
        const QJsonObject input = element.toObject();
        if (classifyInput(input) == InputClass::None)
            continue;
        const QString id = entryId(input);
        const QString bus = physicalInputBus(input);
        const bool isDefault = isJsonTrue(input.value(QLatin1StringView("isDefault")));
        if (isDefault)
            defaults.append(id);
        if (bus == QLatin1StringView("usb")) {
            ++usbInputs;
            if (isUsbDuplexInput(input)) {
                duplex.append(id);
                if (isDefault)
                    duplexDefaults.append(id);
                // Leaves before the external check, so a duplex input does not count against
                // itself. A plain USB input falls through and does count, since "usb" is not a
                // built-in bus.
                continue;
            }
        }
        if (!isBuiltInBus(bus))
            otherExternalInput = true;
    }
    // One duplex and one plain USB input end up here, and the sole default wins even if it is an
    // onboard input. Without a duplex input it takes at least two USB inputs for the default to
    // decide; a single plain USB input gives an empty result.
    if (duplex.isEmpty() || otherExternalInput) {
        if ((!duplex.isEmpty() || usbInputs >= 2) && defaults.size() == 1)
            return defaults.first();
        return {};
    }
    // Only duplex and built-in inputs are left, so a single duplex input wins even while an
    // onboard input is the default.
    return pickSingleOrDefault(duplex, duplexDefaults);
}

DeviceWorkSets watchAutomaticInputChoice(const RoutingBindingsSnapshot &snapshot,
                                         const QJsonObject &inventory, const QString &endpointId)
{
    DeviceWorkSets sets;
    const QJsonObject binding = microphoneBinding(snapshot);
    if (endpointId.isEmpty() || bindingText(binding, QLatin1StringView("endpointId")) != endpointId)
        return sets;
    sets.watchedBinding = binding;
    for (const QJsonValue &element : inventory.value(kInventoryInputs).toArray()) {
        const QJsonObject input = element.toObject();
        // Inputs that are duplex already are left out: the watch exists to notice a plain USB
        // input turning duplex later.
        if (physicalInputBus(input) == QLatin1StringView("usb") && !isUsbDuplexInput(input)
            && classifyInput(input) != InputClass::None)
            sets.watchedUsbInputIds.insert(entryId(input));
    }
    return sets;
}

QJsonObject recoverMicrophoneBinding(const RoutingBindingsSnapshot &snapshot,
                                     const QJsonArray &activeInputBindings,
                                     const QJsonObject &previousInventory,
                                     const QJsonObject &newInventory, DeviceWorkSets &workSets,
                                     const QJsonObject &pendingArrivalBinding)
{
    const QJsonObject configured = microphoneBinding(snapshot);
    // Without a previous input list there is nothing to compare with, and inputs present all along
    // would look like arrivals.
    if (!snapshot.routingInitialized || !snapshot.bindingsUsable || configured.isEmpty()
        || !previousInventory.value(kInventoryInputs).isArray()) {
        workSets = {};
        return {};
    }
    const QString microphoneSourceId = bindingText(configured, QLatin1StringView("sourceId"));
    const QSet<QString> taken =
        endpointsTakenByOtherSources(activeInputBindings, snapshot.inputBindings, microphoneSourceId);

    // The preferred USB interface input matters only while the microphone sits on a built-in
    // input that an automatic choice (or a pending arrival) put there.
    QJsonObject judged;
    // A pending arrival for this source is judged ahead of the configured binding. The configured
    // one counts only while it equals watchedBinding in full, so a change to any of its fields
    // ends the automatic treatment.
    if (pendingArrivalBinding.value(QLatin1StringView("sourceId")) == QJsonValue(microphoneSourceId))
        judged = pendingArrivalBinding;
    else if (workSets.watchedBinding == configured)
        judged = configured;
    const QString judgedBus = physicalInputBus(findInventoryEntry(
        newInventory, kInventoryInputs, bindingText(judged, QLatin1StringView("endpointId"))));
    const QJsonArray newInputs = newInventory.value(kInventoryInputs).toArray();
    // This looks at all new inputs, including ones taken by other sources. If the preferred one is
    // taken, the loop below skips it and no watched input is proposed in its place.
    const QString preferredUsbInput =
        !workSets.watchedUsbInputIds.isEmpty() && isBuiltInBus(judgedBus) ? choosePreferredUsbInput(newInputs)
                                                                          : QString();

    const QJsonArray previousInputs = previousInventory.value(kInventoryInputs).toArray();
    QSet<QString> newPendingArrivals;
    QSet<QString> newUsbWatch;
    QJsonArray candidates;
    QStringList bestClassIds;
    QStringList bestClassDefaults;
    InputClass bestClass = InputClass::None;
    for (const QJsonValue &element : newInputs) {
        const QJsonObject input = element.toObject();
        const QString id = entryId(input);
        // An input skipped here enters neither new set, so its pending or watched state ends. One
        // with an unplugged jack can still return through the jack test below.
        if (id.isEmpty() || taken.contains(id) || isJsonTrue(input.value(QLatin1StringView("virtual")))
            || isJsonTrue(input.value(QLatin1StringView("softwareEnumerated"))) || jackKnownUnplugged(input))
            continue;
        bool arrived = countEntriesWithId(previousInputs, QJsonValue(id)) == 0;
        if (!arrived)
            arrived = workSets.pendingArrivalIds.contains(id);
        // A jack counts as an arrival only when it goes from known unplugged to known plugged. One
        // whose state was unknown before does not.
        if (!arrived)
            arrived = jackKnownUnplugged(findInventoryEntry(previousInventory, kInventoryInputs, id))
                && jackKnownPlugged(input);
        const bool watched = workSets.watchedUsbInputIds.contains(id);
        const InputClass inputClass = classifyInput(input);
        // Not eligible yet, so the arrival is carried over to the next inventory. Once eligible,
        // it is no longer carried over.
        if (inputClass == InputClass::None) {
            if (arrived)
                newPendingArrivals.insert(id);
            if (watched)
                newUsbWatch.insert(id);
            continue;
        }
        // A duplex input is not kept in the watch, so the pass in which it turns duplex is the one
        // that can propose it as a watched input.
        if ((arrived || watched) && physicalInputBus(input) == QLatin1StringView("usb")
            && !isUsbDuplexInput(input))
            newUsbWatch.insert(id);
        const bool candidate = arrived || (watched && id == preferredUsbInput && isUsbDuplexInput(input));
        if (!candidate)
            continue;
        candidates.append(input);
        // The order of the InputClass values is the ranking: a higher class discards the ids
        // collected so far. One input of a lower class followed by two of a higher one leaves two
        // ids.
        if (inputClass > bestClass) {
            bestClassIds.clear();
            bestClassDefaults.clear();
            bestClass = inputClass;
        }
        if (inputClass == bestClass) {
            bestClassIds.append(id);
            if (isJsonTrue(input.value(QLatin1StringView("isDefault"))))
                bestClassDefaults.append(id);
        }
    }
    // Stored ahead of the early returns below, so the sets move on even when nothing is proposed.
    workSets.pendingArrivalIds = newPendingArrivals;
    workSets.watchedUsbInputIds = newUsbWatch;

    // Unlike the call above, this sees the candidates only, so an external input that was there
    // all along does not block the USB rule.
    QString choice = choosePreferredUsbInput(candidates);
    if (choice.isEmpty())
        choice = pickSingleOrDefault(bestClassIds, bestClassDefaults);
    if (choice.isEmpty() || bindingText(configured, QLatin1StringView("endpointId")) == choice)
        return {};
    // Two candidates sharing the chosen id would leave the endpoint ambiguous, so nothing is
    // proposed.
    if (countEntriesWithId(candidates, QJsonValue(choice)) != 1)
        return {};
    return QJsonObject{{QStringLiteral("sourceId"), microphoneSourceId},
                       {QStringLiteral("endpointId"), choice},
                       {QStringLiteral("left"), 0},
                       {QStringLiteral("right"), 0}};
}

} // namespace zolv::engine
