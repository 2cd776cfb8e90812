/*
 * Looks up and clears the sink that the sound server remembers for a process's applications. Both
 * calls go through readEntries(), which lists the server's clients to learn the process's
 * application names and then reads the stored entries under those names. get() answers with the
 * first entry that names a device, and set() writes such entries back without one. Library
 * callbacks fill the request objects while the caller waits for the answer. Nothing is kept
 * between calls, so each one sees the server's present state.
 */
#include "platform/host/pulse/routing/pulse_application_defaults.h"

#include "platform/host/pulse/connection/pulse_request.h"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <QByteArray>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kRenderFlow = 0;
// Roles 0 to 2 pass the range check; beyond that the role does not affect the result.
constexpr std::uint32_t kPolicyRoleCount = 3;
constexpr const char *kEntryPrefix = "sink-input-by-application-name:";

// pid must be set before the request is sent, as the callback compares each client with it.
struct ClientRequest : PulseRequest {
    using PulseRequest::PulseRequest;
    std::uint32_t pid = 0;
    std::vector<std::string> names; // application names of the process's clients, each once
};

// Runs once per client and a last time with a nonzero `last`: positive at the end of the list,
// negative on an error. Only that last call finishes the request, so names is complete when the
// waiting caller goes on.
void onClientListed(pa_context *context, const pa_client_info *info, int last, void *userdata)
{
    auto &request = *static_cast<ClientRequest *>(userdata);
    if (last) {
        request.finish(last < 0 ? pa_context_errno(context) : 0);
        return;
    }
    if (!info || !info->proplist)
        return;
    const char *pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const char *name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    bool ok = false;
    // The conversion runs before ok is tested. Text that is no number converts to 0 and would
    // match a pid of 0 if ok were left out. Clients lacking either property are passed over.
    if (!pid || !name || QByteArray(pid).toUInt(&ok) != request.pid || !ok)
        return;
    // One process may hold several clients with the same name. The order of first appearance is
    // kept, because get() prefers earlier names.
    if (std::find(request.names.begin(), request.names.end(), name) == request.names.end())
        request.names.emplace_back(name);
}

// One stream-restore entry as the server keeps it.
struct Entry {
    std::string name;
    pa_channel_map channelMap{};
    pa_cvolume volume{};
    // Empty when the server gives no device or an empty name; the entry then holds only volume and
    // mute.
    std::optional<std::string> device;
    bool muted = false;
};

// wanted is filled before the read and found by it.
struct EntryRequest : PulseRequest {
    using PulseRequest::PulseRequest;
    std::vector<std::string> wanted;
    std::vector<Entry> found;
};

// The server sends all its entries, whatever application they belong to; those whose full name is
// not wanted are skipped. The end and error signals are as in onClientListed().
void onEntryRead(pa_context *context, const pa_ext_stream_restore_info *info, int last, void *userdata)
{
    auto &request = *static_cast<EntryRequest *>(userdata);
    if (last) {
        request.finish(last < 0 ? pa_context_errno(context) : 0);
        return;
    }
    if (!info || !info->name
        || std::find(request.wanted.begin(), request.wanted.end(), info->name) == request.wanted.end())
        return;
    // Copied, because the library's strings are valid only while the callback runs.
    Entry entry{info->name, info->channel_map, info->volume, std::nullopt, info->mute != 0};
    if (info->device && *info->device)
        entry.device = info->device;
    request.found.push_back(std::move(entry));
}

// names follows the client list and can be longer than stored, since an application need not have
// an entry.
struct Entries {
    std::vector<std::string> names; // the entry names of the process's applications
    std::vector<Entry> stored;      // those the server has
};

// The stream-restore entries of the process's applications, read now; E_INVALIDARG without a
// client of the process or without the extension.
HRESULT readEntries(PulseEndpointDevices &devices, int timeoutMs, std::uint32_t pid, Entries &entries,
                    std::shared_ptr<PulseConnection> &connection)
{
    // Handed back to the caller so that set() writes over the same connection it read from.
    connection = devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const PulseConnection::Lock lock(*connection);
    ClientRequest clients(*connection);
    clients.pid = pid;
    if (const HRESULT hr = awaitPulseRequest(
            *connection, pa_context_get_client_info_list(connection->context(), onClientListed, &clients), clients,
            timeoutMs);
        failed(hr))
        return hr;
    // Without a name there is no entry to look for.
    if (clients.names.empty())
        return E_INVALIDARG;
    EntryRequest read(*connection);
    // A client named "Player" gives "sink-input-by-application-name:Player".
    for (const std::string &name : clients.names)
        read.wanted.push_back(kEntryPrefix + name);
    // hr is examined only after the extension check; otherwise a missing extension would come back
    // as a general request failure. The error code counts only once done shows that an answer
    // arrived.
    const HRESULT hr =
        awaitPulseRequest(*connection, pa_ext_stream_restore_read(connection->context(), onEntryRead, &read), read, timeoutMs);
    // A server without the extension answers that it has none.
    if (read.done && read.error == PA_ERR_NOEXTENSION)
        return E_INVALIDARG;
    if (failed(hr))
        return hr;
    // Filled only after both reads succeeded, so a failure leaves the caller's entries untouched.
    entries.names = std::move(read.wanted);
    entries.stored = std::move(read.found);
    return S_OK;
}

} // namespace

