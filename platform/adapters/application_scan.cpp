/*
 * Reads render endpoints, their audio sessions, top-level windows and running processes through
 * the installed host system and joins them into application candidates.
 * enumerateApplicationProcesses drives this: it takes the snapshot, lists the sessions, walks the
 * windows, reads identities for the processes that matter and hands everything to
 * assembleProcessCandidates. Since processes come and go between these reads, pids are read twice
 * or checked against creation times and image names before they are relied on. Failures shorten
 * the results or clear a completeness flag instead of raising errors.
 */
#include "platform/adapters/application_scan.h"

#include "platform/adapters/endpoint_roles.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/host_system.h"

#include <memory>
#include <unordered_set>

namespace zolv::platform {

namespace {

// One render endpoint's sessions, read the way the listing's mode asks.
struct SessionListing {
    bool activeOnly = false;
    std::u16string_view exemptEndpointId;
    // Set when the caller wants the endpoint inventory: active sessions are then pinned in a full
    // listing too, but one that fails the pin is still listed, without instance id or identity.
    bool pinNormalSessions = false;
    // Covers the whole listing and, once cleared, is not set again; the clean result of
    // listEndpointSessions speaks for one endpoint.
    bool complete = true;
    std::vector<AudioSessionEntry> entries;
};

// A second read must give the same pid, so that the session is pinned to one process.
bool pinnedToOneProcess(host::AudioSession &session, host::HRESULT firstRead, std::uint32_t pid)
{
    std::uint32_t again = 0;
    return firstRead == host::S_OK && session.processId(again) == host::S_OK && again == pid;
}

// False when the endpoint turned unclean.
bool listEndpointSessions(host::AudioSessionList &sessions, int count, const std::u16string &endpointId,
                          bool exempt, SessionListing &listing)
{
    bool clean = true;
    // Sessions that cannot be tied to one process do not spoil completeness on the exempt
    // endpoint. Failed reads do, because those branches clear the flag directly.
    const auto incomplete = [&listing, exempt] {
        if (!exempt)
            listing.complete = false;
    };
    for (int index = 0; index < count; ++index) {
        std::unique_ptr<host::AudioSession> session;
        host::SessionState state{};
        if (host::failed(sessions.session(index, session)) || !session || host::failed(session->state(state))) {
            listing.complete = false;
            clean = false;
            continue;
        }
        const bool active = state == host::SessionState::Active;
        // Skipped before the pid is read, so an expired session, or an inactive one in an
        // active-only listing, cannot make the endpoint unclean.
        if (state == host::SessionState::Expired || (listing.activeOnly && !active))
            continue;
        std::uint32_t pid = 0;
        const host::HRESULT read = session->processId(pid);
        if (host::failed(read)) {
            listing.complete = false;
            clean = false;
            continue;
        }
        // The read succeeded with a code other than S_OK, so the pid does not surely name one
        // process. An active-only listing drops the session; a full one goes on with the pid it
        // was given.
        if (read != host::S_OK && active) {
            clean = false;
            if (listing.activeOnly) {
                incomplete();
                continue;
            }
        }
        // A pid below the application range is left out without counting as a failure.
        if (pid < kFirstApplicationPid)
            continue;
        AudioSessionEntry entry{pid, active, endpointId, {}, 0, {}};
        if (listing.activeOnly || (listing.pinNormalSessions && active)) {
            if (!pinnedToOneProcess(*session, read, pid)) {
                clean = false;
                if (listing.activeOnly) {
                    incomplete();
                    continue;
                }
            } else {
                std::u16string instanceId;
                // The identity is read after the pin has held. Without an instance id the entry is
                // still listed, with these three fields blank and the endpoint still clean.
                if (host::succeeded(session->instanceId(instanceId)) && !instanceId.empty()) {
                    const ProcessIdentity identity = processImageIdentityForPid(pid);
                    entry.sessionInstanceId = std::move(instanceId);
                    entry.imagePath = identity.imagePath;
                    entry.creationTime = identity.creationTime;
                }
            }
        }
        listing.entries.push_back(std::move(entry));
    }
    return clean;
}

// The walk's context: visitor signature of the host layer.
bool visitWindow(host::WindowHandle window, void *context)
{
    return collectWindowProcess(window, *static_cast<WindowProcessList *>(context));
}

// Gives one creation time per pid that owns a qualifying window. The host interfaces are put into
// the list before the walk, because collectWindowProcess reaches them through it.
WindowCreationTimes walkWindows(const host::HostSystem &system)
{
    WindowCreationTimes times;
    auto list = std::make_unique<WindowProcessList>();
    list->count = 0;
    list->visited = 0;
    list->truncated = false;
    list->windows = system.windows;
    list->processes = system.processes;
    if (!system.windows || !system.processes || !system.windows->walk(visitWindow, list.get()) || list->truncated)
        return times; // a partial walk contributes nothing
    for (std::uint32_t index = 0; index < list->count; ++index) {
        // Windows of one process agree on its creation time. If they differ, say 7 and then 9, the
        // pid changed hands during the walk; the time becomes 0, stays 0 whatever follows, and so
        // confirms no identity.
        const auto [found, inserted] = times.emplace(list->entries[index].pid, list->entries[index].creationTime);
        if (!inserted && found->second != list->entries[index].creationTime)
            found->second = 0;
    }
    return times;
}

// fromRawData wraps the characters without copying them, which is fine because both wrappers end
// with this expression, before the views can go away. Whole names are compared, so a shared
// beginning is no match.
bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    return QString::fromRawData(reinterpret_cast<const QChar *>(a.data()), qsizetype(a.size()))
               .compare(QString::fromRawData(reinterpret_cast<const QChar *>(b.data()), qsizetype(b.size())),
                        Qt::CaseInsensitive)
        == 0;
}

} // namespace

