/*
 * Keeps a local copy of the sound server's sinks, sources, default devices and client streams, and
 * answers queries from that copy. Libpulse callbacks turn change events into queries, and the
 * replies go through the store methods, which change the copy under m_mutex and call the listeners
 * after releasing it. A threaded connection subscribes and lists when its context becomes ready; a
 * served one does neither and passes its queries to its directory. Two locks are in play: the
 * library's lock guards libpulse calls and the listing count, m_mutex guards the copy. Callers
 * wait through waitUntil(), which the callbacks wake.
 */
#include "platform/host/pulse/connection/pulse_connection.h"

#include "platform/host/pulse/connection/pulse_served_loop.h"
#include "platform/host/pulse/connection/pulse_server_facts.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr const char *kApplicationName = "Zolv";

// The userdata of the callbacks is the bare PulseConnection pointer, with no reference held, so
// the destructor has to detach and disconnect the context before the object goes.
PulseConnection &self(void *userdata)
{
    return *static_cast<PulseConnection *>(userdata);
}

void onContextState(pa_context *, void *userdata)
{
    self(userdata).contextStateChanged();
}

// An event carries an index and no data. A new or changed object is therefore asked for again, and
// its reply updates the lists later; a removed one can no longer be asked for, so it is dropped by
// index at once.
void onSubscription(pa_context *, pa_subscription_event_type_t event, std::uint32_t index, void *userdata)
{
    PulseConnection &connection = self(userdata);
    // The event value packs two things, the kind of object and what happened to it, so each is
    // masked out before it is compared.
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        connection.refreshServer();
        return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        const bool isPlayback = facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE)
            connection.forgetClientStream(index, isPlayback);
        else
            connection.refreshClientStream(index, isPlayback);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE)
        return;
    const bool isSink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE)
        connection.forgetDevice(index, isSink);
    else if (isSink)
        connection.refreshSink(index);
    else
        connection.refreshSource(index);
}

// Called once per sink and then once more with last set. A failed listing arrives with a negative
// last, which also counts as done, so an error in one listing does not leave open() waiting for
// it.
void onSinkListed(pa_context *, const pa_sink_info *info, int last, void *userdata)
{
    if (last)
        self(userdata).listingDone();
    else if (info)
        self(userdata).storeSink(*info);
}

void onSourceListed(pa_context *, const pa_source_info *info, int last, void *userdata)
{
    if (last)
        self(userdata).listingDone();
    else if (info)
        self(userdata).storeSource(*info);
}

// Reply to a single refresh, not part of the first listing: its end must not reach listingDone().
// If the sink went away before the query was served, there is no info and nothing is stored.
void onSinkRefreshed(pa_context *, const pa_sink_info *info, int last, void *userdata)
{
    if (!last && info)
        self(userdata).storeSink(*info);
}

void onSourceRefreshed(pa_context *, const pa_source_info *info, int last, void *userdata)
{
    if (!last && info)
        self(userdata).storeSource(*info);
}

// The process id arrives as text that the client supplied. "4321" gives 4321; a missing property,
// text that is not a number or a number too large for 32 bits leaves ok false and gives 0, which
// stands for unknown.
std::uint32_t processIdOf(const pa_proplist *properties)
{
    const char *value = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    bool ok = false;
    const std::uint32_t pid = value ? QByteArray(value).toUInt(&ok) : 0;
    return ok ? pid : 0;
}

// The module that made a stream of its own (a loopback's pair); a client's stream names the protocol
// module it came through, which says nothing of where its sound goes.
template <typename Info>
std::uint32_t moduleOwnerOf(const Info &info)
{
    return info.client == PA_INVALID_INDEX ? info.owner_module : PA_INVALID_INDEX;
}

void onSinkInputListed(pa_context *, const pa_sink_input_info *info, int last, void *userdata)
{
    // The braces fill PulseClientStream by position: index, device, isPlayback, pid, corked,
    // ownerModule. Reordering the fields of that struct would silently change what is stored here.
    if (info && !last)
        self(userdata).storeClientStream(
            {info->index, info->sink, true, processIdOf(info->proplist), info->corked != 0, moduleOwnerOf(*info)});
}

