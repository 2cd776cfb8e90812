#pragma once

#include "platform/adapters/endpoint_roles.h"
#include "platform/host/audio/interfaces/audio_policy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolv::platform {

inline constexpr std::size_t kMaximumPreferenceLength = 0x4000;

using host::renderEndpointInterfacePath;

// Activates the installed per-application policy factory: the first interface id, and the second
// when the first is not served. Null factory with the failure otherwise.
host::HRESULT activateAudioPolicyFactory(std::unique_ptr<host::AudioPolicyFactory> &factory);

// The roles a process keeps a render preference for: 0 console, 1 multimedia, 2 communications.
inline constexpr std::uint32_t kRenderRoleCount = 3;

// The render preference of a process for one role (0 console, 1 multimedia, 2 communications);
// empty for none. False when the read fails, or the value is over-long or holds a NUL. With
// treatInvalidArgumentAsNone, E_INVALIDARG (a process without audio identity) reads as none.
bool readPersistedRenderEndpoint(host::AudioPolicyFactory *factory, std::uint32_t pid, std::uint32_t role,
                                 std::u16string &endpointId, bool treatInvalidArgumentAsNone = false);

// Removes, for every process of the application's tree rooted at (pid, creation time), the render
// preferences that name `endpointId` (by id or interface path), which must be exactly one virtual
// cable render endpoint. Each value is read again just before it is cleared and read back after;
// a process that ends or is replaced stops its own work without error. The number cleared, 0 when
// there is nothing to do, -1 on failure (preferences cleared before a failure stay cleared).
int clearApplicationRenderEndpoint(std::uint32_t pid, std::uint64_t creationTime, std::u16string_view endpointId);
int clearApplicationRenderEndpoint(const EndpointRoles &roles, std::uint32_t pid, std::uint64_t creationTime,
                                   std::u16string_view endpointId);

// The read side of the policy for one thread: the apartment entered and the factory activated
// at construction, both released at destruction.
//
// Thread use: the constructing thread only.
class AudioPolicyReader
{
public:
    AudioPolicyReader();
    ~AudioPolicyReader();
    AudioPolicyReader(const AudioPolicyReader &) = delete;
    AudioPolicyReader &operator=(const AudioPolicyReader &) = delete;

    host::HRESULT initResult() const { return m_initResult; }
    // Null when there is no factory.
    host::AudioPolicyFactory *factory() const { return m_factory.get(); }

private:
    host::HRESULT m_initResult = 0;
    std::unique_ptr<host::AudioPolicyFactory> m_factory;
};

} // namespace zolv::platform
