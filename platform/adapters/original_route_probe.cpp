/*
 * Judges in one call whether an application's process tree plays to a given render endpoint, from
 * the tree's persisted render preferences and its active audio sessions. Preferences are read, the
 * sessions compared, the preferences read again and the tree rebuilt. An unreadable source or a
 * changed identity returns at once, while signs of another endpoint are only noted and weighed at
 * the end, so that they count only for a tree that held still.
 */
#include "platform/adapters/original_route_probe.h"

#include "platform/adapters/regression_fixture.h"
#include "platform/host/host_system.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace zolv::platform {

namespace {

using RolePreferences = std::array<std::u16string, kRenderRoleCount>;

RouteProbeResult verdict(std::int32_t kind, std::int32_t reason, std::int32_t activeSessions = 0)
{
    return {kind, reason, activeSessions};
}

bool holdsNul(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

// A member still runs and is still the process recorded in the tree.
bool memberStillLive(const ProcessRecord &record)
{
    // Opens the pid anew on each call; the pointer passed on is null when no process system is
    // installed or the open fails.
    const host::ProcessSystem *processes = host::installedHostSystem().processes;
    const std::unique_ptr<host::OpenedProcess> opened = processes ? processes->open(record.pid) : nullptr;
    return processMatchesIdentity(opened.get(), record.imagePath, record.creationTime);
}

// Vectors compare element by element, so both trees need the same order before they are compared.
void sortByPid(std::vector<ProcessRecord> &tree)
{
    std::sort(tree.begin(), tree.end(), [](const ProcessRecord &a, const ProcessRecord &b) { return a.pid < b.pid; });
}

// One probe call's working state.
class OriginalRouteProbe
{
public:
    OriginalRouteProbe(std::uint32_t pid, const RouteProbeInputs &inputs)
        : m_pid(pid)
        , m_inputs(inputs)
    {
    }

    // The caller's snapshot, else a fresh one that must be complete; an empty baseline receives
    // the first tree built.
    bool buildTree(std::vector<ProcessRecord> &tree) const
    {
        ProcessSnapshot fresh;
        const ProcessSnapshot *snapshot = m_inputs.snapshot;
        if (!snapshot) {
            bool complete = false;
            processSnapshot(fresh, &complete);
            if (!complete)
                return false;
            snapshot = &fresh;
        }
        if (!buildApplicationProcessTree(m_pid, *snapshot, tree))
            return false;
        // Only an empty baseline is filled, so the second build of the same call leaves the first
        // tree in place.
        if (m_inputs.baseline && m_inputs.baseline->empty())
            *m_inputs.baseline = tree;
        return true;
    }

    // The caller's active sessions, else this probe's own listing (the reference endpoint exempt
    // from the completeness rule); null when the listing is incomplete.
    const std::vector<AudioSessionEntry> *sessions(std::u16string_view endpointId)
    {
        if (m_inputs.sessions)
            return m_inputs.sessions;
        // The listing and its completeness are kept together: an incomplete one is cleared and not
        // tried again, so later calls also return null.
        if (!m_ownSessions) {
            bool complete = false;
            m_ownSessions = listApplicationAudioSessions(true, endpointId, nullptr, &complete);
            if (!complete)
                m_ownSessions->clear();
            m_sessionsComplete = complete;
        }
        return m_sessionsComplete ? &*m_ownSessions : nullptr;
    }

private:
    std::uint32_t m_pid;
    // Held by reference: the probe must not outlive the inputs it was made with.
    const RouteProbeInputs &m_inputs;
    std::optional<std::vector<AudioSessionEntry>> m_ownSessions;
    bool m_sessionsComplete = false;
};

bool hasActiveSession(const std::vector<AudioSessionEntry> &sessions, std::uint32_t pid)
{
    return std::any_of(sessions.begin(), sessions.end(),
                       [pid](const AudioSessionEntry &session) { return session.pid == pid && session.active; });
}

} // namespace

RouteProbeResult probeOriginalRoute(std::uint32_t pid, std::u16string_view imagePath, std::uint64_t creationTime,
                                    std::u16string_view endpointId, const RouteProbeInputs &inputs)
{
    using R = RouteProbeResult;
    // Path and creation time are both required, since a pid alone cannot tell a process from a
    // later one with the same number.
    if (pid < kFirstApplicationPid || imagePath.empty() || creationTime == 0 || endpointId.empty() || holdsNul(imagePath)
        || holdsNul(endpointId))
        return verdict(R::ProbeFailed, R::InvalidRequest);
    if (regressionFixtureInstalled())
        return verdict(R::ProbeFailed, R::Unsupported);
    const host::ProcessSystem *processes = host::installedHostSystem().processes;
    const std::unique_ptr<host::OpenedProcess> root = processes ? processes->open(pid) : nullptr;
    if (!root)
        return verdict(R::ProbeFailed, R::IncompleteInventory);
    // Declared at function scope: the factory comes from the reader, so a reader made here has to
    // live through both preference passes.
    std::unique_ptr<AudioPolicyReader> ownReader;
    const AudioPolicyReader *reader = inputs.reader;
    if (!reader)
        reader = (ownReader = std::make_unique<AudioPolicyReader>()).get();
    host::AudioPolicyFactory *factory = reader->factory();
    if (!factory)
        return verdict(R::ProbeFailed, R::PolicyUnavailable);

    OriginalRouteProbe probe(pid, inputs);
    std::vector<ProcessRecord> tree;
    if (!probe.buildTree(tree))
        return verdict(R::ProbeFailed, R::IncompleteInventory);
    const auto rootRecord = std::find_if(tree.begin(), tree.end(), [pid](const ProcessRecord &r) { return r.pid == pid; });
    if (rootRecord == tree.end() || rootRecord->imagePath != imagePath || rootRecord->creationTime != creationTime)
        return verdict(R::Inconclusive, R::IdentityChanged);

    // A preference may name the endpoint by its id or by this interface path; the first pass
    // accepts either form.
    const std::u16string interfacePath = renderEndpointInterfacePath(endpointId);
    const std::vector<AudioSessionEntry> *sessions = probe.sessions(endpointId);
    if (!sessions)
        return verdict(R::ProbeFailed, R::IncompleteAudioSessions);

    // First pass: every member's three preferences, the member checked before and after.
    std::vector<RolePreferences> preferences(tree.size());
    // Noted rather than returned, because a later failure outranks it. If the second of three
    // members prefers another endpoint and the third has ended, the verdict is IdentityChanged,
    // not RoutedElsewhere.
    bool preferenceElsewhere = false;
    for (std::size_t index = 0; index < tree.size(); ++index) {
        const ProcessRecord &member = tree[index];
        if (member.imagePath.empty() || member.creationTime == 0 || !memberStillLive(member))
            return verdict(R::Inconclusive, R::IdentityChanged);
        // A process without an active session may have no audio identity yet: its refusal reads as none.
        const bool silent = !hasActiveSession(*sessions, member.pid);
        for (std::uint32_t role = 0; role < kRenderRoleCount; ++role) {
            std::u16string &value = preferences[index][role];
            if (!readPersistedRenderEndpoint(factory, member.pid, role, value, silent))
                return verdict(R::ProbeFailed, R::PolicyUnavailable);
            if (!value.empty() && value != endpointId && value != interfacePath)
                preferenceElsewhere = true;
        }
        // The preferences were read by pid alone; had the pid changed hands meanwhile, they would
        // belong to another process.
        if (!memberStillLive(member))
            return verdict(R::Inconclusive, R::IdentityChanged);
    }

    std::int32_t activeSessions = 0;
    bool sessionElsewhere = false;
    for (const AudioSessionEntry &session : *sessions) {
        const auto member = std::find_if(tree.begin(), tree.end(), [&](const ProcessRecord &r) { return r.pid == session.pid; });
        if (member == tree.end())
            continue;
        // Inactive sessions are held to this too: the test comes before the active one, so a
        // single mismatched entry of a tree member ends the probe.
        if (session.imagePath != member->imagePath || session.creationTime != member->creationTime
            || session.sessionInstanceId.empty())
            return verdict(R::Inconclusive, R::IdentityChanged);
        if (session.active) {
            // Counts active sessions wherever they play: with no preference elsewhere, two on the
            // endpoint and one on another give ExternalSession with a count of 3.
            ++activeSessions;
            if (session.endpointId != endpointId)
                sessionElsewhere = true;
        }
    }

    // Second pass: the same preferences again.
    for (std::size_t index = 0; index < tree.size(); ++index) {
        const ProcessRecord &member = tree[index];
        if (!memberStillLive(member))
            return verdict(R::Inconclusive, R::IdentityChanged);
        const bool silent = !hasActiveSession(*sessions, member.pid);
        for (std::uint32_t role = 0; role < kRenderRoleCount; ++role) {
            std::u16string again;
            if (!readPersistedRenderEndpoint(factory, member.pid, role, again, silent))
                return verdict(R::ProbeFailed, R::PolicyUnavailable);
            // Compared as exact text, so a value that went from the id to the interface path also
            // counts as a change, though either form alone is accepted.
            if (again != preferences[index][role])
                return verdict(R::Inconclusive, R::IdentityChanged);
        }
        if (!memberStillLive(member))
            return verdict(R::Inconclusive, R::IdentityChanged);
    }

    // The tree must not have changed while it was probed.
    std::vector<ProcessRecord> again;
    // Takes a new snapshot unless the caller supplied one; then the same records are read again,
    // and the live checks below are what notices a member that ended since.
    if (!probe.buildTree(again))
        return verdict(R::ProbeFailed, R::IncompleteInventory);
    sortByPid(tree);
    sortByPid(again);
    if (tree != again || !std::all_of(again.begin(), again.end(), memberStillLive))
        return verdict(R::Inconclusive, R::IdentityChanged);

    // A preference outranks the sessions and needs none: it yields RoutedElsewhere even with a
    // count of 0.
    if (preferenceElsewhere)
        return verdict(R::RoutedElsewhere, R::ExternalPreference, activeSessions);
    if (sessionElsewhere)
        return verdict(R::RoutedElsewhere, R::ExternalSession, activeSessions);
    if (activeSessions > 0)
        return verdict(R::Follows, R::None, activeSessions);
    return verdict(R::Inconclusive, R::NoActiveSessions);
}

} // namespace zolv::platform
