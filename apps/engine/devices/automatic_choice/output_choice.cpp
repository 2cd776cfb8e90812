/*
 * Chooses the headphones endpoint and the live endpoint from an inventory, each through a chain of
 * rules in which the first non-empty id wins. duplexMonitorTarget reuses the USB duplex rule to
 * find where an automatic monitor binding should move. isAutomaticOutputAddition runs both
 * choosers again to judge whether the bindings a plan adds stem from automatic choices, so a
 * change to a chooser's rules also changes that judgement. Nothing is stored here: results depend
 * on the arguments alone.
 */
#include "apps/engine/devices/automatic_choice/output_choice.h"

#include "apps/engine/devices/automatic_choice/endpoint_role_pickers.h"
#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/binding_lookups.h"

#include <QByteArray>

#include <algorithm>

namespace zolv::engine {
namespace {

bool isKey(const QJsonObject &entry, const char *key)
{
    return isJsonTrue(entry.value(QLatin1StringView(key)));
}

QJsonValue engineChannels(const QJsonObject &entry)
{
    return entry.value(QLatin1StringView("engineFormat")).toObject().value(QLatin1StringView("channels"));
}

// A routable stereo-or-wider virtual endpoint with a confirmed engine format.
bool isRoutableVirtualOutput(const QJsonObject &output)
{
    return isKey(output, "virtual") && !isKey(output, "routingBlocked") && isKey(output, "supportsEngineFormat")
        && isIntegralNumberInRange(engineChannels(output), kMinimumOutputChannels, kMaximumEndpointChannels);
}

bool qualifiesAsUsbDuplexOutput(const QJsonObject &output)
{
    // softwareEnumerated has to be present and false here, which is stricter than the filter in
    // chooseHeadphonesEndpoint, where an entry without the key passes.
    if (!isKey(output, "usbDuplexOutput") || !isJsonFalse(output.value(QLatin1StringView("softwareEnumerated"))))
        return false;
    if (!isEngineUsableEndpoint(output, kMinimumOutputChannels))
        return false;
    // A missing or non-integer channel count reads as 0 and fails, so an output with no stated
    // preferred format does not qualify.
    if (output.value(QLatin1StringView("preferredFormat")).toObject().value(QLatin1StringView("channels")).toInt(0) < 2)
        return false;
    if (isKey(output, "roleKnown")) {
        const QString role = output.value(QLatin1StringView("deviceRole")).toString();
        return role == QLatin1StringView("line-level") || role == QLatin1StringView("headphones")
            || role == QLatin1StringView("speakers");
    }
    // Without a known role, deviceRole must literally be "unknown" and the name must suggest a
    // line output. An entry that lacks deviceRole is refused.
    return output.value(QLatin1StringView("deviceRole")) == QJsonValue(QLatin1StringView("unknown"))
        && isLineOutputName(entryName(output));
}

// Returns the shared inventory id when this identifier shows up as one matching input and one
// usable output, otherwise an empty string.
QString ownLiveDevicePair(const QJsonObject &inventory, QLatin1StringView identifier)
{
    const QJsonValue id(session::liveEndpointInventoryId(identifier));
    const QJsonValue nativeId(identifier);
    int inputs = 0;
    for (const QJsonValue &element : inventory.value(kInventoryInputs).toArray()) {
        const QJsonObject input = element.toObject();
        if (input.value(QLatin1StringView("id")) == id && input.value(QLatin1StringView("nativeId")) == nativeId
            && isKey(input, "virtual") && !isKey(input, "routingBlocked"))
            ++inputs;
    }
    int outputs = 0;
    int usableOutputs = 0;
    for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
        const QJsonObject output = element.toObject();
        if (output.value(QLatin1StringView("id")) != id)
            continue;
        // Counted before the usability test, so a second output with the same id spoils the pair
        // even if it is blocked.
        ++outputs;
        if (output.value(QLatin1StringView("nativeId")) == nativeId
            && output.value(QLatin1StringView("recordingEndpointNativeId")) == nativeId
            && isRoutableVirtualOutput(output))
            ++usableOutputs;
    }
    // Two outputs with the id, one of them usable, give outputs 2 and usableOutputs 1, and the
    // pair is rejected as ambiguous.
    return inputs == 1 && outputs == 1 && usableOutputs == 1 ? id.toString() : QString();
}

bool isLiveSlotUsable(const QJsonObject &inventory)
{
    QJsonObject slot;
    int slotCount = 0;
    for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
        if (entryId(element.toObject()) == kLiveSlotEndpoint) {
            slot = element.toObject();
            ++slotCount;
        }
    }
    // slot holds the last match, so the count of 1 is what makes it the only one. With no match
    // the count is 0 and the empty slot is not examined.
    return slotCount == 1 && !slot.value(QLatin1StringView("nativeId")).toString().isEmpty()
        && isRoutableVirtualOutput(slot);
}

