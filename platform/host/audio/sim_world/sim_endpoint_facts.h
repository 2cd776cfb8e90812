#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace zolv::platform::host {

// One format an application-level device list accepts for an endpoint.
struct SimListedFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    bool isFloat = true; // false: 16-bit integer
};

// One audio session on a render endpoint: its process, state, whether it spans several processes,
// its instance id, and the pid a second read gives (0: the same one).
struct SimAudioSession {
    std::uint32_t pid = 0;
    std::uint8_t state = 1; // 0 inactive, 1 active, 2 expired
    bool multiProcess = false;
    std::u16string instanceId;
    std::uint32_t secondPid = 0;
};

// The kernel-streaming jack behind the endpoint's connector.
struct SimJack {
    std::uint32_t count = 1;
    std::uint32_t portConnection = 0; // 0 jack
    bool presenceDetect = true;
    bool connected = false;
};

// What the platform tells about an endpoint besides its streams: the role its form factor gives,
// the jack, the bus, how the device node was enumerated, virtual cable and mixer identities, and
// how an application-level device list shows it. Plain data, the "facts" object of an endpoint's
// JSON description; unknown keys are ignored.
struct SimEndpointFacts {
    std::uint32_t formFactor = 0;
    std::uint32_t role = 0; // 0 unknown, 1 microphone, 2 headphones, 3 speakers, 4 line-level
    bool jackKnown = false;
    bool jackConnected = false;
    std::uint32_t physicalBus = 0; // capture endpoints: 0 unknown, 1 onboard, 2 USB, 3 USB camera
    bool softwareEnumerated = false; // the device instance id is a root or software device
    bool usbDuplex = false;          // one side of the single USB device with capture and render
    bool virtualCable = false;
    std::u16string linkedEndpointId; // the cable's other side
    bool multichannel = false;
    bool mixerEndpoint = false;
    bool mixerIngress = false;
    std::u16string mixerDeviceId;

    // The application-level device list: whether it lists the endpoint, under which id bytes (empty:
    // the endpoint id in UTF-8), whether it is the default of its flow, and which formats it accepts
    // (empty: the mix format's rate with up to its channel count, float or 16-bit).
    bool listed = true;
    QByteArray listedId;
    bool isDefault = false;
    std::vector<SimListedFormat> listedFormats;

    // Raw platform facts the adapters derive the above from: how the form factor is stored
    // ("formFactor" null: missing, a text: of another type), the endpoint's device instance id, the
    // filter device behind its topology connector, its jack ("jack" absent: no jack interface),
    // hardware mute support and its audio sessions.
    enum class StoredAs : std::uint8_t { Number, Missing, OtherType };
    StoredAs formFactorStoredAs = StoredAs::Number;
    std::u16string instanceId;
    std::u16string topologyDeviceId;
    bool hasJack = false;
    SimJack jack;
    bool hardwareMute = false;
    std::vector<SimAudioSession> sessions;
    // The names a driver that names its endpoints from pin categories gives it: its description and
    // adapter name, the media category (a GUID in braces) whose registry name it takes when its
    // device starts, and how many restarts of its device it stays inactive for after the device
    // starts ("inactiveUntilRestart": true for one, or a count).
    QString deviceDescription;
    QString adapterName;
    QString pinCategory;
    int inactiveUntilRestart = 0;

    // "listedId" is text; "listedIdBase64" gives raw bytes (for ids that are no valid UTF-8).
    static bool fromJson(const QJsonObject &object, SimEndpointFacts &facts, QString *error);

private:
    static bool rawFactsFromJson(const QJsonObject &object, SimEndpointFacts &facts, QString *error);
};

} // namespace zolv::platform::host
