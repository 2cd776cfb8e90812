/*
 * Builds the device inventory by joining the listed audio devices with native endpoint facts, the
 * ownership file and the virtual slots of the endpoint service. Facts and both device lists are
 * gathered first, because uniqueness and cable links are judged against the complete lists. Each
 * listed device is then checked for membership of the system-ingress device and, unless that
 * excludes it, described as a JSON entry. Ids that are ambiguous or do not survive text conversion
 * still get an entry, but without a role or link. Slots, recordings and the ingress entry are
 * added last.
 */
#include "apps/engine/devices/discovery/device_discovery.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace zolv::engine {
namespace {

constexpr qint64 kMaximumOwnershipFileBytes = 65536;
const QString kOwnershipFile = QStringLiteral("/installers/SystemIngress/ownership.json");

// "ZolvStartup step=... elapsedMs=..." lines on standard error, when ZOLV_STARTUP_TIMING is "1".
class StartupTiming
{
public:
    StartupTiming() : m_enabled(qgetenv("ZOLV_STARTUP_TIMING") == "1")
    {
        if (m_enabled)
            m_timer.start();
    }

    // The time is the total since construction, not the length of the step. The timer is started
    // only when output is enabled, so it must not be read otherwise.
    void step(const char *name) const
    {
        if (m_enabled) {
            std::fprintf(stderr, "ZolvStartup step=%s elapsedMs=%lld\n", name,
                         static_cast<long long>(m_timer.elapsed()));
        }
    }

private:
    bool m_enabled;
    QElapsedTimer m_timer;
};

// The facts are keyed by UTF-16 ids while the device lists carry bytes, so comparisons go through
// this conversion.
std::u16string wideId(const QByteArray &idBytes)
{
    return QString::fromUtf8(idBytes).toStdU16String();
}

// Invalid UTF-8 decodes to replacement characters, so two different byte ids could become the same
// text. An id that fails this test must not be matched to facts by its text.
bool survivesUtf8RoundTrip(const QByteArray &idBytes)
{
    return QString::fromUtf8(idBytes).toUtf8() == idBytes;
}

QString sampleFormatName(SampleFormat format)
{
    switch (format) {
    case SampleFormat::UInt8:
        return QStringLiteral("UInt8");
    case SampleFormat::Int16:
        return QStringLiteral("Int16");
    case SampleFormat::Int32:
        return QStringLiteral("Int32");
    case SampleFormat::Float:
        return QStringLiteral("Float32");
    case SampleFormat::Unknown:
        break;
    }
    return QStringLiteral("Unknown");
}

QString slotName(int slot)
{
    // The position is the slot number and has to agree with the display name: slot 1 is
    // "zolv-endpoint:mix2" here and "Zolv Mix 2" in its entry.
    static const std::array<QString, kVirtualEndpointSlotCount> names{
        QStringLiteral("zolv-endpoint:live"), QStringLiteral("zolv-endpoint:mix2"), QStringLiteral("zolv-endpoint:mix3"),
        QStringLiteral("zolv-endpoint:mix4"), QStringLiteral("zolv-endpoint:mix5")};
    return slot >= 0 && slot < kVirtualEndpointSlotCount ? names[std::size_t(slot)] : QString();
}

// The format is stated, not probed. "virtual" keeps the entry out of the usable endpoints, and its
// id is the slot name rather than the Base64 form used for listed devices.
QJsonObject virtualSlotEntry(int slot, const QString &nativeId)
{
    const QString name = slot == 0 ? QStringLiteral("Zolv Live · 通用录音端点")
                                   : QStringLiteral("Zolv Mix %1 · 通用录音端点").arg(slot + 1);
    return {{QStringLiteral("id"), slotName(slot)},
            {QStringLiteral("name"), name},
            {QStringLiteral("nativeId"), nativeId},
            {QStringLiteral("virtual"), true},
            {QStringLiteral("isDefault"), false},
            {QStringLiteral("deviceRole"), QStringLiteral("unknown")},
            {QStringLiteral("roleKnown"), false},
            {QStringLiteral("supportsEngineFormat"), true},
            {QStringLiteral("engineFormat"), describeAudioFormat({48000, 2, SampleFormat::Float})}};
}

QByteArray readOwnershipFile(const QString &path)
{
    // A symbolic link, a folder or an oversized file is treated like a missing file: the caller
    // gets empty content.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.exists() || !info.isFile() || info.size() > kMaximumOwnershipFileBytes)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file may have grown since it was looked at.
    const QByteArray content = file.read(kMaximumOwnershipFileBytes + 1);
    // Asking for one byte beyond the limit is what reveals an oversized file: 65536 bytes are
    // accepted, while a read of 65537 is discarded instead of being parsed truncated.
    return content.size() > kMaximumOwnershipFileBytes ? QByteArray() : content;
}

// Whether the device belongs to the system-ingress device, and whether it is its ingress endpoint.
struct IngressMembership {
    bool belongs = false;
    bool ingress = false;
};

// Needs exactly one fact for this id and direction. With none or several the device counts as an
// ordinary one and stays in the inventory.
IngressMembership systemIngressMembership(const EndpointRoles &facts, const SystemIngressOwnership &ownership,
                                          const ListedAudioDevice &device, bool capture)
{
    const std::u16string id = wideId(device.id);
    const std::u16string root = ownership.root.toStdU16String();
    const std::u16string ingress = ownership.ingress.toStdU16String();
    int matches = 0;
    IngressMembership membership;
    for (const EndpointRole &fact : facts) {
        if (fact.id != id || (fact.capture != 0) != capture)
            continue;
        ++matches;
        // Each match overwrites the last, so the result means something only when the final count
        // is one. An ingress endpoint also belongs to the device by construction.
        membership.belongs = ownership.valid && fact.mixerEndpoint && fact.mixerDeviceId == root;
        membership.ingress = membership.belongs && fact.mixerIngress && fact.id == ingress;
    }
    return matches == 1 ? membership : IngressMembership();
}

struct DeviceLists {
    QList<ListedAudioDevice> inputs;
    QList<ListedAudioDevice> outputs;
    QList<QByteArray> inputIds;
};

// Merges what the device list says with what the facts say. Values taken from the facts are used
// only when the id is unique, so an ambiguous endpoint is still listed but with unknown
// properties.
QJsonObject describeEndpoint(const DeviceLists &lists, const EndpointRoles &facts, const ListedAudioDevice &device,
                             bool capture)
{
    const DeviceFormat engineFormat = chooseEngineFormat(device);
    const QString idText = QString::fromUtf8(device.id);
    const std::u16string id = idText.toStdU16String();
    const QList<ListedAudioDevice> &sameDirection = capture ? lists.inputs : lists.outputs;
    const bool uniqueInList = std::count_if(sameDirection.begin(), sameDirection.end(), [&device](const ListedAudioDevice &other) {
                                  return other.id == device.id;
                              }) == 1;
    const bool roundTrips = survivesUtf8RoundTrip(device.id);
    std::uint32_t role = 0;
    LinkedEndpoint linked;
    // The role stays 0 and the link empty for a duplicate or undecodable id, which makes
    // "roleKnown" false below.
    if (uniqueInList && roundTrips) {
        role = roleOf(facts, id, capture);
        linked = findLinkedEndpoint(facts, lists.inputIds, id, capture);
    }
    const EndpointRole *match = nullptr;
    int matches = 0;
    for (const EndpointRole &fact : facts) {
        if (fact.id == id && (fact.capture != 0) == capture) {
            match = &fact;
            ++matches;
        }
    }
    // This is also the null guard: match is set whenever exactly one fact was counted, and the
    // code below dereferences it only behind a condition that includes this one.
    const bool unique = uniqueInList && matches == 1;
    // Stricter than unique: virtual cable endpoints are excluded too, so they never receive the
    // USB duplex or physical bus keys.
    const bool clean = unique && roundTrips && !linked.found;
    // A sound server's stereo null sink is a virtual endpoint recorded from its monitor.
    const bool serverVirtualSink = unique && !capture && !match->virtualSinkMonitorId.empty();

    QString name = device.description;
    if (linked.found)
        name = linked.multichannel ? QStringLiteral("Zolv 16 声道") : QStringLiteral("Zolv");
    // "softwareEnumerated" has three states. It is null when the facts are not unique, and input
    // classification then refuses the input just as it does for true.
    QJsonObject entry{
        {QStringLiteral("id"), inventoryDeviceId(device.id)},
        {QStringLiteral("nativeId"), idText},
        {QStringLiteral("name"), name},
        {QStringLiteral("isDefault"), device.isDefault},
        {QStringLiteral("virtual"), linked.found || serverVirtualSink},
        {QStringLiteral("routingBlocked"), false},
        {QStringLiteral("recordingEndpointNativeId"),
         serverVirtualSink ? QString::fromStdU16String(match->virtualSinkMonitorId) : linked.recordingEndpointNativeId},
        {QStringLiteral("deviceRole"), endpointRoleName(role)},
        {QStringLiteral("roleKnown"), role != 0},
        {QStringLiteral("jackKnown"), unique && match->jackKnown},
        {QStringLiteral("jackConnected"), unique && match->jackConnected},
        {QStringLiteral("softwareEnumerated"), unique ? QJsonValue(match->softwareEnumerated != 0) : QJsonValue()},
        {QStringLiteral("preferredFormat"), describeAudioFormat(device.preferredFormat)},
        {QStringLiteral("supportsEngineFormat"), engineFormat.isValid()},
        {QStringLiteral("engineFormat"), describeAudioFormat(engineFormat)},
        {QStringLiteral("cableMultichannel"), linked.multichannel},
    };
    // Judged on the description as listed, before the cable is renamed.
    if (!capture && device.description.endsWith(QStringLiteral(" (VB-CABLE)"), Qt::CaseInsensitive))
        entry.insert(QStringLiteral("monitorBlocked"), true);
    // The key is written only when it applies, so readers must treat its absence as not set.
    if (clean && match->usbDuplex)
        entry.insert(capture ? QStringLiteral("usbDuplexInput") : QStringLiteral("usbDuplexOutput"), true);
    if (clean && capture) {
        static const std::array<const char *, 3> buses{"onboard", "usb", "usb-camera"};
        // The bus number is one-based: 1 gives "onboard" and 3 gives "usb-camera". Any other
        // number leaves the key out.
        if (match->physicalBus >= 1 && match->physicalBus <= 3)
            entry.insert(QStringLiteral("physicalInputBus"), QString::fromLatin1(buses[match->physicalBus - 1]));
    }
    return entry;
}

} // namespace

