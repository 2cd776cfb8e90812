/*
 * Picks one capture endpoint id from a device inventory by trying a fixed sequence of steps and
 * returning the first non-empty id. The inventory is filtered once up front, so the steps share
 * one view without software and loopback entries. After the optional interface step, known roles
 * are tried before names, and microphone-like names before mixer and line names. An empty string
 * means that a step found nothing, which is what lets control fall through to the next one.
 */
#include "apps/engine/routing/input_auto_selection.h"

#include "apps/engine/devices/automatic_choice/endpoint_role_pickers.h"
#include "apps/engine/devices/automatic_choice/input_selection.h"
#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/classification/inventory_json.h"

#include <QJsonArray>
#include <QStringList>

namespace zolv::engine {
namespace {

// Software endpoints (a present "softwareEnumerated" other than false) and loopback inputs are
// never a voice input; a missing key passes.
QJsonObject withChoosableInputs(const QJsonObject &inventory)
{
    QJsonArray inputs;
    for (const QJsonValue &element : inventory.value(kInventoryInputs).toArray()) {
        const QJsonObject input = element.toObject();
        const QLatin1StringView softwareKey("softwareEnumerated");
        if (input.contains(softwareKey) && !isJsonFalse(input.value(softwareKey)))
            continue;
        if (isLoopbackDeviceName(entryName(input)))
            continue;
        inputs.append(input);
    }
    // Only the input array is replaced in the copy, so the caller's inventory stays as it was and
    // the other keys still reach pickEndpointByKnownRole.
    QJsonObject filtered = inventory;
    filtered.insert(kInventoryInputs, inputs);
    return filtered;
}

// The first usable input of known role "microphone": the first default, else the first.
QString firstKnownMicrophone(const QJsonArray &inputs)
{
    // Holds the fallback while the loop goes on looking for a default: with A first and B marked
    // default, B is returned; with no default, A is.
    QString first;
    for (const QJsonValue &element : inputs) {
        const QJsonObject input = element.toObject();
        if (!isEngineUsableEndpoint(input, kMinimumInputChannels)
            || !hasKnownRole(input, QLatin1StringView("microphone")))
            continue;
        if (isJsonTrue(input.value(QLatin1StringView("isDefault"))))
            return entryId(input);
        if (first.isEmpty())
            first = entryId(input);
    }
    return first;
}

// Goes by array order alone; unlike in firstKnownMicrophone, "isDefault" plays no part.
QString firstMicrophoneLikeName(const QJsonArray &inputs)
{
    for (const QJsonValue &element : inputs) {
        const QJsonObject input = element.toObject();
        if (isEngineUsableEndpoint(input, kMinimumInputChannels) && isMicrophoneLikeName(entryName(input)))
            return entryId(input);
    }
    return {};
}

// Entries whose role is known are skipped, because this step judges by name. A default endpoint
// goes into both lists, so defaults is a subset of candidates.
QString singleInterfaceOrLineInput(const QJsonArray &inputs)
{
    QStringList candidates;
    QStringList defaults;
    for (const QJsonValue &element : inputs) {
        const QJsonObject input = element.toObject();
        if (isJsonTrue(input.value(QLatin1StringView("roleKnown")))
            || !isEngineUsableEndpoint(input, kMinimumInputChannels) || !isInterfaceOrLineName(entryName(input)))
            continue;
        candidates.append(entryId(input));
        if (isJsonTrue(input.value(QLatin1StringView("isDefault"))))
            defaults.append(entryId(input));
    }
    return pickSingleOrDefault(candidates, defaults);
}

} // namespace

bool isMicrophoneLikeName(const QString &name)
{
    // The refusals must come before the acceptances because names overlap: "Line (USB Audio)"
    // holds both "USB" and "Audio" and would otherwise pass below. "Line" is tested at the start
    // only, so the same letters inside a name do not refuse it.
    if (containsDesktopMixerModelToken(name) || name.contains(QStringView(u"线路"), Qt::CaseSensitive)
        || name.startsWith(QLatin1StringView("Line"), Qt::CaseInsensitive)
        || name.contains(QLatin1StringView("Stereo Mix"), Qt::CaseInsensitive)
        || name.contains(QStringView(u"立体声混音"), Qt::CaseSensitive))
        return false;
    return name.contains(QStringView(u"麦克风"), Qt::CaseSensitive)
        || name.contains(QLatin1StringView("Microphone"), Qt::CaseInsensitive)
        || (name.contains(QLatin1StringView("USB"), Qt::CaseInsensitive)
            && (name.contains(QLatin1StringView("Audio"), Qt::CaseInsensitive)
                || name.contains(QLatin1StringView("Mic"), Qt::CaseInsensitive)));
}

bool isInterfaceOrLineName(const QString &name)
{
    return containsDesktopMixerModelToken(name) || isLineLevelInputName(name);
}

QString chooseAutomaticInput(const QJsonObject &inventory, bool preferInterface)
{
    const QJsonObject choosable = withChoosableInputs(inventory);
    const QJsonArray inputs = choosable.value(kInventoryInputs).toArray();
    const QString microphone = QStringLiteral("microphone");
    if (preferInterface) {
        if (QString id = choosePreferredUsbInput(inputs); !id.isEmpty())
            return id;
    }
    if (QString id = pickEndpointByKnownRole(choosable, kInventoryInputs, microphone, kMinimumInputChannels, true);
        !id.isEmpty())
        return id;
    if (QString id = firstKnownMicrophone(inputs); !id.isEmpty())
        return id;
    if (QString id = firstMicrophoneLikeName(inputs); !id.isEmpty())
        return id;
    if (QString id = singleInterfaceOrLineInput(inputs); !id.isEmpty())
        return id;
    // Repeats the role lookup with its last argument false, once the name steps have failed too;
    // this result is returned even when empty.
    return pickEndpointByKnownRole(choosable, kInventoryInputs, microphone, kMinimumInputChannels, false);
}

} // namespace zolv::engine