bool isStereoCableCandidate(const QJsonObject &output)
{
    const QString id = entryId(output);
    // The live slot has its own test in isLiveSlotUsable; one that failed there must not come back
    // as an ordinary cable.
    if (id.isEmpty() || id == kLiveSlotEndpoint)
        return false;
    if (!isKey(output, "virtual") || isKey(output, "routingBlocked") || isKey(output, "cableMultichannel"))
        return false;
    // The range 2 to 2 demands exactly two channels, whereas isRoutableVirtualOutput accepts wider
    // endpoints.
    if (!isKey(output, "supportsEngineFormat") || !isIntegralNumberInRange(engineChannels(output), 2, 2))
        return false;
    // A cable is of use only if something can record from its other end, so an output naming no
    // recording endpoint is dropped.
    if (output.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty())
        return false;
    const QString name = entryName(output);
    // The first test matches anywhere in the name, the next two only at its start and in any
    // letter case. The exact name in the last condition lifts the speakers role test alone.
    const bool excluded = name.contains(QStringView(u"扬声器"), Qt::CaseSensitive)
        || name.startsWith(QLatin1StringView("Speakers"), Qt::CaseInsensitive)
        || name.startsWith(QLatin1StringView("CABLE Output"), Qt::CaseInsensitive)
        || (output.value(QLatin1StringView("deviceRole")) == QJsonValue(QLatin1StringView("speakers"))
            && name != QLatin1StringView("Zolv"));
    return !excluded;
}

QString firstShared(const QStringList &list, const QStringList &defaults)
{
    // The order of list decides, not that of defaults: list a, b, c with defaults c, b gives b.
    for (const QString &id : list) {
        if (defaults.contains(id))
            return id;
    }
    return {};
}

// An input records the output through the sound server (a remap microphone over its monitor):
// playing a mix there would bring it back in.
bool recordedByAnInput(const QJsonObject &inventory, const QJsonObject &output)
{
    const QJsonValue nativeId = output.value(QLatin1StringView("nativeId"));
    // Without this, an output lacking a nativeId would be searched for as an undefined value.
    if (nativeId.toString().isEmpty())
        return false;
    // Each value is read as an array of native ids, and the keys play no part. A missing object or
    // a value of another type matches nothing.
    const QJsonObject recordings = inventory.value(QLatin1StringView("serverRecordings")).toObject();
    return std::any_of(recordings.begin(), recordings.end(),
                       [&nativeId](const QJsonValue &recorded) { return recorded.toArray().contains(nativeId); });
}

QString stereoCable(const QJsonObject &inventory)
{
    QStringList candidates;
    QStringList defaults;
    QStringList named;
    for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
        const QJsonObject output = element.toObject();
        if (!isStereoCableCandidate(output) || recordedByAnInput(inventory, output))
            continue;
        candidates.append(entryId(output));
        if (isKey(output, "isDefault"))
            defaults.append(entryId(output));
        if (entryName(output) == QLatin1StringView("Zolv"))
            named.append(entryId(output));
    }
    // An entry with the exact name beats every other candidate, even one that is the system
    // default. The default only decides between several entries of that name.
    if (!named.isEmpty()) {
        const QString namedDefault = firstShared(named, defaults);
        return namedDefault.isEmpty() ? named.first() : namedDefault;
    }
    if (candidates.size() == 1)
        return candidates.first();
    const QString candidateDefault = firstShared(candidates, defaults);
    if (!candidateDefault.isEmpty())
        return candidateDefault;
    // Unlike the role pickers, a tie is settled by list order: three candidates without a default
    // give the first one.
    return candidates.isEmpty() ? QString() : candidates.first();
}

// Speakers: the only default, the only speaker, the first default, the first speaker.
QString chooseSpeakers(const QJsonArray &outputs)
{
    QStringList speakers;
    QStringList defaults;
    for (const QJsonValue &element : outputs) {
        const QJsonObject output = element.toObject();
        if (!isEngineUsableEndpoint(output, kMinimumOutputChannels) || !isSpeakerOutput(output))
            continue;
        speakers.append(entryId(output));
        if (isKey(output, "isDefault"))
            defaults.append(entryId(output));
    }
    // defaults holds speaker entries only, so headphones marked as default do not count here. With
    // three speakers, two of them default, the first of those two is returned below.
    if (defaults.size() == 1)
        return defaults.first();
    if (speakers.size() == 1)
        return speakers.first();
    if (!defaults.isEmpty())
        return defaults.first();
    return speakers.isEmpty() ? QString() : speakers.first();
}