// Base64 is plain ASCII, so any byte sequence gets a lossless text id, even one that is not valid
// UTF-8.
QString inventoryDeviceId(const QByteArray &rawId)
{
    return QString::fromLatin1(rawId.toBase64());
}

QJsonObject emptyDeviceInventory()
{
    return {{QStringLiteral("inputs"), QJsonArray()},
            {QStringLiteral("outputs"), QJsonArray()},
            {QStringLiteral("endpointService"), false}};
}

DeviceFormat chooseEngineFormat(const ListedAudioDevice &device)
{
    // Without a probe function nothing can be confirmed, and the default format is returned as it
    // is when no candidate fits.
    if (!device.supportsFormat)
        return {};
    // The nesting sets the priority: sample rate first, then sample format, then channel count. A
    // device offering 48000 Hz mono Int16 and 44100 Hz stereo Float gets the former, since every
    // 48000 Hz candidate is tried before 44100 Hz.
    for (const int rate : {48000, 44100}) {
        for (const SampleFormat sampleFormat : {SampleFormat::Float, SampleFormat::Int16}) {
            for (const int channels : {2, 1}) {
                const DeviceFormat candidate{rate, channels, sampleFormat};
                if (device.supportsFormat(candidate))
                    return candidate;
            }
        }
    }
    return {};
}

