/*
 * Judges one inventory entry at a time by strict reads of its JSON flags, so a missing key counts
 * neither as true nor as false. Input classification passes the usability gate first, then takes a
 * known platform role, and falls back to the name rules when there is none. The speaker test reads
 * role and name alone and does not ask whether the output is usable.
 */
#include "apps/engine/devices/classification/device_classification.h"

#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/classification/inventory_json.h"

namespace zolv::engine {

bool isEngineUsableEndpoint(const QJsonObject &entry, int minimumChannels)
{
    if (entryId(entry).isEmpty())
        return false;
    if (!isJsonTrue(entry.value(QLatin1StringView("supportsEngineFormat"))))
        return false;
    // An entry without jack information passes; a known jack must also report a connection.
    if (isJsonTrue(entry.value(QLatin1StringView("jackKnown")))
        && !isJsonTrue(entry.value(QLatin1StringView("jackConnected"))))
        return false;
    if (isJsonTrue(entry.value(QLatin1StringView("virtual"))))
        return false;
    if (!entry.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty())
        return false;
    if (isJsonTrue(entry.value(QLatin1StringView("routingBlocked"))))
        return false;
    const QJsonValue channels =
        entry.value(QLatin1StringView("engineFormat")).toObject().value(QLatin1StringView("channels"));
    // With a minimum of 2, a count of 2 passes while 1, 2.5 and the string "2" fail, as does an
    // entry without engineFormat.
    return isIntegralNumberInRange(channels, minimumChannels, kMaximumEndpointChannels);
}

bool hasKnownRole(const QJsonObject &entry, QLatin1StringView role)
{
    return isJsonTrue(entry.value(QLatin1StringView("roleKnown")))
        && entry.value(QLatin1StringView("deviceRole")) == QJsonValue(role);
}

InputClass classifyInput(const QJsonObject &input)
{
    if (!isEngineUsableEndpoint(input, kMinimumInputChannels))
        return InputClass::None;
    // The negated strict test also turns away the null that discovery writes when an endpoint's
    // facts are ambiguous.
    if (!isJsonFalse(input.value(QLatin1StringView("softwareEnumerated"))))
        return InputClass::None;
    const QString name = entryName(input);
    if (isLoopbackDeviceName(name))
        return InputClass::None;
    if (isJsonTrue(input.value(QLatin1StringView("roleKnown")))) {
        const QJsonValue role = input.value(QLatin1StringView("deviceRole"));
        if (role == QJsonValue(QLatin1StringView("microphone")))
            return InputClass::Microphone;
        if (role == QJsonValue(QLatin1StringView("line-level")))
            return InputClass::LineLevel;
        // A known role other than these two ends the decision, so a name such as "Headset" cannot
        // overrule it.
        return InputClass::None;
    }
    if (nameSuggestsRole(name, QStringLiteral("microphone")))
        return InputClass::Microphone;
    if (isLineLevelInputName(name))
        return InputClass::LineLevel;
    return InputClass::None;
}

bool isSpeakerOutput(const QJsonObject &output)
{
    const QString name = entryName(output);
    const bool speakerLike = hasKnownRole(output, QLatin1StringView("speakers"))
        || name.contains(QStringView(u"扬声器"), Qt::CaseSensitive)
        || name.startsWith(QLatin1StringView("Speakers"), Qt::CaseInsensitive);
    // The model token vetoes even a known "speakers" role.
    return speakerLike && !containsDesktopMixerModelToken(name);
}

} // namespace zolv::engine
