#include "platform/adapters/audio_policy_reader.h"

#include "platform/adapters/process_identity.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"

#include <algorithm>
#include "platform/host/timing/audio_thread_setup.h"

namespace zolv::platform {

using namespace host;

namespace {

constexpr std::uint32_t kRenderFlow = 0;

std::uint64_t creationTimeOfOpened(const OpenedProcess *process)
{
    return processImageIdentity(process).creationTime;
}

bool stillActive(const OpenedProcess &process)
{
    std::uint32_t code = 0;
    return process.exitCode(code) && code == kStillActive;
}

std::uint64_t creationTimeOfPid(std::uint32_t pid)
{
    const ProcessSystem *processes = installedHostSystem().processes;
    const std::unique_ptr<OpenedProcess> opened = processes ? processes->open(pid) : nullptr;
    return creationTimeOfOpened(opened.get());
}

// One clear call's working record.
struct RenderPolicyContext {
    AudioPolicyFactory *factory = nullptr;
    const OpenedProcess *root = nullptr;
    std::uint32_t rootPid = 0;
    std::uint64_t rootCreationTime = 0;

    // Both processes still run and are still the ones recorded.
    bool isCurrent(const OpenedProcess &member, std::uint64_t creationTime) const
    {
        return stillActive(*root) && stillActive(member) && creationTimeOfPid(rootPid) == rootCreationTime
            && creationTimeOfOpened(&member) == creationTime && creationTimeOfPid(member.pid()) == creationTime;
    }

    int clearMember(const OpenedProcess &member, std::uint64_t creationTime, std::u16string_view endpointId) const
    {
        if (endpointId.empty() || endpointId.find(u'\0') != std::u16string_view::npos || !isCurrent(member, creationTime))
            return 0;
        const std::u16string path = renderEndpointInterfacePath(endpointId);
        std::u16string first[kRenderRoleCount];
        for (std::uint32_t role = 0; role < kRenderRoleCount; ++role) {
            if (!readPersistedRenderEndpoint(factory, member.pid(), role, first[role]))
                return -1;
        }
        int cleared = 0;
        for (std::uint32_t role = 0; role < kRenderRoleCount; ++role) {
            if (first[role] != endpointId && first[role] != path)
                continue;
            if (!isCurrent(member, creationTime))
                return cleared;
            std::u16string again;
            if (!readPersistedRenderEndpoint(factory, member.pid(), role, again))
                return -1;
            if (again != first[role])
                continue; // changed by someone else since: not ours to clear
            if (!isCurrent(member, creationTime))
                return cleared;
            if (failed(factory->setPreference(member.pid(), kRenderFlow, role, nullptr)))
                return -1;
            std::u16string readBack;
            if (!readPersistedRenderEndpoint(factory, member.pid(), role, readBack) || !readBack.empty())
                return -1;
            ++cleared;
        }
        return cleared;
    }
};

struct TreeMember {
    std::uint32_t pid = 0;
    std::uint64_t creationTime = 0;
};

} // namespace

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

int clearApplicationRenderEndpoint(std::uint32_t pid, std::uint64_t creationTime, std::u16string_view endpointId)
{
    if (pid < 4 || creationTime == 0 || endpointId.empty() || regressionFixtureInstalled())
        return 0;
    return clearApplicationRenderEndpoint(endpointRoles(), pid, creationTime, endpointId);
}

int clearApplicationRenderEndpoint(const EndpointRoles &roles, std::uint32_t pid, std::uint64_t creationTime,
                                   std::u16string_view endpointId)
{
    if (pid < 4 || creationTime == 0 || endpointId.empty())
        return 0;
    const auto liveCable = [&](const EndpointRole &entry) {
        return !entry.capture && entry.virtualCable && entry.id == endpointId;
    };
    if (std::count_if(roles.begin(), roles.end(), liveCable) != 1)
        return -1;
    const ProcessSystem *processes = installedHostSystem().processes;
    const std::unique_ptr<OpenedProcess> root = processes ? processes->open(pid) : nullptr;
    const std::uint64_t rootCreationTime = creationTimeOfOpened(root.get());
    if (rootCreationTime == 0)
        return -1;
    if (rootCreationTime != creationTime)
        return 0; // the pid now names another process
    ProcessSnapshot snapshot;
    bool complete = false;
    processSnapshot(snapshot, &complete);
    if (!complete)
        return -1;

    std::vector<TreeMember> tree{{pid, creationTime}};
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry &entry : snapshot) {
            const auto parent = std::find_if(tree.begin(), tree.end(), [&](const TreeMember &m) { return m.pid == entry.parentPid; });
            const bool known = std::any_of(tree.begin(), tree.end(), [&](const TreeMember &m) { return m.pid == entry.pid; });
            if (parent == tree.end() || known || entry.pid < 4)
                continue;
            const std::uint64_t childCreation = creationTimeOfPid(entry.pid);
            const TreeMember parentRecord = *parent;
            if (childCreation == 0 || childCreation < parentRecord.creationTime
                || creationTimeOfPid(parentRecord.pid) != parentRecord.creationTime)
                continue;
            tree.push_back({entry.pid, childCreation});
            grew = true;
        }
    }

    const HRESULT apartment = initThreadApartment();
    if (failed(apartment))
        return -1;
    std::unique_ptr<AudioPolicyFactory> factory;
    int total = 0;
    bool anyFailed = failed(activateAudioPolicyFactory(factory));
    if (!anyFailed) {
        const RenderPolicyContext context{factory.get(), root.get(), pid, creationTime};
        for (const TreeMember &member : tree) {
            const std::unique_ptr<OpenedProcess> opened = processes->open(member.pid);
            if (creationTimeOfOpened(opened.get()) != member.creationTime)
                continue;
            const int cleared = context.clearMember(*opened, member.creationTime, endpointId);
            if (cleared < 0)
                anyFailed = true;
            else
                total += cleared;
        }
    }
    factory.reset();
    releaseThreadApartment();
    return anyFailed ? -1 : total;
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
