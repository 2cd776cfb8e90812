/*
 * Turns the JSON description of a simulated endpoint into its data, and converts between the
 * compact format description and the system's wave format structures. The endpoint parser reads
 * the mix format first, because each exclusive format starts as a copy of it, and passes the
 * capture and facts objects on to their own parsers. Parsing stops at the first error, which
 * travels up through the same error pointer.
 */
#include "platform/host/audio/sim_world/sim_endpoint.h"

#include <QJsonArray>

namespace zolv::platform::host {

// The mask is written afterwards, and only for an extensible format: a plain WAVEFORMATEX has no
// such field, so the cast would write beyond the structure. A null result is passed on to the
// caller.
WaveFormatPtr SimFormat::make() const
{
    WaveFormatPtr format = makeWaveFormat(rate, channels, isFloat, containerBits, validBits, extensible);
    if (format && extensible)
        reinterpret_cast<WAVEFORMATEXTENSIBLE *>(format.get())->dwChannelMask = channelMask;
    return format;
}

// An exact comparison, down to the kind of header: a plain 48000 Hz stereo format does not match
// an otherwise equal extensible one. The channel mask is not compared, so formats that differ only
// in speaker layout match.
bool SimFormat::matches(const WAVEFORMATEX &format) const
{
    const bool formatExtensible = format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    return formatExtensible == extensible && format.nSamplesPerSec == rate && format.nChannels == channels
        && format.wBitsPerSample == containerBits && validBitsOf(format) == validBits
        && isFloatFormat(format) == isFloat;
}

namespace {

// What the caller put into the format serves as the default for absent keys, which lets one format
// inherit from another. The fields are overwritten before the check, so a rejected format must not
// be used.
bool readFormat(const QJsonObject &object, SimFormat &format, QString *error)
{
    format.rate = object.value(QStringLiteral("rate")).toInt(int(format.rate));
    format.channels = std::uint16_t(object.value(QStringLiteral("channels")).toInt(format.channels));
    format.isFloat = object.value(QStringLiteral("float")).toBool(format.isFloat);
    format.containerBits = std::uint16_t(object.value(QStringLiteral("containerBits")).toInt(format.containerBits));
    // Falls back to the container size just read, not to the earlier valid bits, so this line must
    // follow the one above. A container of 24 alone gives 24 valid bits; 24 bits in a 32-bit
    // container need both keys, even where the mix format already has them.
    format.validBits = std::uint16_t(object.value(QStringLiteral("validBits")).toInt(format.containerBits));
    format.extensible = object.value(QStringLiteral("extensible")).toBool(format.extensible);
    format.channelMask = std::uint32_t(object.value(QStringLiteral("channelMask")).toInt(int(format.channelMask)));
    if (format.rate == 0 || format.channels == 0 || format.containerBits % 8 != 0) {
        if (error)
            *error = QStringLiteral("invalid format");
        return false;
    }
    return true;
}

} // namespace

// Fills the endpoint over its present values, which mostly stand in for absent keys. On false the
// endpoint may be half filled, so the caller should discard it.
bool SimEndpoint::fromJson(const QJsonObject &object, SimEndpoint &endpoint, QString *error)
{
    const QString id = object.value(QStringLiteral("id")).toString();
    // An id that is absent or not a string also ends here, before anything in the endpoint has
    // changed.
    if (id.isEmpty()) {
        if (error)
            *error = QStringLiteral("endpoint without id");
        return false;
    }
    endpoint.id = id.toStdU16String();
    // Anything but "capture", an absent key included, makes a render endpoint.
    endpoint.flow = object.value(QStringLiteral("flow")).toString() == QLatin1String("capture") ? SimFlow::Capture
                                                                                               : SimFlow::Render;
    endpoint.state = std::uint32_t(object.value(QStringLiteral("state")).toInt(int(endpoint.state)));
    endpoint.friendlyName = object.value(QStringLiteral("name")).toString();
    endpoint.hardwareIdentity = object.value(QStringLiteral("hardwareIdentity")).toString(endpoint.hardwareIdentity);
    if (object.contains(QStringLiteral("mixFormat"))
        && !readFormat(object.value(QStringLiteral("mixFormat")).toObject(), endpoint.mixFormat, error))
        return false;
    for (const QJsonValue value : object.value(QStringLiteral("exclusiveFormats")).toArray()) {
        // A fresh copy of the mix format for each entry: with a 48000 Hz stereo mix, an entry that
        // gives only a rate of 96000 becomes 96000 Hz stereo. Entries do not inherit from one
        // another.
        SimFormat format = endpoint.mixFormat;
        if (!readFormat(value.toObject(), format, error))
            return false;
        endpoint.exclusiveFormats.push_back(format);
    }
    const auto integer = [&object](const char *key, auto &field) {
        using Field = std::remove_reference_t<decltype(field)>;
        // Goes through double because toInt would fall back to the default for numbers beyond the
        // int range; whole numbers up to 2^53 stay exact. The cast to the field's own type lets
        // one lambda serve fields of different widths, and cuts fractions.
        field = Field(object.value(QLatin1String(key)).toDouble(double(field)));
    };
    endpoint.exclusiveAllowed = object.value(QStringLiteral("exclusiveAllowed")).toBool(endpoint.exclusiveAllowed);
    integer("defaultPeriod100ns", endpoint.defaultPeriod100ns);
    integer("minimumPeriod100ns", endpoint.minimumPeriod100ns);
    integer("alignedBufferFrames", endpoint.alignedBufferFrames);
    integer("maxBufferFrames", endpoint.maxBufferFrames);
    endpoint.hasEnginePeriods = object.value(QStringLiteral("enginePeriods")).toBool(endpoint.hasEnginePeriods);
    integer("defaultEnginePeriod", endpoint.defaultEnginePeriod);
    integer("fundamentalPeriod", endpoint.fundamentalPeriod);
    integer("minEnginePeriod", endpoint.minEnginePeriod);
    integer("maxEnginePeriod", endpoint.maxEnginePeriod);
    integer("reportedEnginePeriod", endpoint.reportedEnginePeriod);
    integer("reportedEngineRate", endpoint.reportedEngineRate);
    integer("sharedBufferFrames", endpoint.sharedBufferFrames);
    integer("streamLatency100ns", endpoint.streamLatency100ns);
    endpoint.hasClock = object.value(QStringLiteral("clock")).toBool(endpoint.hasClock);
    endpoint.clockSkewPpm = object.value(QStringLiteral("clockSkewPpm")).toDouble(endpoint.clockSkewPpm);
    endpoint.clockPositionScale = object.value(QStringLiteral("clockPositionScale")).toDouble(endpoint.clockPositionScale);
    endpoint.keptSeconds = object.value(QStringLiteral("keptSeconds")).toDouble(endpoint.keptSeconds);
    // Like the name above, the path has no fallback: without the key it becomes empty, whatever
    // the endpoint held before.
    endpoint.wavPath = object.value(QStringLiteral("wavFile")).toString();
    // Without the key the capture source stays as it was. With it, a failure in the nested parser,
    // such as an unreadable recording, fails the whole endpoint.
    if (object.contains(QStringLiteral("capture"))
        && !SimCaptureSource::fromJson(object.value(QStringLiteral("capture")).toObject(), endpoint.capture, error))
        return false;
    if (object.contains(QStringLiteral("facts"))
        && !SimEndpointFacts::fromJson(object.value(QStringLiteral("facts")).toObject(), endpoint.facts, error))
        return false;
    return true;
}

} // namespace zolv::platform::host