void onSourceOutputListed(pa_context *, const pa_source_output_info *info, int last, void *userdata)
{
    if (info && !last)
        self(userdata).storeClientStream(
            {info->index, info->source, false, processIdOf(info->proplist), info->corked != 0, moduleOwnerOf(*info)});
}

// The first listing of client streams counts towards the connection being ready.
void onSinkInputsListed(pa_context *context, const pa_sink_input_info *info, int last, void *userdata)
{
    // Storing is shared with the single-stream refresh; what differs is the count at the end of
    // the list, which a refresh must not touch.
    onSinkInputListed(context, info, last, userdata);
    if (last)
        self(userdata).listingDone();
}

void onSourceOutputsListed(pa_context *context, const pa_source_output_info *info, int last, void *userdata)
{
    onSourceOutputListed(context, info, last, userdata);
    if (last)
        self(userdata).listingDone();
}

void onServerListed(pa_context *, const pa_server_info *info, void *userdata)
{
    // A failed query comes with null info. The listing is still counted, or the connection would
    // not become listed.
    if (info)
        self(userdata).storeServer(*info);
    self(userdata).listingDone();
}

void onServerRefreshed(pa_context *, const pa_server_info *info, void *userdata)
{
    if (info)
        self(userdata).storeServer(*info);
}

void onModuleListed(pa_context *, const pa_module_info *info, int last, void *userdata)
{
    // A module loaded without arguments may have a null argument string, which is replaced by an
    // empty one before it is searched for the master.
    if (!last && info)
        self(userdata).storeModuleMaster(info->index, moduleArgumentValue(info->argument ? info->argument : "", "master"));
}

// Asked during the first listing, which it counts towards.
void onModuleListedAtStart(pa_context *context, const pa_module_info *info, int last, void *userdata)
{
    onModuleListed(context, info, last, userdata);
    if (last)
        self(userdata).listingDone();
}

// The server answered the probe sent when a wait on it ran out.
void onStallProbeAnswered(pa_context *, const pa_server_info *, void *userdata)
{
    self(userdata).serverAnswered();
}

void onLoopThreadStarted(pa_mainloop_api *, void *)
{
    joinProAudio();
}

// Lives on the stack of waitUntil(), which frees the timer before it returns; a timer left behind
// would write into a dead frame.
struct TimeoutFlag {
    pa_threaded_mainloop *loop; // null on a served connection, whose waiter runs the loop itself
    bool expired = false;
};

void onTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    auto &flag = *static_cast<TimeoutFlag *>(userdata);
    flag.expired = true;
    // Expiry alone does not end a threaded wait: the waiter sleeps in the main loop's condition
    // and looks at the flag once it is signalled.
    if (flag.loop)
        pa_threaded_mainloop_signal(flag.loop, 0);
}

// Returns a context that is not yet connected, or null, which both callers check. The shared
// memory property is set before creation because the context takes its properties from the list
// given here.
pa_context *newZolvContext(pa_mainloop_api *api, PulseConnection::Blocks blocks = PulseConnection::Blocks::SharedMemory)
{
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kApplicationName);
    if (blocks == PulseConnection::Blocks::Socket)
        pa_proplist_sets(properties, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
    pa_context *context = pa_context_new_with_proplist(api, kApplicationName, properties);
    // The context keeps its own copy of the properties, so the list is freed here whether or not
    // the context was made.
    pa_proplist_free(properties);
    return context;
}

} // namespace

void forgetOperation(pa_operation *operation)
{
    if (operation)
        pa_operation_unref(operation);
}

PulseConnection::PulseConnection() = default;

