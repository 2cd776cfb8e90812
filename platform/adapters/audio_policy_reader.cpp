#include "platform/adapters/audio_policy_reader.h"

#include "platform/host/host_system.h"
#include "platform/host/timing/audio_thread_setup.h"

namespace zolv::platform {

using namespace host;

namespace {

constexpr std::uint32_t kRenderFlow = 0;

} // namespace

std::u16string renderEndpointInterfacePath(std::u16string_view endpointId)
{
    return u"\\\\?\\SWD#MMDEVAPI#" + std::u16string(endpointId) + u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
}

HRESULT activateAudioPolicyFactory(std::unique_ptr<AudioPolicyFactory> &factory)
{
    factory.reset();
    AudioPolicy *policy = installedHostSystem().policy;
    if (!policy)
        return E_NOINTERFACE;
    HRESULT hr = policy->activateFactory(kAudioPolicyFactoryId, factory);
    if (hr == E_NOINTERFACE) {
        factory.reset();
        hr = policy->activateFactory(kAudioPolicyFactoryFallbackId, factory);
    }
    if (failed(hr))
        factory.reset();
    else if (!factory)
        hr = E_POINTER;
    return hr;
}

bool readPersistedRenderEndpoint(AudioPolicyFactory *factory, std::uint32_t pid, std::uint32_t role,
                                 std::u16string &endpointId, bool treatInvalidArgumentAsNone)
{
    endpointId.clear();
    if (!factory)
        return false;
    std::u16string value;
    const HRESULT hr = factory->getPreference(pid, kRenderFlow, role, value);
    if (hr == E_INVALIDARG && treatInvalidArgumentAsNone)
        return true;
    if (failed(hr) || value.size() > kMaximumPreferenceLength || value.find(u'\0') != std::u16string::npos)
        return false;
    endpointId = std::move(value);
    return true;
}

AudioPolicyReader::AudioPolicyReader()
    : m_initResult(initThreadApartment())
{
    if (succeeded(m_initResult))
        activateAudioPolicyFactory(m_factory);
}

AudioPolicyReader::~AudioPolicyReader()
{
    m_factory.reset();
    if (succeeded(m_initResult))
        releaseThreadApartment();
}

} // namespace zolv::platform
