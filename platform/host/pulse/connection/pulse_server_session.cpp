/*
 * Gives one thread a blocking view of the sound server. connect() must succeed before the other
 * calls, since they all use the context it creates. Each request hands libpulse a callback and a
 * state object on the stack, then await() runs the main loop until the callback marks that state
 * done, the connection fails or the time-out passes. Callbacks therefore run on the calling
 * thread, inside the loop's iteration, and need no lock. Results are 0 or a libpulse error code,
 * whose text fail() keeps.
 */
#include "platform/host/pulse/connection/pulse_server_session.h"

#include "platform/host/pulse/connection/pulse_server_facts.h"
#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <QElapsedTimer>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace zolv::platform::host {

namespace {

std::string text(const char *value)
{
    return value ? value : "";
}

// Copies each string, because libpulse's info structure is valid only while the callback that
// received it runs.
template <typename Info>
PulseServerSession::Device deviceOf(const Info &info)
{
    PulseServerSession::Device device;
    device.index = info.index;
    device.name = text(info.name);
    device.ownerModule = info.owner_module;
    device.description = text(info.description);
    device.slot = text(pa_proplist_gets(info.proplist, kZolvSlotProperty));
    device.masterDevice = text(pa_proplist_gets(info.proplist, "device.master_device"));
    device.rate = info.sample_spec.rate;
    device.channels = info.sample_spec.channels;
    device.format = text(pa_sample_format_to_string(info.sample_spec.format));
    char map[PA_CHANNEL_MAP_SNPRINT_MAX] = {};
    pa_channel_map_snprint(map, sizeof map, &info.channel_map);
    device.channelMap = map;
    return device;
}

// Shared by the five queries of one list() call. Each query calls finish() exactly once, at its
// end, and the last one to do so sets done.
struct ListState {
    PulseServerSession::Listing *listing = nullptr;
    int pending = 0;
    bool failed = false;
    bool done = false;
    void finish(int eol)
    {
        // A negative eol means the query failed. The flag stays set, so a later query that
        // succeeds cannot hide it.
        failed = failed || eol < 0;
        done = --pending == 0;
    }
};

struct ResultState {
    bool done = false;
    bool success = false;
    std::uint32_t index = PA_INVALID_INDEX;
};

void onSuccess(pa_context *, int success, void *userdata)
{
    auto *state = static_cast<ResultState *>(userdata);
    state->success = success != 0;
    state->done = true;
}

// Loading a module reports failure through the index itself: PA_INVALID_INDEX instead of a
// separate success flag.
void onIndex(pa_context *, std::uint32_t index, void *userdata)
{
    auto *state = static_cast<ResultState *>(userdata);
    state->index = index;
    state->success = index != PA_INVALID_INDEX;
    state->done = true;
}

} // namespace

PulseServerSession::PulseServerSession(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

PulseServerSession::~PulseServerSession()
{
    // The context runs on the loop's API, so it has to be released before the loop is freed.
    // Either may be null if connect() was not called or failed early.
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop)
        pa_mainloop_free(m_loop);
}

// Returns the code it was given, so a caller can record the text and leave in one statement.
std::uint32_t PulseServerSession::fail(std::uint32_t code)
{
    m_errorText = QString::fromUtf8(pa_strerror(int(code)));
    return code;
}