// Also runs for a connection that open() or openServed() gave up on halfway, so the loop and the
// context may each be null.
PulseConnection::~PulseConnection()
{
    if (m_served) {
        // The loop's owner frees it: no wait runs it now.
        if (m_context) {
            // Disconnecting moves the context to its terminated state and would call
            // contextStateChanged() on an object being destroyed, so the callback is taken off
            // first. The served loop outlives these calls, since members are destroyed after the
            // destructor's body.
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
        return;
    }
    if (!m_loop)
        return;
    {
        // The library's thread may be dispatching callbacks into this object, so the context is
        // taken down under the lock. The block ends before the loop is stopped.
        const Lock lock(*this);
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    // Stopping joins the library's thread, which needs the lock to finish its turn: calling this
    // with the lock held would deadlock. The loop is freed last, after the context that used it.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// Builds the loop and context, connects, starts the library's thread and then waits until the
// first listing is complete. A failed step returns null with the reason, and the half-built
// connection is cleaned up by its destructor.
std::shared_ptr<PulseConnection> PulseConnection::open(const QString &server, int timeoutMs, QString *error,
                                                       bool *serverStalled)
{
    if (serverStalled)
        *serverStalled = false;
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    connection->m_server = server;
    connection->m_loop = pa_threaded_mainloop_new();
    if (!connection->m_loop)
        return fail(QStringLiteral("no sound server main loop"));
    connection->m_context = newZolvContext(pa_threaded_mainloop_get_api(connection->m_loop));
    if (!connection->m_context)
        return fail(QStringLiteral("no sound server context"));
    // The callbacks are set and the connect is issued before the loop's thread starts, so nothing
    // can call back in the meantime and no lock is needed yet.
    pa_context_set_state_callback(connection->m_context, onContextState, connection.get());
    pa_context_set_subscribe_callback(connection->m_context, onSubscription, connection.get());
    const QByteArray address = server.toUtf8();
    // An empty address becomes a null pointer, which lets libpulse choose the server. The flag
    // keeps libpulse from starting a server when none runs.
    if (pa_context_connect(connection->m_context, server.isEmpty() ? nullptr : address.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0)
        return fail(QStringLiteral("sound server: %1")
                        .arg(QString::fromUtf8(pa_strerror(pa_context_errno(connection->m_context)))));
    if (pa_threaded_mainloop_start(connection->m_loop) < 0)
        return fail(QStringLiteral("sound server main loop did not start"));
    // Declared after the connection, so a failing return releases the lock first and then runs the
    // destructor, which must be able to stop the loop.
    const Lock lock(*connection);
    // The library's thread moves every stream's frames between the server and the rings: it runs at
    // the device threads' priority where the system grants it.
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(connection->m_loop), onLoopThreadStarted, nullptr);
    if (!connection->waitUntil([&] { return connection->m_listed; }, timeoutMs)) {
        // A server that took the connection but said nothing leaves the context still good.
        const bool stalled = PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->m_context));
        // The context's error code is used in the reason only when the context has failed. After a
        // stall the context is still good and the text is "timed out" whatever the code says.
        const int code = pa_context_errno(connection->m_context);
        if (serverStalled)
            *serverStalled = stalled;
        return fail(QStringLiteral("sound server did not answer: %1")
                        .arg(code && !stalled ? QString::fromUtf8(pa_strerror(code)) : QStringLiteral("timed out")));
    }
    return connection;
}

// Makes a context on a loop of its own and waits only for it to become ready, since the lists come
// from the directory. No Lock is taken: without a threaded loop there is none to take, and the
// callbacks run inside the wait on this thread.
std::shared_ptr<PulseConnection> PulseConnection::openServed(const std::shared_ptr<PulseConnection> &directory,
                                                             Blocks blocks, int timeoutMs, QString *error,
                                                             bool *serverStalled)
{
    if (serverStalled)
        *serverStalled = false;
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    if (!directory || !directory->alive())
        return fail(QStringLiteral("sound server connection lost"));
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    // The shared pointer keeps the directory alive as long as the served connection, which
    // forwards its queries to it.
    connection->m_directory = directory;
    connection->m_server = directory->m_server;
    // Copied because a served connection does not ask for the server information that would set
    // it.
    connection->m_pipeWire.store(directory->onPipeWire(), std::memory_order_release);
    connection->m_served = std::make_unique<PulseServedLoop>();
    if (!connection->m_served->valid())
        return fail(QStringLiteral("no sound server main loop"));
    connection->m_context = newZolvContext(connection->m_served->api(), blocks);
    if (!connection->m_context)
        return fail(QStringLiteral("no sound server context"));
    pa_context_set_state_callback(connection->m_context, onContextState, connection.get());
    const QByteArray address = connection->m_server.toUtf8();
    if (pa_context_connect(connection->m_context, address.isEmpty() ? nullptr : address.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0)
        return fail(QStringLiteral("sound server: %1")
                        .arg(QString::fromUtf8(pa_strerror(pa_context_errno(connection->m_context)))));
    if (!connection->waitUntil([&] { return connection->m_listed; }, timeoutMs)) {
        const bool stalled = PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->m_context));
        const int code = pa_context_errno(connection->m_context);
        if (serverStalled)
            *serverStalled = stalled;
        // Other users of the directory then skip their own waits until the server answers the
        // directory's probe. Repeating the mark is harmless: startStallProbe() returns at once
        // while one is set.
        if (stalled)
            directory->noteUnanswered();
        return fail(QStringLiteral("sound server did not answer: %1")
                        .arg(code && !stalled ? QString::fromUtf8(pa_strerror(code)) : QStringLiteral("timed out")));
    }
    return connection;
}

