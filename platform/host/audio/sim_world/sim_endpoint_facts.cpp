/*
 * Turns the JSON description of an endpoint's facts into a SimEndpointFacts, writing values
 * straight into the caller's object as they are read. The public reader takes the derived facts
 * and the device list entries, then passes the same flat object on for the raw platform facts. A
 * false return therefore leaves what was read before the bad value in place. List entries are
 * appended, so a second read into the same object adds to its lists.
 */
#include "platform/host/audio/sim_world/sim_endpoint_facts.h"

#include <QJsonArray>

namespace zolv::platform::host {

bool SimEndpointFacts::fromJson(const QJsonObject &object, SimEndpointFacts &facts, QString *error)
{
    // A key that is absent or not a whole number keeps the field's present value, so the member
    // defaults hold. The cast wraps: -1 becomes 4294967295.
    const auto number = [&object](const char *key, std::uint32_t &field) {
        field = std::uint32_t(object.value(QLatin1String(key)).toInteger(field));
    };
    const auto flag = [&object](const char *key, bool &field) {
        field = object.value(QLatin1String(key)).toBool(field);
    };
    const QJsonValue formFactor = object.value(QStringLiteral("formFactor"));
    // An absent key is undefined rather than null, so it reaches the last branch and leaves both
    // the number and the stored kind as they are.
    if (formFactor.isNull())
        facts.formFactorStoredAs = StoredAs::Missing;
    else if (formFactor.isString())
        facts.formFactorStoredAs = StoredAs::OtherType;
    else
        number("formFactor", facts.formFactor);
    number("role", facts.role);
    number("physicalBus", facts.physicalBus);
    flag("jackKnown", facts.jackKnown);
    flag("jackConnected", facts.jackConnected);
    flag("softwareEnumerated", facts.softwareEnumerated);
    flag("usbDuplex", facts.usbDuplex);
    flag("virtualCable", facts.virtualCable);
    flag("multichannel", facts.multichannel);
    flag("mixerEndpoint", facts.mixerEndpoint);
    flag("mixerIngress", facts.mixerIngress);
    flag("listed", facts.listed);
    flag("isDefault", facts.isDefault);
    // Unlike the numbers and flags above, an absent text overwrites the field with an empty one.
    facts.linkedEndpointId = object.value(QStringLiteral("linkedEndpointId")).toString().toStdU16String();
    facts.mixerDeviceId = object.value(QStringLiteral("mixerDeviceId")).toString().toStdU16String();
    // The raw bytes win when both keys are given. Decoding is strict: a stray character fails the
    // read instead of being skipped, which would give a different id.
    if (object.contains(QStringLiteral("listedIdBase64"))) {
        const auto decoded = QByteArray::fromBase64Encoding(object.value(QStringLiteral("listedIdBase64")).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            if (error)
                *error = QStringLiteral("invalid listedIdBase64");
            return false;
        }
        facts.listedId = *decoded;
    } else {
        facts.listedId = object.value(QStringLiteral("listedId")).toString().toUtf8();
    }
    for (const QJsonValue value : object.value(QStringLiteral("listedFormats")).toArray()) {
        const QJsonObject format = value.toObject();
        SimListedFormat listed;
        listed.rate = std::uint32_t(format.value(QStringLiteral("rate")).toInteger(listed.rate));
        listed.channels = std::uint16_t(format.value(QStringLiteral("channels")).toInt(listed.channels));
        listed.isFloat = format.value(QStringLiteral("float")).toBool(listed.isFloat);
        // Tested after the narrowing casts, so 65536 channels, which wrap to 0, are refused too.
        // An empty entry passes as 48000 Hz, 2 channels, float.
        if (listed.rate == 0 || listed.channels == 0) {
            if (error)
                *error = QStringLiteral("invalid listed format");
            return false;
        }
        facts.listedFormats.push_back(listed);
    }
    return rawFactsFromJson(object, facts, error);
}

bool SimEndpointFacts::rawFactsFromJson(const QJsonObject &object, SimEndpointFacts &facts, QString *error)
{
    facts.instanceId = object.value(QStringLiteral("instanceId")).toString().toStdU16String();
    facts.topologyDeviceId = object.value(QStringLiteral("topologyDevice")).toString().toStdU16String();
    facts.hardwareMute = object.value(QStringLiteral("hardwareMute")).toBool(false);
    facts.deviceDescription = object.value(QStringLiteral("deviceDescription")).toString();
    facts.adapterName = object.value(QStringLiteral("adapterName")).toString();
    facts.pinCategory = object.value(QStringLiteral("pinCategory")).toString();
    const QJsonValue inactive = object.value(QStringLiteral("inactiveUntilRestart"));
    // toInt() does not convert a JSON bool, so true needs its own branch to count as one restart;
    // an absent key gives 0.
    facts.inactiveUntilRestart = inactive.isBool() ? (inactive.toBool() ? 1 : 0) : inactive.toInt(0);
    // The key's presence alone makes the jack exist: an empty object gives a jack with count 1,
    // presence detection and nothing connected.
    if (object.contains(QStringLiteral("jack"))) {
        const QJsonObject jack = object.value(QStringLiteral("jack")).toObject();
        facts.hasJack = true;
        facts.jack.count = std::uint32_t(jack.value(QStringLiteral("count")).toInteger(facts.jack.count));
        facts.jack.portConnection = std::uint32_t(jack.value(QStringLiteral("connection")).toInteger(0));
        facts.jack.presenceDetect = jack.value(QStringLiteral("presenceDetect")).toBool(true);
        facts.jack.connected = jack.value(QStringLiteral("connected")).toBool(false);
    }
    static const QStringList kStates{QStringLiteral("inactive"), QStringLiteral("active"), QStringLiteral("expired")};
    for (const QJsonValue value : object.value(QStringLiteral("sessions")).toArray()) {
        const QJsonObject session = value.toObject();
        SimAudioSession entry;
        entry.pid = std::uint32_t(session.value(QStringLiteral("pid")).toInteger());
        // The index in kStates is the stored state value, so the order of that list must stay:
        // "expired" gives 2. An absent state reads as "active"; an unknown text gives -1 and
        // fails.
        const qsizetype state = kStates.indexOf(session.value(QStringLiteral("state")).toString(QStringLiteral("active")));
        if (state < 0) {
            if (error)
                *error = QStringLiteral("invalid session state");
            return false;
        }
        entry.state = std::uint8_t(state);
        entry.multiProcess = session.value(QStringLiteral("multiProcess")).toBool(false);
        entry.instanceId = session.value(QStringLiteral("instanceId")).toString().toStdU16String();
        entry.secondPid = std::uint32_t(session.value(QStringLiteral("secondPid")).toInteger(0));
        facts.sessions.push_back(std::move(entry));
    }
    return true;
}

} // namespace zolv::platform::host