QJsonObject describeAudioFormat(const DeviceFormat &format)
{
    return {{QStringLiteral("sampleRate"), format.sampleRate},
            {QStringLiteral("channels"), format.channels},
            {QStringLiteral("sampleFormat"), sampleFormatName(format.sampleFormat)}};
}

// Fills the result in stages, and each failed check returns what is established so far. A cable
// output whose recording side cannot be confirmed is therefore still found, just without a
// recording id.
LinkedEndpoint findLinkedEndpoint(const EndpointRoles &facts, const QList<QByteArray> &inputIds,
                                  std::u16string_view id, bool capture)
{
    LinkedEndpoint linked;
    if (id.empty() || id.find(u'\0') != std::u16string_view::npos || facts.empty())
        return linked;
    // Returns null for no match and for several. Direction is ignored, so an id that appears as
    // both a render and a capture fact is ambiguous and links nothing.
    const auto single = [&facts](std::u16string_view wanted) -> const EndpointRole * {
        const EndpointRole *found = nullptr;
        for (const EndpointRole &fact : facts) {
            if (fact.id != wanted)
                continue;
            if (found)
                return nullptr;
            found = &fact;
        }
        return found;
    };
    const EndpointRole *own = single(id);
    if (!own || (own->capture != 0) != capture || !own->virtualCable)
        return linked;
    linked.found = true;
    // The capture side ends here, without the multichannel mark or a recording id.
    if (capture)
        return linked;
    linked.multichannel = own->multichannel != 0;
    const std::u16string &linkedId = own->linkedEndpointId;
    if (linkedId.empty() || linkedId == id || linkedId.find(u'\0') != std::u16string::npos)
        return linked;
    const EndpointRole *recording = single(linkedId);
    if (!recording || recording->capture != 1 || !recording->virtualCable)
        return linked;
    const QString text = QString::fromStdU16String(linkedId);
    const QByteArray bytes = text.toUtf8();
    // The linked id must survive conversion to UTF-8, which an unpaired surrogate does not, and
    // must appear exactly once among the listed inputs. Otherwise the entry would name a recording
    // endpoint that cannot be matched to one input.
    if (QString::fromUtf8(bytes).toStdU16String() == linkedId && inputIds.count(bytes) == 1)
        linked.recordingEndpointNativeId = text;
    return linked;
}