pa_mainloop_api *PulseConnection::api() const
{
    return m_served ? m_served->api() : pa_threaded_mainloop_get_api(m_loop);
}

void PulseConnection::markServedWake() const
{
    if (m_served)
        m_served->markWake();
}

// Libpulse does not allow its lock to be taken on the loop's own thread, where callbacks already
// hold it. There, and on a served connection, m_loop stays null, and the destructor then unlocks
// nothing.
PulseConnection::Lock::Lock(const PulseConnection &connection)
{
    if (connection.m_loop && !pa_threaded_mainloop_in_thread(connection.m_loop)) {
        m_loop = connection.m_loop;
        pa_threaded_mainloop_lock(m_loop);
    }
}

PulseConnection::Lock::~Lock()
{
    if (m_loop)
        pa_threaded_mainloop_unlock(m_loop);
}

// Rechecks done() after each wake, since wakes are shared: a signal may be meant for another
// waiter or another condition. The checks end the wait on success, on time-out or when the context
// dies. A condition that already holds succeeds even on a stalled connection, because it is tested
// before the mark.
bool PulseConnection::waitUntil(const std::function<bool()> &done, int timeoutMs) const
{
    if (done())
        return true;
    // A server that let one wait run out is not waited for again until it answers the probe: a
    // stalled server then costs a preparation one time-out, not one per stream.
    if (m_stalled.load(std::memory_order_acquire))
        return false;
    pa_mainloop_api *loopApi = api();
    TimeoutFlag flag{m_loop};
    // The timer wants an absolute time in microseconds: 250 ms becomes now plus 250 * 1000 =
    // 250000. A negative time-out counts as 0. The timer fires on the loop, so it works both for
    // the library's thread and for a loop run right here.
    pa_time_event *timer = pa_context_rttime_new(
        m_context, pa_rtclock_now() + pa_usec_t(std::max(0, timeoutMs)) * PA_USEC_PER_MSEC, onTimeout, &flag);
    bool result = false;
    for (;;) {
        // Evaluated before the time-out is looked at, so an answer that arrives together with the
        // expiry still counts as success.
        result = done();
        const bool dead = !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
        if (result || flag.expired || dead)
            break;
        if (m_served) {
            // The waiting thread runs the loop itself, the time-out among its timers.
            if (!m_served->iterate(-1))
                break;
        } else {
            // Releases the library's lock while it sleeps and holds it again on return; without
            // that the callbacks that make done() true could not run.
            pa_threaded_mainloop_wait(m_loop);
        }
    }
    if (timer)
        loopApi->time_free(timer);
    // A dead context is no stall and gets no probe. After a real time-out the directory is marked
    // too, since both connections talk to the same server.
    if (!result && flag.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
        startStallProbe();
        if (m_directory)
            m_directory->noteUnanswered();
    }
    return result;
}