std::uint32_t PulseServerSession::connect()
{
    m_loop = pa_mainloop_new();
    m_context = m_loop ? pa_context_new(pa_mainloop_get_api(m_loop), "ZolvDeviceControl") : nullptr;
    if (!m_context)
        return fail(PA_ERR_INTERNAL);
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server when none is running; the
    // attempt fails instead.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(std::uint32_t(pa_context_errno(m_context)));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            return 0;
        if (!PA_CONTEXT_IS_GOOD(state))
            return fail(std::uint32_t(pa_context_errno(m_context)));
        if (waited.elapsed() >= m_timeoutMs)
            return fail(PA_ERR_TIMEOUT);
        // Iterates without blocking and then sleeps for 1 ms, so the time-out is checked even when
        // the server sends nothing.
        pa_mainloop_iterate(m_loop, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Watches a flag that the operation's callback sets during an iteration, and releases the caller's
// reference to the operation on every path. A null operation is reported at once from the
// context's error.
std::uint32_t PulseServerSession::await(const bool &done, pa_operation *operation)
{
    if (!operation)
        return fail(std::uint32_t(pa_context_errno(m_context)));
    QElapsedTimer waited;
    waited.start();
    while (!done) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
            pa_operation_unref(operation);
            return fail(std::uint32_t(pa_context_errno(m_context)));
        }
        if (waited.elapsed() >= m_timeoutMs) {
            // Cancelling keeps this operation's callback from writing to the caller's state after
            // the caller has returned.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return fail(PA_ERR_TIMEOUT);
        }
        // Sleeps only when nothing was dispatched, so a run of replies is handled without a pause
        // between them.
        if (pa_mainloop_iterate(m_loop, 0, nullptr) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pa_operation_unref(operation);
    return 0;
}

std::uint32_t PulseServerSession::list(Listing &listing)
{
    listing = {};
    ListState state;
    state.listing = &listing;
    // Must equal the number of queries started below: with a higher count done would never be set,
    // with a lower one the wait would end before the last reply.
    state.pending = 5;
    const auto info = [](pa_context *, const pa_server_info *server, void *userdata) {
        auto *s = static_cast<ListState *>(userdata);
        if (server) {
            s->listing->serverName = text(server->server_name);
            s->listing->serverVersion = text(server->server_version);
            s->listing->defaultSink = text(server->default_sink_name);
            s->listing->defaultSource = text(server->default_source_name);
        }
        // Server info arrives in a single call without an end marker, so that call also finishes
        // the query; a null server counts as failure.
        s->finish(server ? 1 : -1);
    };
    const auto modules = [](pa_context *, const pa_module_info *module, int eol, void *userdata) {
        auto *s = static_cast<ListState *>(userdata);
        // The closing call carries no item, so it has to return before module is dereferenced. The
        // three list callbacks below follow the same rule.
        if (eol != 0)
            return s->finish(eol);
        s->listing->modules.push_back({module->index, text(module->name), text(module->argument)});
    };
    const auto sinks = [](pa_context *, const pa_sink_info *sink, int eol, void *userdata) {
        auto *s = static_cast<ListState *>(userdata);
        if (eol != 0)
            return s->finish(eol);
        s->listing->sinks.push_back(deviceOf(*sink));
    };
    const auto sources = [](pa_context *, const pa_source_info *source, int eol, void *userdata) {
        auto *s = static_cast<ListState *>(userdata);
        if (eol != 0)
            return s->finish(eol);
        Device device = deviceOf(*source);
        device.monitor = source->monitor_of_sink != PA_INVALID_INDEX;
        s->listing->sources.push_back(std::move(device));
    };
    const auto recordings = [](pa_context *, const pa_source_output_info *output, int eol, void *userdata) {
        auto *s = static_cast<ListState *>(userdata);
        if (eol != 0)
            return s->finish(eol);
        s->listing->recordings.push_back({output->index, output->source});
    };
    pa_operation *operations[] = {
        pa_context_get_server_info(m_context, info, &state), pa_context_get_module_info_list(m_context, modules, &state),
        pa_context_get_sink_info_list(m_context, sinks, &state), pa_context_get_source_info_list(m_context, sources, &state),
        pa_context_get_source_output_info_list(m_context, recordings, &state)};
    for (pa_operation *operation : operations) {
        if (!operation)
            return fail(std::uint32_t(pa_context_errno(m_context)));
    }
    // Starts at 1 because await() releases operations[0]. Dropping a reference does not cancel a
    // query, and state.done covers all five.
    for (std::size_t i = 1; i < std::size(operations); ++i)
        pa_operation_unref(operations[i]);
    if (const std::uint32_t code = await(state.done, operations[0]))
        return code;
    // One failed query fails the whole call, even though the listing may already hold entries from
    // the others.
    if (state.failed)
        return fail(std::uint32_t(pa_context_errno(m_context)));
    // PipeWire's filter sources name no master: the one their module was loaded with is.
    if (isPipeWirePulseServer(listing.serverName))
        for (Device &source : listing.sources)
            for (const Module &module : listing.modules)
                if (!source.monitor && source.masterDevice.empty() && module.index == source.ownerModule)
                    source.masterDevice = moduleArgumentValue(module.argument, "master");
    return 0;
}

std::uint32_t PulseServerSession::loadModule(const std::string &name, const std::string &argument, std::uint32_t &index)
{
    ResultState state;
    if (const std::uint32_t code = await(state.done, pa_context_load_module(m_context, name.c_str(), argument.c_str(), onIndex, &state)))
        return code;
    // Written once the server has answered, so a refused load leaves PA_INVALID_INDEX here, while
    // a time-out leaves the caller's value untouched.
    index = state.index;
    return state.success ? 0 : fail(std::uint32_t(pa_context_errno(m_context)));
}

std::uint32_t PulseServerSession::unloadModule(std::uint32_t index)
{
    ResultState state;
    if (const std::uint32_t code = await(state.done, pa_context_unload_module(m_context, index, onSuccess, &state)))
        return code;
    // Getting past await() means only that an answer came; success tells whether the server
    // accepted the request. The setters and moveRecording check both in the same way.
    return state.success ? 0 : fail(std::uint32_t(pa_context_errno(m_context)));
}

std::uint32_t PulseServerSession::setDefaultSink(const std::string &name)
{
    ResultState state;
    if (const std::uint32_t code = await(state.done, pa_context_set_default_sink(m_context, name.c_str(), onSuccess, &state)))
        return code;
    return state.success ? 0 : fail(std::uint32_t(pa_context_errno(m_context)));
}

std::uint32_t PulseServerSession::setDefaultSource(const std::string &name)
{
    ResultState state;
    if (const std::uint32_t code = await(state.done, pa_context_set_default_source(m_context, name.c_str(), onSuccess, &state)))
        return code;
    return state.success ? 0 : fail(std::uint32_t(pa_context_errno(m_context)));
}

// The stream is named by its source output index, the first value of an entry in
// Listing::recordings, but the target source by its name.
std::uint32_t PulseServerSession::moveRecording(std::uint32_t stream, const std::string &source)
{
    ResultState state;
    if (const std::uint32_t code = await(state.done, pa_context_move_source_output_by_name(m_context, stream, source.c_str(), onSuccess, &state)))
        return code;
    return state.success ? 0 : fail(std::uint32_t(pa_context_errno(m_context)));
}

} // namespace zolv::platform::host