// Returns an empty list under the regression fixture or when enumeration fails. An endpoint
// without a readable id is skipped and the rest are still listed.
std::vector<RenderEndpointEntry> listRenderEndpoints()
{
    std::vector<RenderEndpointEntry> entries;
    if (regressionFixtureInstalled())
        return entries;
    host::EndpointEnumerator *enumerator = host::installedHostSystem().endpoints;
    std::unique_ptr<host::EndpointCollection> collection;
    std::uint32_t count = 0;
    if (!enumerator || host::failed(enumerator->enumerate(host::EndpointFlow::Render, host::kDeviceStateActive, collection))
        || !collection || host::failed(collection->count(count)))
        return entries;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::unique_ptr<host::AudioEndpoint> endpoint;
        RenderEndpointEntry entry;
        if (host::failed(collection->item(index, endpoint)) || !endpoint || host::failed(endpoint->id(entry.id)))
            continue;
        // The id stands in for the name unless a string property can be read.
        entry.friendlyName = entry.id;
        host::PropertyValue name;
        if (host::succeeded(endpoint->property(host::EndpointProperty::FriendlyName, name))
            && name.type == host::PropertyValue::Type::String)
            entry.friendlyName = name.text;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Assigned roles come first: a render role marked as a virtual cable wins over any match by name.
// The fallback looks for a case-sensitive part of the friendly name and takes the first endpoint
// found; an empty result means there is none.
std::u16string liveVirtualEndpointId()
{
    for (const EndpointRole &role : endpointRoles()) {
        if (!role.capture && role.virtualCable && !role.id.empty())
            return role.id;
    }
    for (const RenderEndpointEntry &entry : listRenderEndpoints()) {
        if (entry.id.empty())
            continue;
        if (entry.friendlyName.find(u"VB-CABLE") != std::u16string::npos
            || entry.friendlyName.find(u"Zolv") != std::u16string::npos)
            return entry.id;
    }
    return {};
}

bool cachedLiveVirtualEndpointId()
{
    // Tested before the static below, so that a call under the fixture does not fix the answer for
    // later calls.
    if (regressionFixtureInstalled())
        return false;
    // Worked out once, on the first call that gets here, and kept for the life of the process.
    // Endpoints that appear or vanish later do not change it; liveVirtualEndpointId looks afresh.
    static const bool present = !liveVirtualEndpointId().empty();
    return present;
}

std::vector<AudioSessionEntry> listApplicationAudioSessions(bool activeOnly, std::u16string_view exemptEndpointId,
                                                            std::vector<std::u16string> *inventoriedEndpoints,
                                                            bool *complete)
{
    // Both outputs are reset before anything can fail, so an early return reports an incomplete
    // listing with no endpoint inventoried.
    if (inventoriedEndpoints)
        inventoriedEndpoints->clear();
    if (complete)
        *complete = false;
    refuseNativeAccessUnderFixture("listApplicationAudioSessions");
    host::EndpointEnumerator *enumerator = host::installedHostSystem().endpoints;
    std::unique_ptr<host::EndpointCollection> collection;
    std::uint32_t count = 0;
    if (!enumerator || host::failed(enumerator->enumerate(host::EndpointFlow::Render, host::kDeviceStateActive, collection))
        || !collection || host::failed(collection->count(count)))
        return {};

    SessionListing listing;
    listing.activeOnly = activeOnly;
    listing.exemptEndpointId = exemptEndpointId;
    listing.pinNormalSessions = inventoriedEndpoints != nullptr;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::unique_ptr<host::AudioEndpoint> endpoint;
        std::unique_ptr<host::AudioSessionList> sessions;
        std::u16string endpointId;
        int sessionCount = 0;
        if (host::failed(collection->item(index, endpoint)) || !endpoint || host::failed(endpoint->sessions(sessions))
            || !sessions || host::failed(endpoint->id(endpointId)) || endpointId.empty()
            || host::failed(sessions->count(sessionCount))) {
            // One unreadable endpoint makes the listing incomplete but does not stop the others
            // from being read.
            listing.complete = false;
            continue;
        }
        // The exemption applies to active-only listings; a full listing treats all endpoints
        // alike.
        const bool exempt = activeOnly && endpointId == exemptEndpointId;
        const bool clean = listEndpointSessions(*sessions, sessionCount, endpointId, exempt, listing);
        // Just endpoints read without trouble are inventoried, so a caller can tell an endpoint
        // that has no sessions from one whose sessions could not be read.
        if (clean && inventoriedEndpoints)
            inventoriedEndpoints->push_back(endpointId);
    }
    if (complete)
        *complete = listing.complete;
    // A member of a local object is not moved implicitly on return; without std::move the vector
    // would be copied.
    return std::move(listing.entries);
}