void PulseConnection::startStallProbe() const
{
    // The exchange lets one caller through: while the mark is set, a probe is already out and a
    // second one would add nothing.
    if (m_stalled.exchange(true, std::memory_order_acq_rel))
        return;
    pa_operation *probe = pa_context_get_server_info(m_context, onStallProbeAnswered, const_cast<PulseConnection *>(this));
    // Without a probe under way nothing would ever clear the mark.
    if (!probe)
        m_stalled.store(false, std::memory_order_release);
    forgetOperation(probe);
}

// Takes the library's lock itself because it is called from threads that wait on another
// connection's loop.
void PulseConnection::noteUnanswered() const
{
    const Lock lock(*this);
    if (m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        startStallProbe();
}

void PulseConnection::serverAnswered()
{
    m_stalled.store(false, std::memory_order_release);
}

// Does nothing on a served connection, whose waiter runs the loop itself and tests its condition
// after every turn.
void PulseConnection::wakeWaiters() const
{
    if (m_loop)
        pa_threaded_mainloop_signal(m_loop, 0);
}

// Runs at each state change of the context. Ready starts the listing, the two end states empty the
// lists, and the wake at the end lets waitUntil() notice a dead context without waiting for its
// time-out.
void PulseConnection::contextStateChanged()
{
    switch (pa_context_get_state(m_context)) {
    case PA_CONTEXT_READY: {
        if (m_served) {
            // Its lists are the directory's.
            m_listed = true;
            m_alive.store(true, std::memory_order_release);
            break;
        }
        // Subscribing comes before the listings, so a change made while they are under way still
        // produces an event and is not lost.
        forgetOperation(pa_context_subscribe(m_context,
                                    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                           | PA_SUBSCRIPTION_MASK_SERVER
                                                           | PA_SUBSCRIPTION_MASK_SINK_INPUT
                                                           | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                    nullptr, nullptr));
        // One for each of the five queries below. storeSource() may add more: with the server and
        // sinks answered the count is 3, a filter source without a master makes it 4, the end of
        // the sources 3, the two stream lists 1, and the module's answer 0.
        m_listingsPending = 5;
        // Asked ahead of the sources because storeSource() depends on onPipeWire(), which the
        // answer to this query sets.
        forgetOperation(pa_context_get_server_info(m_context, onServerListed, this));
        forgetOperation(pa_context_get_sink_info_list(m_context, onSinkListed, this));
        forgetOperation(pa_context_get_source_info_list(m_context, onSourceListed, this));
        forgetOperation(pa_context_get_sink_input_info_list(m_context, onSinkInputsListed, this));
        forgetOperation(pa_context_get_source_output_info_list(m_context, onSourceOutputsListed, this));
        m_alive.store(true, std::memory_order_release);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        // The exchange makes the loss count once, and a connection that failed before it was ready
        // has nothing to withdraw. Listeners get a change whose list before is full and whose list
        // after is empty.
        const bool wasAlive = m_alive.exchange(false, std::memory_order_acq_rel);
        if (wasAlive) {
            // Every device goes with the server.
            edit([this] {
                m_devices.clear();
                m_defaultSink.clear();
                m_defaultSource.clear();
                m_clientStreams.clear();
                m_announcedStreams.clear();
            });
            publishClientStreams();
        }
        break;
    }
    default:
        break;
    }
    wakeWaiters();
}

// The test for a positive count keeps a surplus call from driving it below zero. Reaching zero
// sets m_listed, which open() waits for.
void PulseConnection::listingDone()
{
    if (m_listingsPending > 0 && --m_listingsPending == 0)
        m_listed = true;
    wakeWaiters();
}

// Returns before the answer is there; the device list changes when the reply reaches storeSink().
// The same holds for the other refresh methods.
void PulseConnection::refreshSink(std::uint32_t index)
{
    forgetOperation(pa_context_get_sink_info_by_index(m_context, index, onSinkRefreshed, this));
}

void PulseConnection::refreshSource(std::uint32_t index)
{
    forgetOperation(pa_context_get_source_info_by_index(m_context, index, onSourceRefreshed, this));
}

void PulseConnection::refreshServer()
{
    forgetOperation(pa_context_get_server_info(m_context, onServerRefreshed, this));
}

// The caller holds m_mutex. Before and after start out equal, and edit() overwrites the after half
// once the change is made.
PulseConnection::Change PulseConnection::snapshotLocked() const
{
    Change change;
    change.before = change.after = m_devices;
    change.defaultSinkBefore = change.defaultSinkAfter = m_defaultSink;
    change.defaultSourceBefore = change.defaultSourceAfter = m_defaultSource;
    return change;
}

namespace {

// Matches by kind and name, since indexes are reused. With sink 7 "a" known, sink 7 "b" removes
// "a" and is appended; sink 9 "a" instead overwrites "a" in place, keeping one entry per name.
void replaceDevice(std::vector<PulseDevice> &devices, PulseDevice device)
{
    // A reused index under another name is a device that went without its removal being seen.
    std::erase_if(devices, [&](const PulseDevice &known) {
        return known.isSink == device.isSink && known.index == device.index && known.serverName != device.serverName;
    });
    const auto known = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice &entry) {
        return entry.isSink == device.isSink && entry.serverName == device.serverName;
    });
    if (known != devices.end())
        *known = std::move(device);
    else
        devices.push_back(std::move(device));
}

} // namespace

