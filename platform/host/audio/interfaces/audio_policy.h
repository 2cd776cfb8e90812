#pragma once

#include "platform/host/vocabulary/hresult.h"

#include <QUuid>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolv::platform::host {

// The per-application default endpoints, per process, data flow and role, as the policy factory
// exposes them: a getter and a setter whose results the callers branch on by sign (the getter's
// E_INVALIDARG may mean "no preference"). A value is returned as stored, so it may be over-long or
// hold NUL characters; callers check it.
//
// Thread use: a factory belongs to the thread that activated it; AudioPolicy to any thread.

// The two interface ids of the factory, tried in this order.
inline const QUuid kAudioPolicyFactoryId{QStringLiteral("{ab3d4648-e242-459f-b02f-541c70306324}")};
inline const QUuid kAudioPolicyFactoryFallbackId{QStringLiteral("{2a59116d-6c4f-45e0-a74f-707e3fef9258}")};

// The device interface path under which a per-application preference may also name a render
// endpoint.
inline std::u16string renderEndpointInterfacePath(std::u16string_view endpointId)
{
    return u"\\\\?\\SWD#MMDEVAPI#" + std::u16string(endpointId) + u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
}

class AudioPolicyFactory
{
public:
    virtual ~AudioPolicyFactory() = default;
    virtual HRESULT getPreference(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId) = 0;
    // A null endpoint id removes the preference.
    virtual HRESULT setPreference(std::uint32_t pid, std::uint32_t flow, std::uint32_t role,
                                  const std::u16string *endpointId) = 0;
};

// A factory whose two calls are those of the store that keeps the preferences (get and set, with
// the factory's arguments); the store outlives it.
template <typename Store>
class StorePolicyFactory final : public AudioPolicyFactory
{
public:
    explicit StorePolicyFactory(Store &store)
        : m_store(store)
    {
    }
    HRESULT getPreference(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId) override
    {
        return m_store.get(pid, flow, role, endpointId);
    }
    HRESULT setPreference(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, const std::u16string *endpointId) override
    {
        return m_store.set(pid, flow, role, endpointId);
    }

private:
    Store &m_store;
};

class AudioPolicy
{
public:
    virtual ~AudioPolicy() = default;
    // E_NOINTERFACE when this interface id is not served.
    virtual HRESULT activateFactory(const QUuid &interfaceId, std::unique_ptr<AudioPolicyFactory> &factory) = 0;
};

} // namespace zolv::platform::host