// right is not compared, so bindings with channels 0/0 and 0/1 both count as starting at channel
// zero.
bool bindingOnEndpointFromChannelZero(const QJsonObject &binding, const QString &endpointId)
{
    return bindingText(binding, QLatin1StringView("endpointId")) == endpointId
        && isJsonNumber(binding.value(QLatin1StringView("left")), 0);
}

} // namespace

QString findUsbDuplexOutput(const QJsonObject &inventory)
{
    QString found;
    for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
        const QJsonObject output = element.toObject();
        if (!qualifiesAsUsbDuplexOutput(output))
            continue;
        // A second qualifying output makes the choice ambiguous. The empty result lets
        // chooseHeadphonesEndpoint go on to its next rule and makes duplexMonitorTarget give up.
        if (!found.isEmpty())
            return {};
        found = entryId(output);
    }
    return found;
}

QString chooseHeadphonesEndpoint(const QJsonObject &inventory)
{
    // Software endpoints (virtual devices of other programs) are no place to listen.
    QJsonArray hardwareOutputs;
    for (const QJsonValue &element : inventory.value(kInventoryOutputs).toArray()) {
        if (!isKey(element.toObject(), "softwareEnumerated"))
            hardwareOutputs.append(element);
    }
    // The helpers read the outputs from an inventory object, so they get a copy holding the
    // filtered list. The caller's inventory stays unchanged.
    QJsonObject hardware = inventory;
    hardware.insert(kInventoryOutputs, hardwareOutputs);

    if (QString id = findUsbDuplexOutput(hardware); !id.isEmpty())
        return id;
    const QString headphones = QStringLiteral("headphones");
    // Strict first, so a line-level output cannot compete with real headphones. The looser search
    // comes only after the speakers.
    if (QString id = pickEndpointByKnownRole(hardware, kInventoryOutputs, headphones, kMinimumOutputChannels, true);
        !id.isEmpty())
        return id;

    QStringList usable;
    QStringList usableDefaults;
    QStringList pluggedDefaults;
    for (const QJsonValue &element : hardwareOutputs) {
        const QJsonObject output = element.toObject();
        if (!isEngineUsableEndpoint(output, kMinimumOutputChannels))
            continue;
        usable.append(entryId(output));
        if (!isKey(output, "isDefault"))
            continue;
        usableDefaults.append(entryId(output));
        // An output with unknown jack state stays in usableDefaults but gets no early preference.
        if (isKey(output, "jackKnown") && isKey(output, "jackConnected"))
            pluggedDefaults.append(entryId(output));
    }
    // A sole default whose jack is known to be connected goes ahead of the speakers, whatever its
    // role.
    if (pluggedDefaults.size() == 1)
        return pluggedDefaults.first();
    if (QString id = chooseSpeakers(hardwareOutputs); !id.isEmpty())
        return id;
    if (QString id = pickEndpointByKnownRole(hardware, kInventoryOutputs, headphones, kMinimumOutputChannels, false);
        !id.isEmpty())
        return id;
    // Last resort, regardless of role. Several usable outputs without a single default still give
    // an empty id.
    return pickSingleOrDefault(usable, usableDefaults);
}

QString chooseLiveEndpoint(const QJsonObject &inventory)
{
    // The order matters: when both devices form a valid pair, the live device is taken and the
    // cable device is not looked at.
    for (QLatin1StringView identifier : {kLiveDeviceIdentifier, kLiveCableDeviceIdentifier}) {
        if (QString id = ownLiveDevicePair(inventory, identifier); !id.isEmpty())
            return id;
    }
    if (isLiveSlotUsable(inventory))
        return kLiveSlotEndpoint;
    // Has to stay last, because it returns an id as soon as one candidate exists and would hide
    // the stricter rules above.
    return stereoCable(inventory);
}

// endpointId is left out of the comparison, so the binding is recognised wherever it has been
// placed.
bool isDefaultMonitorBinding(const QJsonObject &binding)
{
    return binding.value(QLatin1StringView("id")) == QJsonValue(kMonitorBindingId)
        && binding.value(QLatin1StringView("mixId")) == QJsonValue(kMonitorMixId)
        && isJsonNumber(binding.value(QLatin1StringView("left")), 0)
        && isJsonNumber(binding.value(QLatin1StringView("right")), 1);
}