// The change runs with m_mutex held, and that mutex is not recursive: the function passed in must
// not call a method that locks it, such as devices(). The revision rises even when the change
// altered nothing, and listeners are called then too.
void PulseConnection::edit(const std::function<void()> &change)
{
    Change published;
    {
        const std::lock_guard lock(m_mutex);
        published = snapshotLocked();
        change();
        m_deviceRevision.fetch_add(1, std::memory_order_acq_rel);
        published.after = m_devices;
        published.defaultSinkAfter = m_defaultSink;
        published.defaultSourceAfter = m_defaultSource;
    }
    // The mutex is free by now, so listeners can query the connection without deadlock.
    publish(std::move(published));
}

void PulseConnection::storeSink(const pa_sink_info &info)
{
    edit([&] { replaceDevice(m_devices, describeSink(info)); });
}

void PulseConnection::storeSource(const pa_source_info &info)
{
    PulseDevice device = describeSource(info);
    // PipeWire's filter sources name no master: the one their module was loaded with is. A source
    // listed again keeps the master asked for it; module indexes are reused, so no other does.
    if (onPipeWire() && !device.endpoint.loopbackOnly && device.facts.masterDevice.empty()
        && device.ownerModule != PA_INVALID_INDEX) {
        std::string known;
        {
            // Held just for the search and released before libpulse is called and before edit(),
            // which locks the same mutex.
            const std::lock_guard lock(m_mutex);
            for (const PulseDevice &listed : m_devices)
                if (!listed.isSink && listed.index == device.index && listed.serverName == device.serverName
                    && listed.ownerModule == device.ownerModule)
                    known = listed.facts.masterDevice;
        }
        if (!known.empty()) {
            device.facts.masterDevice = known;
        } else {
            // During the first listing the module query is counted as well, so open() returns with
            // the master filled in. Later queries use the callback that does not count.
            const bool starting = m_listingsPending > 0;
            pa_operation *query = pa_context_get_module_info(m_context, device.ownerModule,
                                                             starting ? onModuleListedAtStart : onModuleListed, this);
            // A query that could not be sent gets no answer, so counting it would keep the listing
            // from finishing.
            if (query && starting)
                ++m_listingsPending;
            forgetOperation(query);
        }
    }
    // Stored without waiting for the module's answer. That answer is dispatched later on this same
    // thread, so storeModuleMaster() finds the source already in the list.
    edit([&] { replaceDevice(m_devices, std::move(device)); });
}

