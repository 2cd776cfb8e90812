// The device descriptions drawn from the server's sink and source lists, and the endpoint ids.

#include "platform/host/pulse/connection/pulse_connection.h"

#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace zolv::platform::host {

namespace {

// A missing key, a value that is not text and a null property list all give a null QString, so
// callers need only isEmpty() or a plain comparison.
QString devicePropertyText(const pa_proplist *properties, const char *key)
{
    const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// The comparisons are exact and case-sensitive. A device that carries no form factor, or one not
// listed here, ends as kFormFactorUnknown.
std::uint32_t formFactorOf(const pa_proplist *properties)
{
    const QString value = devicePropertyText(properties, PA_PROP_DEVICE_FORM_FACTOR);
    if (value == u"speaker" || value == u"internal" || value == u"hifi" || value == u"computer"
        || value == u"portable" || value == u"car")
        return kFormFactorSpeakers;
    if (value == u"headphone")
        return kFormFactorHeadphones;
    if (value == u"microphone" || value == u"webcam")
        return kFormFactorMicrophone;
    if (value == u"headset" || value == u"hands-free")
        return kFormFactorHeadset;
    if (value == u"handset")
        return kFormFactorHandset;
    if (value == u"tv")
        return kFormFactorDigitalDisplay;
    return kFormFactorUnknown;
}

// "BT:<address>" for a Bluetooth device, "<BUS>:<path>" for other buses, "SW:<name>" for a device
// the server makes itself (null sinks, remaps), which is no Bluetooth device either.
QString hardwareIdentityOf(const pa_proplist *properties, const char *name)
{
    const QString bus = devicePropertyText(properties, PA_PROP_DEVICE_BUS);
    const QString deviceString = devicePropertyText(properties, PA_PROP_DEVICE_STRING);
    if (bus == u"bluetooth")
        return QStringLiteral("BT:") + (deviceString.isEmpty() ? QString::fromUtf8(name) : deviceString);
    if (bus.isEmpty())
        return QStringLiteral("SW:") + QString::fromUtf8(name);
    // The bus path comes first, then the device string, then the server's name, so the part after
    // the colon is empty only if all three are. Bus "usb" with path "p1" gives "USB:p1"; without a
    // path but with device string "hw:1" it gives "USB:hw:1".
    QString where = devicePropertyText(properties, PA_PROP_DEVICE_BUS_PATH);
    if (where.isEmpty())
        where = deviceString.isEmpty() ? QString::fromUtf8(name) : deviceString;
    return bus.toUpper() + u':' + where;
}

// True for each format not named here, so 24-bit and 32-bit integer samples count as float along
// with the real float formats.
bool isFloatSample(pa_sample_format_t format)
{
    return format != PA_SAMPLE_S16LE && format != PA_SAMPLE_S16BE && format != PA_SAMPLE_U8
        && format != PA_SAMPLE_ALAW && format != PA_SAMPLE_ULAW;
}

// Keeps the property's bytes as the server sent them. The null check is needed because a
// std::string must not be built from a null pointer.
std::string deviceRawProperty(const pa_proplist *properties, const char *key)
{
    const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

// A template because pa_sink_info and pa_source_info are unrelated types that share these field
// names. Their mute flags are different constants, so the caller tests its own and passes the
// result in.
template <typename Info>
PulseDeviceFacts deviceFactsOf(const Info &info, bool hardwareMute)
{
    PulseDeviceFacts facts;
    facts.bus = deviceRawProperty(info.proplist, PA_PROP_DEVICE_BUS);
    facts.vendorId = deviceRawProperty(info.proplist, PA_PROP_DEVICE_VENDOR_ID);
    facts.productId = deviceRawProperty(info.proplist, PA_PROP_DEVICE_PRODUCT_ID);
    facts.serial = deviceRawProperty(info.proplist, PA_PROP_DEVICE_SERIAL);
    facts.busPath = deviceRawProperty(info.proplist, PA_PROP_DEVICE_BUS_PATH);
    facts.deviceString = deviceRawProperty(info.proplist, PA_PROP_DEVICE_STRING);
    facts.ports = info.n_ports;
    // A port of unknown availability cannot tell a plugged jack from an empty one.
    facts.activePortKnown = info.active_port && info.active_port->available != PA_PORT_AVAILABLE_UNKNOWN;
    // Read together with activePortKnown: a port of unknown availability leaves both false, while
    // a port known to be unplugged sets only activePortKnown.
    facts.activePortAvailable = info.active_port && info.active_port->available == PA_PORT_AVAILABLE_YES;
    facts.hardwareMute = hardwareMute;
    facts.zolvSlot = deviceRawProperty(info.proplist, kZolvSlotProperty);
    facts.masterDevice = deviceRawProperty(info.proplist, "device.master_device");
    return facts;
}

// Fills what sinks and sources have in common; describeSink and describeSource add the rest.
template <typename Info>
PulseDevice describeDevice(const Info &info, bool isSink)
{
    PulseDevice device;
    device.serverName = info.name ? info.name : "";
    device.index = info.index;
    device.isSink = isSink;
    EndpointDescription &endpoint = device.endpoint;
    endpoint.id = pulseEndpointId(isSink, device.serverName);
    endpoint.flow = isSink ? EndpointFlow::Render : EndpointFlow::Capture;
    // Only an explicit "not available" gives state 8. A device without an active port, or whose
    // port cannot tell, gets 1.
    const bool unplugged = info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
    endpoint.state = unplugged ? 8 : 1;
    endpoint.friendlyName = QString::fromUtf8(info.description ? info.description : info.name);
    endpoint.formFactor = formFactorOf(info.proplist);
    endpoint.hardwareIdentity = hardwareIdentityOf(info.proplist, info.name);
    endpoint.sampleRate = info.sample_spec.rate;
    endpoint.channels = info.sample_spec.channels;
    endpoint.isFloat = isFloatSample(info.sample_spec.format);
    // The channels' average relative to PA_VOLUME_NORM (65536): 32768 gives 0.5, and an amplified
    // 98304 would give 1.5 but is held at 1.0.
    endpoint.volume = std::min(1.0f, float(pa_cvolume_avg(&info.volume)) / float(PA_VOLUME_NORM));
    endpoint.muted = info.mute != 0;
    for (int channel = 0; channel < info.channel_map.channels; ++channel)
        device.channelPositions.push_back(std::uint8_t(info.channel_map.map[channel]));
    // The server's per-channel values, neither averaged nor capped, so the balance that
    // endpoint.volume loses is kept here.
    device.channelVolumes.assign(info.volume.values, info.volume.values + info.volume.channels);
    return device;
}

} // namespace

PulseDevice describeSink(const pa_sink_info &info)
{
    PulseDevice device = describeDevice(info, true);
    device.monitorName = info.monitor_source_name ? info.monitor_source_name : "";
    // PulseAudio's own module, or PipeWire's null node behind its server.
    device.nullSink = (info.driver && std::string_view(info.driver).find("null-sink") != std::string_view::npos)
        || deviceRawProperty(info.proplist, "factory.name") == "support.null-audio-sink";
    device.facts = deviceFactsOf(info, (info.flags & PA_SINK_HW_MUTE_CTRL) != 0);
    return device;
}

PulseDevice describeSource(const pa_source_info &info)
{
    PulseDevice device = describeDevice(info, false);
    // An ordinary source has PA_INVALID_INDEX here; any other value marks the monitor of a sink.
    if (info.monitor_of_sink != PA_INVALID_INDEX) {
        device.endpoint.loopbackOnly = true;
        // Built by the same function as the sink's own id, so the two match: the monitor of sink
        // "out" gets "pulse:sink:out".
        device.endpoint.loopbackOf = pulseEndpointId(true, info.monitor_of_sink_name ? info.monitor_of_sink_name : "");
    }
    device.facts = deviceFactsOf(info, (info.flags & PA_SOURCE_HW_MUTE_CTRL) != 0);
    // Set for sources only; describeSink leaves the field as PulseDevice initialises it.
    device.ownerModule = info.owner_module;
    return device;
}

// The prefix keeps a sink and a source of the same name apart: "x" becomes "pulse:sink:x" or
// "pulse:source:x". An empty name gives the bare prefix.
std::u16string pulseEndpointId(bool isSink, const std::string &serverName)
{
    const QString text = (isSink ? QStringLiteral("pulse:sink:") : QStringLiteral("pulse:source:"))
        + QString::fromUtf8(serverName.data(), qsizetype(serverName.size()));
    return text.toStdU16String();
}

} // namespace zolv::platform::host