// Accepts the file's claim only if the current facts confirm it; the parsed ids alone do not make
// the ownership valid.
SystemIngressOwnership readSystemIngressOwnership(const QString &programFolder, const EndpointRoles &facts)
{
    SystemIngressOwnership ownership;
    const QByteArray content = readOwnershipFile(programFolder + kOwnershipFile);
    if (content.isEmpty())
        return ownership;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError)
        return ownership;
    const QJsonObject object = document.object();
    // A document that is an array yields an empty object and fails here as well.
    if (object.value(QLatin1StringView("schema")) != QJsonValue(1)
        || object.value(QLatin1StringView("phase")) != QJsonValue(QLatin1StringView("ready")))
        return ownership;
    ownership.root = object.value(QLatin1StringView("root")).toString();
    ownership.ingress = object.value(QLatin1StringView("ingress")).toString();
    const std::u16string root = ownership.root.toStdU16String();
    const std::u16string ingress = ownership.ingress.toStdU16String();
    int deviceFacts = 0;
    int ingressFacts = 0;
    for (const EndpointRole &fact : facts) {
        if (!fact.mixerEndpoint || fact.mixerDeviceId != root)
            continue;
        // Counts facts of either direction under this root, so a second endpoint on the same
        // device makes the ownership invalid, even if the ingress itself matches.
        ++deviceFacts;
        if (fact.capture == 0 && fact.mixerIngress && fact.id == ingress)
            ++ingressFacts;
    }
    ownership.valid = !ownership.root.isEmpty() && deviceFacts == 1 && !ownership.ingress.isEmpty() && ingressFacts == 1;
    return ownership;
}