// Fills in sources of that module that still lack a master and leaves one already known alone. An
// empty answer leaves the field empty, so the next refresh of the source asks again.
void PulseConnection::storeModuleMaster(std::uint32_t module, const std::string &master)
{
    edit([&] {
        for (PulseDevice &device : m_devices)
            if (!device.isSink && device.ownerModule == module && device.facts.masterDevice.empty())
                device.facts.masterDevice = master;
    });
}

void PulseConnection::refreshClientStream(std::uint32_t index, bool isPlayback)
{
    forgetOperation(isPlayback ? pa_context_get_sink_input_info(m_context, index, onSinkInputListed, this)
                      : pa_context_get_source_output_info(m_context, index, onSourceOutputListed, this));
}

// Adds or replaces the stream, then calls the listeners outside the mutex. The arrival listener is
// told once: a stream listed without a device is stored silently, the first update that names its
// device announces it, and a later one, for instance when it is corked, does not.
void PulseConnection::storeClientStream(const PulseClientStream &stream)
{
    StreamArrivalListener arrival;
    {
        const std::lock_guard lock(m_mutex);
        const auto known = std::find_if(m_clientStreams.begin(), m_clientStreams.end(), [&](const PulseClientStream &entry) {
            return entry.isPlayback == stream.isPlayback && entry.index == stream.index;
        });
        if (known != m_clientStreams.end())
            *known = stream;
        else
            m_clientStreams.push_back(stream);
        const std::pair<bool, std::uint32_t> key{stream.isPlayback, stream.index};
        if (stream.deviceIndex != PA_INVALID_INDEX
            && std::find(m_announcedStreams.begin(), m_announcedStreams.end(), key) == m_announcedStreams.end()) {
            // Recorded even when no listener is set, so streams that were there during open() are
            // not reported as arrivals to a listener set afterwards.
            m_announcedStreams.push_back(key);
            arrival = m_streamArrivalListener;
        }
    }
    publishClientStreams();
    if (arrival)
        arrival(stream);
}

void PulseConnection::forgetClientStream(std::uint32_t index, bool isPlayback)
{
    {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_clientStreams, [&](const PulseClientStream &entry) {
            return entry.isPlayback == isPlayback && entry.index == index;
        });
        // Indexes are reused, so the mark goes with the stream; otherwise the next stream with
        // this index would not be announced.
        std::erase(m_announcedStreams, std::pair<bool, std::uint32_t>{isPlayback, index});
    }
    publishClientStreams();
}

std::uint64_t PulseConnection::addClientStreamListener(std::function<void()> listener)
{
    const std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextListenerId++;
    m_clientStreamListeners.emplace_back(id, std::move(listener));
    return id;
}

void PulseConnection::removeClientStreamListener(std::uint64_t id)
{
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_clientStreamListeners, [id](const auto &entry) { return entry.first == id; });
}

// Listeners are copied and called without the mutex, so one may read clientStreams() or remove
// itself. They get no data and have to read the list themselves.
void PulseConnection::publishClientStreams()
{
    std::vector<std::function<void()>> listeners;
    {
        const std::lock_guard lock(m_mutex);
        for (const auto &entry : m_clientStreamListeners)
            listeners.push_back(entry.second);
    }
    for (const std::function<void()> &listener : listeners)
        listener();
}

std::vector<PulseClientStream> PulseConnection::clientStreams() const
{
    if (m_directory)
        return m_directory->clientStreams();
    const std::lock_guard lock(m_mutex);
    return m_clientStreams;
}

// The names may be null when the server has no default; they are stored as empty strings, since
// building a std::string from null is undefined.
void PulseConnection::storeServer(const pa_server_info &info)
{
    m_pipeWire.store(isPipeWirePulseServer(info.server_name ? info.server_name : ""), std::memory_order_release);
    edit([&] {
        m_defaultSink = info.default_sink_name ? info.default_sink_name : "";
        m_defaultSource = info.default_source_name ? info.default_source_name : "";
    });
}