// Returning true goes on to the next window, also when this one was passed over; false asks for
// the end of the walk and comes with truncated set, which makes walkWindows discard everything
// collected.
bool collectWindowProcess(host::WindowHandle window, WindowProcessList &list)
{
    if (list.visited++ >= WindowProcessList::kMaximumVisited) {
        list.truncated = true;
        return false;
    }
    std::uint32_t pid = 0;
    // Qualifying windows are visible, have no owner window and belong to an application pid; the
    // style test below also drops child and tool windows.
    if (!list.windows->ownerPid(window, pid) || pid < kFirstApplicationPid || !list.windows->visible(window)
        || list.windows->hasOwnerWindow(window))
        return true;
    std::uint32_t style = 0;
    std::uint32_t extendedStyle = 0;
    if (!list.windows->style(window, style) || !list.windows->extendedStyle(window, extendedStyle)
        || (style & host::kWindowStyleChild) || (extendedStyle & host::kWindowExStyleToolWindow))
        return true;
    // Tested once a window has qualified, so a list filled exactly to capacity is not truncated
    // until one more turns up. Entries count windows, and several may share a pid.
    if (list.count == WindowProcessList::kCapacity) {
        list.truncated = true;
        return false;
    }
    // The creation time is read between two reads of the owner. If the window still belongs to the
    // same pid afterwards, the time is taken as that process's own; otherwise the window is
    // dropped and the walk goes on.
    const std::uint64_t created = list.processes->creationTimeOf(pid);
    std::uint32_t again = 0;
    if (list.windows->ownerPid(window, again) && again == pid)
        list.entries[list.count++] = {pid, created};
    return true;
}

std::vector<ProcessCandidate> enumerateApplicationProcesses()
{
    if (regressionFixtureInstalled())
        return {};
    const host::HostSystem system = host::installedHostSystem();
    ProcessSnapshot snapshot;
    // Taken before sessions and windows are read. A process that starts in between is missing from
    // the snapshot and gets no identity below, since that loop runs over snapshot entries.
    processSnapshot(snapshot);
    const std::vector<AudioSessionEntry> sessions = listApplicationAudioSessions(false);
    const WindowCreationTimes windows = walkWindows(system);

    std::unordered_map<std::uint32_t, std::uint32_t> parents;
    parents.reserve(snapshot.size());
    for (const host::ProcessEntry &entry : snapshot)
        parents.emplace(entry.pid, entry.parentPid);

    // Identities open processes: only for those with a session or a window, their ancestors, and
    // known players.
    std::unordered_set<std::uint32_t> interesting;
    // Adds a pid and its ancestors. A pid already present ends the climb, since its ancestors were
    // added with it, and this also stops circular links. Creation times are not compared because
    // identities are not read yet, so the set may hold false ancestors.
    const auto climb = [&](std::uint32_t pid) {
        for (std::size_t step = 0; step < snapshot.size() && pid >= kFirstApplicationPid; ++step) {
            if (!interesting.insert(pid).second)
                return;
            const auto parent = parents.find(pid);
            if (parent == parents.end() || parent->second == pid)
                return;
            pid = parent->second;
        }
    };
    if (!snapshot.empty()) {
        for (const AudioSessionEntry &session : sessions)
            climb(session.pid);
        for (const auto &window : windows)
            climb(window.first);
    }
    ProcessIdentities identities;
    for (const host::ProcessEntry &entry : snapshot) {
        // The first snapshot entry of a pid wins. Known players are read even with no session or
        // window, so they can be offered while idle.
        if (identities.count(entry.pid) || (!interesting.count(entry.pid) && knownPlayerName(entry.exeFile).empty()))
            continue;
        ProcessIdentity identity = processImageIdentityForPid(entry.pid);
        // An image that no longer matches the snapshot's name belongs to a reused pid.
        if (!equalsIgnoringCase(imageFileName(identity.imagePath), entry.exeFile))
            identity = {};
        // A blanked identity is stored as well: the pid counts as handled, and the assembly sees
        // an empty path and no creation time instead of another program's data.
        identities.emplace(entry.pid, std::move(identity));
    }
    const std::uint32_t ownPid = system.processes ? system.processes->currentPid() : 0;
    return assembleProcessCandidates(snapshot, sessions, ownPid, identities, windows);
}

} // namespace zolv::platform