// Returns the USB duplex output the monitor should move to, or an empty string to leave it. If the
// configured and the second monitor binding are both on the automatic endpoint A and the duplex
// output is D, the result is D. If the second one is already on D, it is empty.
QString duplexMonitorTarget(const QString &automaticMonitorEndpoint, const QJsonArray &configuredOutputs,
                            const QJsonArray &secondOutputs, const QJsonObject &previewBinding,
                            const QJsonObject &inventory)
{
    if (automaticMonitorEndpoint.isEmpty() || !previewBinding.isEmpty())
        return {};
    const QString duplexOutput = findUsbDuplexOutput(inventory);
    if (duplexOutput.isEmpty())
        return {};
    bool monitorWasAutomatic = false;
    for (const QJsonValue &element : configuredOutputs) {
        const QJsonObject binding = element.toObject();
        if (isDefaultMonitorBinding(binding))
            monitorWasAutomatic = bindingText(binding, QLatin1StringView("endpointId")) == automaticMonitorEndpoint;
        else if (bindingOnEndpointFromChannelZero(binding, duplexOutput))
            return {};
    }
    // Stays false when secondOutputs has no default monitor binding, so there is nothing to move
    // and the result is empty.
    bool monitorNotYetThere = false;
    for (const QJsonValue &element : secondOutputs) {
        const QJsonObject binding = element.toObject();
        if (isDefaultMonitorBinding(binding))
            monitorNotYetThere = bindingText(binding, QLatin1StringView("endpointId")) != duplexOutput;
        else if (bindingOnEndpointFromChannelZero(binding, duplexOutput))
            return {};
    }
    return monitorWasAutomatic && monitorNotYetThere ? duplexOutput : QString();
}

bool isAutomaticOutputAddition(const StartupRoutingPlan &plan, const QJsonArray &activeOutputs,
                               const QJsonObject &inventory)
{
    const QString live = chooseLiveEndpoint(inventory);
    const QString headphones = chooseHeadphonesEndpoint(inventory);
    const QJsonArray &resolved = plan.outputs;
    // The plan must be longer than the active list, otherwise it adds nothing.
    if (activeOutputs.size() >= resolved.size())
        return false;
    // Whole bindings are compared, so an active one that the plan changed in any field, such as
    // its endpoint, means more than an addition and is refused.
    for (const QJsonValue &active : activeOutputs) {
        if (!resolved.contains(active))
            return false;
    }
    const QLatin1StringView endpointKey("endpointId");
    for (const QJsonValue &element : resolved) {
        if (activeOutputs.contains(element))
            continue;
        const QJsonObject added = element.toObject();
        const QJsonValue mixId = added.value(QLatin1StringView("mixId"));
        // An added binding must bring in a mix that is not playing yet. A second output for an
        // active mix is not an automatic addition.
        for (const QJsonValue &active : activeOutputs) {
            if (active.toObject().value(QLatin1StringView("mixId")) == mixId)
                return false;
        }
        // A requested binding may carry a placeholder instead of a real endpoint. The real id is
        // put into a copy, which must then equal the added binding in every field: a request for
        // kDefaultHeadphonesEndpoint matches an addition on "hp1" if headphones is "hp1" and all
        // else agrees.
        bool monitorPlaceholderMatches = false;
        bool livePlaceholderMatches = false;
        for (const QJsonValue &requested : plan.preferredOutputs) {
            QJsonObject copy = requested.toObject();
            if (bindingText(copy, endpointKey) == kDefaultHeadphonesEndpoint) {
                copy.insert(endpointKey, headphones);
                monitorPlaceholderMatches = monitorPlaceholderMatches || copy == added;
            }
            // Reads the copy after the possible replacement above, not the endpoint as it was
            // requested.
            if (isVirtualEndpointId(bindingText(copy, endpointKey))) {
                copy.insert(endpointKey, live);
                livePlaceholderMatches = livePlaceholderMatches || copy == added;
            }
        }
        // The added binding must also stand unchanged among the preferred outputs, which the
        // monitor case does not ask for. The check for a non-empty live id keeps a match with an
        // empty endpoint from counting.
        const bool liveCase = !live.isEmpty() && plan.preferredOutputs.contains(element)
            && mixId == QJsonValue(kLiveMixId)
            && (bindingText(added, endpointKey) == live || livePlaceholderMatches
                || added.value(QLatin1StringView("id")) == QJsonValue(kLiveBindingId));
        const bool monitorCase = !headphones.isEmpty() && monitorPlaceholderMatches
            && added.value(QLatin1StringView("id")) == QJsonValue(kMonitorBindingId)
            && mixId == QJsonValue(kMonitorMixId);
        // Both cases require channels 0 and 1, and a single addition that fits neither case
        // rejects the whole plan.
        if ((!liveCase && !monitorCase) || !isJsonNumber(added.value(QLatin1StringView("left")), 0)
            || !isJsonNumber(added.value(QLatin1StringView("right")), 1))
            return false;
    }
    return true;
}

} // namespace zolv::engine