// Sinks and sources are numbered separately, so sink 3 and source 3 can both exist and the kind
// has to match as well.
void PulseConnection::forgetDevice(std::uint32_t index, bool isSink)
{
    edit([&] {
        std::erase_if(m_devices,
                      [&](const PulseDevice &device) { return device.isSink == isSink && device.index == index; });
    });
}

// Calls the main listener first and then the added ones in the order they were added, from a copy
// so that a listener may change the list.
void PulseConnection::publish(Change change)
{
    std::vector<Listener> listeners;
    {
        const std::lock_guard lock(m_mutex);
        // An empty std::function throws when called, so an unset listener is left out.
        if (m_listener)
            listeners.push_back(m_listener);
        for (const auto &entry : m_deviceListeners)
            listeners.push_back(entry.second);
    }
    for (const Listener &listener : listeners)
        listener(change);
}

std::uint64_t PulseConnection::addDeviceListener(Listener listener)
{
    const std::lock_guard lock(m_mutex);
    // The counter is shared with the client stream listeners and starts at 1, so an id is unique
    // across both lists and 0 is not handed out.
    const std::uint64_t id = m_nextListenerId++;
    m_deviceListeners.emplace_back(id, std::move(listener));
    return id;
}

void PulseConnection::removeDeviceListener(std::uint64_t id)
{
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_deviceListeners, [id](const auto &entry) { return entry.first == id; });
}

void PulseConnection::setListener(Listener listener)
{
    const std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

void PulseConnection::setStreamArrivalListener(StreamArrivalListener listener)
{
    const std::lock_guard lock(m_mutex);
    m_streamArrivalListener = std::move(listener);
}

void PulseConnection::waitForListenerCalls() const
{
    // The library's thread holds its lock while it dispatches: once the lock is ours, the calls it
    // had started have returned, and the listeners removed before cannot be called again.
    const Lock lock(*this);
}

// A served connection's own list stays empty, so the question goes to the directory. Otherwise the
// caller gets a copy that later changes do not touch.
std::vector<PulseDevice> PulseConnection::devices() const
{
    if (m_directory)
        return m_directory->devices();
    const std::lock_guard lock(m_mutex);
    return m_devices;
}

// An exact endpoint id wins over a match by server name. When false is returned, the caller's
// device is left as it was.
bool PulseConnection::device(std::u16string_view endpointId, PulseDevice &device) const
{
    if (m_directory)
        return m_directory->device(endpointId, device);
    const std::lock_guard lock(m_mutex);
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const PulseDevice &entry) { return entry.endpoint.id == endpointId; });
    if (found != m_devices.end()) {
        device = *found;
        return true;
    }
    // Qt's device lists name a device by the server's name alone: that names it too, when only one
    // device (a sink or a source) has it.
    const std::string name = QString::fromStdU16String(std::u16string(endpointId)).toStdString();
    // Points into m_devices, which is sound because the mutex stays held until the entry has been
    // copied out.
    const PulseDevice *named = nullptr;
    for (const PulseDevice &entry : m_devices) {
        if (entry.serverName != name)
            continue;
        // A second match makes the name ambiguous: if a sink and a source are both called "x",
        // asking for "x" finds nothing rather than picking one.
        if (named)
            return false;
        named = &entry;
    }
    if (!named || name.empty())
        return false;
    device = *named;
    return true;
}

// Empty before the server has named a default, when it has none, and after the connection has
// died.
std::string PulseConnection::defaultSinkName() const
{
    if (m_directory)
        return m_directory->defaultSinkName();
    const std::lock_guard lock(m_mutex);
    return m_defaultSink;
}

std::string PulseConnection::defaultSourceName() const
{
    if (m_directory)
        return m_directory->defaultSourceName();
    const std::lock_guard lock(m_mutex);
    return m_defaultSource;
}

} // namespace zolv::platform::host
