#pragma once

#include "platform/host/vocabulary/hresult.h"

#include <QUuid>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolv::platform::host {

// The endpoint facts the discovery helpers read besides streams: enumeration by flow and state,
// endpoint properties, the device on the other side of an endpoint's topology connector, its jack,
// hardware-mute support, and the audio sessions playing on it with their processes. Every call
// answers with an HRESULT and may fail, one step at a time, as the helpers' all-or-nothing rules
// need. A sound server answers what it knows (sinks and sources, their properties, its playback
// streams with their process ids) and fails the rest.
//
// Thread use: an enumerator may be used from any thread; the objects it hands out belong to the
// thread that asked for them.

enum class EndpointFlow : std::uint8_t { Render = 0, Capture = 1 };

inline constexpr std::uint32_t kDeviceStateActive = 1;
inline constexpr std::uint32_t kDeviceStateMaskAll = 0xF;

// Endpoint property keys the helpers read.
enum class EndpointProperty : std::uint8_t {
    FriendlyName,
    FormFactor,
    InstanceId,              // the device node instance id of the endpoint (or of a filter device)
    InterfaceClassGuid,      // a filter device's interface class
    InterfaceReferenceString, // a filter device's interface reference string
    DeviceDescription,        // the endpoint's description, the first half of its shown name
    AdapterName               // the friendly name of the adapter's interface
};

// A property value in the shape the platform stores it: the helpers check the type themselves.
struct PropertyValue {
    enum class Type : std::uint8_t { Empty, UInt32, String, Guid, Other };
    Type type = Type::Empty;
    std::uint32_t number = 0;
    std::u16string text;
    QUuid guid;
};

// The kernel-streaming jack of the part behind an endpoint's connector.
struct JackDescription {
    std::uint32_t count = 0;          // jacks reported by the first description interface
    std::uint32_t count2 = 0;         // jacks reported by the second one
    std::uint32_t portConnection = 0; // kPortConnectionJack for a jack port
    std::uint32_t capabilities = 0;   // kJackPresenceDetect when presence can be detected
    bool connected = false;
};
inline constexpr std::uint32_t kPortConnectionJack = 0;
inline constexpr std::uint32_t kJackPresenceDetect = 0x1;
inline constexpr std::uint32_t kHardwareSupportMute = 0x2;

enum class SessionState : std::uint8_t { Inactive = 0, Active = 1, Expired = 2 };

class AudioSession
{
public:
    virtual ~AudioSession() = default;
    virtual HRESULT state(SessionState &state) = 0;
    // S_OK, or S_FALSE for a session of several processes (the pid is then one of them).
    virtual HRESULT processId(std::uint32_t &pid) = 0;
    virtual HRESULT instanceId(std::u16string &id) = 0;
};

class AudioSessionList
{
public:
    virtual ~AudioSessionList() = default;
    virtual HRESULT count(int &count) = 0;
    virtual HRESULT session(int index, std::unique_ptr<AudioSession> &session) = 0;
};

class AudioEndpoint
{
public:
    virtual ~AudioEndpoint() = default;
    virtual HRESULT id(std::u16string &id) = 0;
    virtual HRESULT state(std::uint32_t &state) = 0;
    virtual HRESULT flow(EndpointFlow &flow) = 0;
    virtual HRESULT property(EndpointProperty key, PropertyValue &value) = 0;
    // The id of the device on the other side of topology connector 0.
    virtual HRESULT connectedDeviceId(std::u16string &id) = 0;
    virtual HRESULT jack(JackDescription &jack) = 0;
    virtual HRESULT hardwareSupport(std::uint32_t &mask) = 0;
    virtual HRESULT sessions(std::unique_ptr<AudioSessionList> &sessions) = 0;
};

// A device the catalog finds by id that is no endpoint (a filter device behind a connector): only
// its id and properties answer, every endpoint interface is missing.
class NoInterfaceEndpoint : public AudioEndpoint
{
public:
    HRESULT state(std::uint32_t &) override { return E_NOINTERFACE; }
    HRESULT flow(EndpointFlow &) override { return E_NOINTERFACE; }
    HRESULT connectedDeviceId(std::u16string &) override { return E_NOINTERFACE; }
    HRESULT jack(JackDescription &) override { return E_NOINTERFACE; }
    HRESULT hardwareSupport(std::uint32_t &) override { return E_NOINTERFACE; }
    HRESULT sessions(std::unique_ptr<AudioSessionList> &) override { return E_NOINTERFACE; }
};

class EndpointCollection
{
public:
    virtual ~EndpointCollection() = default;
    virtual HRESULT count(std::uint32_t &count) = 0;
    virtual HRESULT item(std::uint32_t index, std::unique_ptr<AudioEndpoint> &endpoint) = 0;
};

class EndpointEnumerator
{
public:
    virtual ~EndpointEnumerator() = default;
    virtual HRESULT enumerate(EndpointFlow flow, std::uint32_t stateMask,
                              std::unique_ptr<EndpointCollection> &collection) = 0;
    // An endpoint, or a filter device named by a topology connector, by id.
    virtual HRESULT device(std::u16string_view id, std::unique_ptr<AudioEndpoint> &endpoint) = 0;
};

} // namespace zolv::platform::host