PulseApplicationDefaults::PulseApplicationDefaults(PulseEndpointDevices &devices, int timeoutMs)
    : m_devices(devices)
    , m_timeoutMs(timeoutMs)
{
}

HRESULT PulseApplicationDefaults::activateFactory(const QUuid &interfaceId, std::unique_ptr<AudioPolicyFactory> &factory)
{
    if (interfaceId != kAudioPolicyFactoryId && interfaceId != kAudioPolicyFactoryFallbackId)
        return E_NOINTERFACE;
    factory = std::make_unique<StorePolicyFactory<PulseApplicationDefaults>>(*this);
    return S_OK;
}

HRESULT PulseApplicationDefaults::get(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId)
{
    if (flow != kRenderFlow || role >= kPolicyRoleCount)
        return E_INVALIDARG;
    Entries entries;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readEntries(m_devices, m_timeoutMs, pid, entries, connection); failed(hr))
        return hr;
    // Cleared after the read, so an error leaves the caller's string alone, while S_OK with an
    // empty string means that no application has a preference.
    endpointId.clear();
    // The first of the process's applications, in the server's client order, that names a device.
    for (const std::string &name : entries.names) {
        // Entries without a device do not end the search: if the first application has only a
        // volume stored and the second names a sink, the second one's sink is the answer.
        const auto entry = std::find_if(entries.stored.begin(), entries.stored.end(),
                                        [&](const Entry &stored) { return stored.name == name && stored.device; });
        if (entry != entries.stored.end()) {
            endpointId = pulseEndpointId(true, *entry->device);
            break;
        }
    }
    return S_OK;
}

HRESULT PulseApplicationDefaults::set(std::uint32_t pid, std::uint32_t flow, std::uint32_t role,
                                      const std::u16string *endpointId)
{
    // Range errors come before E_NOTIMPL, and both are decided without asking the server.
    if (flow != kRenderFlow || role >= kPolicyRoleCount)
        return E_INVALIDARG;
    // Another application's default is set by moving its streams, not here.
    if (endpointId)
        return E_NOTIMPL;
    Entries entries;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readEntries(m_devices, m_timeoutMs, pid, entries, connection); failed(hr))
        return hr;
    std::vector<Entry> written;
    for (const std::string &name : entries.names) {
        const auto stored = std::find_if(entries.stored.begin(), entries.stored.end(),
                                         [&](const Entry &entry) { return entry.name == name; });
        // An entry without a device holds no preference to remove.
        if (stored == entries.stored.end() || !stored->device)
            continue;
        // The write replaces the entry as a whole, so volume, mute and channel map are carried
        // over from what was read; only the device goes.
        Entry entry = *stored;
        entry.device = std::nullopt;
        written.push_back(std::move(entry));
    }
    // Having no preference to remove counts as success, and the server is not written to.
    if (written.empty())
        return S_OK;
    std::vector<pa_ext_stream_restore_info> infos;
    // The names point into the strings of written, which must stay unchanged until the write has
    // been sent. The null device is what removes the preference.
    for (const Entry &entry : written)
        infos.push_back(pa_ext_stream_restore_info{entry.name.c_str(), entry.channelMap, entry.volume, nullptr, entry.muted});
    PulseRequest request(*connection);
    const PulseConnection::Lock lock(*connection);
    // Each entry replaced on its own (the server's "replace" mode would drop every other entry);
    // not applied to the open streams, so that none of the engine's own streams moves.
    return awaitPulseRequest(*connection,
                             pa_ext_stream_restore_write(connection->context(), PA_UPDATE_SET, infos.data(),
                                                         unsigned(infos.size()), 0, finishPulseRequest, &request),
                             request, m_timeoutMs);
}

} // namespace zolv::platform::host