QJsonObject discoverDevices(const DeviceDiscoverySources &sources, const std::optional<EndpointRoles> &givenFacts)
{
    const StartupTiming timing;
    // Given facts replace the query altogether, even when they are empty.
    const EndpointRoles facts = givenFacts ? *givenFacts
                                           : (sources.facts ? sources.facts->endpointRoles() : EndpointRoles());
    timing.step("native-device-facts");
    DeviceLists lists;
    if (sources.devices) {
        lists.inputs = sources.devices->audioInputs();
        lists.outputs = sources.devices->audioOutputs();
    }
    timing.step("qt-device-list");
    // Must be complete before the first description, which looks up a cable's recording side in
    // these ids.
    for (const ListedAudioDevice &input : lists.inputs)
        lists.inputIds.append(input.id);
    const SystemIngressOwnership ownership = readSystemIngressOwnership(sources.programFolder, facts);

    QJsonArray inputs;
    for (const ListedAudioDevice &input : lists.inputs) {
        if (!systemIngressMembership(facts, ownership, input, true).belongs)
            inputs.append(describeEndpoint(lists, facts, input, true));
    }
    QJsonArray outputs;
    QJsonObject ingressEntry;
    int ingressCandidates = 0;
    for (const ListedAudioDevice &output : lists.outputs) {
        const IngressMembership membership = systemIngressMembership(facts, ownership, output, false);
        // Tested before belongs, since an ingress endpoint satisfies both. Other outputs of that
        // device fall through both branches and are left out.
        if (membership.ingress) {
            ingressEntry = describeEndpoint(lists, facts, output, false);
            ++ingressCandidates;
        } else if (!membership.belongs) {
            outputs.append(describeEndpoint(lists, facts, output, false));
        }
    }
    timing.step("device-format-description");

    const bool serviceAvailable = sources.endpointService && sources.endpointService->serviceAvailable();
    if (serviceAvailable) {
        const auto slotIds = sources.endpointService->slotEndpointIds();
        for (int slot = 0; slot < kVirtualEndpointSlotCount; ++slot) {
            // Empty slots are skipped without renumbering: if slot 1 has no endpoint, slot 2 is
            // still "zolv-endpoint:mix3".
            if (!slotIds[std::size_t(slot)].isEmpty())
                outputs.append(virtualSlotEntry(slot, slotIds[std::size_t(slot)]));
        }
    }
    timing.step("endpoint-service");

    // What each input records through the sound server's graph (a filter source over a sink's
    // monitor records that sink), kept beside the entries so that the entries stay as they were.
    QJsonObject recordings;
    for (const EndpointRole &fact : facts) {
        if (fact.capture == 0 || fact.recordedRenderIds.empty())
            continue;
        QJsonArray recorded;
        for (const std::u16string &render : fact.recordedRenderIds)
            recorded.append(QString::fromStdU16String(render));
        // A later fact with the same id replaces the earlier list rather than extending it.
        recordings.insert(QString::fromStdU16String(fact.id), recorded);
    }
    QJsonObject inventory{{QStringLiteral("inputs"), inputs},
                          {QStringLiteral("outputs"), outputs},
                          {QStringLiteral("endpointService"), serviceAvailable}};
    if (!recordings.isEmpty())
        inventory.insert(QStringLiteral("serverRecordings"), recordings);
    // An ingress id listed twice gives two candidates. Neither is published here, and neither is
    // among the outputs.
    if (ingressCandidates == 1)
        inventory.insert(QStringLiteral("systemIngress"), ingressEntry);
    return inventory;
}

} // namespace zolv::engine
